// Fuzz target: the guide job's input steps. Any bytes, taken as a guide file, are decompressed
// and read, or refused with a code or a sentence; never a crash, a hang or unbounded memory. A
// guide that reads must hold what the reader promises: channels in ascending id order, every
// programme on one of them, every stop after its start.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "guide/guide_input.h"
#include "guide/xmltv_reader.h"

namespace {

using namespace zorvex::guide;

void check_guide(const ParsedGuide& guide) {
  for (std::size_t i = 1; i < guide.channels.size(); ++i) {
    if (!(guide.channels[i - 1].id < guide.channels[i].id)) __builtin_trap();
  }
  for (const ParsedProgram& program : guide.programs) {
    bool known = false;
    for (const ParsedChannel& channel : guide.channels) known = known || channel.id == program.channel_id;
    if (!known || program.title.empty() || (program.stop_ms && *program.stop_ms <= program.start_ms)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::atomic<bool> not_cancelled{false};
  // What a guide job does with a file that is not an official page.
  const auto text = decompress_guide_input(GuideBytes(data, data + size), not_cancelled);
  if (!text) {
    if (text.error().code.empty()) __builtin_trap();
    return 0;
  }
  const auto read = parse_xmltv_guide(guide_text(*text), kGuideJobParseLimits, not_cancelled);
  if (read) {
    check_guide(*read);
  } else if (!read.error().starts_with("Guide") || !read.error().ends_with(".")) {
    __builtin_trap();
  }
  return 0;
}
