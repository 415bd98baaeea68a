// The rows of guide_mapping one by one: a catalog channel (catalog source id, app channel id) is
// the key, a guide channel (guide source id, XMLTV channel id) its target. Listing reads every
// row; a save or removal writes in its own "BEGIN IMMEDIATE" transaction and raises the guide
// revision every time, also when no row changed, so everything compared against that revision
// (receipts, cursors) sees the write. A failed write leaves nothing behind.
//
// Database failures: "sqlite-busy", "sqlite-storage-full", otherwise
// "guide-database-operation-failed".
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/sqlite.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

inline constexpr std::size_t kMappingSourceIdBytes = 256;
inline constexpr std::size_t kMappingChannelIdBytes = 16'384;

// The four texts by the guide text rule, each required: the source ids at most 256 bytes, the
// channel ids at most 16,384. Errors: "guide-invalid-field".
Result<void> validate_guide_mapping(const GuideMapping& mapping);

// Every row in catalog source id, then app channel id order (byte order), handed to `on_mapping`
// until it fails (its error is answered).
Result<void> for_each_guide_mapping(database::Connection& connection,
                                    const std::function<Result<void>(GuideMapping&&)>& on_mapping);

// Every row in that order, read outside any explicit transaction.
Result<std::vector<GuideMapping>> list_guide_mappings(database::Connection& connection);

// Inserts the mapping or gives its catalog channel the new target, inside the caller's open
// transaction.
Result<void> upsert_guide_mapping(database::Connection& connection, const GuideMapping& mapping);

// Saves one mapping. The catalog channel must be in `channel` (a channel listed in `removed` is
// accepted here) and the guide channel in `guide_channel`.
// Errors: "guide-invalid-field", "guide-mapping-target-missing", mapped database codes.
Result<void> store_guide_mapping(database::Connection& connection, const GuideMapping& mapping);

// Removes the mapping of one catalog channel; removing one that does not exist succeeds.
// Errors: "guide-invalid-field", mapped database codes.
Result<void> delete_guide_mapping(database::Connection& connection, std::string_view catalog_source_id,
                                  std::string_view app_channel_id);

}  // namespace zorvex::guide
