/*
 * Turns manifest and progress records into compact JSON and page plaintext back into entries. The
 * field tables in the header decide keys and order; only the lookup reply edits the written text
 * by hand, to add its status.
 */
#include "scan/candidate_manifest_records.h"

namespace zorvex::scan {

std::string write_manifest_lookup(const std::optional<ManifestState>& sealed) {
  if (!sealed) return R"({"schemaVersion":1,"status":"absent"})";
  std::string text = record::write_text(*sealed);
  text.pop_back();  // the manifest's closing brace: "status" comes after its own keys
  text += R"(,"status":"sealed"})";
  return text;
}

std::string serialize_page_entries(const std::vector<ManifestEntry>& entries) {
  return record::write_text(entries);
}

std::string serialize_append_request(const ManifestAppend& append) { return record::write_text(append); }

std::string serialize_manifest_page(const ManifestPage& page) { return record::write_text(page); }

std::string serialize_manifest_state(const ManifestState& state) { return record::write_text(state); }

Result<std::vector<ManifestEntry>> parse_page_entries(std::string_view plaintext) {
  auto entries = record::read_text<std::vector<ManifestEntry>>(plaintext);
  // Whatever made the read fail, malformed JSON, a missing key or an unknown one, the caller sees
  // this one code.
  if (!entries) return fail("scan-manifest-invalid");
  return std::move(*entries);
}

ProgressEvent source_activation_progress(std::string_view event_name, const SourceActivationProgress& progress) {
  return {std::string(event_name), record::write_text(progress)};
}

}  // namespace zorvex::scan
