// The one policed GET of every provider resource: `account_catalog_acquire` sends a single GET,
// follows at most five redirects by hand, judges every hop by the account address policy
// (account_address_policy.h), resolves each hop's host itself and pins the client to the checked
// addresses, and streams the body into a sink under a byte limit. `fetch_account_bytes` collects
// the body into a zeroising buffer under the byte budget an acquisition shares.
//
// Both run as tasks on the io threads and never block one: the name lookup goes to the blocking
// pool, the request and each body chunk to the network pool. Every wait ticks every 50 ms and at
// each tick asks the request's admission and then the deadline, so a cancelled or closing command
// ends within about 50 ms; the step left behind is told to stop and its result is ignored.
// No connection is reused between hops or calls; nothing is retried or logged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "accounts/account_address_policy.h"
#include "common/error.h"
#include "database/storage_cell.h"
#include "discovery/http_client.h"
#include "discovery/url.h"
#include "shell/runtime.h"

namespace zorvex::accounts {

using AccountClock = std::chrono::steady_clock;

inline constexpr std::size_t kAccountRedirectLimit = 5;
inline constexpr std::size_t kAccountLocationLimit = 16384;
inline constexpr std::chrono::milliseconds kAccountTick{50};
inline constexpr std::chrono::milliseconds kAccountStepTimeout{5000};

// A growable byte buffer for provider replies, which may echo credentials: every buffer it lets
// go of (on growth, wipe, move or destruction) is overwritten with zeros first. Move-only.
class ZeroisingBytes {
 public:
  ZeroisingBytes() = default;
  ZeroisingBytes(ZeroisingBytes&& other) noexcept;
  ZeroisingBytes& operator=(ZeroisingBytes&& other) noexcept;
  ZeroisingBytes(const ZeroisingBytes&) = delete;
  ZeroisingBytes& operator=(const ZeroisingBytes&) = delete;
  ~ZeroisingBytes() { wipe(); }

  void append(std::string_view bytes);
  std::string_view view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Zeros the used bytes and the whole capacity, then releases the memory.
  void wipe() noexcept;

 private:
  std::string bytes_;
};

// The check every account step runs at its check points: `admit_request` on the request's
// context (its codes), then the deadline ("account-timeout" at or past it).
Result<void> check_account_progress(database::RequestAdmission& context, AccountClock::time_point deadline);

// How account requests reach the network. Production leaves it empty: the system resolver,
// direct connections and the system trust store. Tests map names and connections onto their
// own loopback servers; the address policy judges what they answer unchanged.
struct AccountNetwork {
  AccountHostLookup lookup;  // empty: system_account_lookup
  discovery::ConnectRoute route;
  std::string trusted_certificates_pem;
};

// Tests only: with VYT_TEST_ACCOUNT_PROVIDER_PORT=<port> in the environment every host name
// resolves to one public address and each checked connection goes to 127.0.0.1:<port>; without
// it, production's empty network. Literal addresses are still judged as written.
AccountNetwork account_network_from_environment();

// The client of one hop: no proxy, no automatic redirect (redirects come back to the caller),
// the user agent "VYT-TV/0.1", connect and read time-outs of the smaller of 5 s and `time_left`,
// and a total time-out of `time_left` (never negative).
discovery::HttpClientSettings account_client_settings(AccountClock::duration time_left);

// One chunk of the body, in order; an error ends the request with its code.
using AccountSink = std::function<Result<void>(std::string_view chunk)>;

struct AccountRequest {
  discovery::Url url;                 // built and checked by the caller
  AccountClock::time_point deadline;  // for the whole operation, redirects included
  std::string server_origin;          // the account's stored origin
  std::shared_ptr<database::RequestAdmission> context;
};

// The bytes delivered to `sink` (never 0), or: the admission's codes; "account-timeout" (the
// deadline, or the client's read time-out); the policy's codes for each hop;
// "account-address-invalid" (no host or port); "account-network-failed" (a client that cannot
// be built, or a lost network step); "account-redirect-refused" (a sixth redirect answer, a
// missing, non-printable, over-long or unparsable Location, or `check_redirect`);
// "account-authentication-refused" (401, 403); "account-rate-limited" (429);
// "account-server-response-refused" (any other status but 200); "account-response-too-large"
// (announced or received length over `limit`; the crossing chunk never reaches the sink);
// "account-response-empty"; the mapped client failures; the sink's codes.
boost::asio::awaitable<Result<std::uint64_t>> account_catalog_acquire(shell::Runtime& runtime, AccountRequest request,
                                                                      AccountSink sink, std::uint64_t limit,
                                                                      AccountNetwork network = {});

// `account_catalog_acquire` into a fresh zeroising buffer with the limit min(`budget`,
// `request_limit`). Success: the buffer, and `budget` lowered by its size. Failure: the code,
// the partial buffer wiped and `budget` unchanged. `budget` must outlive the call.
boost::asio::awaitable<Result<ZeroisingBytes>> fetch_account_bytes(shell::Runtime& runtime, AccountRequest request,
                                                                   std::uint64_t& budget, std::uint64_t request_limit,
                                                                   AccountNetwork network = {});

}  // namespace zorvex::accounts
