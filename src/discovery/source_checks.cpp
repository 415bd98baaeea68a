/*
 * Fetches one address and reports what kind of document is there, under one deadline that spans
 * request and body. Each entry point joins the caller's stop token and its time limit in a
 * `DeadlineStop`, runs its worker on the combined token, and lets `unless_expired` turn a failure
 * caused by the limit into "timeout". The workers differ in how they treat a status outside 200 to
 * 299: a failure for reachability, a normal result for health.
 */
#include "discovery/source_checks.h"

#include <algorithm>

#include "discovery/deadline_stop.h"

namespace zorvex::discovery {

namespace {

using std::chrono::milliseconds;

constexpr auto kReachabilityDeadline = milliseconds(20000);
constexpr std::size_t kHealthTextLimit = 128;

// A value is taken whole or dropped whole, never trimmed. Bytes from 0x80 up fail the test whether
// `char` is signed or not: they are negative in one case and above 0x7E in the other.
std::optional<std::string> health_retry_after(const HttpResponse& response) {
  const auto value = response.header("Retry-After");
  if (!value || value->size() > kHealthTextLimit ||
      !std::all_of(value->begin(), value->end(),
                   [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); })) {
    return std::nullopt;
  }
  return std::string(*value);
}

// A failure that arrived because the deadline stopped the work is the deadline's time-out.
template <class T>
Result<T> unless_expired(Result<T> result, const DeadlineStop& deadline, bool evidence) {
  // Only a failure is replaced; a result that succeeded is kept even if the deadline has passed
  // since.
  if (!result && deadline.expired()) {
    return std::unexpected(make_fetch_failure("timeout", FetchStage::unknown, evidence));
  }
  return result;
}

Result<SourceInspection> reachability(std::string_view url, bool allow_http,
                                      std::stop_token stop, const NetworkAccess& network) {
  auto response =
      discovery_get({.url = std::string(url), .allow_http = allow_http, .evidence = true},
                    std::move(stop), network);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status() < 200 || response->status() > 299) {
    // Passed on as received, without the filter that `health_retry_after` applies.
    const auto retry_after = response->header("Retry-After");
    return std::unexpected(http_status_failure(
        response->status(), retry_after ? std::optional<std::string>(*retry_after) : std::nullopt,
        true, response->url().href()));
  }
  auto body = read_playlist_body(*response, true);
  if (!body) return std::unexpected(std::move(body.error()));
  return SourceInspection{std::move(body->kind), std::move(body->text),
                          std::move(body->content_type)};
}

Result<HealthProbe> health(std::string_view url, bool allow_http, std::uint64_t budget_ms,
                           std::stop_token stop, const NetworkAccess& network) {
  auto response = budgeted_get(url, std::nullopt, budget_ms, allow_http, std::move(stop), network);
  if (!response) return std::unexpected(std::move(response.error()));
  HealthProbe probe{response->status(), health_retry_after(*response)};
  // Returns before the body is read, so `kind` and `mime` stay empty.
  if (probe.status < 200 || probe.status > 299) return probe;
  auto body = read_playlist_body(*response, false);
  if (!body) return std::unexpected(std::move(body.error()));
  probe.kind = std::move(body->kind);
  // An overlong type is left out, not cut, and the kind is still reported.
  if (body->content_type.size() <= kHealthTextLimit) probe.mime = std::move(body->content_type);
  return probe;
}

}  // namespace

Result<SourceInspection> inspect_source_reachability(std::string_view url, bool allow_http,
                                                     std::stop_token stop,
                                                     const NetworkAccess& network) {
  // Has to outlive the worker, which runs on its token, and is asked afterwards whether it
  // expired.
  const DeadlineStop deadline(stop, DeadlineStop::Clock::now() + kReachabilityDeadline);
  return unless_expired(reachability(url, allow_http, deadline.token(), network), deadline, true);
}

Result<HealthProbe> inspect_health_target(std::string_view url, bool allow_http,
                                          std::uint64_t budget_ms, std::stop_token stop,
                                          const NetworkAccess& network) {
  // Comes first, so a refused budget starts no request and the cast below sees accepted values
  // only.
  if (!is_health_budget(budget_ms)) return fail("invalid-health-budget");
  const DeadlineStop deadline(
      stop, DeadlineStop::Clock::now() + milliseconds(static_cast<milliseconds::rep>(budget_ms)));
  return unless_expired(health(url, allow_http, budget_ms, deadline.token(), network), deadline,
                        false);
}

}  // namespace zorvex::discovery
