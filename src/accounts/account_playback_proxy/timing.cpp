#include "accounts/account_playback_proxy/timing.h"

#include "common/poisonable.h"

namespace zorvex::accounts {
namespace {

Poisonable<std::optional<ProxyRequestTiming>>& timing_table() {
  static Poisonable<std::optional<ProxyRequestTiming>> table{"account-timing-lock"};
  return table;
}

}  // namespace

void begin_proxy_timing(ProxyRequestTiming record) {
  if (record.hops.size() > kMaxTimingHops) record.hops.resize(kMaxTimingHops);
  if (auto table = timing_table().lock()) **table = std::move(record);
}

std::optional<ProxyRequestTiming> read_proxy_timing() {
  auto table = timing_table().lock();
  if (!table) return std::nullopt;
  return **table;
}

}  // namespace zorvex::accounts
