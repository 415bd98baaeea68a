// The record of one request admitted by the archive playback proxy: its session generation and
// number, its range, the bytes that went out, the time spent in the authority step and in
// writes, where a time-out struck and how it ended. Written to standard error as one line when
// the request is admitted ("start") and once more when it ends; nothing else reads it.
//
// A trace belongs to its connection task; the only shared step is the session's request
// counter, taken under the session mutex when the trace begins.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archives/archive_playback_proxy/proxy_session.h"

namespace zorvex::archives {

inline constexpr std::uint64_t kArchiveTraceMillisecondsCap = 86'400'000;

enum class RequestPhase : std::uint8_t { admitted, authority, open, headers, upstream_read, local_read, socket_write };
enum class TimeoutBoundary : std::uint8_t { none, socket, authority, open, upstream_read };
enum class ArchiveRequestMethod : std::uint8_t { get, head, options };

struct ArchiveRequestTrace {
  bool has_range = false;
  std::uint64_t range_start = 0;
  std::uint64_t range_end = 0;
  bool expected_known = false;
  std::uint64_t expected_bytes = 0;
  ArchiveProxyClock::time_point request_start{};
  std::optional<ArchiveProxyClock::time_point> response_start;
  std::optional<ArchiveProxyClock::time_point> phase_start;
  ArchiveRequestMethod method = ArchiveRequestMethod::get;
  std::uint64_t generation = 0;
  std::uint64_t request = 0;
  std::uint64_t written_bytes = 0;  // saturating, like the sums below
  std::uint64_t body_bytes = 0;
  std::uint64_t authority_ms = 0;   // capped at one day
  std::uint64_t write_ms = 0;
  bool headers_complete = false;
  TimeoutBoundary timeout_boundary = TimeoutBoundary::none;
  RequestPhase phase = RequestPhase::admitted;
};

// What a trace takes from the parsed request.
struct ArchiveTraceRequest {
  ArchiveRequestMethod method = ArchiveRequestMethod::get;
  bool has_range = false;
  std::uint64_t range_start = 0;
  std::uint64_t range_end = 0;
};

std::string_view request_phase_text(RequestPhase phase);
std::string_view timeout_boundary_text(TimeoutBoundary boundary);
// The failure field of a line: "none" without a code, a class for the known codes, else "other".
std::string_view archive_request_failure_class(const std::optional<std::string>& code);

// Numbers the request within its session (1 for the first; a poisoned session gives 0 and 0).
ArchiveRequestTrace begin_archive_request_trace(ArchiveProxySession& session, const ArchiveTraceRequest& request,
                                                ArchiveProxyClock::time_point now = ArchiveProxyClock::now());

// Closes the open phase (its time counts towards authority_ms or write_ms) and opens `phase`.
void enter_archive_request_phase(ArchiveRequestTrace& trace, RequestPhase phase,
                                 ArchiveProxyClock::time_point now = ArchiveProxyClock::now());
// Closes the open phase without opening another.
void close_archive_request_phase(ArchiveRequestTrace& trace, ArchiveProxyClock::time_point now = ArchiveProxyClock::now());

// Adds written bytes, saturating.
void count_archive_request_bytes(ArchiveRequestTrace& trace, std::uint64_t bytes, bool body);

// The "[Zorv archive-request]" line, without its line end; closes the open phase first.
std::string format_archive_request_line(ArchiveRequestTrace& trace, std::string_view event,
                                        const std::optional<std::string>& failure, bool owner_current,
                                        ArchiveProxyClock::time_point now = ArchiveProxyClock::now());

// Writes the line and a line feed to standard error in one write.
void write_archive_request_line(const std::string& line);

}  // namespace zorvex::archives
