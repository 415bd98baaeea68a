#include "archives/archive_artwork/artwork_image.h"

#include "discovery/text_scan.h"

namespace zorvex::archives {

namespace {

constexpr std::uint32_t kArtworkSideLimit = 2048;
constexpr std::uint64_t kArtworkPixelLimit = 1048576;
constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

std::uint8_t byte_at(std::string_view bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

std::uint32_t be16(std::string_view bytes, std::size_t at) {
  return (std::uint32_t{byte_at(bytes, at)} << 8) | byte_at(bytes, at + 1);
}

std::uint32_t be32(std::string_view bytes, std::size_t at) { return (be16(bytes, at) << 16) | be16(bytes, at + 2); }

Result<ArtworkDimensions> format_refused() { return fail("archive-artwork-format-refused"); }

Result<ArtworkDimensions> checked_dimensions(std::uint32_t width, std::uint32_t height) {
  const bool sides = width >= 1 && width <= kArtworkSideLimit && height >= 1 && height <= kArtworkSideLimit;
  if (!sides || std::uint64_t{width} * height > kArtworkPixelLimit) return fail("archive-artwork-dimensions-refused");
  return ArtworkDimensions{width, height};
}

bool is_baseline_frame(std::uint8_t marker) { return marker == 0xC0 || marker == 0xC1 || marker == 0xC2; }

// A multi-picture segment: APP2 whose payload begins "MPF" and a zero byte.
bool is_multi_picture(std::string_view bytes, std::size_t marker, std::uint32_t length) {
  return byte_at(bytes, marker) == 0xE2 && length >= 6 && bytes.substr(marker + 3, 4) == std::string_view("MPF\0", 4);
}

Result<ArtworkDimensions> check_jpeg(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n < 6 || be16(bytes, 0) != 0xFFD8 || be16(bytes, n - 2) != 0xFFD9) return format_refused();
  std::optional<ArtworkDimensions> frame;
  std::size_t at = 2;
  while (true) {
    if (at >= n || byte_at(bytes, at) != 0xFF) return format_refused();
    while (at < n && byte_at(bytes, at) == 0xFF) ++at;
    if (at >= n) return format_refused();
    const std::size_t marker = at;
    if (byte_at(bytes, marker) == 0xDA) return frame ? Result<ArtworkDimensions>(*frame) : format_refused();
    if (marker + 2 >= n) return format_refused();
    const std::uint32_t length = be16(bytes, marker + 1);
    if (length < 2 || marker + length >= n) return format_refused();
    if (is_multi_picture(bytes, marker, length)) return format_refused();
    if (is_baseline_frame(byte_at(bytes, marker))) {
      if (frame || length <= 7) return format_refused();
      auto dimensions = checked_dimensions(be16(bytes, marker + 6), be16(bytes, marker + 4));
      if (!dimensions) return dimensions;
      frame = *dimensions;
    }
    at = marker + 1 + length;
    if (at + 4 > n) return format_refused();
  }
}

Result<ArtworkDimensions> check_png(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n < 20 || bytes.substr(0, 8) != kPngSignature) return format_refused();
  std::optional<ArtworkDimensions> header;
  bool image_data = false;
  std::size_t at = 8;
  while (at + 12 <= n) {
    const std::uint64_t length = be32(bytes, at);
    const auto type = bytes.substr(at + 4, 4);
    const std::uint64_t end = std::uint64_t{at} + 12 + length;
    if (end > n) return format_refused();
    if (!header) {
      if (type != "IHDR" || length != 13) return format_refused();
      auto dimensions = checked_dimensions(be32(bytes, at + 8), be32(bytes, at + 12));
      if (!dimensions) return dimensions;
      header = *dimensions;
    } else if (type == "IHDR" || type == "acTL" || type == "fcTL" || type == "fdAT") {
      return format_refused();
    }
    image_data = image_data || type == "IDAT";
    if (type == "IEND") {
      if (length != 0 || !image_data || end != n) return format_refused();
      return *header;
    }
    at = static_cast<std::size_t>(end);
  }
  return format_refused();
}

}  // namespace

Result<ArtworkDimensions> check_artwork_image(std::string_view bytes, std::string_view media_type) {
  if (bytes.empty() || bytes.size() > kArtworkByteLimit) return fail("archive-artwork-byte-limit");
  if (media_type == "image/jpeg") return check_jpeg(bytes);
  if (media_type == "image/png") return check_png(bytes);
  return format_refused();
}

Result<void> check_artwork_response(const ArtworkResponseHead& head, std::uint64_t expected_size,
                                    std::string_view expected_media_type) {
  const std::string_view content_type = head.content_type.value_or("");
  const auto media_type = discovery::trim_white_space(content_type.substr(0, content_type.find(';')));
  const bool accepted = head.status == 200 && media_type == expected_media_type && expected_size >= 1 &&
                        expected_size <= kArtworkByteLimit &&
                        (!head.content_length || *head.content_length == expected_size) && !head.has_content_range &&
                        (!head.content_encoding || *head.content_encoding == "identity");
  if (!accepted) return fail("archive-artwork-response-refused");
  return {};
}

}  // namespace zorvex::archives
