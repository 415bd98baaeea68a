/*
 * Turns the raw bytes of a guide into plain ones by removing gzip layers until the data no longer
 * starts like gzip. decompress_guide_input limits the input size, then passes the data through
 * inflate_layer once per layer, and each output becomes the next input. The number of layers and
 * the size of each output are bounded, and the cancel flag is read between layers and between
 * pieces.
 */
#include "guide/guide_input.h"

#include <zlib.h>

#include <vector>

// The size and gzip steps of a guide input, apart from the official pages' converters.
namespace zorvex::guide {
namespace {

// The length is tested first, so empty or one-byte data counts as plain and is not read past its
// end.
bool gzip_magic(const GuideBytes& data) { return data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B; }

// One gzip member into a new buffer, read in pieces of at most 64 KiB, the limit tested before
// each piece is appended.
Result<GuideBytes> inflate_layer(const GuideBytes& data, const std::atomic<bool>& cancel) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
  // wrapper.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return fail("guide-gzip-invalid");
  // Frees the inflate state on every return below. It is created after the successful init, so it
  // only ends a stream that was set up.
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  GuideBytes out;
  std::vector<std::uint8_t> piece(kGuideInflatePiece);
  for (;;) {
    if (auto checked = check_guide_cancel(cancel); !checked) return std::unexpected(checked.error());
    stream.next_out = piece.data();
    stream.avail_out = static_cast<uInt>(piece.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = piece.size() - stream.avail_out;
    if (status != Z_OK && status != Z_STREAM_END) return fail("guide-gzip-invalid");  // truncated ends here too
    // Stops at zero because the subtraction is unsigned. With 10 bytes of room a piece of 10 is
    // appended and one of 11 is refused.
    const std::size_t room = out.size() >= kGuideExpandedLimit ? 0 : kGuideExpandedLimit - out.size();
    if (produced > room) return fail("guide-expanded-too-large");
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(produced));
    if (status == Z_STREAM_END) return out;
    if (produced == 0 && stream.avail_in == 0) return fail("guide-gzip-invalid");
  }
}

}  // namespace

Result<void> check_guide_cancel(const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) return fail("canceled");
  return {};
}

Result<GuideBytes> decompress_guide_input(GuideBytes bytes, const std::atomic<bool>& cancel) {
  if (auto checked = check_guide_cancel(cancel); !checked) return std::unexpected(checked.error());
  if (bytes.size() > kGuideInputLimit) return fail("guide-input-too-large");
  GuideBytes data = std::move(bytes);
  // Plain data returns from inside the loop. Only data that has used up all its layers reaches the
  // test after it, where a further gzip header is refused.
  for (std::size_t layers = 0; layers < kGuideGzipLayers; ++layers) {
    if (auto checked = check_guide_cancel(cancel); !checked) return std::unexpected(checked.error());
    if (!gzip_magic(data)) {
      if (data.size() > kGuideExpandedLimit) return fail("guide-expanded-too-large");
      return data;
    }
    auto decoded = inflate_layer(data, cancel);
    if (!decoded) return std::unexpected(decoded.error());
    data = std::move(*decoded);
  }
  if (auto checked = check_guide_cancel(cancel); !checked) return std::unexpected(checked.error());
  if (gzip_magic(data)) return fail("guide-gzip-layers-unsupported");
  return data;
}

}  // namespace zorvex::guide
