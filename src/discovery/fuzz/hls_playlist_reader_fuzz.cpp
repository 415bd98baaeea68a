// libFuzzer target for the HLS playlist reader (and the URL layer under it): any bytes must
// end in a playlist or a code, never a crash, a sanitizer report or a broken invariant.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/hls_playlist_reader.h"

namespace {

using zorvex::discovery::HlsByteRange;

void check_range(const std::optional<HlsByteRange>& range) {
  if (range && range->start > range->end) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto base = *zorvex::discovery::parse_url("https://media.example/live/index.m3u8");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto playlist = zorvex::discovery::parse_hls_manifest(text, base);
  if (playlist) {
    if (!playlist->segment && !playlist->variant_url) __builtin_trap();
    if (playlist->segment) {
      check_range(playlist->segment->range);
      if (playlist->segment->init_map) check_range(playlist->segment->init_map->range);
    }
  }
  // The two sub-parsers also take raw tag text.
  (void)zorvex::discovery::parse_attribute_list(text);
  if (const auto range = zorvex::discovery::parse_byte_range(text, 7)) check_range(*range);
  return 0;
}
