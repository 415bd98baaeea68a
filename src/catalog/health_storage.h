// The channel health document as the catalog apply keeps it: read from `channel_health` before
// the writes, merged with the incoming documents against the catalog after the writes, and
// written back so that the table holds exactly the merged records.
//
// Texts are compared by bytes, so every text here is canonical: records sorted by key and written
// by the one document writer.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <unordered_set>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "catalog/health_document.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

// The stored health document as canonical text; nothing when `health_present` is 0.
// Errors: "health-sqlite-failed" (also a stored value of the wrong class or an ordinal outside
// 0 to 255) and the busy and full codes; "health-invalid-stored-record" (a text over its column
// limit, a negative time, evidence that is not JSON); "health-too-large"; the record codes.
Result<std::optional<std::string>> read_stored_health_text(database::Connection& c);

// The merged health text: nothing exactly when nothing is stored and no document is given.
// Stored records whose target is gone or changed are dropped; incoming ones must match the
// catalog. For one key a newer observation wins, except that an imported one never displaces a
// local one; "NotChecked" and "Canceled" observations are never kept. Errors: the document codes,
// "health-invalid-catalog", "health-target-mismatch", "health-target-invalid".
Result<std::optional<std::string>> validate_health_targets(const std::optional<std::string>& stored,
                                                           std::span<const std::string> documents,
                                                           const boost::json::value* catalog);

// validate_health_targets with the records its text holds, in the text's order, so that the
// apply writes them without reading its own text back.
struct MergedHealth {
  std::optional<std::string> text;
  std::vector<HealthRecord> records;
};
Result<MergedHealth> merge_health_targets(const std::optional<std::string>& stored,
                                          std::span<const std::string> documents,
                                          const boost::json::value* catalog);

// The stored health as the last apply on a connection left it, for the next apply on the same
// connection with nothing committed in between: the records by key in canonical order, each with
// the size of its JSON, so that a change of a few records neither reads nor encodes the rest.
struct HealthKeyOrder {
  bool operator()(const std::string& a, const std::string& b) const { return health_key_less(a, b); }
};
struct KeptHealthRecord {
  HealthRecord record;
  std::size_t size = 0;  // record_text_size
};
struct KeptHealth {
  bool present = false;  // health_present: a document is stored
  std::map<std::string, KeptHealthRecord, HealthKeyOrder> records;
  std::size_t record_bytes = 0;  // the sizes added up
};

// The merged records of merge_health_targets as kept health.
KeptHealth keep_health(const MergedHealth& merged);

// Finds a catalog element by id for the target checks (nullptr: none).
struct HealthCatalogLookup {
  std::function<const boost::json::value*(std::string_view)> source;
  std::function<const boost::json::value*(std::string_view)> channel;
};

// merge_health_targets with `kept` as the stored health, whose records all matched their targets
// in the catalog before the change: only the records of `rechecked_channels` (all when it is
// absent) are checked again; then write_channel_health for what changed. Same results, codes and
// rows; `kept` becomes the stored health after the write (on failure it is left unusable).
// `incoming` holds the records of one or more incoming documents as their texts read back, in
// document order (the texts are read once, when they are checked); those kept are moved from.
// Answers whether the health text changed.
Result<bool> merge_kept_health(database::Connection& c, KeptHealth& kept, std::span<HealthRecord> incoming,
                               const HealthCatalogLookup& catalog,
                               const std::optional<std::unordered_set<std::string>>& rechecked_channels);

// Makes `channel_health` hold exactly the records of the text (nothing: no rows) and sets
// `health_present` when it differs; unchanged rows are not rewritten. Errors: the document
// codes, "health-sqlite-failed" and the busy and full codes.
Result<void> write_channel_health(database::Connection& c, const std::optional<std::string>& text);
// The same for a merge's result.
Result<void> write_channel_health(database::Connection& c, const MergedHealth& health);

}  // namespace zorvex::catalog
