/*
 * Holds the parts of the shell records that need code of their own, and keeps the database
 * dependency of the revision parser out of the header.
 */
#include "lib/shell_records.h"

#include "database/runners.h"

namespace zorvex {

std::string write_manifest_lookup(const std::optional<ManifestState>& sealed) {
  if (!sealed) return R"({"schemaVersion":1,"status":"absent"})";
  std::string text = record::write_text(*sealed);
  text.pop_back();  // the manifest's closing brace: "status" comes after its own keys
  // The leading comma is valid because a manifest's own keys are always written.
  text += R"(,"status":"sealed"})";
  return text;
}

ViewingWakeState initial_viewing_wake_state(bool requested_active) {
  ViewingWakeState state;
  state.requested_active = requested_active;
  return state;
}

}  // namespace zorvex

namespace zorvex::record::detail {

// A nullopt from here becomes the codec's "account-revision-invalid" message.
std::optional<std::int64_t> parse_account_revision(std::string_view text) {
  return database::parse_revision_text(text);
}

}  // namespace zorvex::record::detail
