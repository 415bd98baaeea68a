/*
 * Builds small PNG and JPEG byte strings by hand and runs them through the picture check, row by
 * row, comparing the outcome as text: "ok" or the error code. The builders stack up: big-endian
 * numbers, then chunks or segments, then whole files whose middle a row can replace to break one
 * rule. A further test feeds in pictures made by external programs and is skipped when those are
 * missing. The last test covers the response head, which needs no picture bytes.
 */
#include "archives/archive_artwork/artwork_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "archives/archive_provider_contract/provider_test_support.h"

namespace zorvex::archives {
namespace {

using testing::code_of;
// The picture check lives with the discovery layer (the channel logos pass it too); these rows are
// the archive artwork's own boundaries and real encoders' output.
using discovery::check_artwork_image;
using discovery::kArtworkByteLimit;
using ArtworkDimensions = discovery::PictureSize;

bool same(const ArtworkDimensions& a, const ArtworkDimensions& b) { return a.width == b.width && a.height == b.height; }

// Two bytes, high byte first, as both formats store numbers: 640 is 0x0280 and gives 02 80. Bits
// above the low 16 are dropped.
std::string text16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string text32(std::uint32_t v) { return text16(v >> 16) + text16(v & 0xFFFF); }

// Length, type, data and four zero bytes where the checksum stands. The length counts the data
// alone, so a chunk takes 12 bytes more than its data. Rows that expect "ok" rely on the check not
// comparing checksums.
std::string png_chunk(std::string_view type, std::string_view data) {
  return text32(static_cast<std::uint32_t>(data.size())) + std::string(type) + std::string(data) + std::string(4, '\0');
}

std::string png_header(std::uint32_t width, std::uint32_t height) {
  // The explicit length 5 keeps the zero bytes; a plain literal would end at the first of them.
  // With two 4-byte sizes this makes the 13 bytes an IHDR must have.
  return png_chunk("IHDR", text32(width) + text32(height) + std::string("\x08\x02\x00\x00\x00", 5));
}

const std::string kPngMagic("\x89PNG\r\n\x1a\n", 8);

// `middle` replaces everything between IHDR and IEND, so a row that passes it must bring its own
// IDAT unless the lack of one is the point.
std::string png(std::uint32_t width, std::uint32_t height, std::string middle = png_chunk("IDAT", "x")) {
  return kPngMagic + png_header(width, height) + middle + png_chunk("IEND", "");
}

// The length field counts its own two bytes but not the marker: a payload of 6 is written as 8.
std::string jpeg_segment(std::uint8_t marker, std::string_view payload) {
  return std::string{'\xFF', static_cast<char>(marker)} + text16(static_cast<std::uint32_t>(payload.size() + 2)) +
         std::string(payload);
}

std::string jpeg_frame(std::uint8_t marker, std::uint32_t width, std::uint32_t height) {
  // Height comes before width in a JPEG frame, the reverse of the parameters. The payload is 1 + 2
  // + 2 + 4 = 9 bytes.
  return jpeg_segment(marker, std::string("\x08", 1) + text16(height) + text16(width) + std::string("\x01\x01\x11\x00", 4));
}

// SOI, a JFIF segment, the given segments, a start of scan with a little entropy data, EOI.
std::string jpeg(std::string segments) {
  // Explicit lengths keep the zero bytes in the literals. The entropy data "scan" holds no 0xFF,
  // so it cannot be taken for a marker.
  return std::string("\xFF\xD8", 2) + jpeg_segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14)) +
         segments + jpeg_segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) + "scan" +
         std::string("\xFF\xD9", 2);
}

// The size rows sit on both sides of the limits: 2048 x 512 is 1048576 pixels and passes, 2048 x
// 513 does not. 65536 x 65536 is 2^32, which would become 0 in 32-bit arithmetic and slip under a
// pixel limit. The overlong chunk starts at byte 33, and 33 + 0xFFFFFFF0 would likewise wrap, to
// 17.
TEST(ArtworkImage, PngRules) {
  const struct {
    const char* name;
    std::string bytes;
    std::string outcome;
  } cases[] = {
      {"2048 x 512", png(2048, 512), "ok"},
      {"1 x 1", png(1, 1), "ok"},
      {"2048 x 513: over the pixel limit", png(2048, 513), "archive-artwork-dimensions-refused"},
      {"0 x 10", png(0, 10), "archive-artwork-dimensions-refused"},
      {"2049 x 1", png(2049, 1), "archive-artwork-dimensions-refused"},
      {"65536 x 65536 wraps 32 bits", png(65536, 65536), "archive-artwork-dimensions-refused"},
      {"animated: acTL", png(8, 8, png_chunk("acTL", std::string(8, '\0')) + png_chunk("IDAT", "x")),
       "archive-artwork-format-refused"},
      {"animated: fcTL", png(8, 8, png_chunk("IDAT", "x") + png_chunk("fcTL", "x")), "archive-artwork-format-refused"},
      {"fdAT", png(8, 8, png_chunk("IDAT", "x") + png_chunk("fdAT", "x")), "archive-artwork-format-refused"},
      {"bytes after IEND", png(8, 8) + "x", "archive-artwork-format-refused"},
      {"no IDAT", png(8, 8, png_chunk("tEXt", "a")), "archive-artwork-format-refused"},
      {"a second IHDR", png(8, 8, png_chunk("IDAT", "x") + png_header(8, 8)), "archive-artwork-format-refused"},
      {"IHDR not first", kPngMagic + png_chunk("IDAT", "x") + png_header(8, 8) + png_chunk("IEND", ""),
       "archive-artwork-format-refused"},
      {"IHDR of 12 bytes", kPngMagic + png_chunk("IHDR", std::string(12, '\1')) + png_chunk("IEND", ""),
       "archive-artwork-format-refused"},
      {"IEND with data", kPngMagic + png_header(8, 8) + png_chunk("IDAT", "x") + png_chunk("IEND", "x"),
       "archive-artwork-format-refused"},
      {"no IEND", kPngMagic + png_header(8, 8) + png_chunk("IDAT", "x"), "archive-artwork-format-refused"},
      {"chunk longer than the data", kPngMagic + png_header(8, 8) + text32(0xFFFFFFF0) + "IDAT" + std::string(8, 'x'),
       "archive-artwork-format-refused"},
      {"signature only", kPngMagic, "archive-artwork-format-refused"},
      {"a JPEG sent as PNG", jpeg(jpeg_frame(0xC0, 8, 8)), "archive-artwork-format-refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(check_artwork_image(c.bytes, "image/png")), c.outcome) << c.name;
  // The rows above prove only that no error came back; this one proves the size, with unequal
  // sides so that a swap would show.
  EXPECT_TRUE(same(*check_artwork_image(png(2048, 512), "image/png"), ArtworkDimensions{2048, 512}));
}

TEST(ArtworkImage, JpegRules) {
  // APP2 segments carry several kinds of data. The rows expect this one refused and one starting
  // with "ICC_PROFILE" accepted, so the marker alone must not decide.
  const std::string mpf = jpeg_segment(0xE2, std::string("MPF\0\x49\x49", 6));
  // Some rows depend on byte counts. A payload of 5 gives the "frame of 7 bytes", and a length of
  // 1 is impossible because the field counts itself. The fill row puts FF FF before a frame
  // stripped of its own FF, which leaves one extra FF. A whole file with one frame is 49 bytes, so
  // cutting it at 40 ends it inside the start of scan segment.
  const struct {
    const char* name;
    std::string bytes;
    std::string outcome;
  } cases[] = {
      {"baseline", jpeg(jpeg_frame(0xC0, 640, 480)), "ok"},
      {"extended", jpeg(jpeg_frame(0xC1, 64, 48)), "ok"},
      {"progressive", jpeg(jpeg_frame(0xC2, 64, 48)), "ok"},
      {"only a lossless frame (C3)", jpeg(jpeg_frame(0xC3, 64, 48)), "archive-artwork-format-refused"},
      {"no frame", jpeg(""), "archive-artwork-format-refused"},
      {"two frames", jpeg(jpeg_frame(0xC0, 8, 8) + jpeg_frame(0xC2, 8, 8)), "archive-artwork-format-refused"},
      {"C3 then C0", jpeg(jpeg_frame(0xC3, 8, 8) + jpeg_frame(0xC0, 8, 8)), "ok"},
      {"multi-picture", jpeg(mpf + jpeg_frame(0xC0, 8, 8)), "archive-artwork-format-refused"},
      {"APP2 of another kind", jpeg(jpeg_segment(0xE2, "ICC_PROFILE") + jpeg_frame(0xC0, 8, 8)), "ok"},
      {"fill bytes before a marker", jpeg(std::string("\xFF\xFF", 2) + jpeg_frame(0xC0, 8, 8).substr(1)), "ok"},
      {"3000 wide", jpeg(jpeg_frame(0xC0, 3000, 8)), "archive-artwork-dimensions-refused"},
      {"no height", jpeg(jpeg_frame(0xC0, 8, 0)), "archive-artwork-dimensions-refused"},
      {"frame of 7 bytes", jpeg(jpeg_segment(0xC0, std::string("\x08\0\x08\0\x08", 5))),
       "archive-artwork-format-refused"},
      {"segment length 1", jpeg(std::string("\xFF\xFE\x00\x01", 4) + jpeg_frame(0xC0, 8, 8)),
       "archive-artwork-format-refused"},
      {"segment past the end", std::string("\xFF\xD8\xFF\xC0\x40\x00\xFF\xD9", 8), "archive-artwork-format-refused"},
      {"no end marker", jpeg(jpeg_frame(0xC0, 8, 8)).substr(0, 40), "archive-artwork-format-refused"},
      {"junk between segments", jpeg("x" + jpeg_frame(0xC0, 8, 8)), "archive-artwork-format-refused"},
      {"too short", std::string("\xFF\xD8\xFF\xD9", 4), "archive-artwork-format-refused"},
      {"a PNG sent as JPEG", png(8, 8), "archive-artwork-format-refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(check_artwork_image(c.bytes, "image/jpeg")), c.outcome) << c.name;
  EXPECT_TRUE(same(*check_artwork_image(jpeg(jpeg_frame(0xC0, 640, 480)), "image/jpeg"), ArtworkDimensions{640, 480}));
}

TEST(ArtworkImage, SizeAndMediaType) {
  // Empty input is reported under the byte limit, not as a bad format.
  EXPECT_EQ(code_of(check_artwork_image("", "image/png")), "archive-artwork-byte-limit");
  // 57 is all that surrounds the IDAT data: 8 for the signature, 25 for IHDR, 12 around IDAT and
  // 12 for IEND. The file therefore lands exactly on the limit, and with 56 below it is one byte
  // over.
  const auto padded = png(8, 8, png_chunk("IDAT", std::string(kArtworkByteLimit - 57, 'x')));
  ASSERT_EQ(padded.size(), kArtworkByteLimit);
  EXPECT_EQ(code_of(check_artwork_image(padded, "image/png")), "ok");
  const auto over = png(8, 8, png_chunk("IDAT", std::string(kArtworkByteLimit - 56, 'x')));
  EXPECT_EQ(code_of(check_artwork_image(over, "image/png")), "archive-artwork-byte-limit");
  // The media type must match exactly: capitals and a trailing blank are refused here, whereas
  // check_artwork_response trims its header value first.
  for (const auto* type : {"image/gif", "image/PNG", "image/png ", ""}) {
    EXPECT_EQ(code_of(check_artwork_image(png(8, 8), type)), "archive-artwork-format-refused") << type;
  }
}

// Images made by real encoders pass with their own dimensions.
TEST(ArtworkImage, EncodedImages) {
  // Both programs are tried before any picture is made, so a machine without them skips the test
  // instead of failing it.
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0 || std::system("pnmtojpeg -version > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ffmpeg or netpbm missing";
  }
  const std::string dir = ::testing::TempDir();
  const struct {
    std::string command, file, media_type;
    ArtworkDimensions dimensions;
  } cases[] = {
      {"ffmpeg -v error -f lavfi -i testsrc=s=160x120 -frames:v 1 -y ", "tile.png", "image/png", {160, 120}},
      {"ffmpeg -v error -f lavfi -i testsrc=s=180x136 -frames:v 1 -y ", "tile.jpg", "image/jpeg", {180, 136}},
  };
  for (const auto& c : cases) {
    const auto path = dir + "artwork_" + c.file;
    ASSERT_EQ(std::system((c.command + path).c_str()), 0) << c.command;
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    const auto checked = check_artwork_image(bytes, c.media_type);
    // This must be an ASSERT, since the next line reads the value. The error is only touched when
    // the check has failed.
    ASSERT_TRUE(checked) << c.file << ": " << checked.error().code;
    EXPECT_TRUE(same(*checked, c.dimensions)) << c.file << ": " << checked->width << "x" << checked->height;
  }
  const auto ppm = dir + "artwork_tile.ppm", progressive = dir + "artwork_progressive.jpg";
  // A progressive file takes two programs: one draws a plain 64 x 48 picture, the other encodes
  // it.
  ASSERT_EQ(std::system(("ppmmake red 64 48 > " + ppm + " && pnmtojpeg --progressive " + ppm + " > " + progressive).c_str()), 0);
  std::ifstream in(progressive, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(ppm.c_str());
  std::remove(progressive.c_str());
  // A refused picture turns into a default size here, so the comparison fails without reading a
  // value that is not there.
  EXPECT_TRUE(same(check_artwork_image(bytes, "image/jpeg").value_or(ArtworkDimensions{}), ArtworkDimensions{64, 48}));
}

TEST(ArtworkResponse, HeadRules) {
  // Starts from a head that is accepted and applies one change, so a refusal can only come from
  // that change. The first expectation below, with no change, proves the starting point.
  const auto head = [](auto change) {
    ArtworkResponseHead h;
    h.status = 200;
    h.content_type = "image/png";
    h.content_length = 100;
    change(h);
    return code_of(check_artwork_response(h, 100, "image/png"));
  };
  const std::string ok = "ok", refused = "archive-artwork-response-refused";
  EXPECT_EQ(head([](ArtworkResponseHead&) {}), ok);
  EXPECT_EQ(head([](ArtworkResponseHead& h) { h.content_type = " image/png ; charset=binary"; }), ok);
  EXPECT_EQ(head([](ArtworkResponseHead& h) { h.content_type = "image/PNG"; }), refused);
  EXPECT_EQ(head([](ArtworkResponseHead& h) { h.content_type.reset(); }), refused);
  // A partial answer is refused by its status, even with the right length and type.
  EXPECT_EQ(head([](ArtworkResponseHead& h) { h.status = 206; }), refused);
  EXPECT_EQ(head([](ArtworkResponseHead& h) { h.content_length = 99; }), refused);
  EXPECT_EQ(head([](ArtworkResponseHead& h) { h.content_length.reset(); }), ok);
  EXPECT_EQ(head([](ArtworkResponseHead& h) { h.has_content_range = true; }), refused);
  EXPECT_EQ(head([](ArtworkResponseHead& h) { h.content_encoding = "identity"; }), ok);
  EXPECT_EQ(head([](ArtworkResponseHead& h) { h.content_encoding = "IDENTITY"; }), refused);
  EXPECT_EQ(head([](ArtworkResponseHead& h) { h.content_encoding = "gzip"; }), refused);
  // No Content-Length is set, so these three lines test the bounds of the expected size itself.
  ArtworkResponseHead big;
  big.status = 200;
  big.content_type = "image/jpeg";
  EXPECT_EQ(code_of(check_artwork_response(big, kArtworkByteLimit, "image/jpeg")), ok);
  EXPECT_EQ(code_of(check_artwork_response(big, kArtworkByteLimit + 1, "image/jpeg")), refused);
  EXPECT_EQ(code_of(check_artwork_response(big, 0, "image/jpeg")), refused);
}

}  // namespace
}  // namespace zorvex::archives
