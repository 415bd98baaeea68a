// The picture structure check over hand-built PNG and JPEG bytes, each row one fault.
#include "discovery/image_check.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/image_test_pictures.h"

namespace zorvex::catalog {
namespace {

using testing::jpeg;
using testing::png;
using testing::png_chunk;
using discovery::check_artwork_image;
using discovery::kArtworkByteLimit;

// Folds both outcomes into one string, "640x480" or the error code, so accepted and refused
// pictures share one table column.
std::string outcome(std::string_view bytes, std::string_view type) {
  auto size = check_artwork_image(bytes, type);
  return size ? std::to_string(size->width) + "x" + std::to_string(size->height) : size.error().code;
}

TEST(ArtworkImageCheck, PngLayouts) {
  // A row that passes its own `middle` loses the default IDAT, so the "animated" and "second IHDR"
  // rows put this one back to keep a single fault.
  const std::string idat = png_chunk("IDAT", "x");
  const std::string iend = png_chunk("IEND", "");
  // Sides and area are limited separately: 2049x1 has few pixels but too long a side, while
  // 2048x2048 fails on its 4194304 pixels. The cuts follow the chunk layout: an IHDR chunk is
  // 4+4+13+4 = 25 bytes after the 8-byte signature, and an empty IEND is 12. The chunk past the
  // end claims 256 bytes and has none.
  const struct {
    const char* name;
    std::string bytes;
    const char* result;
  } cases[] = {
      {"plain", png(640, 480), "640x480"},
      {"2048 square is too many pixels", png(2048, 2048), "archive-artwork-dimensions-refused"},
      {"1024 square", png(1024, 1024), "1024x1024"},
      {"zero width", png(0, 10), "archive-artwork-dimensions-refused"},
      {"2049 wide", png(2049, 1), "archive-artwork-dimensions-refused"},
      {"no IDAT", png(10, 10, ""), "archive-artwork-format-refused"},
      {"animated", png(10, 10, png_chunk("acTL", "12345678") + idat), "archive-artwork-format-refused"},
      {"second IHDR", png(10, 10, idat + png(10, 10).substr(8, 25)), "archive-artwork-format-refused"},
      {"bytes after IEND", png(10, 10) + "x", "archive-artwork-format-refused"},
      {"no IEND", png(10, 10).substr(0, png(10, 10).size() - 12), "archive-artwork-format-refused"},
      {"chunk past the end", png(10, 10).substr(0, 33) + std::string("\0\0\1\0IDAT", 8), "archive-artwork-format-refused"},
      {"bad signature", "\x89PNG\r\n\x1a\r" + png(10, 10).substr(8), "archive-artwork-format-refused"},
  };
  for (const auto& row : cases) EXPECT_EQ(outcome(row.bytes, "image/png"), row.result) << row.name;
  // The bytes are a good PNG, so the refusal comes from the declared type alone.
  EXPECT_EQ(outcome(png(10, 10), "image/jpeg"), "archive-artwork-format-refused");
  EXPECT_EQ(outcome(png(10, 10), "image/gif"), "archive-artwork-format-refused");
  // Empty input also gets the byte-limit code. The zeros one byte over the limit are no PNG
  // either, so that row shows the size being judged before the format.
  EXPECT_EQ(outcome("", "image/png"), "archive-artwork-byte-limit");
  EXPECT_EQ(outcome(std::string(kArtworkByteLimit + 1, '\0'), "image/png"), "archive-artwork-byte-limit");
}

TEST(ArtworkImageCheck, JpegLayouts) {
  // A complete second frame header: its length 0x11 = 17 covers the 8 bytes written out and the 9
  // zeros. The explicit size 8 is needed because the literal contains zero bytes, which would
  // otherwise end it early.
  const std::string frame2 = "\xFF\xC2" + std::string("\x00\x11\x08\x00\x10\x00\x20\x03", 8) + std::string(9, '\0');
  // The extra bytes go between the start marker and the frame header. "No end marker" drops one
  // byte, leaving a lone 0xFF, and "segment past the end" claims 0x40 = 64 bytes where only 4
  // remain, its length field included.
  const struct {
    const char* name;
    std::string bytes;
    const char* result;
  } cases[] = {
      {"baseline", jpeg(320, 200), "320x200"},
      {"fill bytes", jpeg(320, 200, "\xFF\xFF"), "320x200"},
      {"multi-picture", jpeg(320, 200, std::string("\xFF\xE2\x00\x08MPF\0xx", 10)), "archive-artwork-format-refused"},
      {"two frames", jpeg(320, 200, frame2), "archive-artwork-format-refused"},
      {"too large", jpeg(2049, 10), "archive-artwork-dimensions-refused"},
      {"no end marker", jpeg(320, 200).substr(0, jpeg(320, 200).size() - 1), "archive-artwork-format-refused"},
      {"no frame before scan", std::string("\xFF\xD8\xFF\xDA\x00\x02\xFF\xD9", 8), "archive-artwork-format-refused"},
      {"segment past the end", std::string("\xFF\xD8\xFF\xE0\x00\x40\xFF\xD9", 8), "archive-artwork-format-refused"},
  };
  for (const auto& row : cases) EXPECT_EQ(outcome(row.bytes, "image/jpeg"), row.result) << row.name;
}

}  // namespace
}  // namespace zorvex::catalog
