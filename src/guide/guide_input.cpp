#include "guide/guide_input.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "common/settings.h"
#include "guide/comet_schedule.h"
#include "guide/pbs_kids_schedule.h"
#include "guide/xmltv_reader.h"

namespace zorvex::guide {
namespace {

bool gzip_magic(const GuideBytes& data) { return data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B; }

// One gzip member into a new buffer, read in pieces of at most 64 KiB, the limit tested before
// each piece is appended.
Result<GuideBytes> inflate_layer(const GuideBytes& data, const std::atomic<bool>& cancel) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return fail("guide-gzip-invalid");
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

Result<GuideBytes> decode_guide_input(GuideBytes bytes, std::string_view location, std::int64_t now_ms,
                                      const std::atomic<bool>& cancel) {
  // The official converters take the reply exactly as received: no size check, no gzip.
  const bool comet = location == settings::kCometSchedulePageAddress;
  if (comet || location == settings::kPbsKidsLivePageAddress) {
    auto text = comet ? convert_comet_schedule(guide_text(bytes), now_ms, cancel)
                      : convert_pbs_kids_schedule(guide_text(bytes), now_ms, cancel);
    if (!text) return std::unexpected(text.error());
    return GuideBytes(text->begin(), text->end());
  }
  return decompress_guide_input(std::move(bytes), cancel);
}

Result<ParsedGuide> run_guide_parse_job(GuideBytes bytes, std::string_view location, std::int64_t now_ms,
                                        const std::atomic<bool>& cancel) {
  auto text = decode_guide_input(std::move(bytes), location, now_ms, cancel);
  if (!text) return std::unexpected(text.error());
  auto parsed = parse_xmltv_guide(guide_text(*text), kGuideJobParseLimits, cancel);
  if (!parsed) return fail(std::move(parsed.error()));
  return std::move(*parsed);
}

Result<void> GuideAliasSizeGuard::write(std::span<const std::uint8_t> bytes) {
  return write(guide_text(bytes));
}

Result<void> GuideAliasSizeGuard::write(std::string_view bytes) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total_;
  total_ += std::min<std::uint64_t>(bytes.size(), room);
  if (total_ > kGuideAliasDocumentLimit) return fail("guide-alias-limit");
  return {};
}

}  // namespace zorvex::guide
