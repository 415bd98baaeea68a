// The network rules both archive clients share: the public providers' client
// (provider_network.h) and the Internet Archive client (archive_ia_client/). Each client family
// names its own failure codes, check interval and limits; the rules themselves live here once:
// - a watch that runs the caller's check (admission, then the deadline) while blocking work
//   runs, and stops that work on the first refusal;
// - name resolution off the caller's thread, every resolved address public, at most 128, in
//   resolver order, pinned for the connection; a refusal during resolution still waits for the
//   resolver to return;
// - one HTTP client setting: no proxy, no redirect, 5 s connect and read time-outs, nothing
//   else (the caller's deadline bounds the rest);
// - the incremental JSON body read under a per-document limit and a caller-wide byte budget.
//
// Blocking: run these on a network worker thread, never on an io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "discovery/http_client.h"
#include "discovery/name_resolution.h"

namespace zorvex::archives {

// How a client reaches the network. Production: the system resolver, direct connections, the
// system trust store. Tests route checked connections to their own loopback servers.
struct ProviderNetworkAccess {
  discovery::HostLookup lookup;  // null: the system resolver
  discovery::ConnectRoute route;
  std::string trusted_certificates_pem;
};

// The caller's check of one request: its admission, then its deadline, each with the family's
// code. Called from the watch's own thread too, so it must be thread-safe.
using CallCheck = std::function<Result<void>()>;

// The codes one client family answers with.
struct PolicedCodes {
  std::string_view dns_unavailable;      // no answer, no address, or the resolver was lost
  std::string_view destination_refused;  // an address that is not public, or more than 128
  std::string_view client_unavailable;   // the HTTP client could not be built
  std::string_view network_unavailable;  // sending failed, or the body could not be read
  std::string_view response_refused;     // a redirect the client would not follow
  std::string_view response_limit;       // the document or the caller's budget over its limit
  std::string_view metadata_invalid;     // the body is not one JSON document
};

// Runs `check` every `interval` while blocking work runs; the first failure stops the work
// through `token()` and is kept as the answer.
class CallWatch {
 public:
  CallWatch(CallCheck check, std::chrono::milliseconds interval);
  ~CallWatch();  // ends the watch at once
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // The failure that stopped the work, or that a check finds now.
  std::optional<Error> failure() const;

 private:
  CallCheck check_;
  std::stop_source source_;
  mutable std::mutex mutex_;
  std::optional<Error> failure_;  // guarded by mutex_
  std::jthread thread_;
};

// The resolved addresses of `host`, all public, at most 128, in resolver order.
Result<std::vector<discovery::IpAddress>> resolve_public_host(const std::string& host, const discovery::HostLookup& lookup,
                                                              const PolicedCodes& codes);

// `check`, then `host` (folded to lower case) resolved on its own thread with `check` run every
// `interval` while it waits, then `check` again, then the client pinned to the checked addresses.
// A redirect is refused, or, with `hand_back_redirects`, answered as it came for the caller to
// judge. Errors: the check's codes, the resolution's codes, `client_unavailable`.
Result<std::shared_ptr<const discovery::HttpClient>> build_pinned_client(std::string_view host,
                                                                        const ProviderNetworkAccess& network,
                                                                        const CallCheck& check,
                                                                        std::chrono::milliseconds interval,
                                                                        const PolicedCodes& codes,
                                                                        bool hand_back_redirects = false);

// The code of a failed request: the watch's when it stopped the request, `response_refused` for
// a refused redirect, else `network_unavailable`.
Error policed_request_failure(const discovery::HttpError& error, const CallWatch& watch, const PolicedCodes& codes);

// Adds one chunk's length to the caller's budget; false once the new total is over the budget.
using BudgetCharge = std::function<bool(std::uint64_t chunk_bytes)>;

// Reads the body chunk by chunk; for each chunk, in this order: `check`, the document limit
// (the body so far plus the chunk above `document_limit`), `charge`. At the end `check` again
// and the parse (at most 127 arrays or objects open at once; numbers read exactly, a decimal
// as the nearest double). The body buffer is wiped before it is released.
// Errors: the check's codes, `response_limit`, `network_unavailable`, `metadata_invalid`.
Result<boost::json::value> read_policed_json_body(discovery::HttpResponse& response, const CallWatch& watch,
                                                  const CallCheck& check, std::uint64_t document_limit,
                                                  const BudgetCharge& charge, const PolicedCodes& codes);

}  // namespace zorvex::archives
