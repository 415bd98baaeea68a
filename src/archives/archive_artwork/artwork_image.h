// The checks a title's artwork passes before the page sees it: the answer to the thumbnail
// request (`check_artwork_response`) and the bytes themselves (`check_artwork_image`), which
// must be one small still JPEG or PNG image of the media type the item lists: at most
// 524288 bytes, each side 1 to 2048 pixels and at most 1048576 pixels in all. Multi-picture
// JPEGs, JPEGs without a baseline, extended or progressive frame, animated PNGs and PNGs with
// bytes after their end are refused. The image data itself is not decoded.
//
// Pure functions over bytes the network handed in, which are untrusted: every read is bounds
// checked. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace zorvex::archives {

inline constexpr std::uint64_t kArtworkByteLimit = 524288;

struct ArtworkDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ArtworkDimensions&, const ArtworkDimensions&) = default;
};

// Errors: "archive-artwork-byte-limit" (0 or more than 524288 bytes),
// "archive-artwork-format-refused" (not a JPEG or PNG as the media type "image/jpeg" or
// "image/png" requires), "archive-artwork-dimensions-refused" (the pixel rule).
Result<ArtworkDimensions> check_artwork_image(std::string_view bytes, std::string_view media_type);

// What the thumbnail request's answer says about itself.
struct ArtworkResponseHead {
  std::uint16_t status = 0;
  std::optional<std::string_view> content_type;  // absent or unreadable: empty
  std::optional<std::uint64_t> content_length;
  std::optional<std::string_view> content_encoding;
  bool has_content_range = false;
};

// Status 200, the media type (before any ";", trimmed) exactly the expected one, the expected
// size 1 to 524288 and equal to a given Content-Length, no Content-Range, no Content-Encoding
// but "identity". Error: "archive-artwork-response-refused".
Result<void> check_artwork_response(const ArtworkResponseHead& head, std::uint64_t expected_size,
                                    std::string_view expected_media_type);

}  // namespace zorvex::archives
