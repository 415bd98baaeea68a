/*
 * Fetches one logo resource through a resolver that is filled only with vetted addresses.
 * fetch_logo_resource vets the first host into a shared VettedResolver and hands that resolver to
 * the HTTP client; the redirect rule vets each target into the same resolver before the client may
 * go on. A 200 answer must then pass accepted_head before read_body collects its bytes. Admission
 * and deadline are asked again between the network steps, and the first failure ends the fetch.
 */
#include "catalog/channel_logo_fetch.h"

#include <algorithm>
#include <memory>

#include "catalog/channel_logo_cache.h"
#include "catalog/vetted_resolver.h"
#include "discovery/http_client.h"
#include "discovery/url.h"

namespace zorvex::catalog {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxAddresses = 128;
constexpr std::size_t kMaxRedirects = 3;

// The admission comes before the clock, so its own code wins when both would refuse. An empty
// `admit` counts as admitted, since calling an empty std::function throws. A deadline equal to now
// has already passed.
Result<void> admit_in_time(const LogoFetch& fetch) {
  if (fetch.admit) {
    if (auto admitted = fetch.admit(); !admitted) return admitted;
  }
  if (Clock::now() >= fetch.deadline) return fail("channel-logo-timeout");
  return {};
}

// Must succeed for a host before the client connects to it. On failure nothing is added to the
// resolver, and every vetting error other than a refusal is reported as a DNS failure.
Result<void> vet_into(VettedResolver& resolver, const discovery::NetworkAccess& access, const discovery::Url& url) {
  if (!url.host) return fail("channel-logo-destination-refused");
  const std::string host = url.host->text;
  auto addresses = vet_public_host(access, host, kMaxAddresses);
  if (!addresses) {
    return fail(addresses.error() == Vetting::Refused ? "channel-logo-destination-refused" : "channel-logo-dns", host);
  }
  resolver.add(host, std::move(*addresses));
  return {};
}

std::string media_type_of(std::optional<std::string_view> header) {
  if (!header) return {};
  // One byte outside tab and printable ASCII voids the whole header, even when it stands after the
  // ";".
  if (!std::ranges::all_of(*header, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); })) return {};
  // Without a ";" the find gives npos and substr keeps the whole header. " Image/PNG ; q=1"
  // becomes " Image/PNG ", then "image/png" after trimming and lowering.
  std::string_view type = header->substr(0, header->find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string lower(type);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  return lower;
}

// Checks of a 200 answer before its body is read.
Result<std::string> accepted_head(const discovery::HttpResponse& response, const LogoFetch& fetch) {
  const auto encoding = response.header("Content-Encoding");
  // An absent length counts as 0 and passes here, which leaves the limit to read_body.
  if (response.content_length().value_or(0) > fetch.byte_limit || (encoding && *encoding != "identity") ||
      response.header("Content-Range")) {
    return fail("channel-logo-response-refused");
  }
  std::string type = media_type_of(response.header("Content-Type"));
  // An empty type, from a missing or unusable header, is refused here too. Directory mode takes
  // any type and passes it on to the caller.
  if (fetch.mode == LogoFetchMode::Image && type != "image/jpeg" && type != "image/png") {
    return fail("channel-logo-format-refused", type);
  }
  return type;
}

Result<std::string> read_body(discovery::HttpResponse& response, const LogoFetch& fetch) {
  std::string body;
  for (;;) {
    if (auto admitted = admit_in_time(fetch); !admitted) return std::unexpected(admitted.error());
    auto piece = response.read_chunk();
    // Asked again before `piece` is looked at, so a read cut short by the deadline or a stop
    // reports that cause and not a network error.
    if (auto admitted = admit_in_time(fetch); !admitted) return std::unexpected(admitted.error());
    if (!piece) return fail("channel-logo-network", piece.error().error.detail);
    if (!*piece) break;
    // body.size() never exceeds the limit here, so the subtraction cannot wrap. With a limit of 10
    // and 8 bytes held, a piece of 2 passes and one of 3 fails.
    if ((*piece)->size() > fetch.byte_limit - body.size()) return fail("channel-logo-byte-limit");
    body += **piece;
  }
  const auto declared = response.content_length();
  // A body longer than declared fails as well as a shorter one, and an empty body fails even when
  // 0 was declared.
  if (body.empty() || (declared && *declared != body.size())) return fail("channel-logo-truncated");
  return body;
}

}  // namespace

Result<LogoResource> fetch_logo_resource(const discovery::NetworkAccess& access, const LogoFetch& fetch) {
  auto first = check_logo_destination(fetch.address);
  if (!first) return std::unexpected(first.error());
  auto url = discovery::parse_url(*first);
  if (!url) return fail("channel-logo-destination-refused");
  if (auto admitted = admit_in_time(fetch); !admitted) return std::unexpected(admitted.error());
  auto resolver = std::make_shared<VettedResolver>();
  if (auto vetted = vet_into(*resolver, access, *url); !vetted) return std::unexpected(vetted.error());
  if (auto admitted = admit_in_time(fetch); !admitted) return std::unexpected(admitted.error());

  discovery::HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(5);
  settings.read_timeout = std::chrono::seconds(5);
  // No total time-out of its own: the deadline bounds the whole fetch.
  settings.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(fetch.deadline - Clock::now()) +
                           std::chrono::milliseconds(1);
  // Captures locals by reference, so the rule may run only while this function does; client.get
  // below is where it is used.
  settings.redirect_rule = [&](const discovery::Url& target, std::span<const discovery::Url> visited) -> Result<void> {
    if (visited.size() > kMaxRedirects) return fail("channel-logo-redirect-limit");
    auto checked = check_logo_destination(target.href());
    if (!checked) return std::unexpected(checked.error());
    // `first` is the checked form of the original address, so the list may redirect only to
    // itself.
    if (fetch.mode == LogoFetchMode::Directory && *checked != *first) {
      return fail("channel-logo-directory-redirect-refused");
    }
    if (auto admitted = admit_in_time(fetch); !admitted) return admitted;
    return vet_into(*resolver, access, target);
  };
  const discovery::HttpClient client(settings, {resolver, access.route, access.trusted_certificates_pem});
  auto response = client.get(*url, {{"Accept-Encoding", "identity"}, {"User-Agent", std::string(kLogoUserAgent)}},
                             fetch.stop, fetch.deadline);
  // Comes before the response's error is read, for the same reason as after each chunk.
  if (auto admitted = admit_in_time(fetch); !admitted) return std::unexpected(admitted.error());
  if (!response) {
    const auto& error = response.error().error;
    if (error.redirect_refused) {
      // The rule's own refusal travels as the detail; anything else is an unusable Location.
      if (error.detail.starts_with("channel-logo-")) return fail(error.detail);
      return fail("channel-logo-redirect-refused", error.detail);
    }
    return fail("channel-logo-network", error.detail);
  }
  const std::uint16_t status = response->status();
  if (status >= 300 && status <= 399) return fail("channel-logo-redirect-refused");  // without Location
  if (status != 200) return fail("channel-logo-response-refused", std::to_string(status));
  auto type = accepted_head(*response, fetch);
  if (!type) return std::unexpected(type.error());
  auto body = read_body(*response, fetch);
  if (!body) return std::unexpected(body.error());
  return LogoResource{std::move(*body), std::move(*type)};
}

}  // namespace zorvex::catalog
