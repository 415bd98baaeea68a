// The Internet Archive client: every request the archive search and the item inspections send
// to the Internet Archive goes through here. A client is bound to one host whose addresses were
// resolved and checked first (all public, at most 128, pinned); each fetch is a GET for one JSON
// document under the caller's deadline, a 2 MiB limit per response and the step's byte budget
// of 20 MiB, with every failure turned into one "archive-" code. Nothing is retried here: a
// rate-limited answer is reported as "archive-rate-limited" and the search step decides when to
// ask again. Also builds the advanced search address of one result page.
//
// The network rules (watch, resolution, client setting, body read) are the ones the public
// providers' client uses (archive_provider_net/policed_fetch.h), with this client's codes, its
// 50 ms check interval and its limits.
//
// Blocking: run these on a network worker thread, never on an io thread. A client is immutable
// and may be shared by the concurrent item inspections of one step; the byte budget is shared
// by all fetches of a step and charged with one atomic add per chunk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "archives/archive_provider_net/policed_fetch.h"
#include "common/error.h"
#include "discovery/http_client.h"
#include "discovery/url.h"

namespace zorvex::archives {

// Deployment settings of the Internet Archive services. Hosts are compared byte for byte with
// the host as the URL parser reports it, so each is lower-case ASCII.
inline constexpr std::string_view kIaMainHost = "archive.org";  // advanced search and item metadata
inline constexpr std::string_view kIaBaseAddress = "https://archive.org";
inline constexpr std::string_view kIaSearchPath = "/advancedsearch.php";
// An item's serving host: the prefix, a server number, the suffix ("ia800204.us.archive.org").
inline constexpr std::string_view kIaStorageHostPrefix = "ia";
inline constexpr std::string_view kIaStorageDomainSuffix = ".us.archive.org";

inline constexpr std::string_view kIaUserAgent = "Zorvex/0.1 (explicit archive search)";
inline constexpr std::uint64_t kIaResponseLimit = 2097152;  // one response body
inline constexpr std::uint64_t kIaStepBudget = 20971520;    // all responses of one step

using IaClock = std::chrono::steady_clock;

// The byte budget of one step: created at 0 by the step, charged by every chunk of its fetches.
using ArchiveByteBudget = std::atomic<std::uint64_t>;

// What every request carries from its step: the command's admission check (`admit_request` of
// its request context; null admits everything), the step's deadline on the monotonic clock, and
// the network access (the production one, with the providers' test reroute hook, unless a test
// sets its own).
struct ArchiveCall {
  std::function<Result<void>()> admit;
  IaClock::time_point deadline;
  ProviderNetworkAccess network;

  ArchiveCall();
};

// The admission check, then "archive-request-timeout" at or after the deadline.
Result<void> archive_checkpoint(const ArchiveCall& call);

// A client for one host and step: resolved, checked and pinned. Cheap to copy and share.
struct ArchiveClient {
  std::shared_ptr<const discovery::HttpClient> http;
};

// The addresses of `host` (port 443) in resolver order. Errors: "archive-dns-unavailable" (no
// answer or no address), "archive-destination-refused" (an address that is not public, an
// IPv4-mapped address judged as IPv4, or more than 128).
Result<std::vector<discovery::IpAddress>> resolve_archive_host(const std::string& host,
                                                               const discovery::HostLookup& lookup);

// The checkpoint; `host` resolved off this thread with admission and the deadline looked at
// every 50 ms (a refusal waits for the resolver to return, drops its answer and is returned;
// a resolver that throws is "archive-dns-unavailable"); the checkpoint again; the client.
// Errors: the checkpoint's codes, the resolution's codes, "archive-client-unavailable".
// With `hand_back_redirects` a redirect is answered as it came (the artwork fetch follows by hand).
Result<ArchiveClient> archive_http_client(std::string_view host, const ArchiveCall& call,
                                          bool hand_back_redirects = false);

// One JSON document from `address` (a URL on the client's host). Sends Accept
// "application/json" and Accept-Encoding "identity". Errors, in the order they are judged:
// the admission codes, "archive-request-timeout" (before or at any point of the request),
// "archive-network-unavailable" (not sent, no response head, the body broken off),
// "archive-rate-limited" (429), "archive-server-unavailable" (500 to 599),
// "archive-response-limit" (a Content-Length above 2 MiB, a body growing past it, or the step's
// budget above 20 MiB), "archive-response-refused" (any other status than 200, a redirect, an
// answer from another address, a Content-Encoding other than "identity" in any letter case),
// "archive-metadata-invalid" (the body is not JSON).
Result<boost::json::value> fetch_archive_json_with_deadline(const ArchiveClient& client, const discovery::Url& address,
                                                            const ArchiveCall& call, ArchiveByteBudget& budget);

// The advanced search address of one result page: the search expression under "q", the fields
// "identifier" and "downloads", 20 rows, the page, JSON output, most downloaded first and then
// by identifier, form-encoded in that order. Error: "archive-address-invalid".
Result<std::string> build_archive_search_url(std::string_view expression, std::uint32_t page);

}  // namespace zorvex::archives
