#include "catalog/record_writes.h"

namespace zorvex::database {

Result<std::optional<std::int64_t>> parse_optional_revision(
    const std::optional<std::string>& text, const char* code) {
  if (!text) return std::optional<std::int64_t>{};
  const auto value = parse_revision_text(*text);
  if (!value) return fail(code);
  return value;
}

Result<RecordPair> named_record_pair(std::string_view name, std::string contents) {
  if (name == "catalog") return RecordPair{std::move(contents), std::nullopt};
  if (name == "preferences") return RecordPair{std::nullopt, std::move(contents)};
  return fail("invalid-record-name");
}

}  // namespace zorvex::database
