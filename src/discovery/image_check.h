// The structure check of a small JPEG or PNG picture fetched before it is shown (the archive
// titles' artwork, the channel logos): the format's signature and segment or chunk layout, and the
// picture's own size. Nothing is decoded. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace zorvex::discovery {

inline constexpr std::size_t kArtworkByteLimit = 524288;

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// `media_type` "image/jpeg" or "image/png" (exactly). Success: the width and height, each 1 to
// 2048 with a product of at most 1048576. Errors: "archive-artwork-byte-limit" (empty or over
// kArtworkByteLimit), "archive-artwork-format-refused" (another type, a broken layout, a
// multi-picture JPEG, an animated PNG), "archive-artwork-dimensions-refused".
Result<PictureSize> check_artwork_image(std::string_view bytes, std::string_view media_type);

}  // namespace zorvex::discovery
