/*
 * Checks a title's provider metadata and converts it to and from the marked text kept in the
 * catalog. Both directions pass through the same member check: the writer validates before it
 * forms any text, and the reader validates after parsing, so neither hands out a result that
 * breaks the member rules. `parse_search_metadata` by itself only reads JSON and leaves that check
 * to its caller.
 */
#include "archives/archive_classification/search_metadata.h"

#include <algorithm>

#include "discovery/text_scan.h"

namespace zorvex::archives {

namespace {

// Text limits count UTF-8 bytes, not characters, so 512 two-byte letters are already over the
// title limit.
constexpr std::size_t kTitleLimit = 512;
// As large as the whole stored text may be: a list at this limit passes the member check but is
// then too long to write.
constexpr std::size_t kListTextLimit = 16384;
constexpr std::size_t kDescriptionLimit = 4096;
constexpr std::size_t kLanguageCountLimit = 16;
constexpr std::size_t kLanguageLimit = 128;
constexpr std::size_t kProviderTypeLimit = 1024;
constexpr std::size_t kArtworkItemIdLimit = 100;
constexpr std::uint64_t kArtworkSizeLimit = 524288;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// At most `limit` bytes and no control character (a line feed only where allowed).
bool bounded_text(std::string_view text, std::size_t limit, bool line_feed_allowed) {
  return text.size() <= limit && !has_archive_control(text, line_feed_allowed);
}

bool valid_artwork_item_id(std::string_view id) {
  return !id.empty() && id.size() <= kArtworkItemIdLimit && std::ranges::all_of(id, [](char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
  });
}

bool canonical_artwork_size(std::string_view text) {
  // At most six digits means the value below cannot exceed 999999, so it cannot overflow. Refusing
  // a leading zero gives each size one spelling: "100" passes, "0100" does not.
  if (text.empty() || text.size() > 6 || text.front() == '0' || !std::ranges::all_of(text, is_ascii_digit)) return false;
  std::uint64_t value = 0;
  for (const char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value >= 1 && value <= kArtworkSizeLimit;
}

Result<void> search_metadata_invalid() { return fail("archive-search-metadata-invalid"); }

}  // namespace

bool has_archive_control(std::string_view text, bool line_feed_allowed) {
  // Checked first so that the loop decodes only well-formed text.
  if (!discovery::is_valid_utf8(text)) return true;
  while (!text.empty()) {
    const auto [c, length] = discovery::next_code_point(text);
    // Code points are tested rather than bytes, because the byte 85 is part of U+0085 (C2 85) but
    // also of the ordinary letter "Å" (C3 85).
    if ((c <= 0x1F || (c >= 0x7F && c <= 0x9F)) && !(line_feed_allowed && c == U'\n')) return true;
    text.remove_prefix(length);
  }
  return false;
}

bool is_blank_text(std::string_view text) { return discovery::trim_white_space(text).empty(); }

bool valid_archive_request_id(std::string_view id) {
  return id.size() <= 256 && !is_blank_text(id) && !has_archive_control(id);
}

bool valid_artwork(const Artwork& artwork) {
  const bool jpeg = artwork.file_name == "__ia_thumb.jpg" && artwork.mime_type == "image/jpeg";
  const bool png = artwork.file_name == "__ia_thumb.png" && artwork.mime_type == "image/png";
  const bool sha1 = !artwork.provider_sha1 ||
                    (artwork.provider_sha1->size() == 40 && std::ranges::all_of(*artwork.provider_sha1, is_hex_digit));
  return valid_artwork_item_id(artwork.item_id) && (jpeg || png) && canonical_artwork_size(artwork.size_bytes) && sha1;
}

Result<void> validate_search_metadata(const SearchMetadata& metadata) {
  const auto& title = metadata.title;
  // Empty is accepted as no title, but blanks alone are refused: "" passes, "   " does not.
  if (!title.empty() && (!bounded_text(title, kTitleLimit, false) || is_blank_text(title))) return search_metadata_invalid();
  for (const auto* list : {&metadata.series, &metadata.subjects, &metadata.collections}) {
    if (!bounded_text(*list, kListTextLimit, true)) return search_metadata_invalid();
  }
  if (!bounded_text(metadata.description, kDescriptionLimit, false)) return search_metadata_invalid();
  if (metadata.languages.size() > kLanguageCountLimit) return search_metadata_invalid();
  for (const auto& language : metadata.languages) {
    // An empty language counts as blank and is refused, unlike an empty title.
    if (!bounded_text(language, kLanguageLimit, false) || is_blank_text(language)) return search_metadata_invalid();
  }
  if (!bounded_text(metadata.provider_type, kProviderTypeLimit, true)) return search_metadata_invalid();
  if (metadata.artwork && !valid_artwork(*metadata.artwork)) return search_metadata_invalid();
  return {};
}

std::expected<SearchMetadata, json::ReadError> parse_search_metadata(std::string_view json) {
  return record::read_text<SearchMetadata>(json);
}

Result<std::string> write_search_metadata_json(const SearchMetadata& metadata) {
  if (auto valid = validate_search_metadata(metadata); !valid) return std::unexpected(valid.error());
  std::string text(kSearchTextMarker);
  text += record::write_text(metadata);
  // Measured after the marker and the JSON escapes are added, so a line feed in a list counts as
  // two bytes here.
  if (text.size() > kSearchTextLimit) return fail("archive-search-metadata-limit");
  return text;
}

Result<std::optional<SearchMetadata>> archive_search_text(std::string_view text) {
  if (text.size() > kSearchTextLimit) return fail("archive-search-metadata-limit");
  const auto marker = text.substr(0, kSearchTextMarker.size());
  if (text.size() < kSearchTextMarker.size() || (marker != kSearchTextMarker && marker != kSearchTextMarkerV2)) {
    // A success holding an empty optional: callers have to test for the error and then for the
    // metadata before using it.
    return std::optional<SearchMetadata>();
  }
  auto metadata = parse_search_metadata(text.substr(kSearchTextMarker.size()));
  if (!metadata) return fail("archive-search-metadata-invalid", metadata.error().message);
  if (auto valid = validate_search_metadata(*metadata); !valid) return std::unexpected(valid.error());
  return std::optional<SearchMetadata>(std::move(*metadata));
}

}  // namespace zorvex::archives
