// Every HTTP request the public archive providers make: the JSON documents of searches and item
// lookups (`archive_provider_fetch`) and, through the same client builder, the media range
// probes (archive_provider_probe/). For each request the layer enforces the address policy, the
// caller's deadline and admission (checked at least every 25 ms while waiting), name resolution
// off the caller's thread with every resolved address public and pinned for the connection, no
// proxy, no redirect, 5 s connect and read time-outs, identity transfer encoding, response size
// limits, and the recognition of rate limiting with one process-wide back-off per provider that
// honours the server's Retry-After. Library of Congress fetches are spaced at least 6 s apart.
//
// Blocking: run these on a network worker thread, never on an io thread. The retry table and
// the request gate are process-wide and thread-safe; a client belongs to one request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/value.hpp>

#include "archives/archive_provider_contract/provider_records.h"
#include "archives/archive_provider_net/policed_fetch.h"
#include "common/error.h"
#include "common/poisonable.h"
#include "discovery/http_client.h"
#include "discovery/name_resolution.h"

namespace zorvex::archives {

using ProviderClock = std::chrono::steady_clock;

// Limits of one provider JSON body and of all bodies of one caller operation.
inline constexpr std::uint64_t kProviderBodyLimit = 2097152;        // 2 MiB
inline constexpr std::uint64_t kProviderOperationLimit = 6291456;   // 6 MiB
inline constexpr std::string_view kProviderUserAgent = "Zorvex/0.1 (user initiated public archive search)";

// The production network access (policed_fetch.h), which honours the test-only reroute hook
// described in README.md; the Internet Archive client uses it too.
ProviderNetworkAccess default_provider_network();

class ProviderRetryTable;
class LocRequestGate;

// What every provider request carries from its caller: the request's admission check
// (`admit_request` of the command's request context; null admits everything), the absolute
// deadline on the monotonic clock, and the network access (the production one, with the test
// reroute hook, unless a test sets its own). The retry table and the request
// gate are the process-wide ones unless a test hands in its own.
struct ProviderCall {
  std::function<Result<void>()> admit;
  ProviderClock::time_point deadline;
  ProviderNetworkAccess network = default_provider_network();
  ProviderRetryTable* retry_table = nullptr;
  LocRequestGate* loc_gate = nullptr;

  ProviderRetryTable& retries() const;
  LocRequestGate& gate() const;
};

// The admission check, then the deadline ("public-archive-timeout" at or after it).
Result<void> check_provider_call(const ProviderCall& call);

// The wall clock in ms since the Unix epoch; absent before the epoch or at 2^53 ms and beyond.
std::optional<std::int64_t> archive_clock_ms();

// Per provider the time (archive clock) before which it must not be asked. One mutex guards the
// three entries; once poisoned, no provider is backing off and nothing is recorded.
class ProviderRetryTable {
 public:
  static ProviderRetryTable& shared();  // the process-wide table the fetches, probes and playback share

  bool backing_off(ProviderId provider, std::optional<std::int64_t> now_ms = archive_clock_ms());
  // The stored retry time while it lies in the future.
  std::optional<std::int64_t> retry_not_before(ProviderId provider);
  // Records a back-off from a Retry-After text: delta seconds or an RFC 2822 date, else 60 s;
  // an existing longer back-off is never shortened.
  void note_retry_after(ProviderId provider, std::optional<std::string_view> retry_after,
                        std::optional<std::int64_t> now_ms = archive_clock_ms());

  Poisonable<std::array<std::int64_t, 3>>& entries() { return entries_; }  // tests poison it

 private:
  Poisonable<std::array<std::int64_t, 3>> entries_{"public-archive-retry-table", std::array<std::int64_t, 3>{}};
};

bool provider_backing_off(ProviderId provider);
void note_provider_retry_after(ProviderId provider, std::optional<std::string_view> retry_after);
bool is_rate_limit_code(std::optional<std::string_view> code);

// Spaces the starts of Library of Congress requests process-wide: a request passes only 6 s
// after the previous one passed; waiting requests queue behind the one that holds the gate.
// (Under the tests' reroute, VYT_TEST_ARCHIVE_PROVIDER_PORT, a call without a gate of its own
// passes a process-wide gate of 100 ms: its requests reach a loopback stand-in.)
class LocRequestGate {
 public:
  static LocRequestGate& shared();
  explicit LocRequestGate(std::chrono::milliseconds spacing = std::chrono::seconds(6)) : spacing_(spacing) {}

  // Errors: the call's admission code, "public-archive-timeout"; an abandoned wait leaves the
  // next allowed start unchanged.
  Result<void> pass(const ProviderCall& call);
  std::optional<ProviderClock::time_point> next_start();

 private:
  std::timed_mutex mutex_;
  std::mutex state_mutex_;
  std::optional<ProviderClock::time_point> next_start_;  // guarded by state_mutex_
  std::chrono::milliseconds spacing_;
};

// The user agent of a provider's requests. Error: "public-archive-contact-required" for
// "commons", whose service requires an operator contact that this build does not have.
Result<std::string> commons_user_agent();

// A client for one request to `host`: resolved, checked and pinned.
struct ProviderClient {
  std::shared_ptr<const discovery::HttpClient> http;
  std::string user_agent;
};

// Errors: the call's codes, "public-archive-dns-unavailable", "public-archive-destination-refused"
// (a resolved address that is not public, or more than 128), "public-archive-contact-required",
// "public-archive-network-unavailable".
Result<ProviderClient> build_provider_client(const ProviderCall& call, std::string_view host, ProviderId provider);

// The resolved addresses of `host`, all public, at most 128, in resolver order.
Result<std::vector<discovery::IpAddress>> resolve_provider_host(const std::string& host,
                                                                const discovery::HostLookup& lookup);

// One provider JSON document. `received` counts the body bytes of the caller's whole operation.
// Errors: "public-archive-rate-limited", "public-archive-url-refused",
// "public-archive-metadata-url-refused", "public-archive-timeout", the client's codes,
// "public-archive-response-refused", "public-archive-response-limit",
// "public-archive-metadata-invalid", and the admission codes.
Result<boost::json::value> archive_provider_fetch(ProviderId provider, std::string_view address, const ProviderCall& call,
                                                  std::uint64_t& received);

// The request and response part of a fetch with a built client; bounded by the call's deadline.
Result<boost::json::value> fetch_provider_json(const ProviderClient& client, const discovery::Url& url,
                                               ProviderId provider, const ProviderCall& call, std::uint64_t& received);

// A response's "retry-after" value, or absent when missing or holding a byte other than a tab or
// 0x20 to 0x7E.
std::optional<std::string> provider_retry_after_header(const discovery::HttpResponse& response);

// Watches a call while blocking work runs: every 25 ms the admission check and the deadline; the
// first failure stops the work through `token()` and is kept as the answer.
class ProviderWatch : public CallWatch {
 public:
  explicit ProviderWatch(const ProviderCall& call);
};

}  // namespace zorvex::archives

