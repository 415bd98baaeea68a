// What a resume probe found, in the words the checkpoint stores: the verdict texts, their
// evidence objects, the compact form under which the open plan remembers a verdict per probe
// target, and the cooling a server asked for with Retry-After. Pure functions; nothing here
// keeps state.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "discovery/media_probe.h"

namespace zorvex::scan {

struct ProbeFinding {
  boost::json::object evidence;
  std::string verdict;
  friend bool operator==(const ProbeFinding&, const ProbeFinding&) = default;
};

// A remembered verdict: 0 reachable, 1 an HTTP status verdict (with `status`), 2 slow first
// response, 3 timeout, 4 network failure, 5 unsupported here.
struct MemoVerdict {
  std::uint8_t code = 0;
  std::uint16_t status = 0;  // meaningful for code 1 only
  friend bool operator==(const MemoVerdict&, const MemoVerdict&) = default;
};

// The outcome of the network media probe: its record, or its failure code ("timeout",
// "canceled", anything else counts as a network failure).
using ProbeOutcome = Result<discovery::MediaResourcesResult>;

ProbeFinding classify_probe_outcome(const ProbeOutcome& outcome);

// The delay in ms (0 to 60,000) that a 429 or 503 answer asked for, as seconds or as a date.
std::uint64_t retry_after_ms(const discovery::MediaResourcesResult& result, std::uint64_t now_ms);

// None when the verdict is not worth remembering.
std::optional<MemoVerdict> memo_verdict_of(const boost::json::value& evidence, std::string_view verdict);

// A remembered verdict comes back with the standard evidence of its code.
ProbeFinding expand_memo_verdict(const MemoVerdict& memo);

struct ObservationHead {
  boost::json::value channel_id;   // null when the candidate has none
  boost::json::value source_id;
  boost::json::value fingerprint;
  boost::json::value platform;
};

boost::json::object build_probe_observation(const ObservationHead& head, std::uint64_t observed_at,
                                            const ProbeFinding& finding);

// An RFC 2822 date-time (the HTTP date form among them) as ms since the Unix epoch; none when it
// cannot be read or lies before the epoch.
std::optional<std::uint64_t> parse_rfc2822_ms(std::string_view text);

}  // namespace zorvex::scan
