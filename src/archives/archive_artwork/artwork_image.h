// The checks a title's artwork passes before the page sees it: the answer to the thumbnail
// request (`check_artwork_response`) here, and the bytes themselves, which must be one small
// still JPEG or PNG image of the media type the item lists (`discovery::check_artwork_image`,
// the picture check the channel logos pass too). Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "discovery/image_check.h"

namespace zorvex::archives {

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
