/*
 * Builds the address from which an archive file is fetched, and checks later addresses against it.
 * The route starts as the general download address and switches to a storage node when the item's
 * metadata names a directory; its host list and encoded path are in the form that the proxy
 * address check compares with. Metadata values pass the host, identifier and directory rules
 * before they become part of an address. Host names are resolved separately, and one address that
 * is not public refuses the whole host.
 */
#include "archives/archive_playback_proxy/media_route.h"
#include "archives/archive_value_rules/archive_value_rules.h"

#include <algorithm>

namespace zorvex::archives {
namespace {

namespace bj = boost::json;

constexpr std::string_view kRouteUnverified = "archive-file-route-unverified";
constexpr std::size_t kHostLimit = 253;
constexpr std::size_t kIdentifierLimit = 100;
constexpr std::size_t kFileNameLimit = 1024;
constexpr std::size_t kDirLimit = 256;
constexpr std::size_t kProxyUrlLimit = 16384;

auto route_unverified(std::string context = {}) { return fail(std::string(kRouteUnverified), std::move(context)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

// The pieces are views into `text`, which must outlive them. Empty pieces are kept: "a//b" gives
// "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  for (;;) {
    const auto at = text.find(separator, begin);
    pieces.push_back(text.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin));
    if (at == std::string_view::npos) return pieces;
    begin = at + 1;
  }
}

// "/" + 1 to 4 digits before `rest`, or nothing: true when `path` is `prefix_digits` + rest form.
bool is_numbered_items_path(std::string_view path, std::string_view items_suffix) {
  if (path.empty() || path.front() != '/') return false;
  // The search starts at 1, so a plain "/items/abc" finds nothing and returns false; callers test
  // that form themselves.
  const auto items = path.find("/items/", 1);
  if (items == std::string_view::npos) return false;
  const auto digits = path.substr(1, items - 1);
  if (digits.empty() || digits.size() > 4 || !std::ranges::all_of(digits, is_digit)) return false;
  // The whole remainder must match, so "/12/items/abc/x" does not pass for "/items/abc".
  return path.substr(items) == items_suffix;
}

// The URL Standard's path-segment encoding: controls, space, the characters that would end or
// split a segment, "%" and "\", and every byte outside ASCII.
std::string encode_path_segment(std::string_view segment) {
  static constexpr std::string_view kEscaped = " \"#<>?`{}/%\\";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    // Since "%" is itself escaped, a name that holds "%20" becomes "%2520" and still means those
    // literal characters. A space becomes "%20".
    if (byte < 0x20 || byte >= 0x7f || kEscaped.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::vector<std::string_view>> file_name_segments(std::string_view file_name) {
  // A backslash is refused outright, because URL parsers treat it as a slash in https addresses.
  if (file_name.empty() || file_name.size() > kFileNameLimit || file_name.find('\\') != std::string_view::npos) {
    return route_unverified("file name");
  }
  if (has_unsafe_path_segment(file_name)) return route_unverified("file name segment");
  return split(file_name, '/');
}

std::string join_segments(std::string base, const std::vector<std::string_view>& segments) {
  for (const auto segment : segments) {
    // Adds a slash only where one is missing, so bases with and without a final slash give the
    // same address.
    if (base.empty() || base.back() != '/') base += '/';
    base += encode_path_segment(segment);
  }
  return base;
}

// Container and codecs must fit together: VP8 or VP9 in WebM, H.264 in MP4. A missing audio codec
// is accepted as a file without sound, and names are compared with their case.
bool is_supported_media_type(const ProviderMediaTarget& target) {
  const auto& audio = target.audio_codec;
  if (target.mime_type == "video/webm") {
    return (target.video_codec == "vp8" || target.video_codec == "vp9") &&
           (!audio || *audio == "opus" || *audio == "vorbis");
  }
  if (target.mime_type == "video/mp4") return target.video_codec == "h264" && (!audio || *audio == "aac");
  return false;
}

}  // namespace

bool is_archive_identifier(std::string_view identifier) {
  // The first character must be a letter or digit, which rules out "." and ".." as well as a
  // leading dash.
  if (identifier.empty() || identifier.size() > kIdentifierLimit || !is_alnum(identifier.front())) return false;
  return std::ranges::all_of(identifier, [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_archive_host(std::string_view host) {
  if (host == kIaMainHost) return true;
  // Requires a dot directly before the main host, so a name that merely ends in the same letters
  // is refused. The size test also keeps the index from running below zero.
  if (host.size() > kHostLimit || host.size() <= kIaMainHost.size() + 1 ||
      !host.ends_with(kIaMainHost) || host[host.size() - kIaMainHost.size() - 1] != '.') {
    return false;
  }
  const auto first = host.substr(0, host.find('.'));
  const bool storage = first.starts_with("ia");
  // "dn12" passes, while "dn" and "dn1a" do not.
  const bool numbered = first.starts_with("dn") && first.size() > 2 && std::ranges::all_of(first.substr(2), is_digit);
  if (!storage && !numbered) return false;
  // Every label is tested, not just the first. Upper case is refused, so equal hosts compare equal
  // as plain text.
  for (const auto label : split(host, '.')) {
    if (label.empty() || !std::ranges::all_of(label, [](char c) { return is_lower_alnum(c) || c == '-'; })) {
      return false;
    }
  }
  return true;
}

// Keeps the order d1, d2, server and drops duplicates. A missing or null member is skipped, but
// one bad value fails the whole call.
Result<std::vector<std::string>> collect_archive_item_hosts(const bj::object& metadata) {
  std::vector<std::string> hosts;
  for (const char* member : {"d1", "d2", "server"}) {
    const auto* value = metadata.if_contains(member);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) return route_unverified(member);
    const std::string_view host = value->get_string();
    // is_archive_host accepts the main host, so it needs its own refusal here; the route adds it
    // itself at the end.
    if (host == kIaMainHost || !is_archive_host(host)) return route_unverified(member);
    if (std::ranges::find(hosts, host) == hosts.end()) hosts.emplace_back(host);
  }
  return hosts;
}

Result<std::string> check_archive_item_dir(std::string_view identifier, const bj::value& dir) {
  if (!dir.is_string() || dir.get_string().size() > kDirLimit) return route_unverified("dir");
  std::string_view text = dir.get_string();
  // Drops one trailing slash, so that "/12/items/abc/" and "/12/items/abc" return the same text.
  if (text.ends_with('/')) text.remove_suffix(1);
  const std::string items = "/items/" + std::string(identifier);
  const bool plain = text == items;
  // The directory must belong to this identifier. "/12/items/abc" passes for "abc", while
  // "/12345/items/abc" fails because it has five digits.
  if ((!plain && !is_numbered_items_path(text, items)) || !is_archive_identifier(identifier)) {
    return route_unverified("dir");
  }
  return std::string(text);
}

Result<ArchiveFileRoute> build_archive_file_route(std::string_view identifier, std::string_view file_name,
                                                  const bj::object& metadata) {
  if (!is_archive_identifier(identifier)) return route_unverified("identifier");
  auto segments = file_name_segments(file_name);
  if (!segments) return std::unexpected(segments.error());
  const auto endpoint = discovery::parse_url(kArchiveDownloadEndpoint);
  if (!endpoint || endpoint->path.empty() || endpoint->path.front() != '/') {
    return fail("archive-address-invalid", std::string(kArchiveDownloadEndpoint));
  }
  // A copy, since the node address below needs the file's segments without the identifier in
  // front.
  auto download_segments = *segments;
  download_segments.insert(download_segments.begin(), identifier);
  const auto download = discovery::parse_url(join_segments(std::string(kArchiveDownloadEndpoint), download_segments));
  if (!download || !download->path.starts_with("/download/")) return fail("archive-address-invalid", "download path");
  // The last value is the encoded path after "/download/", such as "abc/a%20b.mp4" for the file "a
  // b.mp4" of "abc". It stays the same when the address changes to a node.
  ArchiveFileRoute route{*download, {}, download->path.substr(std::string_view("/download/").size())};

  auto hosts = collect_archive_item_hosts(metadata);
  if (!hosts) return std::unexpected(hosts.error());
  const auto* dir = metadata.if_contains("dir");
  if (dir != nullptr && !dir->is_null()) {
    auto checked = check_archive_item_dir(identifier, *dir);
    if (!checked) return std::unexpected(checked.error());
    const auto* d1 = metadata.if_contains("d1");
    // A directory is only usable together with d1; d2 and server do not stand in for it.
    if (d1 == nullptr || !d1->is_string() || std::ranges::find(*hosts, std::string_view(d1->get_string())) == hosts->end()) {
      return route_unverified("d1");
    }
    std::string node = "https://" + std::string(d1->get_string()) + "/";
    // Skips the leading slash, which would otherwise give an empty first piece: "/12/items/abc"
    // splits into "12", "items" and "abc".
    auto pieces = split(std::string_view(*checked).substr(1), '/');
    pieces.insert(pieces.end(), segments->begin(), segments->end());
    auto direct = discovery::parse_url(join_segments(std::move(node), pieces));
    if (!direct) return route_unverified("node address");
    route.url = *direct;
  }
  // Added even when the metadata names no host, because the general download address lives there.
  // It cannot be a duplicate, as the metadata may not name it.
  hosts->emplace_back(kIaMainHost);
  route.hosts = std::move(*hosts);
  return route;
}

Result<void> check_archive_proxy_url(const discovery::Url& url, const std::vector<std::string>& hosts,
                                     std::string_view expected_path) {
  // Refuses user names, passwords, queries and fragments, so what remains to be judged is the host
  // and the path.
  if (url.scheme != "https" || url.effective_port() != kArchiveMediaPort || !url.username.empty() ||
      !url.password.empty() || url.query || url.fragment || url.href().size() > kProxyUrlLimit) {
    return fail("archive-proxy-url-refused", url.href());
  }
  // Matching the general host form is not enough: the host must also be in the list made for this
  // file.
  if (!url.host || !is_archive_host(url.host->text) || std::ranges::find(hosts, url.host->text) == hosts.end()) {
    return fail("archive-proxy-host-unverified", url.href());
  }
  const std::string suffix = "/items/" + std::string(expected_path);
  // Three forms pass for the same file: "/download/abc/x.mp4", "/items/abc/x.mp4" and the latter
  // behind a number, as in "/12/items/abc/x.mp4".
  if (url.path != "/download/" + std::string(expected_path) && url.path != suffix &&
      !is_numbered_items_path(url.path, suffix)) {
    return fail("archive-proxy-path-unverified", url.href());
  }
  return {};
}

Result<void> provider_redirect_unverified(const ProviderMediaTarget& target, const discovery::Url& url) {
  // Success needs a supported container and codec pair and an address that equals the target's
  // text exactly; even a different spelling of the same address is refused.
  if (!is_supported_media_type(target) || url.href() != target.address) {
    return fail("public-archive-redirect-unverified", url.href());
  }
  return {};
}

// Either all resolved addresses are returned, in the order of the lookup, or none.
Result<std::vector<discovery::IpAddress>> resolve_archive_proxy_host(const std::string& host,
                                                                     const discovery::HostLookup& lookup) {
  auto resolved = lookup(host);
  if (!resolved) return fail("archive-proxy-dns", host);
  std::vector<discovery::IpAddress> accepted;
  for (const auto& address : *resolved) {
    // Tested before adding, so exactly the limit is accepted and one more address refuses the host
    // instead of being cut off.
    if (accepted.size() == kArchiveProxyAddressLimit) return fail("archive-proxy-dns-address-limit", host);
    // A single address that is not public fails the lookup; skipping it would let a mixed answer
    // through.
    if (!discovery::is_public_address(address)) return fail("archive-proxy-dns-private", host);
    accepted.push_back(address);
  }
  // A lookup that succeeds with no addresses gets the same code as one that failed, so callers
  // never receive an empty list.
  if (accepted.empty()) return fail("archive-proxy-dns", host);
  return accepted;
}

}  // namespace zorvex::archives
