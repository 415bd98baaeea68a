/*
 * Joins reviewed sources with captured fingerprints by scanning the captured entries once per
 * source, and copies the matched values into new records.
 */
#include "database/storage_resume_commit.h"

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace zorvex::database {

namespace {

namespace json = boost::json;

// Member `key` of `value` when it is an object holding it, else null.
const json::value& member_or_null(const json::value& value, std::string_view key) {
  // Static because a reference to it is returned. Otherwise the result points into `value`, which
  // must outlive it.
  static const json::value kNull;
  const auto* object = value.if_object();
  const auto* member = object == nullptr ? nullptr : object->if_contains(key);
  return member == nullptr ? kNull : *member;
}

}  // namespace

Result<json::array> pair_source_fingerprints(const json::array& source_entries,
                                             const json::array& captured_entries) {
  json::array records;
  records.reserve(source_entries.size());
  for (const auto& entry : source_entries) {
    const auto& source = member_or_null(entry, "source");
    const auto& source_id = member_or_null(source, "id");
    // The first match wins when ids repeat, and one captured entry may serve several sources. Two
    // missing ids compare equal, as null.
    const auto captured =
        std::find_if(captured_entries.begin(), captured_entries.end(),
                     [&](const json::value& c) { return member_or_null(c, "sourceId") == source_id; });
    // One unmatched source fails the whole call, and the records built so far are dropped.
    if (captured == captured_entries.end()) return fail("scan-resume-commit-invalid");
    records.push_back(json::object{
        {"source", source},
        {"definitionFingerprint", member_or_null(entry, "definitionFingerprint")},
        {"capturedFingerprint", member_or_null(*captured, "fingerprint")}});
  }
  return records;
}

}  // namespace zorvex::database
