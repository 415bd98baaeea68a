/*
 * Asks the release feed once for the latest release and turns each way this can fail into an
 * update error code. The build's settings, or the test variables, become an `UpdateFeed`;
 * `UpdateClient` turns that into an HTTP client with time-outs and a redirect rule.
 * `fetch_latest_release` uses a client that hands redirects back, maps the status to a code, reads
 * the body under a size limit and leaves the choice of release to `read_update_feed`.
 */
#include "platform/update_check.h"

#include <algorithm>
#include <cstdlib>

#include "common/settings.h"
#include "discovery/test_reroute.h"

namespace zorvex::platform {

UpdateFeed default_update_feed(const VersionTriplet& version) {
  UpdateFeed feed;
  std::string repository(settings::kUpdateRepository);
  if (auto reroute = discovery::test_reroute("VYT_TEST_UPDATE_PORT", "VYT_TEST_UPDATE_CA")) {
    feed.access = reroute->access();
    if (const char* named = std::getenv("VYT_TEST_UPDATE_REPOSITORY")) repository = named;
  }
  // Without a repository both addresses stay empty, and `fetch_latest_release` takes the empty
  // endpoint to mean that there is no feed. For "o/r" the endpoint is the API base followed by
  // "/repos/o/r/releases/latest".
  if (!repository.empty()) {
    feed.endpoint = std::string(settings::kUpdateApiBase) + "/repos/" + repository + "/releases/latest";
    feed.repository_web = std::string(settings::kUpdateWebBase) + "/" + repository;
  }
  feed.redirect_hosts.assign(settings::kUpdateRedirectHosts.begin(), settings::kUpdateRedirectHosts.end());
  feed.user_agent = "Zorvex/" + version_text(version);
  return feed;
}

// The architecture is the one the program was built for, fixed at compile time, not one asked of
// the running machine.
ReleaseOrigin running_release_origin(const UpdateFeed& feed) {
#if defined(__x86_64__)
  constexpr std::string_view architecture = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view architecture = "aarch64";
#else
  constexpr std::string_view architecture = "other";
#endif
  return {feed.repository_web, "linux", architecture};
}

Result<void> check_update_redirect(const discovery::Url& target, std::span<const discovery::Url> visited,
                                   std::span<const std::string> hosts) {
  if (target.scheme != "https" || !target.host) return fail("update-redirect-refused", "not https");
  // The whole host must be equal, so neither a subdomain nor a longer name that starts with a
  // listed host gets through.
  if (std::ranges::find(hosts, target.host->text) == hosts.end()) {
    return fail("update-redirect-refused", "host " + target.host->text);
  }
  // `visited` holds the addresses already asked, the first one included: with four the target
  // becomes the fifth and is allowed, with five it would be the sixth.
  if (visited.size() >= 5) return fail("update-redirect-refused", "more than five addresses");
  return {};
}

std::string classify_update_error(const discovery::HttpError& error) {
  // A time-out wins if both flags are set. Whatever has neither flag, such as a failed connection
  // or an untrusted certificate, counts as offline.
  if (error.error.timed_out) return "update-timeout";
  if (error.error.redirect_refused) return "update-redirect-refused";
  return "update-offline";
}

namespace {

discovery::HttpClientSettings client_settings(const UpdateFeed& feed, bool follow_redirects) {
  discovery::HttpClientSettings settings;
  settings.return_redirects = !follow_redirects;
  // The rule keeps its own copy of the hosts, because the client may outlive the feed it was built
  // from.
  settings.redirect_rule = [hosts = feed.redirect_hosts](const discovery::Url& target,
                                                         std::span<const discovery::Url> visited) {
    return check_update_redirect(target, visited, hosts);
  };
  settings.connect_timeout = feed.connect_timeout;
  // One limit for the whole exchange: a wait for data ends only with it.
  settings.read_timeout = feed.total_timeout;
  settings.total_timeout = feed.total_timeout;
  return settings;
}

}  // namespace

std::unexpected<Error> update_transport_failure(const discovery::HttpError& error) {
  return fail(classify_update_error(error), error.error.detail);
}

UpdateClient::UpdateClient(const UpdateFeed& feed, bool follow_redirects)
    : client_(client_settings(feed, follow_redirects), feed.access), user_agent_(feed.user_agent) {}

Result<discovery::HttpResponse> UpdateClient::get(const std::string& address,
                                                  std::vector<discovery::HttpHeader> headers,
                                                  std::stop_token stop) const {
  const auto url = discovery::parse_url(address);
  if (!url || url->scheme != "https") return fail("update-offline", "not an https address");
  headers.push_back({"User-Agent", user_agent_});
  auto response = client_.get(*url, headers, std::move(stop));
  if (!response) return update_transport_failure(response.error());
  return std::move(*response);
}

Result<UpdateSelection> fetch_latest_release(const UpdateFeed& feed, const VersionTriplet& installed,
                                             std::stop_token stop) {
  if (feed.endpoint.empty()) return fail("update-unavailable", "no release feed is set");
  // Redirects are not followed here, so a 301 comes back as a plain status and ends as
  // "update-unavailable" below.
  const UpdateClient client(feed, false);
  auto response = client.get(
      feed.endpoint, {{"Accept", "application/vnd.github+json"}, {"X-GitHub-Api-Version", "2022-11-28"}}, stop);
  if (!response) return std::unexpected(response.error());
  const auto status = response->status();
  if (status == 403 || status == 429) return fail("update-rate-limited");
  if (status == 404) return fail("update-no-release");
  if (status != 200) return fail("update-unavailable", "status " + std::to_string(status));
  std::string body;
  for (;;) {
    // A chunk has three outcomes: a failure, an empty optional at the end of the body, or data.
    auto chunk = response->read_chunk();
    if (!chunk) return update_transport_failure(chunk.error());
    if (!*chunk) break;
    body += **chunk;
    // Tested after every chunk, so an endless body is dropped early; a body of exactly the limit
    // passes.
    if (body.size() > kReleaseDocumentLimit) return fail("update-release-invalid", "document over 1 MiB");
  }
  return read_update_feed(body, installed, running_release_origin(feed));
}

}  // namespace zorvex::platform
