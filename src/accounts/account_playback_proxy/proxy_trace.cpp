/*
 * Folds failure codes, relay errors and HTTP statuses into short fixed words and reports them. The
 * public trace functions build a map of values and pass it to `record_event`, which drops it
 * unless a trace store is published and active. Authority failures and refused statuses also print
 * a line to standard error, which does not depend on the trace. Write failures are discarded, so
 * callers have no result to handle.
 */
#include "accounts/account_playback_proxy/proxy_trace.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/playback_trace_store.h"

namespace zorvex::accounts {
namespace {

namespace trace = platform::playback_trace;
using namespace std::string_view_literals;
using Values = std::map<std::string, boost::json::value>;

// Copies the characters into the JSON value, so an event does not depend on the caller's buffer.
boost::json::value text(std::string_view value) { return boost::json::value(boost::json::string_view(value.data(), value.size())); }

// Hands the event to the trace while it records; a failing store is ignored.
void record_event(std::string_view mode, std::string_view event, Values values) {
  // The local shared pointer keeps the store alive until the write ends, whatever happens to the
  // slot meanwhile.
  const auto store = trace::playback_trace_slot();
  if (!store || !trace::playback_trace_active(*store)) return;
  const trace::Record record{.mode = std::string(mode), .event = std::string(event), .values = std::move(values)};
  (void)trace::write_playback_trace(*store, record, trace::TraceStage::Save);
}

}  // namespace

// The phase's number is the index into the table and is not range-checked, so the names must stand
// in the order of the enumerators: `vod_verify` is 5 and gives "vod-verify".
std::string_view authority_phase_name(AuthorityPhase phase) {
  static constexpr std::array kNames = {"generation-before"sv, "live-verify"sv,      "live-snapshot"sv,
                                        "live-reference"sv,    "generation-after"sv, "vod-verify"sv,
                                        "callback"sv,          "task"sv};
  return kNames[static_cast<std::size_t>(phase)];
}

std::string_view authority_reason(std::string_view code) {
  // Codes may share a reason: "storage-initializing" and "storage-not-ready" both give the latter.
  // The length is written out and must match the list: a larger one would leave empty pairs at the
  // end, and an empty code would then match and give an empty reason.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kReasons = {{
      {"canceled", "canceled"},
      {"sqlite-busy", "storage-busy"},
      {"storage-lock", "storage-lock"},
      {"request-lock", "request-lock"},
      {"sqlite-locked", "storage-locked"},
      {"account-removed", "account-removed"},
      {"storage-not-ready", "storage-not-ready"},
      {"storage-initializing", "storage-not-ready"},
      {"application-closing", "application-closing"},
      {"sqlite-storage-full", "storage-full"},
      {"storage-worker-failed", "storage-worker"},
      {"scan-manifest-worker-failed", "storage-worker"},
      {"sqlite-operation-failed", "storage-operation"},
      {"scan-manifest-root-changed", "root-changed"},
      {"account-authority-read-admission-timeout", "storage-admission-timeout"},
      {"account-media-invalid", "media-invalid"},
      {"account-origin-refused", "account-origin"},
      {"account-channel-removed", "channel-removed"},
      {"account-sign-in-required", "account-sign-in"},
      {"account-revision-conflict", "account-revision"},
      {"account-reference-invalid", "reference-invalid"},
      {"account-media-not-collected", "media-not-collected"},
      {"account-authority-task-lost", "task-lost"},
      {"account-vault-storage-failed", "account-storage"},
      {"account-catalog-storage-failed", "account-storage"},
      {"account-media-storage-failed", "media-storage"},
      {"account-media-revision-conflict", "media-revision"},
      {"account-media-reference-revoked", "media-reference"},
      {"account-authority-media-changed", "media-snapshot"},
      {"account-authority-account-changed", "account-snapshot"},
      {"account-playback-session-replaced", "session-replaced"},
      {"account-preferences-storage-failed", "preferences-storage"},
  }};
  for (const auto& [known, reason] : kReasons) {
    if (known == code) return reason;
  }
  return "unknown";
}

// The event's "code" is the fixed word "authority"; the phase and the folded reason carry the
// detail. A code missing from the table shows as "unknown", so its raw text is not printed.
void trace_account_playback_error(bool paid, AuthorityPhase phase, std::string_view code) {
  const std::string_view mode = paid ? "paid" : "free";
  const std::string_view phase_name = authority_phase_name(phase);
  const std::string_view reason = authority_reason(code);
  std::fprintf(stderr, "[Zorv authority] mode=%.*s phase=%.*s reason=%.*s\n", static_cast<int>(mode.size()), mode.data(),
               static_cast<int>(phase_name.size()), phase_name.data(), static_cast<int>(reason.size()), reason.data());
  Values values;
  values["code"] = "authority";
  values["authorityPhase"] = text(phase_name);
  values["authorityReason"] = text(reason);
  record_event(mode, "relay-error", std::move(values));
}

// The order of the tests decides. "write-timeout" must be tried before the plain "timeout", and
// the consumer, write and dns reasons win over the flag. "network" gives "read-timeout" with
// `timeout` set and "network" without it.
std::string_view classify_relay_failure(std::string_view reason, bool timeout) {
  if (reason.contains("consumer-closed")) return "consumer-closed";
  if (reason.contains("write-timeout")) return "write-timeout";
  if (reason.contains("write-failed")) return "write-error";
  if (reason.contains("dns")) return "dns";
  if (timeout) return "read-timeout";
  if (reason.contains("network")) return "network";
  if (reason.contains("timeout")) return "timeout";
  return "unknown";
}

void trace_relay_failure(std::string_view kind, std::string_view reason, bool timeout, bool body_error,
                         bool response_started) {
  Values values;
  values["code"] = text(classify_relay_failure(reason, timeout));
  values["timeout"] = timeout;
  values["bodyError"] = body_error;
  values["responseStarted"] = response_started;
  record_event(kind, "relay-error", std::move(values));
}

void trace_upstream_refused(std::uint16_t status) {
  if (status < 100 || status > 599) return;
  std::fprintf(stderr, "[Zorv relay] upstream_refused status=%u\n", static_cast<unsigned>(status));
  Values values;
  values["code"] = "unknown";
  values["phase"] = "headers";
  values["evidence"] = "http";
  values["httpStatus"] = status;
  values["responseStarted"] = false;
  record_event("application", "relay-error", std::move(values));
}

// An ended upstream goes out as "relay-end", apart from the "relay-error" events.
void trace_upstream_eof(std::string_view kind, std::uint64_t received_bytes, std::uint64_t elapsed_ms) {
  Values values;
  values["code"] = "upstream-eof";
  values["receivedBytes"] = received_bytes;
  values["elapsedMs"] = elapsed_ms;
  record_event(kind, "relay-end", std::move(values));
}

}  // namespace zorvex::accounts
