/*
 * Measures a JPEG or PNG by walking its segment or chunk headers, so a picture is accepted or
 * refused without touching its pixels. The entry point bounds the byte count, then picks the
 * walker by media type; both walkers pass the sides they find to `sized`, which applies the
 * dimension limits. Offsets are checked against the end of the data before they are read, and a
 * broken layout ends the walk at once.
 */
#include "discovery/image_check.h"

#include <optional>

namespace zorvex::discovery {
namespace {

constexpr std::uint32_t kMaxSide = 2048;
// Tighter than the side limit alone: 2048 x 512 is exactly 1048576 and passes, 2048 x 513 does
// not.
constexpr std::uint32_t kMaxPixels = 1048576;

// The cast matters: where char is signed, 0xD8 would otherwise widen to 0xFFFFFFD8 and spoil the
// marker comparisons and the shifts in `be16`.
std::uint32_t byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }
std::uint32_t be16(std::string_view bytes, std::size_t at) { return byte_at(bytes, at) << 8 | byte_at(bytes, at + 1); }
std::uint32_t be32(std::string_view bytes, std::size_t at) { return be16(bytes, at) << 16 | be16(bytes, at + 2); }

Result<PictureSize> refused() { return fail("archive-artwork-format-refused"); }

Result<PictureSize> sized(std::uint32_t width, std::uint32_t height) {
  // The product in 32 bits, as the sides are bounded first it cannot wrap unnoticed.
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    return fail("archive-artwork-dimensions-refused");
  }
  return PictureSize{width, height};
}

Result<PictureSize> check_jpeg(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n < 6 || byte_at(bytes, 0) != 0xFF || byte_at(bytes, 1) != 0xD8 || byte_at(bytes, n - 2) != 0xFF ||
      byte_at(bytes, n - 1) != 0xD9) {
    return refused();
  }
  std::optional<PictureSize> frame;
  std::size_t at = 2;
  for (;;) {
    if (at >= n || byte_at(bytes, at) != 0xFF) return refused();
    while (at < n && byte_at(bytes, at) == 0xFF) ++at;  // fill bytes
    if (at >= n) return refused();
    const std::uint32_t marker = byte_at(bytes, at);
    if (marker == 0xDA) return frame ? Result<PictureSize>(*frame) : refused();
    if (at + 2 >= n) return refused();
    // The length counts its own two bytes, so with `at` on the marker byte the segment ends at `at
    // + length` and the next 0xFF is due at `at + 1 + length`.
    const std::size_t length = be16(bytes, at + 1);
    if (length < 2 || at + length >= n) return refused();
    if (marker == 0xE2 && length >= 6 && bytes.substr(at + 3, 4) == std::string_view("MPF\0", 4)) return refused();
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (frame || length <= 7) return refused();
      // After the marker come length (2 bytes), precision (1), height at `at + 4`, then width at
      // `at + 6`; a length of 7 would cut the width short.
      auto size = sized(be16(bytes, at + 6), be16(bytes, at + 4));
      if (!size) return size;
      frame = *size;
    }
    at += 1 + length;
    if (n - std::min(n, at) < 4) return refused();
  }
}

Result<PictureSize> check_png(std::string_view bytes) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() < 20 || !bytes.starts_with(kSignature)) return refused();
  std::optional<PictureSize> header;
  bool image_data = false;
  for (std::size_t at = 8;;) {
    if (bytes.size() - at < 12) return refused();
    const std::size_t length = be32(bytes, at);
    // 12 is the length, type and CRC fields around the data. Comparing this way avoids a sum that
    // could overflow, and keeps `at` within the data so that the subtraction above cannot wrap.
    if (length > bytes.size() - at - 12) return refused();
    const std::string_view type = bytes.substr(at + 4, 4);
    if (!header) {
      if (type != "IHDR" || length != 13) return refused();
      auto size = sized(be32(bytes, at + 8), be32(bytes, at + 12));
      if (!size) return size;
      header = *size;
    } else if (type == "IHDR" || type == "acTL" || type == "fcTL" || type == "fdAT") {
      return refused();
    } else if (type == "IDAT") {
      image_data = true;
    } else if (type == "IEND") {
      // The end chunk must close the data exactly, so trailing bytes are refused, as is a picture
      // without any IDAT.
      if (length != 0 || !image_data || at + 12 != bytes.size()) return refused();
      return *header;
    }
    at += 12 + length;
  }
}

}  // namespace

Result<PictureSize> check_artwork_image(std::string_view bytes, std::string_view media_type) {
  if (bytes.empty() || bytes.size() > kArtworkByteLimit) return fail("archive-artwork-byte-limit");
  if (media_type == "image/jpeg") return check_jpeg(bytes);
  if (media_type == "image/png") return check_png(bytes);
  return refused();
}

}  // namespace zorvex::discovery
