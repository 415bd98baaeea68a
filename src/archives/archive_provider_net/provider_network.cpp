/*
 * Fetches one JSON document from a public archive provider under a call's admission and deadline.
 * archive_provider_fetch first consults the back-off table, then the address policy, then for the
 * Library of Congress waits at a gate that spaces requests, and only then builds a pinned client
 * and reads the answer. A rate-limit answer, by status or inside the document, writes a retry time
 * into the table that the next fetch consults. The table and the gate are shared across the
 * process unless the call brings its own. Waiting steps repeat the call's check, so a refusal or a
 * passed deadline ends them early.
 */
#include "archives/archive_provider_net/provider_network.h"

#include <sstream>

#include "archives/archive_provider_net/provider_address_policy.h"
#include "discovery/test_reroute.h"

namespace zorvex::archives {

namespace bj = boost::json;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kCheckInterval{25};
constexpr std::int64_t kDefaultBackOffMs = 60000;
// Exclusive upper bound for clock readings and retry times alike; a value at or above it counts as
// unusable.
constexpr std::int64_t kClockLimitMs = std::int64_t{1} << 53;
constexpr std::size_t kRetryAfterLimit = 128;

// The enumerator's value is the provider's slot in the retry table, so renumbering providers moves
// their slots.
std::size_t provider_index(ProviderId provider) { return static_cast<std::size_t>(provider); }

// A client that cannot be built and a failed request share one code, so callers cannot tell these
// two apart.
constexpr PolicedCodes kProviderCodes{
    .dns_unavailable = "public-archive-dns-unavailable",
    .destination_refused = "public-archive-destination-refused",
    .client_unavailable = "public-archive-network-unavailable",
    .network_unavailable = "public-archive-network-unavailable",
    .response_refused = "public-archive-response-refused",
    .response_limit = "public-archive-response-limit",
    .metadata_invalid = "public-archive-metadata-invalid",
};

CallCheck provider_check(const ProviderCall& call) {
  // The lambda holds a reference, not a copy, so the call must outlive every check made from it,
  // including one running on a watch's thread.
  return [&call] { return check_provider_call(call); };
}

// A signed decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // An empty text or a lone sign has no digits and is no number.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : text) {
    // Digits are gathered as a positive value and the sign is applied last, so the negation cannot
    // overflow. A number too large for 64 bits counts as no number.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace
}  // namespace zorvex::archives

// date.h's parser trips g++ 12's flow analysis inside its own templates.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <date/date.h>

namespace zorvex::archives {
namespace {

// An RFC 2822 date-time (the HTTP-date form among them) in ms since the epoch.
std::optional<std::int64_t> parse_rfc2822_ms(std::string_view text) {
  std::string input(text);
  // The date library's %z reads a numeric offset, not a zone name, so these four names are
  // rewritten as " +0000" first. The leading space keeps the match to a whole word.
  for (const std::string_view zone : {" GMT", " UT", " UTC", " Z"}) {
    if (input.ends_with(zone)) {
      input.replace(input.size() - zone.size(), zone.size(), " +0000");
      break;
    }
  }
  // The forms cover a date with or without the weekday and with or without seconds.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S %z", "%d %b %Y %H:%M:%S %z", "%a, %d %b %Y %H:%M %z",
                             "%d %b %Y %H:%M %z"}) {
    // Each format gets a fresh stream, because a failed attempt leaves the old one failed and
    // partly read.
    std::istringstream stream(input);
    date::sys_time<milliseconds> when;
    stream >> date::parse(format, when);
    if (stream.fail()) continue;
    // Peeking sets the end flag when nothing is left; text after a valid date makes the format
    // fail.
    stream.peek();
    if (!stream.eof()) continue;
    return when.time_since_epoch().count();
  }
  return std::nullopt;
}

}  // namespace
}  // namespace zorvex::archives
#pragma GCC diagnostic pop

namespace zorvex::archives {
namespace {

// Turns a Retry-After value into an absolute time in ms. With now at 1,000,000, "120" gives
// 1,120,000, while a missing value, "-5" or a date in the past gives the default, 1,060,000. "0"
// gives now itself, which backing_off does not count as waiting.
std::int64_t retry_candidate(std::optional<std::string_view> text, std::int64_t now) {
  const std::int64_t fallback = now + kDefaultBackOffMs;
  if (!text || text->size() > kRetryAfterLimit) return fallback;
  std::optional<std::int64_t> candidate;
  if (const auto seconds = parse_signed_decimal(*text)) {
    std::int64_t product = 0, sum = 0;
    // A negative count or an overflow leaves the candidate empty, which leads to the default
    // back-off below.
    if (*seconds >= 0 && !__builtin_mul_overflow(*seconds, 1000, &product) && !__builtin_add_overflow(now, product, &sum)) {
      candidate = sum;
    }
  } else {
    candidate = parse_rfc2822_ms(*text);
  }
  if (!candidate || *candidate < now || *candidate >= kClockLimitMs) return fallback;
  return *candidate;
}

// A MediaWiki error document for rate limits or replication lag.
bool api_rate_limited(const bj::value& document) {
  // Each step yields null when the shape differs, so an array or a document without an "error"
  // object simply answers false.
  const auto* object = document.if_object();
  const auto* error = object ? object->if_contains("error") : nullptr;
  const auto* error_object = error ? error->if_object() : nullptr;
  const auto* code = error_object ? error_object->if_contains("code") : nullptr;
  return code && code->is_string() && is_rate_limit_code(std::string_view(code->get_string()));
}

constexpr const char* kProviderPortVariable = "VYT_TEST_ARCHIVE_PROVIDER_PORT";

}  // namespace

ProviderNetworkAccess default_provider_network() {
  ProviderNetworkAccess access;
  // Tests only: VYT_TEST_ARCHIVE_PROVIDER_PORT resolves every provider host to one public address
  // and sends the checked connection to that loopback port; VYT_TEST_ARCHIVE_PROVIDER_CA names a
  // PEM file whose certificates replace the system trust store. The address checks run unchanged.
  if (auto reroute = discovery::test_reroute(kProviderPortVariable, "VYT_TEST_ARCHIVE_PROVIDER_CA")) {
    // The host name is ignored: every lookup yields the same public address, which then passes the
    // normal address check.
    access.lookup = [](const std::string&) -> Result<std::vector<discovery::IpAddress>> {
      return std::vector{discovery::TestReroute::public_address()};
    };
    access.route = reroute->route();
    access.trusted_certificates_pem = std::move(reroute->trusted_certificates_pem);
  }
  return access;
}

Result<void> check_provider_call(const ProviderCall& call) {
  // Admission comes first, so its code wins when the deadline has passed as well. The deadline
  // instant itself already counts as too late.
  if (call.admit) {
    if (auto admitted = call.admit(); !admitted) return admitted;
  }
  if (ProviderClock::now() >= call.deadline) return fail("public-archive-timeout");
  return {};
}

// Absent when the system clock is before the epoch or past the limit; the retry table then neither
// reports nor records a back-off.
std::optional<std::int64_t> archive_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<milliseconds>(since_epoch).count();
  if (ms < 0 || ms >= kClockLimitMs) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

ProviderRetryTable& ProviderRetryTable::shared() {
  static ProviderRetryTable table;
  return table;
}

bool ProviderRetryTable::backing_off(ProviderId provider, std::optional<std::int64_t> now_ms) {
  if (!now_ms) return false;
  auto guard = entries_.lock();
  if (!guard) return false;
  // Strictly later: at the stored instant itself the provider may be asked again.
  return (**guard)[provider_index(provider)] > *now_ms;
}

std::optional<std::int64_t> ProviderRetryTable::retry_not_before(ProviderId provider) {
  const auto now = archive_clock_ms();
  if (!now) return std::nullopt;
  auto guard = entries_.lock();
  if (!guard) return std::nullopt;
  const auto stored = (**guard)[provider_index(provider)];
  // A stored time that has passed is reported as absent, so a caller only ever sees a time that
  // was still ahead when read.
  if (stored <= *now) return std::nullopt;
  return stored;
}

void ProviderRetryTable::note_retry_after(ProviderId provider, std::optional<std::string_view> retry_after,
                                          std::optional<std::int64_t> now_ms) {
  if (!now_ms) return;
  auto guard = entries_.lock();
  if (!guard) return;
  auto& stored = (**guard)[provider_index(provider)];
  // Keeping the later time means a new answer cannot shorten a back-off: with 1,120,000 stored, a
  // default of 1,070,000 changes nothing.
  stored = std::max(stored, retry_candidate(retry_after, *now_ms));
}

ProviderRetryTable& ProviderCall::retries() const { return retry_table ? *retry_table : ProviderRetryTable::shared(); }
LocRequestGate& ProviderCall::gate() const {
  // A gate set on the call wins over both the tests' gate and the shared one.
  if (loc_gate) return *loc_gate;
  // Under the tests' reroute every provider host is a loopback stand-in and no request reaches
  // the Library of Congress: its requests queue behind a gate of their own, 100 ms apart.
  static LocRequestGate rerouted(milliseconds(100));
  return discovery::test_reroute(kProviderPortVariable) ? rerouted : LocRequestGate::shared();
}

// Reads the shared table, not one that a call carries; note_provider_retry_after writes to that
// same shared table.
bool provider_backing_off(ProviderId provider) { return ProviderRetryTable::shared().backing_off(provider); }

void note_provider_retry_after(ProviderId provider, std::optional<std::string_view> retry_after) {
  ProviderRetryTable::shared().note_retry_after(provider, retry_after);
}

// An absent code equals neither text and gives false.
bool is_rate_limit_code(std::optional<std::string_view> code) { return code == "ratelimited" || code == "maxlag"; }

LocRequestGate& LocRequestGate::shared() {
  static LocRequestGate gate;
  return gate;
}

// Takes only the state lock, so the time can be read while a caller is still waiting inside pass.
// It is absent until a first call has passed.
std::optional<ProviderClock::time_point> LocRequestGate::next_start() {
  std::lock_guard lock(state_mutex_);
  return next_start_;
}

// Callers queue on mutex_, and the one holding it waits for the start time, so one call at a time
// moves forward. The lock is released on return, before the request is sent: starts are spaced,
// but requests may overlap.
Result<void> LocRequestGate::pass(const ProviderCall& call) {
  std::unique_lock gate(mutex_, std::defer_lock);
  // Waiting in short tries lets a queued call notice a refusal or its deadline instead of blocking
  // until its turn.
  while (!gate.try_lock_for(kCheckInterval)) {
    if (auto checked = check_provider_call(call); !checked) return checked;
  }
  while (true) {
    const auto next = this->next_start();
    if (!next || ProviderClock::now() >= *next) break;
    if (auto checked = check_provider_call(call); !checked) return checked;
    std::this_thread::sleep_for(milliseconds(50));
  }
  // Checked once more after the wait, so a call refused by now leaves the start time unchanged and
  // does not delay the next one.
  if (auto checked = check_provider_call(call); !checked) return checked;
  std::lock_guard lock(state_mutex_);
  // Spacing counts from the actual pass. With 100 ms, a pass at 0 sets 100; a caller arriving at
  // 30 looks again at about 80 and 130, passes, and sets about 230.
  next_start_ = ProviderClock::now() + spacing_;
  return {};
}

Result<std::string> commons_user_agent() { return fail("public-archive-contact-required"); }

// The base class starts checking with a reference to the call, so the watch must end before the
// call does.
ProviderWatch::ProviderWatch(const ProviderCall& call) : CallWatch(provider_check(call), kCheckInterval) {}

Result<std::vector<discovery::IpAddress>> resolve_provider_host(const std::string& host,
                                                                const discovery::HostLookup& lookup) {
  return resolve_public_host(host, lookup, kProviderCodes);
}

Result<ProviderClient> build_provider_client(const ProviderCall& call, std::string_view host, ProviderId provider) {
  auto user_agent = provider == ProviderId::commons ? commons_user_agent() : Result<std::string>(kProviderUserAgent);
  auto http = build_pinned_client(host, call.network, provider_check(call), kCheckInterval, kProviderCodes);
  // The client's error is reported before the user agent's, so for Commons a failed check or
  // resolution answers with its own code first.
  if (!http) return std::unexpected(http.error());
  if (!user_agent) return std::unexpected(user_agent.error());
  return ProviderClient{std::move(*http), std::move(*user_agent)};
}

std::optional<std::string> provider_retry_after_header(const discovery::HttpResponse& response) {
  const auto value = response.header("retry-after");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    // A value with a control character other than tab, or a byte above 0x7E, is dropped whole and
    // then treated like a missing header.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

Result<bj::value> fetch_provider_json(const ProviderClient& client, const discovery::Url& url, ProviderId provider,
                                      const ProviderCall& call, std::uint64_t& received) {
  // Lives until the function returns, so the check keeps running while the request is sent and
  // while the body is read.
  const ProviderWatch watch(call);
  const std::vector<discovery::HttpHeader> headers{
      {"User-Agent", client.user_agent}, {"accept", "application/json"}, {"accept-encoding", "identity"}};
  auto response = client.http->get(url, headers, watch.token());
  if (!response) return std::unexpected(policed_request_failure(response.error(), watch, kProviderCodes));
  const auto status = response->status();
  // Handled before the general status test, which would otherwise refuse these answers without
  // recording a back-off.
  if (status == 429 || status == 503) {
    const auto retry_after = provider_retry_after_header(*response);
    call.retries().note_retry_after(provider, retry_after);
    return fail("public-archive-rate-limited");
  }
  // The answer must also come from the exact address requested, compared in serialised form.
  if (status != 200 || response->url().href() != url.href()) return fail("public-archive-response-refused");
  // The body is read as plain JSON bytes, so any encoding other than the requested identity is
  // refused.
  if (const auto encoding = response->header("content-encoding"); encoding && *encoding != "identity") {
    return fail("public-archive-response-refused");
  }
  // Refuses early on the declared length. The header may be missing, so the body read applies the
  // same limit to the bytes received.
  if (const auto length = response->content_length(); length && *length > kProviderBodyLimit) {
    return fail("public-archive-response-limit");
  }
  // The total belongs to the caller and carries on across fetches that pass the same counter. Each
  // chunk is added before the test, so a refused chunk stays counted; reaching the limit exactly
  // is still allowed.
  const auto charge = [&received](std::uint64_t size) {
    return !__builtin_add_overflow(received, size, &received) && received <= kProviderOperationLimit;
  };
  auto document = read_policed_json_body(*response, watch, provider_check(call), kProviderBodyLimit, charge,
                                         kProviderCodes);
  if (!document) return document;
  // This error arrives with status 200, so only the parsed document shows it. No retry time is
  // passed on, which gives the default of 60 s.
  if (api_rate_limited(*document)) {
    call.retries().note_retry_after(provider, std::nullopt);
    return fail("public-archive-rate-limited");
  }
  return document;
}

Result<bj::value> archive_provider_fetch(ProviderId provider, std::string_view address, const ProviderCall& call,
                                         std::uint64_t& received) {
  // Comes first, so a provider that is backing off costs neither a place at the gate nor a
  // connection.
  if (call.retries().backing_off(provider)) return fail("public-archive-rate-limited");
  auto url = check_provider_metadata_url(provider, address);
  if (!url) return std::unexpected(url.error());
  // The address has been accepted by now, so a refused one never uses up a start time at the gate.
  if (provider == ProviderId::loc) {
    if (auto passed = call.gate().pass(call); !passed) return std::unexpected(passed.error());
  }
  // Guards the use of the host below, which needs a name to resolve.
  if (!url->host || url->host->text.empty()) return fail("public-archive-url-refused");
  auto client = build_provider_client(call, url->host->text, provider);
  if (!client) return std::unexpected(client.error());
  return fetch_provider_json(*client, *url, provider, call, received);
}

}  // namespace zorvex::archives
