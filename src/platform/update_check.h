// The update check's network side: where the release feed is, the update HTTP client that the
// check and the download share (HTTPS only, redirects judged hop by hop against the listed hosts),
// and the one GET of the feed. Blocking: call from a worker thread.
#pragma once

#include <chrono>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "discovery/http_client.h"
#include "discovery/url.h"
#include "platform/update_release.h"

namespace zorvex::platform {

// Where the feed and the release files are, and how the network is reached.
struct UpdateFeed {
  std::string endpoint;        // empty: no repository named, there is no feed
  std::string repository_web;  // "https://host/owner/name"
  std::vector<std::string> redirect_hosts;
  discovery::NetworkAccess access;
  std::string user_agent;  // "Zorvex/0.1.33"
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{20000};  // the whole exchange, body included
};

// The build's settings for `version` (the running program's, as a triplet). For tests only,
// VYT_TEST_UPDATE_PORT reroutes every host to that loopback port, VYT_TEST_UPDATE_CA names the
// certificates trusted in place of the system's, and VYT_TEST_UPDATE_REPOSITORY (read only with
// the port) names the repository.
UpdateFeed default_update_feed(const VersionTriplet& version);

// The running platform's names for the release file suffix ("linux", "x86_64").
ReleaseOrigin running_release_origin(const UpdateFeed& feed);

// "update-redirect-refused" unless the target is https, its host is exactly one of the listed
// hosts (the port is not looked at) and fewer than five addresses were visited before the hop.
Result<void> check_update_redirect(const discovery::Url& target, std::span<const discovery::Url> visited,
                                   std::span<const std::string> hosts);

// "update-timeout", "update-redirect-refused" or "update-offline".
std::string classify_update_error(const discovery::HttpError& error);
// The failure of that code, the client's detail as its context.
std::unexpected<Error> update_transport_failure(const discovery::HttpError& error);

// The client of every update request: HTTPS only, no proxy, the feed's time-outs; with
// `follow_redirects` each redirect goes through check_update_redirect, without it a redirect
// answer is handed back unchanged.
class UpdateClient {
 public:
  UpdateClient(const UpdateFeed& feed, bool follow_redirects);
  // A GET with the User-Agent and `headers`; the final response head, or the classified failure.
  Result<discovery::HttpResponse> get(const std::string& address, std::vector<discovery::HttpHeader> headers,
                                      std::stop_token stop = {}) const;

 private:
  discovery::HttpClient client_;
  std::string user_agent_;
};

// The feed's latest release, fetched and chosen: "update-unavailable" without a feed or for an
// unexpected status (a redirect included), "update-rate-limited" (403, 429), "update-no-release"
// (404), the transport codes, and read_update_feed's codes; the body is never read past 1 MiB.
Result<UpdateSelection> fetch_latest_release(const UpdateFeed& feed, const VersionTriplet& installed,
                                             std::stop_token stop = {});

}  // namespace zorvex::platform
