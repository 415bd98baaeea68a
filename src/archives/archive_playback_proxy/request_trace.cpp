/*
 * Records how one proxied request spends its time and how many bytes it writes, and renders that
 * as a single line of key=value fields for standard error. Starting a trace takes its number from
 * the session under the lock; the later steps work on the trace alone. Entering a phase closes the
 * previous one, and closing is where time is added to the sums. Formatting closes the running
 * phase as well, so it changes the trace it prints.
 */
#include "archives/archive_playback_proxy/request_trace.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

namespace zorvex::archives {
namespace {

constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

// Compares b with the room left above a, because a + b could wrap before it was tested. With a two
// below the maximum and b = 5, the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kCounterMax - a ? kCounterMax : a + b; }

std::uint64_t elapsed_ms(ArchiveProxyClock::time_point since, ArchiveProxyClock::time_point now) {
  // A `now` at or before `since` gives 0, so a negative count never reaches the unsigned cast
  // below, where it would turn into a huge number.
  if (now <= since) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  return std::min(static_cast<std::uint64_t>(ms), kArchiveTraceMillisecondsCap);
}

std::string_view method_text(ArchiveRequestMethod method) {
  switch (method) {
    case ArchiveRequestMethod::head:
      return "head";
    case ArchiveRequestMethod::options:
      return "options";
    case ArchiveRequestMethod::get:
      break;
  }
  // Serves get, and also any value outside the enumerators.
  return "get";
}

std::string_view yes_no(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view request_phase_text(RequestPhase phase) {
  switch (phase) {
    case RequestPhase::admitted:
      return "admitted";
    case RequestPhase::authority:
      return "authority";
    case RequestPhase::open:
      return "open";
    case RequestPhase::headers:
      return "headers";
    case RequestPhase::upstream_read:
      return "upstream-read";
    case RequestPhase::local_read:
      return "local-read";
    case RequestPhase::socket_write:
      return "socket-write";
  }
  return "admitted";
}

std::string_view timeout_boundary_text(TimeoutBoundary boundary) {
  switch (boundary) {
    case TimeoutBoundary::none:
      return "none";
    case TimeoutBoundary::socket:
      return "socket";
    case TimeoutBoundary::authority:
      return "authority";
    case TimeoutBoundary::open:
      return "open";
    case TimeoutBoundary::upstream_read:
      return "upstream-read";
  }
  return "none";
}

std::string_view archive_request_failure_class(const std::optional<std::string>& code) {
  // Only an absent code reads as none; a code missing from the table, even an empty one, falls
  // through to other.
  if (!code) return "none";
  static constexpr std::pair<std::string_view, std::string_view> kClasses[] = {
      {"archive-proxy-timeout", "timeout"},
      {"archive-proxy-network", "network"},
      {"archive-proxy-expired", "owner-invalid"},
      {"archive-playback-replaced", "owner-invalid"},
      {"archive-proxy-write-failed", "write-failed"},
      {"archive-proxy-read-timeout", "read-timeout"},
      {"archive-proxy-write-timeout", "write-timeout"},
  };
  for (const auto& [known, failure] : kClasses) {
    // Whole codes are compared, so archive-proxy-network-unavailable does not count as network.
    if (*code == known) return failure;
  }
  return "other";
}

ArchiveRequestTrace begin_archive_request_trace(ArchiveProxySession& session, const ArchiveTraceRequest& request,
                                                ArchiveProxyClock::time_point now) {
  ArchiveRequestTrace trace;
  auto numbered = session.locked([](ArchiveProxySessionState& state) {
    // Stops at the maximum instead of wrapping to 0. Numbering starts at 1 for a fresh session,
    // which leaves 0 to traces begun on a poisoned one.
    if (state.request_counter < kCounterMax) ++state.request_counter;
    return std::pair{state.generation, state.request_counter};
  });
  // When the lock is refused the trace keeps its default numbers and the request is still traced.
  if (numbered) std::tie(trace.generation, trace.request) = *numbered;
  trace.method = request.method;
  trace.has_range = request.has_range;
  trace.range_start = request.has_range ? request.range_start : 0;
  trace.range_end = request.has_range ? request.range_end : 0;
  trace.request_start = now;
  return trace;
}

void close_archive_request_phase(ArchiveRequestTrace& trace, ArchiveProxyClock::time_point now) {
  // A phase already closed has no start time, so closing twice adds its time only once.
  if (!trace.phase_start) return;
  const auto spent = elapsed_ms(*trace.phase_start, now);
  trace.phase_start.reset();
  // Both each stretch and the running sum are held to the cap.
  auto add = [spent](std::uint64_t& sum) { sum = std::min(saturating_add(sum, spent), kArchiveTraceMillisecondsCap); };
  if (trace.phase == RequestPhase::authority) add(trace.authority_ms);
  // Sending the head and sending the body share one sum. Time spent in admitted, open and the two
  // read phases is not added to any.
  if (trace.phase == RequestPhase::headers || trace.phase == RequestPhase::socket_write) add(trace.write_ms);
}

void enter_archive_request_phase(ArchiveRequestTrace& trace, RequestPhase phase, ArchiveProxyClock::time_point now) {
  // Must come before the phase is replaced, since closing picks the sum by the old phase.
  close_archive_request_phase(trace, now);
  trace.phase = phase;
  trace.phase_start = now;
}

void count_archive_request_bytes(ArchiveRequestTrace& trace, std::uint64_t bytes, bool body) {
  trace.written_bytes = saturating_add(trace.written_bytes, bytes);
  if (body) trace.body_bytes = saturating_add(trace.body_bytes, bytes);
}

std::string format_archive_request_line(ArchiveRequestTrace& trace, std::string_view event,
                                        const std::optional<std::string>& failure, bool owner_current,
                                        ArchiveProxyClock::time_point now) {
  // Brings authority_ms and write_ms up to `now` before they are printed. Formatting again without
  // entering a phase adds no further time.
  close_archive_request_phase(trace, now);
  std::string line = "[Zorv archive-request]";
  // Formats by the argument's exact type: text has to arrive as a string_view, since anything else
  // that is not a bool goes to std::to_string.
  auto field = [&line](std::string_view name, auto value) {
    line += ' ';
    line += name;
    line += '=';
    if constexpr (std::is_same_v<decltype(value), bool>) {
      line += yes_no(value);
    } else if constexpr (std::is_same_v<decltype(value), std::string_view>) {
      line += value;
    } else {
      line += std::to_string(value);
    }
  };
  field("event", event);
  field("generation", trace.generation);
  field("request", trace.request);
  field("method", method_text(trace.method));
  field("has_range", trace.has_range);
  field("range_start", trace.has_range ? trace.range_start : 0);
  field("range_end", trace.has_range ? trace.range_end : 0);
  field("written_bytes", trace.written_bytes);
  field("body_bytes", trace.body_bytes);
  // The 0 printed for an unknown size is told apart from a known size of 0 by the expected_known
  // field that follows.
  field("expected_bytes", trace.expected_known ? trace.expected_bytes : 0);
  field("expected_known", trace.expected_known);
  field("request_age_ms", elapsed_ms(trace.request_start, now));
  field("response_age_ms", trace.response_start ? elapsed_ms(*trace.response_start, now) : 0);
  field("response_started", trace.response_start.has_value());
  field("headers_complete", trace.headers_complete);
  field("authority_ms", trace.authority_ms);
  field("write_ms", trace.write_ms);
  field("phase", request_phase_text(trace.phase));
  field("timeout_boundary", timeout_boundary_text(trace.timeout_boundary));
  field("owner_current", owner_current);
  field("failure", archive_request_failure_class(failure));
  return line;
}

void write_archive_request_line(const std::string& line) {
  // The newline joins the line in one buffer, so both can go out in a single write.
  const std::string out = line + "\n";
  std::size_t written = 0;
  while (written < out.size()) {
    const auto n = ::write(STDERR_FILENO, out.data() + written, out.size() - written);
    if (n <= 0) return;  // a diagnostics line is never worth failing a request over
    // A write may accept only part of the buffer; the next pass continues with the rest.
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace zorvex::archives
