// The account playback start timing: one process-wide record of the start of the most recent
// playback generation, from the player's first request to its first byte, with the upstream
// hops in between. The proxy fills it in; `account_playback_start_timing` reads a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/record.h"

namespace zorvex::accounts {

inline constexpr std::size_t kMaxTimingHops = 12;

// One upstream connection hop; durations in milliseconds.
struct ProxyConnectTiming {
  double dns_ms = 0;
  std::optional<double> connect_ms;
  double server_wait_ms = 0;
  bool https = false;
  std::uint16_t status = 0;
};

// Time points are wall-clock milliseconds since the Unix epoch.
struct ProxyRequestTiming {
  std::uint64_t generation = 0;
  double request_ms = 0;
  std::optional<double> player_request_ms;
  bool preopened = false;
  std::uint32_t fresh_runs = 0;
  std::optional<double> upstream_headers_ms;
  std::optional<double> upstream_first_byte_ms;
  std::optional<double> player_first_byte_ms;
  std::uint32_t busy_retries = 0;
  std::vector<ProxyConnectTiming> hops;  // at most 12
};

// Every writer below does nothing unless `tracked`, a record exists for `generation` and the
// lock is not poisoned; only the first tracked request of a generation writes into it.

// Begins the record of `generation` unless it was begun already. Returns `tracked`.
bool record_proxy_timing(std::uint64_t generation, double request_ms);
// Sets "playerRequestMs" unless it is set.
void timing_player_request(bool tracked, std::uint64_t generation, double request_ms);
// "upstreamHeadersMs" = now, "busyRetries" = the retries (saturated).
void timing_upstream_headers(bool tracked, std::uint64_t generation, std::uint64_t busy_retries);
void timing_upstream_first_byte(bool tracked, std::uint64_t generation);
void timing_player_first_byte(bool tracked, std::uint64_t generation);
void timing_fresh_run(bool tracked, std::uint64_t generation);
void timing_mark_preopened(bool tracked, std::uint64_t generation);
void timing_clear_hops(bool tracked, std::uint64_t generation);
// Appends while fewer than 12 hops are held.
void timing_add_hop(bool tracked, std::uint64_t generation, const ProxyConnectTiming& hop);

// A copy of the record; none when there is none or its lock is poisoned.
std::optional<ProxyRequestTiming> read_proxy_timing();

// Wall-clock milliseconds since the Unix epoch, 0 before it.
double wall_clock_ms();

}  // namespace zorvex::accounts

template <>
struct zorvex::record::RecordInfo<zorvex::accounts::ProxyConnectTiming> {
  using R = zorvex::accounts::ProxyConnectTiming;
  static constexpr std::string_view name = "ProxyConnectTiming";
  static constexpr auto members = std::make_tuple(
      field("dnsMs", &R::dns_ms), field("connectMs", &R::connect_ms, Presence::Optional, Absent::Null),
      field("serverWaitMs", &R::server_wait_ms), field("https", &R::https), field("status", &R::status));
};

template <>
struct zorvex::record::RecordInfo<zorvex::accounts::ProxyRequestTiming> {
  using R = zorvex::accounts::ProxyRequestTiming;
  static constexpr std::string_view name = "ProxyRequestTiming";
  static constexpr auto members = std::make_tuple(
      field("generation", &R::generation), field("requestMs", &R::request_ms),
      field("playerRequestMs", &R::player_request_ms, Presence::Optional, Absent::Null),
      field("preopened", &R::preopened), field("freshRuns", &R::fresh_runs),
      field("upstreamHeadersMs", &R::upstream_headers_ms, Presence::Optional, Absent::Null),
      field("upstreamFirstByteMs", &R::upstream_first_byte_ms, Presence::Optional, Absent::Null),
      field("playerFirstByteMs", &R::player_first_byte_ms, Presence::Optional, Absent::Null),
      field("busyRetries", &R::busy_retries), field("hops", &R::hops));
};
