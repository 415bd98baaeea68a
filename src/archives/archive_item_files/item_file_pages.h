// The network side of reading an Internet Archive item whose file list is too long for one
// document: the item's header (four small parts fetched at once and combined into a header whose
// fingerprint changes whenever the item changes), one page of at most 64 files checked against
// the header before and after and read into an item record with the position it advances, and
// the inspection of one search hit (the whole document, or its first file page when the whole
// one is too large).
//
// Blocking: run these on a network worker thread. The header read runs its four part fetches on
// threads of their own; every fetch of a step charges the step's one byte budget.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_ia_client/ia_client.h"
#include "archives/archive_item_files/item_page_reading.h"
#include "common/error.h"

namespace zorvex::archives {

// One part of the item ("metadata", "files_count", "files/12", ...): the "result" of its
// document. Errors: "archive-address-invalid", the fetch's codes, "archive-metadata-unavailable"
// (another service error, or no "result"), "archive-item-deleted".
Result<boost::json::value> fetch_item_metadata_part(std::string_view item_id, std::string_view part,
                                                    const ArchiveClient& client, const ArchiveCall& call,
                                                    ArchiveByteBudget& budget);

// The four parts fetched at once (the first failure in part order wins), "dir" after them when
// asked for, the checkpoint, then the header. Errors: "archive-item-invalid" (before any fetch),
// the part fetch's codes, the checkpoint's codes, parse_item_file_header's codes.
Result<ItemFileHeader> read_item_file_header(std::string_view item_id, bool with_dir, const ArchiveClient& client,
                                             const ArchiveCall& call, ArchiveByteBudget& budget);

// The address of one page: "/metadata/ID/files?start=S&count=C&extended_err=1".
Result<discovery::Url> item_file_page_address(std::string_view item_id, std::uint64_t start, std::uint64_t count);

// The next page of the item's files read into an item record carrying its new position. A page
// that would take the item's scanned bytes past 20 MiB is dropped (no files, the same position,
// capacity reached). Errors: the header's codes, "archive-item-scope-changed",
// "archive-item-progress-stale", the fetch's codes (a page over the response limit is asked
// again at half the count while the budget allows), "archive-item-deleted",
// "archive-metadata-unavailable", "archive-metadata-invalid", "archive-item-byte-limit", the
// item reader's codes.
Result<ItemOutcome> fetch_item_file_page(const ItemFilePageRequest& request, const ArchiveClient& client,
                                         const ArchiveCall& call, ArchiveByteBudget& budget);

// One search result: its whole document, or its first file page when the whole one is over a
// limit, then the decade filter (D to D + 9, to 2100 for 2020). Errors: as the fetch, the reader
// and fetch_item_file_page.
Result<ItemOutcome> inspect_search_hit(std::string_view item_id, std::uint64_t downloads,
                                       std::optional<std::int64_t> year, std::optional<std::int64_t> decade,
                                       const ArchiveClient& client, const ArchiveCall& call, ArchiveByteBudget& budget);

}  // namespace zorvex::archives
