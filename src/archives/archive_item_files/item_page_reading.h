// The reading side of an Internet Archive item's file pages, without the network: the answer of
// one item part, the header combined from the four parts (with its fingerprint), and one file
// page turned into an item record with the position it advances. Every byte read here came from
// the service and is untrusted; the page step (item_file_pages.h) fetches and hands it over, and
// the fuzz target drives the same functions with arbitrary answers.
//
// Pure functions; thread-safe. The page reading calls back for the page answer and for the
// second header read, in the order the step needs them.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_item_reader/item_metadata_reader.h"
#include "common/error.h"

namespace zorvex::archives {

inline constexpr std::uint32_t kItemFilePageSize = 64;
inline constexpr std::uint64_t kItemProviderFileLimit = 100000;
inline constexpr std::uint64_t kItemScannedBytesLimit = 20971520;
inline constexpr std::size_t kItemWorkableServerLimit = 3;
inline constexpr std::uint64_t kItemVersionLimit = 9007199254740991;  // 2^53 - 1

struct ItemFileHeader {
  std::string fingerprint;  // 64 lower-case hexadecimal digits
  boost::json::object document;
  std::uint32_t provider_file_count = 0;
};

// The item's header document as the fingerprint covers it: object keys in ascending byte order
// at every level, doubles in their shortest round-trip form (an integral one keeps ".0").
// Error: "archive-metadata-invalid" (a number that is not finite).
Result<std::string> canonical_header_json(const boost::json::value& value);

// The "result" of one part's answer ("metadata", "files_count", "dir", ...), any JSON type.
// Errors: "archive-metadata-unavailable" (another service error, or no "result"),
// "archive-item-deleted".
Result<boost::json::value> read_item_metadata_part(std::string_view part, const boost::json::value& answer);

// The parts "metadata", "files_count", "item_last_updated", "workable_servers" and, as a fifth,
// "dir" (null when it was not asked for). Errors: "archive-metadata-invalid",
// "archive-item-invalid", "archive-provider-file-limit", "archive-item-version-unavailable",
// "archive-item-hosts-unavailable", "archive-file-route-unverified".
Result<ItemFileHeader> parse_item_file_header(std::string_view item_id, const std::vector<boost::json::value>& parts);

struct ItemFilePageRequest {
  std::string item_id;
  std::uint64_t downloads = 0;
  std::optional<std::int64_t> curation_year;
  std::optional<ItemProgress> stored;  // the stored position, when the item was paged before
  bool restart = false;
};

// The answer to the page of `count` files from `start`; it may lower `count` when it asked for
// fewer files (an oversize page asked again).
using ItemFilePageFetch = std::function<Result<boost::json::value>(std::uint32_t start, std::uint32_t& count)>;
// The item's header read again after the page.
using ItemFileHeaderRead = std::function<Result<ItemFileHeader>()>;

// The page after `header` for `request`: the start from the stored position, the page fetched,
// its files counted against the scanned bytes, the header read again, then the page document
// read into an item record with its new position. A page that would take the item's scanned
// bytes past 20 MiB is dropped (no files, the same position, capacity reached). Errors:
// "archive-item-scope-changed", "archive-item-progress-stale", the fetch's codes,
// "archive-item-deleted", "archive-metadata-unavailable", "archive-item-byte-limit", the second
// read's codes, the item reader's codes.
Result<ItemOutcome> read_item_file_page(const ItemFilePageRequest& request, const ItemFileHeader& header,
                                        const ItemFilePageFetch& fetch, const ItemFileHeaderRead& read_again);

}  // namespace zorvex::archives
