/*
 * Turns the received bytes of a guide source into XMLTV text and then into a parsed guide. The
 * location picks the route to that text: two fixed page addresses go to their schedule converters,
 * everything else through bounded decompression. The alias size guard stands apart and only counts
 * bytes.
 */
#include "guide/guide_input.h"

#include <algorithm>
#include <limits>

#include "common/settings.h"
#include "guide/comet_schedule.h"
#include "guide/pbs_kids_schedule.h"
#include "guide/xmltv_reader.h"

namespace zorvex::guide {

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
  // The reader gets a view into the decoded text, so that buffer has to stay alive until parsing
  // returns.
  auto parsed = parse_xmltv_guide(guide_text(*text), kGuideJobParseLimits, cancel);
  if (!parsed) return fail(std::move(parsed.error()));
  return std::move(*parsed);
}

Result<void> GuideAliasSizeGuard::write(std::span<const std::uint8_t> bytes) {
  return write(guide_text(bytes));
}

Result<void> GuideAliasSizeGuard::write(std::string_view bytes) {
  // Adding at most the remaining room keeps the total from wrapping. A total of 524,280 accepts 8
  // more bytes; the next byte fails, and so does every later write, since the total never goes
  // down.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total_;
  total_ += std::min<std::uint64_t>(bytes.size(), room);
  if (total_ > kGuideAliasDocumentLimit) return fail("guide-alias-limit");
  return {};
}

}  // namespace zorvex::guide
