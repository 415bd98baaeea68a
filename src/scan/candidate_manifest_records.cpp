#include "scan/candidate_manifest_records.h"

namespace zorvex {

std::string write_manifest_lookup(const std::optional<ManifestState>& sealed) {
  if (!sealed) return R"({"schemaVersion":1,"status":"absent"})";
  std::string text = record::write_text(*sealed);
  text.pop_back();  // the manifest's closing brace: "status" comes after its own keys
  text += R"(,"status":"sealed"})";
  return text;
}

}  // namespace zorvex
