// The search document of an archive title: the provider metadata (title, series, subjects,
// collections, description, languages, provider type, artwork) that the catalog keeps in the
// column `search_text` as the marker "@zorv-search-v3:" followed by the record's compact JSON,
// at most 16384 bytes in all. The older marker "@zorv-search-v2:" reads the same way and is never
// written. A text without either marker is not an error: that title has no provider metadata.
//
// Also the text rules of the archive area that the item reader shares: blank (empty once
// Unicode White_Space is trimmed), control characters (U+0000 to U+001F, U+007F to U+009F).
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::archives {

inline constexpr std::string_view kSearchTextMarker = "@zorv-search-v3:";
inline constexpr std::string_view kSearchTextMarkerV2 = "@zorv-search-v2:";
inline constexpr std::size_t kSearchTextLimit = 16384;

// The title's artwork image as the item lists it (an "Item Tile" thumbnail).
struct Artwork {
  std::string item_id;
  std::string file_name;   // "__ia_thumb.jpg" or "__ia_thumb.png"
  std::string size_bytes;  // canonical decimal, 1 to 524288
  std::string mime_type;   // "image/jpeg" or "image/png", matching the file name
  std::optional<std::string> provider_sha1;

  friend bool operator==(const Artwork&, const Artwork&) = default;
};

struct SearchMetadata {
  std::string title;        // may be empty
  std::string series;       // one entry per line
  std::string subjects;     // one entry per line
  std::string collections;  // one collection identifier per line
  std::string description;
  std::vector<std::string> languages;
  std::string provider_type;  // one entry per line; empty when missing
  std::optional<Artwork> artwork;

  friend bool operator==(const SearchMetadata&, const SearchMetadata&) = default;
};

// A code point from U+0000 to U+001F or U+007F to U+009F (a line feed too unless allowed).
// Text that is not UTF-8 counts as holding one.
bool has_archive_control(std::string_view text, bool line_feed_allowed = false);
// Empty once Unicode White_Space is trimmed from both ends.
bool is_blank_text(std::string_view text);
// A request id the archive commands accept: at most 256 bytes, not blank, free of controls.
bool valid_archive_request_id(std::string_view id);

// The artwork rules: `itemId` 1 to 100 ASCII letters, digits, "-", "." or "_"; the file name
// with its media type; `sizeBytes` canonical 1 to 524288; `providerSha1` absent or 40 hex digits.
bool valid_artwork(const Artwork& artwork);

// Every member within its rule. Error: "archive-search-metadata-invalid".
Result<void> validate_search_metadata(const SearchMetadata& metadata);

// The JSON after the marker: unknown members refused, the first six required, `provider_type`
// empty and `artwork` absent when missing; only white space may follow.
std::expected<SearchMetadata, json::ReadError> parse_search_metadata(std::string_view json);

// The stored search text. Errors: "archive-search-metadata-invalid" (the check),
// "archive-search-metadata-limit" (over 16384 bytes).
Result<std::string> write_search_metadata_json(const SearchMetadata& metadata);

// The metadata of a stored search text, or none when it carries no marker. Errors:
// "archive-search-metadata-limit" (over 16384 bytes, whatever it begins with),
// "archive-search-metadata-invalid" (a marker followed by text that does not read or check).
Result<std::optional<SearchMetadata>> archive_search_text(std::string_view text);

}  // namespace zorvex::archives

namespace zorvex::record {

template <>
struct RecordInfo<archives::Artwork> {
  using R = archives::Artwork;
  static constexpr std::string_view name = "Artwork";
  static constexpr auto members = std::make_tuple(
      field("itemId", &R::item_id), field("fileName", &R::file_name), field("sizeBytes", &R::size_bytes),
      field("mimeType", &R::mime_type),
      field("providerSha1", &R::provider_sha1, Presence::OptionalDefaulted, Absent::Null));
};

template <>
struct RecordInfo<archives::SearchMetadata> {
  using R = archives::SearchMetadata;
  static constexpr std::string_view name = "SearchMetadata";
  static constexpr auto members = std::make_tuple(
      field("title", &R::title), field("series", &R::series), field("subjects", &R::subjects),
      field("collections", &R::collections), field("description", &R::description),
      field("languages", &R::languages), field("provider_type", &R::provider_type, Presence::Defaulted),
      field("artwork", &R::artwork, Presence::OptionalDefaulted, Absent::Null));
};

}  // namespace zorvex::record
