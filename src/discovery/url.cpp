/*
 * Parses text into a Url, resolves references against a base and writes the result back as text.
 * Both parse_url() forms strip the input and pass it to parse_stripped(), which chooses between an
 * absolute parse and parse_relative(). Where there is an authority, parse_hierarchical() cuts it
 * off for parse_authority() and sends the remainder through split_encoded(). The scheme has to be
 * stored in the Url first, because the host rules and the default port depend on it. Components
 * are percent-encoded before dot segments are removed, and a failure at any stage is returned as
 * an error instead of a partial Url.
 */
#include "discovery/url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace zorvex::discovery {

namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

struct SchemeInfo {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

// "file" is special but has no default port, so finding an entry does not mean that a port exists.
constexpr std::array<SchemeInfo, 6> kSpecialSchemes{
    {{"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// Expects a lower-cased name, as split_scheme() produces. The pointer leads into the constant
// table and stays valid; null means the scheme is not special.
const SchemeInfo* special_scheme(std::string_view scheme) {
  for (const auto& info : kSpecialSchemes) {
    if (info.name == scheme) return &info;
  }
  return nullptr;
}

// Setting bit 0x20 folds upper case onto lower case. Bytes from 0x80 up fail the range whether
// char is signed or not, so non-ASCII text never counts as a letter.
bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Drops leading and trailing C0 controls and spaces, and every tab and newline.
std::string strip_input(std::string_view input) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// A leading "scheme:" (ALPHA *(ALPHA / DIGIT / "+" / "-" / ".")), lower-cased.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view input) {
  if (input.empty() || !is_alpha(input.front())) return std::nullopt;
  std::size_t i = 1;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.')) {
    ++i;
  }
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  std::string scheme(input.substr(0, i));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return static_cast<char>(c | 0x20); });
  // The second half is a view into the input, so the caller must keep that text alive.
  return std::pair{std::move(scheme), input.substr(i + 1)};
}

// Special schemes read "\" as "/" up to the query or fragment.
std::string slashes_for_backslashes(std::string_view text) {
  std::string out(text);
  // Stops at the query or fragment, where a backslash is data: "\a?b\c" becomes "/a?b\c".
  const auto end = out.find_first_of("?#");
  std::replace(
      out.begin(),
      end == std::string::npos ? out.end() : out.begin() + static_cast<std::ptrdiff_t>(end), '\\',
      '/');
  return out;
}

void append_percent_encoded(std::string& out, char c) {
  // Without the unsigned step a byte such as 0xE9 could be negative and index outside the digit
  // table; here it gives "%E9".
  const auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xf];
}

// RFC 3986 encoding of one component; "extra" lists the delimiters the component keeps.
// A "%" that does not start an escape is written as "%25".
std::string encode_component(std::string_view text, std::string_view extra) {
  static constexpr std::string_view kPchar = "-._~!$&'()*+,;=:@";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Existing escapes stay untouched, which keeps an already encoded component from being
      // encoded twice: "%41" remains "%41", while "50%" becomes "50%25" and "%4" becomes "%254".
      const bool escape = i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
      if (escape) {
        out += c;
      } else {
        out += "%25";
      }
    } else if (is_alpha(c) || is_digit(c) || kPchar.find(c) != std::string_view::npos ||
               extra.find(c) != std::string_view::npos) {
      out += c;
    } else {
      append_percent_encoded(out, c);
    }
  }
  return out;
}

// "%" is not in the list, so escapes already in the credentials survive. The delimiters "@", ":"
// and "/" are encoded, so the text href() writes cannot be split at the wrong place.
std::string encode_userinfo(std::string_view text) {
  static constexpr std::string_view kEncoded = " \"#<>?`{}/:;=@[\\]^|";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x1f || byte >= 0x7f || kEncoded.find(c) != std::string_view::npos) {
      append_percent_encoded(out, c);
    } else {
      out += c;
    }
  }
  return out;
}

// A missing query and an empty one differ: "a?" has an empty query and "a" has none. href() writes
// the "?" for the first, and resolve_reference() falls back to the base's query just for the
// second.
struct PathQueryFragment {
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Splits and encodes what follows the authority (or the whole of a relative reference).
PathQueryFragment split_encoded(std::string_view text) {
  PathQueryFragment out;
  // The fragment is cut off first because a "?" after "#" belongs to it: "/a?b#c?d" gives path
  // "/a", query "b" and fragment "c?d".
  const auto hash = text.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = encode_component(text.substr(hash + 1), "/?");
    text = text.substr(0, hash);
  }
  const auto question = text.find('?');
  if (question != std::string_view::npos) {
    out.query = encode_component(text.substr(question + 1), "/?");
    text = text.substr(0, question);
  }
  out.path = encode_component(text, "/");
  return out;
}

// The URL Standard counts "%2e" as "." in dot segments; RFC 3986 resolution does not.
std::string decode_dot_segments(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    std::string segment(
        path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    std::string lowered = segment;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lowered == "%2e") segment = ".";
    if (lowered == "%2e%2e" || lowered == ".%2e" || lowered == "%2e.") segment = "..";
    out += segment;
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

// RFC 3986 dot-segment removal on an encoded path. Percent-escapes stay exactly as written:
// "%2F" inside a segment is data, never a separator.
std::string remove_dot_segments(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute) path.remove_prefix(1);
  std::vector<std::string_view> kept;
  for (;;) {
    const auto slash = path.find('/');
    const auto segment = path.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment == "..") {
      // A ".." with nothing left to pop is dropped, so a path cannot climb above its root: "/../a"
      // gives "/a".
      if (!kept.empty()) kept.pop_back();
      // The empty last segment preserves the trailing slash, as a final dot segment names a
      // directory: "/a/b/.." gives "/a/", not "/a".
      if (last) kept.emplace_back();
    } else if (segment == ".") {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

// Resolves an encoded relative reference (no authority) against a hierarchical path and query
// (RFC 3986 5.2.2: merge, then dot-segment removal).
Result<PathQueryFragment> resolve_reference(const Url& base, const PathQueryFragment& ref) {
  PathQueryFragment out;
  const std::string ref_path = decode_dot_segments(ref.path);
  // With no path in the reference the base path is kept as it is, last segment included, so "?x"
  // on "/a/b" gives "/a/b?x".
  if (ref_path.empty()) {
    out.path = base.path;
    out.query = ref.query ? ref.query : base.query;
  } else {
    if (ref_path.front() == '/') {
      out.path = remove_dot_segments(ref_path);
    } else {
      const auto slash = base.path.rfind('/');
      // The base's last segment is replaced: "c" on "/a/b" gives "/a/" + "c". A base path without
      // a slash counts as "/", which keeps the merged path absolute.
      const std::string directory = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
      out.path = remove_dot_segments(directory + ref_path);
    }
    out.query = ref.query;
  }
  // The base's fragment is never inherited, even for an empty reference.
  out.fragment = ref.fragment;
  return out;
}

Result<std::optional<std::uint16_t>> parse_port(std::string_view text, const Url& url) {
  if (text.empty()) return std::optional<std::uint16_t>{};
  if (!std::all_of(text.begin(), text.end(), is_digit)) return fail("invalid-url", "port");
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  unsigned value = 0;
  // Runs after the leading zeros are gone, so "00080" is read as 80. At most five digits remain,
  // which cannot overflow the unsigned value; 65536 to 99999 fail on the last test.
  if (text.size() > 5 ||
      std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{} ||
      value > 65535) {
    return fail("invalid-url", "port-out-of-range");
  }
  const auto* info = special_scheme(url.scheme);
  if (info && info->default_port == value) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value)};
}

// The first ":" outside brackets separates host and port.
std::size_t port_separator(std::string_view host_and_port) {
  // Brackets enclose IPv6 addresses, whose colons are not separators: in "[::1]:8080" the result
  // is 5.
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    if (host_and_port[i] == '[') in_brackets = true;
    if (host_and_port[i] == ']') in_brackets = false;
    if (host_and_port[i] == ':' && !in_brackets) return i;
  }
  return std::string_view::npos;
}

Result<void> parse_authority(std::string_view authority, Url& url) {
  // The last "@" ends the credentials, so in "a@b@host" the user name is "a@b", stored as "a%40b".
  // The first ":" then splits name from password, and later colons belong to the password.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.username = encode_userinfo(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = encode_userinfo(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fail("invalid-url", "credentials-without-host");
  }
  const auto separator = port_separator(authority);
  const auto host_text = authority.substr(0, separator);
  if (separator != std::string_view::npos) {
    if (host_text.empty()) return fail("invalid-url", "port-without-host");
    auto port = parse_port(authority.substr(separator + 1), url);
    if (!port) return std::unexpected(port.error());
    url.port = *port;
  }
  const bool file = url.scheme == "file";
  // Schemes outside the table take their host through the opaque parser and return here, so the
  // empty-host and "file" rules below do not apply to them.
  if (!url.special()) {
    auto host = parse_opaque_host(host_text);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
    return {};
  }
  if (host_text.empty()) {
    if (!file) return fail("invalid-url", "empty-host");
    url.host = UrlHost{HostKind::empty, ""};
  } else {
    auto host = parse_special_host(host_text);
    if (!host) return std::unexpected(host.error());
    if (file && host->text == "localhost") host = UrlHost{HostKind::empty, ""};
    url.host = std::move(*host);
  }
  // Checked last because it needs the parsed values; a bare ":" after the host leaves url.port
  // empty and passes.
  if (file && (!url.username.empty() || !url.password.empty() || url.port)) {
    return fail("invalid-url", "file-with-credentials-or-port");
  }
  return {};
}

// Dot-segment removal of an absolute path (Boost.URL's resolution of the path against itself).
Result<std::string> normalize_absolute_path(const std::string& path) {
  Url root;
  root.path = "/";
  auto resolved = resolve_reference(root, PathQueryFragment{path, std::nullopt, std::nullopt});
  if (!resolved) return std::unexpected(resolved.error());
  return std::move(resolved->path);
}

Result<Url> parse_hierarchical(std::string scheme, std::string_view rest, bool skip_all_slashes) {
  Url url;
  url.scheme = std::move(scheme);
  if (skip_all_slashes) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  } else {
    rest.remove_prefix(2);
  }
  // The authority ends at the first "/", "?" or "#", so a path that follows is either empty or
  // starts with "/".
  const auto authority_end = rest.find_first_of("/?#");
  auto authority = parse_authority(rest.substr(0, authority_end), url);
  if (!authority) return std::unexpected(authority.error());
  auto parts = split_encoded(authority_end == std::string_view::npos ? std::string_view{}
                                                                     : rest.substr(authority_end));
  if (!parts.path.empty()) {
    auto path = normalize_absolute_path(parts.path);
    if (!path) return std::unexpected(path.error());
    parts.path = std::move(*path);
  }
  if (parts.path.empty() && url.special()) parts.path = "/";
  url.path = std::move(parts.path);
  url.query = std::move(parts.query);
  url.fragment = std::move(parts.fragment);
  return url;
}

Result<Url> parse_absolute(std::string scheme, std::string_view rest) {
  if (special_scheme(scheme)) {
    // "file:" keeps the usual authority; the other special schemes skip any run of slashes.
    if (scheme == "file") {
      if (rest.substr(0, 2) == "//") return parse_hierarchical(std::move(scheme), rest, false);
      // Adds the slashes that stand for an empty host: "file:/x" and "file:x" both become "///x"
      // after the scheme, giving path "/x". The string is local and has to live until
      // parse_hierarchical() returns, since that works on a view of it.
      const std::string with_empty_host =
          (rest.substr(0, 1) == "/" ? "//" : "///") + std::string(rest);
      return parse_hierarchical(std::move(scheme), with_empty_host, false);
    }
    return parse_hierarchical(std::move(scheme), rest, true);
  }
  if (rest.substr(0, 2) == "//") return parse_hierarchical(std::move(scheme), rest, false);
  // No authority, so the host stays unset. "foo:/a/../b" gets its dot segments removed and gives
  // "/b", while a path without a leading slash, as in "mailto:a@b", is opaque and is only encoded.
  Url url;
  url.scheme = std::move(scheme);
  auto parts = split_encoded(rest);
  if (!parts.path.empty() && parts.path.front() == '/') {
    auto path = normalize_absolute_path(parts.path);
    if (!path) return std::unexpected(path.error());
    parts.path = std::move(*path);
  }
  url.path = std::move(parts.path);
  url.query = std::move(parts.query);
  url.fragment = std::move(parts.fragment);
  return url;
}

Result<Url> parse_relative(std::string_view reference, const Url& base) {
  // An opaque path has no segments to resolve against, so just a fragment can be applied to such a
  // base; path and query then stay those of the base.
  const bool opaque_path = !base.host && (base.path.empty() || base.path.front() != '/');
  // The copy carries over scheme, credentials, host and port, which a reference without an
  // authority inherits.
  Url url = base;
  if (opaque_path) {
    if (reference.empty() || reference.front() != '#') return fail("invalid-url", "opaque-base");
    url.fragment = encode_component(reference.substr(1), "/?");
    return url;
  }
  auto resolved = resolve_reference(base, split_encoded(reference));
  if (!resolved) return std::unexpected(resolved.error());
  url.path = std::move(resolved->path);
  if (url.path.empty() && url.special()) url.path = "/";
  url.query = std::move(resolved->query);
  url.fragment = std::move(resolved->fragment);
  return url;
}

Result<Url> parse_stripped(std::string text, const Url* base) {
  if (auto split = split_scheme(text)) {
    auto& [scheme, rest] = *split;
    if (!special_scheme(scheme)) return parse_absolute(std::move(scheme), rest);
    const std::string normalized = slashes_for_backslashes(rest);
    if (base && base->scheme == scheme && normalized.substr(0, 2) != "//" && scheme != "file") {
      return parse_relative(normalized, *base);
    }
    return parse_absolute(std::move(scheme), normalized);
  }
  if (!base) return fail("invalid-url", "relative-without-base");
  // Backslashes follow the base's scheme, since the reference has none of its own: "\\h\p" on an
  // http base becomes "//h/p", which replaces the host and keeps the scheme.
  const std::string reference = base->special() ? slashes_for_backslashes(text) : text;
  if (reference.substr(0, 2) == "//") return parse_absolute(base->scheme, reference);
  return parse_relative(reference, *base);
}

}  // namespace

bool Url::special() const { return special_scheme(scheme) != nullptr; }

std::optional<std::uint16_t> Url::effective_port() const {
  if (port) return port;
  const auto* info = special_scheme(scheme);
  return info ? info->default_port : std::nullopt;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      // The password has its own test because it can occur without a user name, written as ":pw@".
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->text;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.substr(0, 2) == "//") {
    out += "/.";  // keeps a path that starts with "//" from reading as an authority
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::string> Url::origin() const {
  if ((scheme != "http" && scheme != "https") || !host) return std::nullopt;
  return scheme + "://" + host->text + ":" + std::to_string(effective_port().value_or(0));
}

// Unlike encode_component(), treats "%" as data unless it is listed in kept: with nothing kept,
// "a%20" becomes "a%2520". Text that is already encoded therefore gets encoded again.
std::string percent_encode(std::string_view text, std::string_view kept) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_alpha(c) || is_digit(c) || kept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      append_percent_encoded(out, c);
    }
  }
  return out;
}

Result<Url> parse_url(std::string_view input) {
  return parse_stripped(strip_input(input), nullptr);
}

// The base is only read during the call; the result holds its own copies of the parts it inherits.
Result<Url> parse_url(std::string_view input, const Url& base) {
  return parse_stripped(strip_input(input), &base);
}

}  // namespace zorvex::discovery
