// What the account playback proxy reports when a transfer or an authority check fails: one line
// on standard error and, while the playback trace records, one trace event. Error codes are
// folded into the trace's short, fixed vocabulary. Never fails its caller; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvex::accounts {

// Where an authority check failed, in trace order.
enum class AuthorityPhase : std::uint8_t {
  generation_before,
  live_verify,
  live_snapshot,
  live_reference,
  generation_after,
  vod_verify,
  callback,
  task,
};

std::string_view authority_phase_name(AuthorityPhase phase);

// The trace reason of an authority failure code (exact match), "unknown" for any other code.
std::string_view authority_reason(std::string_view code);

// "[Zorv authority] mode=paid|free phase=... reason=..." and the "relay-error" event.
void trace_account_playback_error(bool paid, AuthorityPhase phase, std::string_view code);

// The short reason of a relay failure code ("write-timeout", "network", "read-timeout", ...).
std::string_view classify_relay_failure(std::string_view reason, bool timeout);

// The "relay-error" event of a failed transfer (only while the trace records; no line).
void trace_relay_failure(std::string_view kind, std::string_view reason, bool timeout, bool body_error,
                         bool response_started);

// "[Zorv relay] upstream_refused status=N" and its event; a status outside 100..599 is ignored.
void trace_upstream_refused(std::uint16_t status);

// The "relay-end" event of a live stream whose upstream ended.
void trace_upstream_eof(std::string_view kind, std::uint64_t received_bytes, std::uint64_t elapsed_ms);

}  // namespace zorvex::accounts
