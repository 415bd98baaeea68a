/*
 * Keeps one optional record behind a process-wide lock and fills it in piece by piece.
 * `record_proxy_timing` must come first: it replaces the record and returns true to the request
 * that began it, which passes that answer as `tracked` to the writers. They go through `update`,
 * so a late writer cannot touch a newer generation's record, and a poisoned lock turns writes into
 * no-ops.
 */
#include "accounts/account_playback_proxy/timing.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/poisonable.h"

namespace zorvex::accounts {
namespace {

Poisonable<std::optional<ProxyRequestTiming>>& timing_table() {
  static Poisonable<std::optional<ProxyRequestTiming>> table{"account-timing-lock"};
  return table;
}

// Runs `change` on the record of `generation` when the writer is tracked.
template <class Change>
void update(bool tracked, std::uint64_t generation, Change change) {
  if (!tracked) return;
  auto table = timing_table().lock();
  // Tests in turn for a poisoned lock, no record yet and a record of another generation; the order
  // matters, as each test dereferences what the one before proved present.
  if (!table || !**table || (**table)->generation != generation) return;
  change(***table);
}

}  // namespace

double wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration<double, std::milli>(since).count();
}

bool record_proxy_timing(std::uint64_t generation, double request_ms) {
  auto table = timing_table().lock();
  if (!table) return false;
  // Compares with the held generation alone: after 101 and 102, a call for 101 begins a new record
  // and replaces that of 102.
  if (**table && (**table)->generation == generation) return false;
  **table = ProxyRequestTiming{.generation = generation, .request_ms = request_ms};
  return true;
}

void timing_player_request(bool tracked, std::uint64_t generation, double request_ms) {
  update(tracked, generation, [&](ProxyRequestTiming& record) {
    if (!record.player_request_ms) record.player_request_ms = request_ms;
  });
}

void timing_upstream_headers(bool tracked, std::uint64_t generation, std::uint64_t busy_retries) {
  update(tracked, generation, [&](ProxyRequestTiming& record) {
    record.upstream_headers_ms = wall_clock_ms();
    // Clamped before the cast, which would otherwise wrap: 4294967296 retries are stored as
    // 4294967295, not 0.
    record.busy_retries = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(busy_retries, std::numeric_limits<std::uint32_t>::max()));
  });
}

void timing_upstream_first_byte(bool tracked, std::uint64_t generation) {
  update(tracked, generation, [](ProxyRequestTiming& record) { record.upstream_first_byte_ms = wall_clock_ms(); });
}

void timing_player_first_byte(bool tracked, std::uint64_t generation) {
  update(tracked, generation, [](ProxyRequestTiming& record) { record.player_first_byte_ms = wall_clock_ms(); });
}

void timing_fresh_run(bool tracked, std::uint64_t generation) {
  update(tracked, generation, [](ProxyRequestTiming& record) {
    if (record.fresh_runs < std::numeric_limits<std::uint32_t>::max()) ++record.fresh_runs;
  });
}

void timing_mark_preopened(bool tracked, std::uint64_t generation) {
  update(tracked, generation, [](ProxyRequestTiming& record) { record.preopened = true; });
}

void timing_clear_hops(bool tracked, std::uint64_t generation) {
  update(tracked, generation, [](ProxyRequestTiming& record) { record.hops.clear(); });
}

void timing_add_hop(bool tracked, std::uint64_t generation, const ProxyConnectTiming& hop) {
  update(tracked, generation, [&](ProxyRequestTiming& record) {
    if (record.hops.size() < kMaxTimingHops) record.hops.push_back(hop);
  });
}

std::optional<ProxyRequestTiming> read_proxy_timing() {
  auto table = timing_table().lock();
  if (!table) return std::nullopt;
  // The copy is made while the lock is still held.
  return **table;
}

}  // namespace zorvex::accounts
