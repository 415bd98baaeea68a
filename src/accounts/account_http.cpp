/*
 * Performs one account GET as a chain of hops, each made of an address check, a name lookup, a
 * fresh client and a request, until a hop answers with something other than a redirect. Blocking
 * work is posted to a pool through `run_step`, and the coroutine waits on a shared slot while a
 * guard keeps checking admission and deadline. Each hop owns one stop source, which its lookup,
 * request and later body reads share, so giving up on a wait also stops the work behind it. A 200
 * body goes chunk by chunk to the sink, with the limit checked before each chunk is handed over,
 * and chunks are zeroed after use. Errors travel as `Result` values, so the first failing step
 * decides the code the caller sees.
 */
#include "accounts/account_http.h"

#include <openssl/crypto.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "discovery/name_resolution.h"
#include "discovery/test_reroute.h"
#include "shell/runtime_tasks.h"

namespace zorvex::accounts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Guard = std::function<Result<void>()>;

// Overwrites the whole capacity, not just the current size, because earlier and longer content can
// still lie behind the end of the string. The zeroing comes before `clear()`, which only resets
// the length.
void cleanse(std::string& bytes) noexcept {
  OPENSSL_cleanse(bytes.data(), bytes.capacity());
  bytes.clear();
}

// The meeting point of a pool thread, which calls `finish`, and the waiting coroutine, which calls
// `take` and `arm`. Both hold it by shared pointer, so a step that ends after its waiter has gone
// still has a slot to write to.
template <class T>
using StepRace = shell::JobResultSlot<Result<T>>;

// Waits for the step, the 50 ms tick and the deadline at once. Each tick and the step's
// completion are followed by the guard (admission, then deadline), so a step that finishes
// after a cancel still answers the cancel.
template <class T>
asio::awaitable<Result<T>> await_step(std::shared_ptr<StepRace<T>> race, const Guard& guard,
                                      AccountClock::time_point deadline) {
  for (;;) {
    // The slot is looked at before every wait, so a step that finished before `arm` was called is
    // picked up without sleeping.
    if (auto done = race->take()) {
      if (auto going_on = guard(); !going_on) co_return std::unexpected(going_on.error());
      co_return std::move(*done);
    }
    auto arm = [race](std::function<void()> wake) { race->arm(std::move(wake)); };
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - AccountClock::now());
    // With 1200 ms left the wait is one 50 ms tick, with 20 ms left it is 20 ms. Once the deadline
    // has passed, `left` is zero or negative and the lower bound gives 1 ms, after which the guard
    // reports the time-out.
    const auto wait = std::clamp<std::chrono::milliseconds>(left, 1ms, kAccountTick);
    const bool woken = co_await shell::suspend_until_or(arm, wait);
    // A wake-up by the step skips the guard here, since the next turn takes the result and runs
    // the guard then.
    if (!woken) {
      if (auto going_on = guard(); !going_on) co_return std::unexpected(going_on.error());
    }
  }
}

// Stops a step whose wait ended without its answer: a failure, or the awaiting task dropped.
struct StopUnlessAnswered {
  // Copies of a stop source share one state, so a request made here reaches the tokens and copies
  // already held by the running job.
  std::stop_source stop;
  bool answered = false;
  ~StopUnlessAnswered() {
    if (!answered) stop.request_stop();
  }
};

// Runs `job` (Result<T> job()) on `pool` and waits for it; a wait that ends without the step's
// own result stops the step through `stop`, and so does the runtime when it begins to stop. A
// job that throws is a lost step.
template <class T, class Job>
asio::awaitable<Result<T>> run_step(shell::Runtime& runtime, asio::any_io_executor pool, Job job, const Guard& guard,
                                    AccountClock::time_point deadline, std::stop_source stop) {
  auto race = std::make_shared<StepRace<T>>();
  asio::post(pool, [race, job = std::move(job), stop, shutdown = runtime.network_stop()]() mutable {
    // The failure is filled in first and replaced only if `job()` returns. `finish` stands outside
    // the try block, so the waiter gets an answer even after a throw.
    Result<T> value = fail("account-network-failed", "lost network step");
    try {
      // Lives only inside the try block, so it is unregistered before the result is published and
      // a later shutdown no longer touches this step.
      const std::stop_callback forward(shutdown, [stop]() mutable { stop.request_stop(); });
      value = job();
    } catch (...) {
    }
    race->finish(std::move(value));
  });
  // Must exist before the wait starts: if the awaiting coroutine is destroyed while suspended,
  // this destructor is what stops the job.
  StopUnlessAnswered answered{std::move(stop)};
  auto result = co_await await_step<T>(race, guard, deadline);
  // A step that returned an error also counts as unanswered and stops the source. After a success
  // the source stays usable, which matters because the body reads run on the same source as the
  // request that opened the response.
  answered.answered = result.has_value();
  co_return result;
}

// Bytes from 0x80 up are refused whether `char` is signed or not: as negative values they fail the
// lower bound, as positive ones the upper. Empty text passes.
bool printable_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Length and characters are checked before parsing, so the parser never sees an over-long or
// control-laden value. A relative Location is resolved against `current`: "../up" seen from
// "/dir/sub/climb" gives "/dir/up".
Result<discovery::Url> redirect_target(const discovery::HttpResponse& response, const discovery::Url& current) {
  const auto location = response.header("Location");
  if (!location || location->size() > kAccountLocationLimit || !printable_or_tab(*location)) {
    return fail("account-redirect-refused", "Location");
  }
  auto target = discovery::parse_url(*location, current);
  if (!target) return fail("account-redirect-refused", "Location does not parse");
  return target;
}

// Only 200 counts as success; 204 and 206 are refused like any other status, with the number kept
// as the error detail.
Result<void> accept_status(std::uint16_t status) {
  if (status == 200) return {};
  if (status == 401 || status == 403) return fail("account-authentication-refused");
  if (status == 429) return fail("account-rate-limited");
  return fail("account-server-response-refused", std::to_string(status));
}

Error client_failure(const discovery::HttpError& error) {
  return Error{std::string(classify_acquisition_failure(error.error)), error.error.detail};
}

using SharedResponse = std::shared_ptr<discovery::HttpResponse>;

// Returns the number of bytes the sink accepted. Reads run strictly one after another, because the
// next one is posted only when the previous chunk has been delivered and zeroed.
asio::awaitable<Result<std::uint64_t>> read_account_body(shell::Runtime& runtime, SharedResponse response,
                                                         const Guard& guard, AccountClock::time_point deadline,
                                                         std::stop_source stop, const AccountSink& sink,
                                                         std::uint64_t limit) {
  std::uint64_t total = 0;
  // Owns a share of the response and is copied into each step, so a read that outlasts its waiter
  // still has a live response. An empty optional inside a successful result marks the end of the
  // body.
  auto read_chunk = [response]() -> Result<std::optional<std::string>> {
    auto chunk = response->read_chunk();
    if (!chunk) return std::unexpected(client_failure(chunk.error()));
    return std::move(*chunk);
  };
  for (;;) {
    auto chunk = co_await run_step<std::optional<std::string>>(runtime, runtime.network_executor(), read_chunk, guard,
                                                               deadline, stop);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) {
      if (total == 0) co_return fail("account-response-empty");
      co_return total;
    }
    std::string& bytes = **chunk;
    // Comparing with the remaining room avoids adding first, so a huge limit cannot make the sum
    // wrap. With a limit of 100 and two chunks of 60, the first leaves a room of 40 and the second
    // is refused whole.
    const std::uint64_t room = total >= limit ? 0 : limit - total;
    if (bytes.size() > room) {
      cleanse(bytes);
      co_return fail("account-response-too-large");
    }
    total += bytes.size();
    auto taken = sink(bytes);
    // Zeroed before the sink's answer is looked at, so a failing sink leaves no plain copy behind.
    // A sink that wants to keep the bytes has to copy them during the call.
    cleanse(bytes);
    if (!taken) co_return std::unexpected(taken.error());
  }
}

// An announced length equal to the limit passes. Without a Content-Length nothing is decided here,
// and the count in `read_account_body` enforces the limit.
Result<void> accept_response(const discovery::HttpResponse& response, std::uint64_t limit) {
  if (auto accepted = accept_status(response.status()); !accepted) return accepted;
  if (const auto length = response.content_length(); length && *length > limit) {
    return fail("account-response-too-large", "announced");
  }
  return {};
}

// Construction may throw, and the catch turns that into an ordinary error so that it does not
// escape through the awaiting coroutine. The resolver is built from the addresses already looked
// up for this hop.
Result<std::shared_ptr<discovery::HttpClient>> build_hop_client(std::vector<discovery::IpAddress> addresses,
                                                                AccountClock::time_point deadline,
                                                                const AccountNetwork& network) {
  try {
    return std::make_shared<discovery::HttpClient>(
        account_client_settings(deadline - AccountClock::now()),
        discovery::NetworkAccess{std::make_shared<discovery::PinnedResolver>(std::move(addresses)), network.route,
                                 network.trusted_certificates_pem});
  } catch (...) {
    return fail("account-network-failed", "client");
  }
}

// One request's response head, with what reading its body needs.
struct HopResponse {
  discovery::Url url;  // the checked address that answered
  SharedResponse response;
  std::stop_source stop;  // ends the request when a later wait gives up
};

// One hop: the guard, the address rules against `expected_origin`, the name lookup, a fresh
// pinned client, and the GET up to its response head.
asio::awaitable<Result<HopResponse>> send_account_hop(shell::Runtime& runtime, const discovery::Url& current,
                                                      const std::string& expected_origin, const Guard& guard,
                                                      AccountClock::time_point deadline,
                                                      const AccountNetwork& network) {
  // Runs before anything else, so a cancelled request or a passed deadline causes neither a lookup
  // nor a connection.
  if (auto going_on = guard(); !going_on) co_return std::unexpected(going_on.error());
  auto checked = check_account_address(current.href(), expected_origin);
  if (!checked) co_return std::unexpected(checked.error());
  const auto port = checked->effective_port();
  if (!checked->host || checked->host->text.empty() || !port) co_return fail("account-address-invalid", "host or port");
  // `checked` is moved from here, which is why the port was read earlier and the host below comes
  // from `hop.url`.
  HopResponse hop{std::move(*checked), nullptr, {}};
  // Captures copies, because an abandoned lookup may still be running on the pool after this
  // coroutine has returned.
  auto resolve = [lookup = network.lookup, host = hop.url.host->text, port = *port] {
    return resolve_account_host(host, port, lookup);
  };
  auto addresses = co_await run_step<std::vector<discovery::IpAddress>>(runtime, runtime.blocking_executor(), resolve,
                                                                        guard, deadline, hop.stop);
  if (!addresses) co_return std::unexpected(addresses.error());
  auto client = build_hop_client(std::move(*addresses), deadline, network);
  if (!client) co_return std::unexpected(client.error());
  // Shares ownership of the client for the same reason, and hands the hop's stop token to the GET
  // so that an abandoned request can be interrupted.
  auto send = [client = std::move(*client), url = hop.url, token = hop.stop.get_token()]() -> Result<SharedResponse> {
    auto answer = client->get(url, {}, token);
    if (!answer) return std::unexpected(client_failure(answer.error()));
    return std::make_shared<discovery::HttpResponse>(std::move(*answer));
  };
  auto response =
      co_await run_step<SharedResponse>(runtime, runtime.network_executor(), send, guard, deadline, hop.stop);
  if (!response) co_return std::unexpected(response.error());
  hop.response = std::move(*response);
  co_return hop;
}

}  // namespace

// Moving a short string copies its characters out of the inline buffer, so the source could still
// hold them; wiping it also guarantees that it ends up empty.
ZeroisingBytes::ZeroisingBytes(ZeroisingBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }

ZeroisingBytes& ZeroisingBytes::operator=(ZeroisingBytes&& other) noexcept {
  // Without this test a self-assignment would wipe the very content it is meant to keep. The wipe
  // that follows is needed because string assignment would let go of the old buffer without
  // zeroing it.
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

// `bytes` must not point into this buffer, since growth zeroes the old storage before the new
// bytes are appended.
void ZeroisingBytes::append(std::string_view bytes) {
  if (bytes_.size() + bytes.size() > bytes_.capacity()) {
    // Grown by hand, so the old buffer is zeroed before it is freed.
    std::string grown;
    // Doubles, or takes the exact need if that is larger: capacity 15 holding 10 bytes and gaining
    // 8 reserves 30. If the allocation throws, the content is still untouched.
    grown.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + bytes.size()));
    grown.append(bytes_);
    cleanse(bytes_);
    bytes_.swap(grown);
  }
  bytes_.append(bytes);
}

void ZeroisingBytes::wipe() noexcept {
  cleanse(bytes_);
  bytes_.shrink_to_fit();
}

Result<void> check_account_progress(database::RequestAdmission& context, AccountClock::time_point deadline) {
  // Admission comes first, so a request that is both cancelled and late reports the cancel.
  if (auto admitted = database::admit_request(context); !admitted) return admitted;
  if (AccountClock::now() >= deadline) return fail("account-timeout");
  return {};
}

AccountNetwork account_network_from_environment() {
  AccountNetwork network;
  const auto reroute = discovery::test_reroute("VYT_TEST_ACCOUNT_PROVIDER_PORT");
  if (!reroute) return network;
  network.lookup = [](const std::string&, std::uint16_t) -> Result<std::vector<discovery::IpAddress>> {
    return std::vector{discovery::TestReroute::public_address()};
  };
  network.route = reroute->route();
  return network;
}

// With 60 s left each step gets 5 s and the total 60 s; with 3 s left all three are 3 s. A
// negative rest becomes 0.
discovery::HttpClientSettings account_client_settings(AccountClock::duration time_left) {
  // Rounded up, so the client's own time-outs never end a wait before the deadline does.
  const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(time_left), std::chrono::milliseconds(0));
  const auto step = std::min(left, kAccountStepTimeout);
  return discovery::HttpClientSettings{.allow_http = true,
                                       .refuse_redirects = true,
                                       .return_redirects = true,
                                       .connect_timeout = step,
                                       .read_timeout = step,
                                       .total_timeout = left};
}

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::uint64_t>> account_catalog_acquire(shell::Runtime& runtime, AccountRequest request,
                                                               AccountSink sink, std::uint64_t limit,
                                                               AccountNetwork network) {
  const auto deadline = request.deadline;
  // Holds its own share of the context and lives in this frame. The helper coroutines take it by
  // reference, which holds because each of them is awaited here to its end.
  const Guard guard = [context = request.context, deadline] { return check_account_progress(*context, deadline); };
  if (!network.lookup) network.lookup = system_account_lookup;
  discovery::Url current = std::move(request.url);
  // Hops 0 to 5 allow six requests, that is the first one and five redirects.
  for (std::size_t hop = 0; hop <= kAccountRedirectLimit; ++hop) {
    // The first address must match the account's stored origin. Later hops may be on another host,
    // so they are held to their own origin, after `check_redirect` has compared the target with
    // the stored one.
    const std::string expected = hop == 0 ? request.server_origin : account_origin_text(current);
    auto response = co_await send_account_hop(runtime, current, expected, guard, deadline, network);
    if (!response) co_return std::unexpected(response.error());
    const auto status = response->response->status();
    // Every 3xx is treated as a redirect, even 304, which then fails if it carries no Location.
    if (status < 300 || status > 399) {
      if (auto accepted = accept_response(*response->response, limit); !accepted) {
        co_return std::unexpected(accepted.error());
      }
      co_return co_await read_account_body(runtime, std::move(response->response), guard, deadline,
                                           std::move(response->stop), sink, limit);
    }
    // Leaves before the Location is read, so a sixth redirect fails on the count whatever it
    // points to.
    if (hop == kAccountRedirectLimit) break;
    auto target = redirect_target(*response->response, response->url);
    if (!target) co_return std::unexpected(target.error());
    if (auto allowed = check_redirect(*target, request.server_origin); !allowed) {
      co_return std::unexpected(allowed.error());
    }
    current = std::move(*target);
  }
  co_return fail("account-redirect-refused", "too many redirects");
}

asio::awaitable<Result<ZeroisingBytes>> fetch_account_bytes(shell::Runtime& runtime, AccountRequest request,
                                                            std::uint64_t& budget, std::uint64_t request_limit,
                                                            AccountNetwork network) {
  // Shared with the sink, so the buffer outlives every chunk handed to it.
  auto body = std::make_shared<ZeroisingBytes>();
  AccountSink append_body_chunk = [body](std::string_view chunk) -> Result<void> {
    body->append(chunk);
    return {};
  };
  // With 1000 left in the budget and a request limit of 200 the limit is 200. A budget of 0 cannot
  // succeed: the first body byte is over the limit, and an empty body is an error too.
  const std::uint64_t limit = std::min(budget, request_limit);
  auto acquire =
      account_catalog_acquire(runtime, std::move(request), std::move(append_body_chunk), limit, std::move(network));
  auto delivered = co_await std::move(acquire);
  if (!delivered) {
    body->wipe();
    co_return std::unexpected(delivered.error());
  }
  // Cannot wrap as long as nobody else lowers `budget` during the wait, because at most `limit`
  // bytes were delivered. Fetches that share a budget must therefore run one after another.
  budget -= *delivered;
  co_return std::move(*body);
}
#pragma GCC diagnostic pop

}  // namespace zorvex::accounts
