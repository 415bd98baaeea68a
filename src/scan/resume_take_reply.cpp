#include "scan/resume_take_reply.h"

#include <array>
#include <chrono>

namespace zorvex::scan {

namespace {

// Identifies the inspector that produced a remembered outcome; stored keys depend on it, so a
// change of inspector behaviour must change this tag.
constexpr std::string_view kInspectorProfile =
    "zorv-resource-inspector/fixed-ua/no-custom-headers/no-cookies/episode/v2";

void add_u64_le(Sha256& digest, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  digest.add(bytes.data(), bytes.size());
}

void add_prefixed(Sha256& digest, std::string_view bytes) {
  add_u64_le(digest, bytes.size());
  digest.add(bytes);
}

}  // namespace

void write_take_reply(const TakeReply& reply, std::string& out) { out += record::write_text(reply); }

Sha256Digest probe_memo_key(const Sha256Digest& address_hash, bool allow_http,
                            std::string_view platform, std::string_view observer_profile,
                            std::uint64_t budget_ms) {
  Sha256 digest;
  add_prefixed(digest, kInspectorProfile);
  add_prefixed(digest, std::string_view(reinterpret_cast<const char*>(address_hash.data()),
                                        address_hash.size()));
  add_prefixed(digest, platform);
  add_prefixed(digest, observer_profile);
  const std::uint8_t http = allow_http ? 1 : 0;
  digest.add(&http, 1);
  add_u64_le(digest, budget_ms);
  return digest.finish();
}

std::uint64_t resume_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace zorvex::scan
