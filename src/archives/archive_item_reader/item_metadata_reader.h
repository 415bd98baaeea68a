// The item metadata reader: an Internet Archive item's metadata document (its descriptive
// fields and its file list) in, the item record the apply transaction writes out: one title
// with its playable H.264 files, release year, kind, rights, popularity, serving hosts and
// search text. Or a refusal: the service reports the item deleted, the item misses the asked
// popularity year, or it is not an acceptable film (not a movie item, restricted, a TV item of
// the popularity selection with fewer than two distinct recordings). Or an error code: the
// document breaks a rule that makes the whole item untrustworthy.
//
// Two settings: a whole metadata document (a search hit; at most 1000 files), and a document
// the file page step assembles from the item's header and one page of at most 64 files, with
// the item progress that page stores (copied into the record unchanged).
//
// Read first: `parse_archive_item_metadata`; the small readers below are its steps, shared with
// the item file pages, the media inspection and the artwork check. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "archives/archive_classification/search_metadata.h"
#include "common/error.h"

namespace zorvex::archives {

// Where a paged item's file listing stands. The apply transaction and the title queries own
// its storage; the reader only carries it from the page step to the item record.
struct ItemProgress {
  std::optional<std::int64_t> curation_year;
  std::string fingerprint;
  std::optional<std::string> expected_fingerprint;
  std::optional<std::uint32_t> expected_offset;
  std::uint64_t scanned_bytes = 0;
  std::uint32_t provider_count = 0;
  std::uint32_t next_offset = 0;
  bool capacity = false;

  friend bool operator==(const ItemProgress&, const ItemProgress&) = default;
};

// One eligible file of an item.
struct ItemFile {
  std::optional<double> duration_seconds;  // above 0, at most 604800
  std::string name;                        // 1 to 1024 bytes, a relative path without dot segments
  std::string size;                        // decimal text as received, 1 to 68719476736
  std::optional<std::string> original_identity;
  std::optional<std::string> file_title;         // at most 512 bytes
  std::optional<std::string> sha1;               // 40 lower-case hexadecimal digits
  std::optional<std::uint32_t> provider_index;   // only for a page document: start index + position
};

struct ItemRecord {
  std::optional<std::int64_t> release_year;  // 1888 to 2100
  std::optional<ItemProgress> item_progress;
  std::string item_id;
  std::string search_text;  // "@zorv-search-v3:" + the search document
  std::string title;
  std::vector<std::string> servers;       // 0 to 3 serving hosts
  std::vector<std::string> listed_names;  // every name that passed the name checks, eligible or not
  std::vector<ItemFile> files;            // the eligible files in document order
  std::optional<std::string> rights;
  std::string kind;  // "tv" or "movie"
  std::uint64_t downloads = 0;
};

enum class ItemRefusal : std::uint8_t { deleted, year_mismatch, rejected };
using ItemOutcome = std::variant<ItemRecord, ItemRefusal>;

struct ItemReadRequest {
  std::string item_id;
  std::uint64_t downloads = 0;
  std::optional<std::int64_t> curation_year;  // the item's release year must equal it
  std::optional<ItemProgress> item_progress;  // present exactly for a page document
  std::uint32_t start_index = 0;              // the page's first file in the item's list
};

// Errors: "archive-metadata-unavailable", "archive-title-invalid",
// "archive-search-metadata-invalid", "archive-search-metadata-limit", "archive-files-invalid",
// "archive-file-limit" (a whole document over 1000 files is read again page by page),
// "archive-file-invalid". Ineligible files are skipped; optional parts that break their rules
// are dropped.
Result<ItemOutcome> parse_archive_item_metadata(const ItemReadRequest& request, boost::json::value document);

enum class ItemAvailability : std::uint8_t { available, deleted };
// "errcode" 104 is deleted; no "errcode" and no "error", or "errcode" 0 alone, is available.
// Error: "archive-metadata-unavailable" for every other envelope.
Result<ItemAvailability> read_archive_error_envelope(const boost::json::value& document);

// The first "Item Tile" thumbnail ("__ia_thumb.jpg" or ".png", not private, with a size text)
// that passes the artwork rules.
std::optional<Artwork> find_item_artwork_file(std::string_view item_id, const boost::json::array& files);

// The values of a text or an array of texts (at most 1000), blank ones skipped, each after a
// line feed, the whole trimmed; absent or null is empty. Errors:
// "archive-search-metadata-invalid" (another type, a longer array, a non-text element),
// "archive-search-metadata-limit" (a value over 2048 bytes or with a control character, the
// joined text over 16384 bytes).
Result<std::string> read_metadata_text_list(const boost::json::object& object, std::string_view key);

// The member when it is a text of at most `limit` bytes, not blank, without control characters.
std::optional<std::string> read_bounded_text(const boost::json::object& object, std::string_view key,
                                             std::size_t limit);

// "year", else "date": a text or a non-negative integer whose first four characters are the
// year, alone or followed by "-"; 1888 to 2100.
std::optional<std::int64_t> read_item_year(const boost::json::object& metadata);

// "d1", "d2", "server": lower-case storage host names of 12 to 253 bytes with the storage host
// prefix and domain suffix, repeats dropped.
std::vector<std::string> read_item_servers(const boost::json::object& document);

// "length": a number, or a text of seconds, "m:s" or "h:m:s"; above 0 and at most a week.
std::optional<double> read_file_duration(const boost::json::object& file);

// The flag rule of item metadata is json_flag (archive_value_rules.h); this name stays for the
// callers that read flags through the item reader.
bool is_json_true(const boost::json::value* value);
std::optional<std::string> read_original_name(const std::optional<std::string>& text);
std::optional<std::string> drop_text_with_scheme(std::optional<std::string> text);
std::optional<std::string> file_original_identity(const std::optional<std::string>& original,
                                                  const boost::json::object& file, std::string_view name);
bool any_language_invalid(const std::vector<std::string>& languages);

}  // namespace zorvex::archives
