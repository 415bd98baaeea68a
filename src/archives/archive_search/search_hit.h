// The inspection of one search result: the item's whole metadata document fetched and read into
// an item record (or a refusal), then the decade filter. The search step runs one of these per
// result, up to four at once.
//
// Blocking: it fetches over the network within the call's deadline; run it on its own thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "archives/archive_ia_client/ia_client.h"
#include "archives/archive_item_reader/item_metadata_reader.h"
#include "common/error.h"

namespace zorvex::archives {

// The item record, or deleted, year mismatch (the year filter, or a record outside the decade or
// without a year when a decade is asked) or rejected. Errors: "archive-address-invalid", the
// fetch's and the reader's codes.
Result<ItemOutcome> inspect_search_hit(std::string_view item_id, std::uint64_t downloads,
                                       std::optional<std::int64_t> year, std::optional<std::int64_t> decade,
                                       const ArchiveClient& client, const ArchiveCall& call, ArchiveByteBudget& budget);

}  // namespace zorvex::archives
