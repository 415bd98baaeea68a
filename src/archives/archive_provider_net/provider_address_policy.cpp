/*
 * Decides whether an address may be used for one provider and one purpose, or shown as a licence
 * link. Provider addresses go through judge_address, which parses the text, applies the base rule
 * and then calls the rule function for the purpose; a false answer becomes that purpose's refusal
 * code, while an error over a NASA item id passes through unchanged. Licence links take a separate
 * path without a provider: they are serialised first, then held to the base rule and to further
 * host and path tests. Nothing is kept between calls.
 */
#include "archives/archive_provider_net/provider_address_policy.h"

#include <array>

#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_contract/provider_text.h"
#include "archives/archive_provider_net/provider_hosts.h"

namespace zorvex::archives {

namespace {

constexpr std::size_t kAddressLimit = 4096;
constexpr std::size_t kCampaignValueLimit = 128;

// The whole host must match, so a subdomain or a longer name with the same ending does not pass.
bool host_is(const discovery::Url& url, std::string_view host) { return url.host && url.host->text == host; }

// Whether the URL rules accept the address at all, before any rule for its use.
bool passes_base_rule(const discovery::Url& url, std::string_view text) {
  // The length is that of the text as given, not of its serialised form. Using the effective port
  // lets an https address without a port pass, while an explicit 8443 fails.
  return text.size() <= kAddressLimit && url.username.empty() && url.password.empty() && !url.fragment &&
         url.effective_port() == 443 && url.scheme == "https";
}

// Compares whole segments between slashes, so "/a/../b" is caught while "/a/..b" passes. The last
// segment is tested before the loop ends, so a closing ".." without a slash counts too.
bool has_dot_segment(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

bool commons_media_query_allowed(const std::optional<std::string>& query) {
  static constexpr std::array<std::string_view, 3> kNames{"utm_source", "utm_content", "utm_campaign"};
  for (const auto& [name, value] : form_pairs(query)) {
    // One unknown name, or one value of 129 bytes, refuses the whole query. Names are compared
    // with their case, and a repeated name is accepted.
    if (std::find(kNames.begin(), kNames.end(), name) == kNames.end() || value.size() > kCampaignValueLimit) {
      return false;
    }
  }
  return true;
}

// A percent-encoded control character: %00 to %1F and %7F, either letter case.
bool has_escaped_control(std::string_view path) {
  // The bound keeps both characters after the percent sign inside the path, so a cut-off "%0" at
  // the end is not read past. The search resumes one byte later, not three, so the second percent
  // sign of "%%00" is still tested.
  for (std::size_t at = path.find('%'); at != std::string_view::npos && at + 2 < path.size();
       at = path.find('%', at + 1)) {
    const char high = path[at + 1];
    // Setting bit 0x20 turns A to F into a to f and leaves the digits unchanged, so one range
    // covers both letter cases.
    const char low = static_cast<char>(path[at + 2] | 0x20);
    const bool hex_low = (low >= '0' && low <= '9') || (low >= 'a' && low <= 'f');
    if (((high == '0' || high == '1') && hex_low) || (high == '7' && low == 'f')) return true;
  }
  return false;
}

bool refused_last_label(std::string_view host) {
  static constexpr std::array<std::string_view, 5> kLabels{"test", "local", "invalid", "internal", "localhost"};
  const auto dot = host.rfind('.');
  // For "printer.local" the label is "local"; a host without a dot is its own label.
  std::string label(host.substr(dot == std::string_view::npos ? 0 : dot + 1));
  for (auto& c : label) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return std::find(kLabels.begin(), kLabels.end(), label) != kLabels.end();
}

}  // namespace

Result<discovery::Url> parse_provider_url(std::string_view text) {
  auto url = discovery::parse_url(text);
  if (!url || !passes_base_rule(*url, text)) return fail("public-archive-url-refused");
  return url;
}

namespace {

// Whether an address that passed the base rule has the form of one use. Errors: the NASA id's.
using AddressRule = Result<bool> (*)(ProviderId provider, std::string_view item_id, const discovery::Url& url);

// The item id is ignored, and so is the query: only host and path decide here.
Result<bool> metadata_rule(ProviderId provider, std::string_view, const discovery::Url& url) {
  const std::string_view path = url.path;
  switch (provider) {
    case ProviderId::loc:
      return host_is(url, kLocWebHost) && (path == "/film-and-videos/" || path.starts_with("/item/"));
    case ProviderId::nasa:
      return host_is(url, kNasaApiHost) && (path == "/search" || path.starts_with("/asset/"));
    case ProviderId::commons:
      return host_is(url, kCommonsWebHost) && path == "/w/api.php";
  }
  return false;
}

// Ties the address to one item by comparing the path or query with the id, mostly in full rather
// than by prefix.
Result<bool> source_rule(ProviderId provider, std::string_view item_id, const discovery::Url& url) {
  const std::string_view path = url.path;
  switch (provider) {
    case ProviderId::loc:
      return host_is(url, kLocWebHost) && !url.query && path == "/item/" + std::string(item_id) + "/";
    case ProviderId::nasa: {
      auto segment = nasa_item_url(item_id);
      // An id that yields no path segment answers with its own error, so the caller can tell it
      // from an address of the wrong form.
      if (!segment) return std::unexpected(segment.error());
      return host_is(url, kNasaAssetHost) && !url.query && path == "/video/" + *segment + "/collection.json";
    }
    case ProviderId::commons:
      // For id 42 the second form needs the query to be exactly "curid=42"; one more parameter
      // refuses it.
      return host_is(url, kCommonsWebHost) && ((path.size() >= 11 && path.starts_with("/wiki/File:") && !url.query) ||
                                               (path == "/w/index.php" && url.query == "curid=" + std::string(item_id)));
  }
  return false;
}

Result<bool> media_form(ProviderId provider, std::string_view item_id, const discovery::Url& url) {
  const std::string_view path = url.path;
  switch (provider) {
    case ProviderId::loc:
      return host_is(url, kLocMediaHost) && !url.query &&
             (path.starts_with("/storage-services/") || path.starts_with("/streaming-services/"));
    case ProviderId::nasa: {
      auto segment = nasa_item_url(item_id);
      if (!segment) return std::unexpected(segment.error());
      // The slash after the segment closes the id: with segment "A1", a path under "/video/A10/"
      // does not match.
      return host_is(url, kNasaAssetHost) && !url.query && path.starts_with("/video/" + *segment + "/");
    }
    case ProviderId::commons:
      return host_is(url, kCommonsUploadHost) && path.starts_with("/wikipedia/commons/") &&
             commons_media_query_allowed(url.query);
  }
  return false;
}

// The provider's media form, and no "." or ".." segment left in the path.
Result<bool> media_rule(ProviderId provider, std::string_view item_id, const discovery::Url& url) {
  // Most of the forms are prefix tests, which a later ".." could lead out of again, so the
  // segments are checked once the form has matched. An error or a false answer is returned as it
  // is.
  auto form = media_form(provider, item_id, url);
  if (!form || !*form) return form;
  return !has_dot_segment(url.path);
}

Result<discovery::Url> judge_address(std::string_view text, ProviderId provider, std::string_view item_id,
                                     AddressRule rule, std::string_view refusal) {
  auto url = parse_provider_url(text);
  if (!url) return url;
  // The rule sees only addresses that passed the base rule, so it need not look at scheme, port or
  // credentials.
  const auto accepted = rule(provider, item_id, *url);
  if (!accepted) return std::unexpected(accepted.error());
  if (!*accepted) return fail(std::string(refusal));
  return url;
}

}  // namespace

Result<discovery::Url> check_provider_metadata_url(ProviderId provider, std::string_view text) {
  return judge_address(text, provider, {}, metadata_rule, "public-archive-metadata-url-refused");
}

Result<discovery::Url> check_provider_source_url(ProviderId provider, std::string_view item_id,
                                                 std::string_view text) {
  return judge_address(text, provider, item_id, source_rule, "public-archive-source-refused");
}

Result<discovery::Url> check_provider_media_url(ProviderId provider, std::string_view item_id,
                                                std::string_view text) {
  // NASA lists its asset files over plain HTTP; the same files are served over HTTPS.
  if (provider == ProviderId::nasa && text.starts_with("http://" + std::string(kNasaAssetHost) + "/")) {
    return judge_address("https://" + std::string(text.substr(7)), provider, item_id, media_rule,
                         "public-archive-media-url-refused");
  }
  return judge_address(text, provider, item_id, media_rule, "public-archive-media-url-refused");
}

std::optional<std::string> normalize_license_url(std::string_view text) {
  auto parsed = discovery::parse_url(text);
  if (!parsed) return std::nullopt;
  // Only these two Creative Commons path families are upgraded. Any other http address keeps its
  // scheme and fails the base rule below.
  if (parsed->scheme == "http" && host_is(*parsed, kCreativeCommonsHost) &&
      (parsed->path.starts_with("/licenses/") || parsed->path.starts_with("/publicdomain/"))) {
    parsed->scheme = "https";
  }
  // Parsing the serialised form again applies the length limit and the base rule to the text that
  // will be returned, not to the input.
  const std::string serialized = parsed->href();
  auto url = parse_provider_url(serialized);
  // Requiring a domain name rules out hosts given as IP addresses.
  if (!url || !url->host || url->host->kind != discovery::HostKind::domain) return std::nullopt;
  const std::string_view host = url->host->text;
  if (host.find('.') == std::string_view::npos || host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  // Checked on the parsed address, after the dot test, so the last label here is always the end of
  // a dotted name.
  if (refused_last_label(host) || has_escaped_control(url->path)) return std::nullopt;
  return url->href();
}

}  // namespace zorvex::archives
