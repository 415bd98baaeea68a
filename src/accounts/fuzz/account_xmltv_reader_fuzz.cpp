// Fuzz target: the account XMLTV reader. Any bytes, taken as a downloaded guide file (plain or
// gzip), are read into an account guide or refused with one of the reader's codes; never a
// crash, a hang or unbounded memory. A guide that reads must hold what the reader promises:
// programmes of the given guide ids only, sorted, titled, each stop after its start, ordinals
// counting up within one channel and start.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "accounts/account_xmltv_reader.h"

namespace {

using namespace zorvex::accounts;

const std::unordered_set<std::string> kIds = {"one.tv", "two.tv", "3"};

void check_guide(const AccountGuide& guide) {
  const AccountGuideProgram* before = nullptr;
  for (const auto& p : guide.programs) {
    if (!kIds.contains(p.epg_id) || p.title.empty() || (p.stop_ms && *p.stop_ms <= p.start_ms)) __builtin_trap();
    if (before != nullptr) {
      const bool same_slot = before->epg_id == p.epg_id && before->start_ms == p.start_ms;
      if (before->epg_id > p.epg_id || (before->epg_id == p.epg_id && before->start_ms > p.start_ms)) __builtin_trap();
      if (p.ordinal != (same_slot ? before->ordinal + 1 : 0)) __builtin_trap();
    } else if (p.ordinal != 0) {
      __builtin_trap();
    }
    before = &p;
  }
}

bool known_code(const std::string& code) {
  return code == "account-guide-malformed" || code == "account-guide-encoding-unsupported" ||
         code == "account-guide-too-large" || code == "account-guide-empty" || code == "account-guide-read-failed";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/account-xmltv-fuzz-" + std::to_string(::getpid()) + ".xml";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  // 2024-03-01 00:00 UTC and the reader's window; a content limit small enough to be reached.
  constexpr std::int64_t kFetch = 1'709'251'200'000;
  auto content = read_account_guide_file(path, 1 << 20);
  if (content) {
    auto guide = parse_account_xmltv(**content, {&kIds, kFetch - kAccountGuideWindowBeforeMs,
                                                 kFetch + kAccountGuideWindowAfterMs, 1000,
                                                 [] { return zorvex::Result<void>{}; }});
    if (guide) {
      check_guide(*guide);
    } else if (!known_code(guide.error().code)) {
      __builtin_trap();
    }
  } else if (!known_code(content.error().code)) {
    __builtin_trap();
  }
  std::remove(path.c_str());
  return 0;
}
