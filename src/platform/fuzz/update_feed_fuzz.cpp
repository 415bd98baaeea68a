// libFuzzer target for the update feed reader and the release file choice: any bytes must end in
// a reply or a code, never a crash, a sanitizer report or a chosen file that breaks its checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/update_release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvex::platform;
  static constexpr std::string_view web = "https://code.test/o/r";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto selection = read_update_feed(text, {0, 1, 33}, {web, "linux", "x86_64"});
  if (!selection) return 0;
  const auto& reply = selection->reply;
  if (!reply.latest || reply.latest->title.empty() || reply.latest->notes.size() > 4000 * 4) __builtin_trap();
  if (selection->checked.has_value() != (reply.newer && reply.latest->bytes > 0)) __builtin_trap();
  if (const auto& checked = selection->checked) {
    if (checked->size == 0 || checked->size > kReleaseFileLimit || checked->sha256.size() != 64) __builtin_trap();
    if (!checked->download_url.starts_with(std::string(web) + "/releases/download/")) __builtin_trap();
    if (!checked->download_url.ends_with("/Zorvex-" + version_text(checked->version) + "-Linux-x86_64")) {
      __builtin_trap();
    }
  }
  return 0;
}
