#include "archives/archive_provider_net/provider_network.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/json/parse.hpp>

#include "archives/archive_provider_net/provider_address_policy.h"

namespace zorvex::archives {

namespace bj = boost::json;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kCheckInterval{25};
constexpr std::int64_t kDefaultBackOffMs = 60000;
constexpr std::int64_t kClockLimitMs = std::int64_t{1} << 53;
constexpr std::size_t kRetryAfterLimit = 128;
constexpr std::size_t kResolvedAddressLimit = 128;

std::size_t provider_index(ProviderId provider) { return static_cast<std::size_t>(provider); }

// Wipes a buffer that held a provider reply before it is released.
struct WipedBuffer {
  std::string bytes;
  ~WipedBuffer() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// A signed decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : text) {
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
  for (const std::string_view zone : {" GMT", " UT", " UTC", " Z"}) {
    if (input.ends_with(zone)) {
      input.replace(input.size() - zone.size(), zone.size(), " +0000");
      break;
    }
  }
  for (const char* format : {"%a, %d %b %Y %H:%M:%S %z", "%d %b %Y %H:%M:%S %z", "%a, %d %b %Y %H:%M %z",
                             "%d %b %Y %H:%M %z"}) {
    std::istringstream stream(input);
    date::sys_time<milliseconds> when;
    stream >> date::parse(format, when);
    if (stream.fail()) continue;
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

std::int64_t retry_candidate(std::optional<std::string_view> text, std::int64_t now) {
  const std::int64_t fallback = now + kDefaultBackOffMs;
  if (!text || text->size() > kRetryAfterLimit) return fallback;
  std::optional<std::int64_t> candidate;
  if (const auto seconds = parse_signed_decimal(*text)) {
    std::int64_t product = 0, sum = 0;
    if (*seconds >= 0 && !__builtin_mul_overflow(*seconds, 1000, &product) && !__builtin_add_overflow(now, product, &sum)) {
      candidate = sum;
    }
  } else {
    candidate = parse_rfc2822_ms(*text);
  }
  if (!candidate || *candidate < now || *candidate >= kClockLimitMs) return fallback;
  return *candidate;
}

Result<void> network_unavailable() { return fail("public-archive-network-unavailable"); }

// The code a failed request answers: the watch's when it stopped the request, else its kind.
Error request_failure(const discovery::HttpError& error, const ProviderWatch& watch) {
  if (auto stopped = watch.failure()) return *stopped;
  if (error.error.redirect_refused) return Error{"public-archive-response-refused"};
  return Error{"public-archive-network-unavailable"};
}

Result<bj::value> read_provider_json_body(discovery::HttpResponse& response, const ProviderWatch& watch,
                                          const ProviderCall& call, std::uint64_t& received) {
  WipedBuffer body;
  while (true) {
    auto chunk = response.read_chunk();
    if (!chunk) return std::unexpected(request_failure(chunk.error(), watch));
    if (!*chunk) break;
    if (auto checked = check_provider_call(call); !checked) return std::unexpected(checked.error());
    const std::uint64_t size = (*chunk)->size();
    if (__builtin_add_overflow(received, size, &received)) return fail("public-archive-response-limit");
    if (body.bytes.size() + size > kProviderBodyLimit || received > kProviderOperationLimit) {
      return fail("public-archive-response-limit");
    }
    body.bytes += **chunk;
    OPENSSL_cleanse((*chunk)->data(), (*chunk)->size());
  }
  if (auto checked = check_provider_call(call); !checked) return std::unexpected(checked.error());
  bj::parse_options options;
  options.max_depth = 128;
  boost::system::error_code ec;
  auto document = bj::parse(body.bytes, ec, {}, options);
  if (ec) return fail("public-archive-metadata-invalid");
  return document;
}

// A MediaWiki error document for rate limits or replication lag.
bool api_rate_limited(const bj::value& document) {
  const auto* object = document.if_object();
  const auto* error = object ? object->if_contains("error") : nullptr;
  const auto* error_object = error ? error->if_object() : nullptr;
  const auto* code = error_object ? error_object->if_contains("code") : nullptr;
  return code && code->is_string() && is_rate_limit_code(std::string_view(code->get_string()));
}

}  // namespace

ProviderNetworkAccess default_provider_network() {
  ProviderNetworkAccess access;
  // Tests only: VYT_TEST_ARCHIVE_PROVIDER_PORT resolves every provider host to one public address
  // and sends the checked connection to that loopback port; VYT_TEST_ARCHIVE_PROVIDER_CA names a
  // PEM file whose certificates replace the system trust store. The address checks run unchanged.
  const char* port = std::getenv("VYT_TEST_ARCHIVE_PROVIDER_PORT");
  const int number = port != nullptr ? std::atoi(port) : 0;
  if (number > 0 && number <= 65535) {
    access.lookup = [](const std::string&) -> Result<std::vector<discovery::IpAddress>> {
      return std::vector{discovery::IpAddress::v4(0x5DB8D822)};  // 93.184.216.34
    };
    access.route = [number](const discovery::SocketTarget&) {
      return discovery::SocketTarget{discovery::IpAddress::v4(0x7F000001), static_cast<std::uint16_t>(number)};
    };
    if (const char* authority = std::getenv("VYT_TEST_ARCHIVE_PROVIDER_CA")) {
      std::ifstream file(authority);
      std::ostringstream pem;
      pem << file.rdbuf();
      access.trusted_certificates_pem = pem.str();
    }
  }
  return access;
}

Result<void> check_provider_call(const ProviderCall& call) {
  if (call.admit) {
    if (auto admitted = call.admit(); !admitted) return admitted;
  }
  if (ProviderClock::now() >= call.deadline) return fail("public-archive-timeout");
  return {};
}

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
  return (**guard)[provider_index(provider)] > *now_ms;
}

std::optional<std::int64_t> ProviderRetryTable::retry_not_before(ProviderId provider) {
  const auto now = archive_clock_ms();
  if (!now) return std::nullopt;
  auto guard = entries_.lock();
  if (!guard) return std::nullopt;
  const auto stored = (**guard)[provider_index(provider)];
  if (stored <= *now) return std::nullopt;
  return stored;
}

void ProviderRetryTable::note_retry_after(ProviderId provider, std::optional<std::string_view> retry_after,
                                          std::optional<std::int64_t> now_ms) {
  if (!now_ms) return;
  auto guard = entries_.lock();
  if (!guard) return;
  auto& stored = (**guard)[provider_index(provider)];
  stored = std::max(stored, retry_candidate(retry_after, *now_ms));
}

ProviderRetryTable& ProviderCall::retries() const { return retry_table ? *retry_table : ProviderRetryTable::shared(); }
LocRequestGate& ProviderCall::gate() const { return loc_gate ? *loc_gate : LocRequestGate::shared(); }

bool provider_backing_off(ProviderId provider) { return ProviderRetryTable::shared().backing_off(provider); }

void note_provider_retry_after(ProviderId provider, std::optional<std::string_view> retry_after) {
  ProviderRetryTable::shared().note_retry_after(provider, retry_after);
}

bool is_rate_limit_code(std::optional<std::string_view> code) { return code == "ratelimited" || code == "maxlag"; }

LocRequestGate& LocRequestGate::shared() {
  static LocRequestGate gate;
  return gate;
}

std::optional<ProviderClock::time_point> LocRequestGate::next_start() {
  std::lock_guard lock(state_mutex_);
  return next_start_;
}

Result<void> LocRequestGate::pass(const ProviderCall& call) {
  std::unique_lock gate(mutex_, std::defer_lock);
  while (!gate.try_lock_for(kCheckInterval)) {
    if (auto checked = check_provider_call(call); !checked) return checked;
  }
  while (true) {
    const auto next = this->next_start();
    if (!next || ProviderClock::now() >= *next) break;
    if (auto checked = check_provider_call(call); !checked) return checked;
    std::this_thread::sleep_for(milliseconds(50));
  }
  if (auto checked = check_provider_call(call); !checked) return checked;
  std::lock_guard lock(state_mutex_);
  next_start_ = ProviderClock::now() + spacing_;
  return {};
}

Result<std::string> commons_user_agent() { return fail("public-archive-contact-required"); }

ProviderWatch::ProviderWatch(const ProviderCall& call) : call_(call) {
  thread_ = std::jthread([this](std::stop_token own) {
    while (!own.stop_requested()) {
      if (auto checked = check_provider_call(call_); !checked) {
        {
          std::lock_guard lock(mutex_);
          failure_ = checked.error();
        }
        source_.request_stop();
        return;
      }
      std::mutex sleep_mutex;
      std::unique_lock sleep_lock(sleep_mutex);
      std::condition_variable_any().wait_for(sleep_lock, own, kCheckInterval, [] { return false; });
    }
  });
}

ProviderWatch::~ProviderWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<Error> ProviderWatch::failure() const {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return failure_;
  }
  if (auto checked = check_provider_call(call_); !checked) return checked.error();
  return std::nullopt;
}

Result<std::vector<discovery::IpAddress>> resolve_provider_host(const std::string& host,
                                                                const discovery::HostLookup& lookup) {
  auto addresses = lookup ? lookup(host) : discovery::system_host_lookup(host);
  if (!addresses || addresses->empty()) return fail("public-archive-dns-unavailable");
  if (addresses->size() > kResolvedAddressLimit) return fail("public-archive-destination-refused");
  for (const auto& address : *addresses) {
    if (!discovery::is_public_address(address)) return fail("public-archive-destination-refused");
  }
  return addresses;
}

Result<ProviderClient> build_provider_client(const ProviderCall& call, std::string_view host, ProviderId provider) {
  if (auto checked = check_provider_call(call); !checked) return std::unexpected(checked.error());
  std::string lowered(host);
  for (auto& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  auto job = std::async(std::launch::async, [lowered, lookup = call.network.lookup] {
    try {
      return resolve_provider_host(lowered, lookup);
    } catch (...) {
      return Result<std::vector<discovery::IpAddress>>(fail("public-archive-dns-unavailable"));
    }
  });
  while (job.wait_for(kCheckInterval) != std::future_status::ready) {
    if (auto checked = check_provider_call(call); !checked) {
      job.wait();  // the resolution is not abandoned half-way; its answer is dropped
      return std::unexpected(checked.error());
    }
  }
  auto addresses = job.get();
  if (!addresses) return std::unexpected(addresses.error());
  if (auto checked = check_provider_call(call); !checked) return std::unexpected(checked.error());
  discovery::HttpClientSettings settings;
  settings.refuse_redirects = true;
  settings.connect_timeout = milliseconds(5000);
  settings.read_timeout = milliseconds(5000);
  settings.total_timeout = std::chrono::hours(24);  // the caller's deadline bounds the whole request
  auto user_agent = provider == ProviderId::commons ? commons_user_agent() : Result<std::string>(kProviderUserAgent);
  if (!user_agent) return std::unexpected(user_agent.error());
  try {
    auto http = std::make_shared<const discovery::HttpClient>(
        settings, discovery::NetworkAccess{std::make_shared<discovery::PinnedResolver>(std::move(*addresses)), call.network.route,
                                           call.network.trusted_certificates_pem});
    return ProviderClient{std::move(http), std::move(*user_agent)};
  } catch (...) {
    return std::unexpected(network_unavailable().error());
  }
}

std::optional<std::string> provider_retry_after_header(const discovery::HttpResponse& response) {
  const auto value = response.header("retry-after");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

Result<bj::value> fetch_provider_json(const ProviderClient& client, const discovery::Url& url, ProviderId provider,
                                      const ProviderCall& call, std::uint64_t& received) {
  const ProviderWatch watch(call);
  const std::vector<discovery::HttpHeader> headers{
      {"User-Agent", client.user_agent}, {"accept", "application/json"}, {"accept-encoding", "identity"}};
  auto response = client.http->get(url, headers, watch.token());
  if (!response) return std::unexpected(request_failure(response.error(), watch));
  const auto status = response->status();
  if (status == 429 || status == 503) {
    const auto retry_after = provider_retry_after_header(*response);
    call.retries().note_retry_after(provider, retry_after);
    return fail("public-archive-rate-limited");
  }
  if (status != 200 || response->url().href() != url.href()) return fail("public-archive-response-refused");
  if (const auto encoding = response->header("content-encoding"); encoding && *encoding != "identity") {
    return fail("public-archive-response-refused");
  }
  if (const auto length = response->content_length(); length && *length > kProviderBodyLimit) {
    return fail("public-archive-response-limit");
  }
  auto document = read_provider_json_body(*response, watch, call, received);
  if (!document) return document;
  if (api_rate_limited(*document)) {
    call.retries().note_retry_after(provider, std::nullopt);
    return fail("public-archive-rate-limited");
  }
  return document;
}

Result<bj::value> archive_provider_fetch(ProviderId provider, std::string_view address, const ProviderCall& call,
                                         std::uint64_t& received) {
  if (call.retries().backing_off(provider)) return fail("public-archive-rate-limited");
  auto url = check_provider_metadata_url(provider, address);
  if (!url) return std::unexpected(url.error());
  if (provider == ProviderId::loc) {
    if (auto passed = call.gate().pass(call); !passed) return std::unexpected(passed.error());
  }
  if (!url->host || url->host->text.empty()) return fail("public-archive-url-refused");
  auto client = build_provider_client(call, url->host->text, provider);
  if (!client) return std::unexpected(client.error());
  return fetch_provider_json(*client, *url, provider, call, received);
}

}  // namespace zorvex::archives
