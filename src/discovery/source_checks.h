// One look at one source address: `inspect_source_reachability` (what kind of document is there,
// failures with evidence, an HTTP status outside 200 to 299 is a failure) and
// `inspect_health_target` (the health check within a budget: the status and Retry-After are
// always the result, failures are plain codes). Both admit http only with `allow_http`, to any
// host. The command frame (closing flag, request ids, cancellation) belongs to the command
// layer; the reply records' tables are at the end of this header. Blocking, cancellable,
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/record.h"
#include "discovery/discovery_fetch.h"

namespace zorvex::discovery {

// The reply record of `inspect_source` ("kind", "text" when present, "mime").
struct SourceInspection {
  std::string kind;  // "hls", "catalog", "media" or "unsupported"
  std::optional<std::string> text;
  std::string mime;
};

// The reply record of `inspect_health_source` ("status", then "retryAfter", "kind" and "mime"
// when present).
struct HealthProbe {
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;  // tab or 0x20..0x7E only, at most 128 bytes
  std::optional<std::string> kind;         // 2xx only
  std::optional<std::string> mime;         // 2xx only, at most 128 bytes
};

// A 20-second deadline over request and body. Failures with evidence: admission, client and
// transport failures, `http_status_failure` for a status outside 200 to 299, the body reader's
// failures, {"category":"timeout","phase":"unknown"} for the deadline; "canceled" (plain).
Result<SourceInspection> inspect_source_reachability(std::string_view url, bool allow_http,
                                                     std::stop_token stop = {},
                                                     const NetworkAccess& network = {});

// A deadline of the budget over request and body. Plain failures: "invalid-health-budget",
// admission, client, transport and body codes, "timeout" for the deadline, "canceled".
Result<HealthProbe> inspect_health_target(std::string_view url, bool allow_http,
                                          std::uint64_t budget_ms, std::stop_token stop = {},
                                          const NetworkAccess& network = {});

}  // namespace zorvex::discovery

namespace zorvex::record {

template <>
struct RecordInfo<discovery::SourceInspection> {
  using R = discovery::SourceInspection;
  static constexpr std::string_view name = "SourceInspection";
  static constexpr auto members =
      std::make_tuple(field("kind", &R::kind), field("text", &R::text), field("mime", &R::mime));
};

template <>
struct RecordInfo<discovery::HealthProbe> {
  using R = discovery::HealthProbe;
  static constexpr std::string_view name = "HealthProbe";
  static constexpr auto members =
      std::make_tuple(field("status", &R::status), field("retryAfter", &R::retry_after),
                      field("kind", &R::kind), field("mime", &R::mime));
};

}  // namespace zorvex::record
