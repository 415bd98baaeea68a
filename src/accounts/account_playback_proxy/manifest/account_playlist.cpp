#include "accounts/account_playback_proxy/manifest/account_playlist.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "accounts/account_playback_proxy/proxy_resources.h"
#include "common/hex.h"
#include "discovery/hls_address_rewrite.h"
#include "discovery/text_scan.h"

namespace zorvex::accounts {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kAliasIdentifierLimit = 1024;
constexpr std::size_t kAttributeLimit = 32;
constexpr std::size_t kAttributeValueLimit = 16384;
constexpr std::size_t kCodecsLimit = 512;

Error invalid() { return Error{"account-proxy-manifest-invalid", {}}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool digits(std::string_view text, std::size_t max = 32) {
  return !text.empty() && text.size() <= max && std::ranges::all_of(text, is_digit);
}

// One or two parts separated by "@", each 1 to 32 digits.
bool byte_range(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) return digits(text);
  return digits(text.substr(0, at)) && digits(text.substr(at + 1));
}

bool resolution(std::string_view text) {
  const auto x = text.find('x');
  return x != std::string_view::npos && digits(text.substr(0, x)) && digits(text.substr(x + 1));
}

// A decimal number of 1 or 2 digits without a leading zero within [low, high].
bool small_number(std::string_view text, int low, int high) {
  if (!digits(text, 2) || (text.size() == 2 && text[0] == '0')) return false;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value >= low && value <= high;
}

bool two_digits(std::string_view text, std::size_t at, int high) {
  if (at + 2 > text.size() || !is_digit(text[at]) || !is_digit(text[at + 1])) return false;
  return (text[at] - '0') * 10 + (text[at + 1] - '0') <= high;
}

// RFC 3339: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM).
bool rfc3339_date_time(std::string_view text) {
  if (text.size() < 20 || !digits(text.substr(0, 4)) || text[4] != '-' || text[7] != '-' || text[13] != ':' ||
      text[16] != ':') {
    return false;
  }
  if (!two_digits(text, 5, 12) || text.substr(5, 2) == "00" || !two_digits(text, 8, 31) || text.substr(8, 2) == "00" ||
      (text[10] != 'T' && text[10] != 't') || !two_digits(text, 11, 23) || !two_digits(text, 14, 59) ||
      !two_digits(text, 17, 60)) {
    return false;
  }
  std::size_t at = 19;
  if (text[at] == '.') {
    const auto start = ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == start) return false;
  }
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && two_digits(zone, 1, 23) && zone[3] == ':' &&
         two_digits(zone, 4, 59);
}

bool codec_entry(std::string_view entry) {
  static constexpr std::array kPrefixes = {"avc1"sv, "avc3"sv, "hvc1"sv, "hev1"sv, "av01"sv, "vp09"sv, "mp4a"sv};
  static constexpr std::array kExact = {"opus"sv, "ac-3"sv, "ec-3"sv, "stpp"sv, "wvtt"sv};
  if (std::ranges::find(kExact, entry) != kExact.end()) return true;
  return std::ranges::any_of(kPrefixes, [&](std::string_view prefix) { return entry.starts_with(prefix); });
}

bool codecs(std::string_view value) {
  if (value.size() > kCodecsLimit) return false;
  const bool charset = std::ranges::all_of(value, [](char c) { return is_letter(c) || is_digit(c) || c == ',' || c == '-' || c == '.'; });
  if (!charset) return false;
  for (std::size_t start = 0;;) {
    const auto comma = value.find(',', start);
    if (!codec_entry(value.substr(start, comma == std::string_view::npos ? comma : comma - start))) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// Decodes one UTF-8 code point at `at` (the text is valid UTF-8, checked by the caller).
char32_t code_point(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[at]);
  length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
  if (at + length > text.size()) length = text.size() - at;
  char32_t value = length == 1 ? byte : byte & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return value;
}

bool has_control(std::string_view line) {
  std::size_t length = 0;
  for (std::size_t at = 0; at < line.size(); at += length) {
    const char32_t c = code_point(line, at, length);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

struct Attribute {
  std::string_view name;
  std::string_view value;
  bool quoted = false;
};

Result<std::vector<Attribute>> parse_attributes(std::string_view list) {
  std::vector<std::string_view> pieces;
  bool inside = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '"') inside = !inside;
    if (list[i] == ',' && !inside) {
      pieces.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(list.substr(start));
  if (inside || pieces.size() > kAttributeLimit) return std::unexpected(invalid());
  std::vector<Attribute> attributes;
  std::set<std::string_view> names;
  for (std::string_view piece : pieces) {
    piece = discovery::trim_white_space(piece);
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) return std::unexpected(invalid());
    Attribute attribute{.name = piece.substr(0, equals), .value = piece.substr(equals + 1)};
    if (attribute.name.empty() ||
        !std::ranges::all_of(attribute.name, [](char c) { return (c >= 'A' && c <= 'Z') || c == '-'; })) {
      return std::unexpected(invalid());
    }
    if (attribute.value.size() >= 2 && attribute.value.front() == '"' && attribute.value.back() == '"') {
      attribute.value = attribute.value.substr(1, attribute.value.size() - 2);
      attribute.quoted = true;
    }
    if (attribute.value.size() > kAttributeValueLimit || attribute.value.contains('"') ||
        !names.insert(attribute.name).second) {
      return std::unexpected(invalid());
    }
    attributes.push_back(attribute);
  }
  return attributes;
}

struct AttributeTag {
  std::string_view tag;
  std::vector<std::string_view> allowed;
};

const std::vector<AttributeTag>& attribute_tags() {
  static const std::vector<AttributeTag> kTags = {
      {"#EXT-X-KEY", {"METHOD", "URI", "IV", "KEYFORMAT", "KEYFORMATVERSIONS"}},
      {"#EXT-X-SESSION-KEY", {"METHOD", "URI", "IV", "KEYFORMAT", "KEYFORMATVERSIONS"}},
      {"#EXT-X-MAP", {"URI", "BYTERANGE"}},
      {"#EXT-X-PART", {"URI", "DURATION", "INDEPENDENT", "GAP", "BYTERANGE"}},
      {"#EXT-X-PART-INF", {"PART-TARGET"}},
      {"#EXT-X-SKIP", {"SKIPPED-SEGMENTS"}},
      {"#EXT-X-MEDIA",
       {"TYPE", "GROUP-ID", "NAME", "LANGUAGE", "DEFAULT", "AUTOSELECT", "FORCED", "INSTREAM-ID", "URI"}},
      {"#EXT-X-STREAM-INF",
       {"BANDWIDTH", "AVERAGE-BANDWIDTH", "CODECS", "RESOLUTION", "FRAME-RATE", "AUDIO", "VIDEO", "SUBTITLES",
        "CLOSED-CAPTIONS"}},
      {"#EXT-X-I-FRAME-STREAM-INF", {"BANDWIDTH", "AVERAGE-BANDWIDTH", "CODECS", "RESOLUTION", "VIDEO", "URI"}},
      {"#EXT-X-PRELOAD-HINT", {"TYPE", "URI", "BYTERANGE-START", "BYTERANGE-LENGTH"}},
      {"#EXT-X-RENDITION-REPORT", {"URI", "LAST-MSN", "LAST-PART"}},
      {"#EXT-X-SERVER-CONTROL",
       {"CAN-BLOCK-RELOAD", "HOLD-BACK", "PART-HOLD-BACK", "CAN-SKIP-UNTIL", "CAN-SKIP-DATERANGES"}},
  };
  return kTags;
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& values) {
  return std::ranges::find(values, value) != values.end();
}

std::string unchanged(const Attribute& attribute) {
  const std::string value(attribute.value);
  return std::string(attribute.name) + "=" + (attribute.quoted ? "\"" + value + "\"" : value);
}

std::string quoted_as(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + std::string(value) + "\"";
}

// The emitted form of one allowed attribute, nothing when it is dropped, or the refusal.
Result<std::optional<std::string>> check_attribute(const Attribute& a, ProxySession& session) {
  using Out = std::optional<std::string>;
  const std::string_view n = a.name;
  const std::string_view v = a.value;
  const auto keep_if = [&](bool valid) -> Result<Out> {
    if (!valid) return std::unexpected(invalid());
    return Out(unchanged(a));
  };
  if (n == "URI") {
    if (!a.quoted || v.empty()) return std::unexpected(invalid());
    return Out(quoted_as(n, v));
  }
  if (n == "METHOD" || n == "KEYFORMAT" || n == "KEYFORMATVERSIONS") {
    const bool supported = n == "METHOD" ? (v == "NONE" || v == "AES-128") : n == "KEYFORMAT" ? v == "identity" : v == "1";
    if (!supported) return fail("account-proxy-encryption-unsupported");
    return Out(unchanged(a));
  }
  if (n == "IV") return keep_if(v.size() == 34 && v.starts_with("0x") && std::ranges::all_of(v.substr(2), is_hex));
  if (n == "TYPE") {
    static constexpr std::array kTypes = {"AUDIO"sv, "VIDEO"sv, "SUBTITLES"sv, "CLOSED-CAPTIONS"sv, "PART"sv, "MAP"sv};
    return keep_if(one_of(v, kTypes));
  }
  if (n == "NAME") return Out(quoted_as(n, "Track"));
  if (n == "GROUP-ID" || n == "AUDIO" || n == "VIDEO" || n == "SUBTITLES" || (n == "CLOSED-CAPTIONS" && v != "NONE")) {
    auto alias = manifest_alias(session, v);
    if (!alias) return std::unexpected(alias.error());
    return Out(quoted_as(n, *alias));
  }
  if (n == "CLOSED-CAPTIONS") return Out(unchanged(a));
  if (n == "LANGUAGE") {
    return keep_if(v.size() <= 35 && std::ranges::all_of(v, [](char c) { return is_letter(c) || c == '-'; }));
  }
  static constexpr std::array kFlags = {"DEFAULT"sv, "AUTOSELECT"sv, "FORCED"sv, "INDEPENDENT"sv, "GAP"sv,
                                        "CAN-BLOCK-RELOAD"sv, "CAN-SKIP-DATERANGES"sv};
  if (one_of(n, kFlags)) return keep_if(v == "YES" || v == "NO");
  if (n == "INSTREAM-ID") {
    return keep_if((v.starts_with("CC") && small_number(v.substr(2), 1, 4)) ||
                   (v.starts_with("SERVICE") && small_number(v.substr(7), 1, 63)));
  }
  if (n == "CODECS") {
    if (!a.quoted || !codecs(v)) return Out();
    return Out(unchanged(a));
  }
  if (n == "RESOLUTION") return keep_if(resolution(v));
  if (n == "BYTERANGE") return keep_if(byte_range(v));
  static constexpr std::array kDecimals = {"DURATION"sv, "FRAME-RATE"sv, "PART-TARGET"sv, "HOLD-BACK"sv,
                                           "PART-HOLD-BACK"sv, "CAN-SKIP-UNTIL"sv};
  if (one_of(n, kDecimals)) return keep_if(is_playlist_decimal(v));
  return keep_if(digits(v));  // the integer attributes
}

Result<std::string> rebuild_attribute_tag(const AttributeTag& tag, std::string_view list, ProxySession& session) {
  auto attributes = parse_attributes(list);
  if (!attributes) return std::unexpected(attributes.error());
  std::string line(tag.tag);
  line += ':';
  bool first = true;
  for (const Attribute& attribute : *attributes) {
    if (std::ranges::find(tag.allowed, attribute.name) == tag.allowed.end()) continue;
    auto emitted = check_attribute(attribute, session);
    if (!emitted) return std::unexpected(emitted.error());
    if (!*emitted) continue;
    if (!first) line += ',';
    line += **emitted;
    first = false;
  }
  return line;
}

// The emitted line of one tag line, nothing when the tag is dropped, or the refusal.
Result<std::optional<std::string>> filter_tag_line(std::string_view line, ProxySession& session) {
  using Out = std::optional<std::string>;
  if (line.starts_with("#EXTINF:")) {
    const std::string_view rest = line.substr(8);
    const std::string_view duration = rest.substr(0, rest.find(','));
    if (!is_playlist_decimal(duration)) return std::unexpected(invalid());
    return Out("#EXTINF:" + std::string(duration) + ",");
  }
  const auto colon = line.find(':');
  const std::string_view tag = line.substr(0, colon);
  const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  static constexpr std::array kBare = {"#EXT-X-ENDLIST"sv, "#EXT-X-DISCONTINUITY"sv, "#EXT-X-I-FRAMES-ONLY"sv,
                                       "#EXT-X-INDEPENDENT-SEGMENTS"sv, "#EXT-X-GAP"sv};
  static constexpr std::array kNumbers = {"#EXT-X-VERSION"sv, "#EXT-X-TARGETDURATION"sv, "#EXT-X-MEDIA-SEQUENCE"sv,
                                          "#EXT-X-DISCONTINUITY-SEQUENCE"sv};
  const auto keep_if = [&](bool valid) -> Result<Out> {
    if (!valid) return std::unexpected(invalid());
    return Out(std::string(line));
  };
  if (one_of(tag, kBare)) {
    if (!value.empty()) return std::unexpected(invalid());
    return Out(std::string(tag));
  }
  if (one_of(tag, kNumbers)) return keep_if(digits(value));
  if (tag == "#EXT-X-PLAYLIST-TYPE") return keep_if(value == "VOD" || value == "EVENT");
  if (tag == "#EXT-X-PROGRAM-DATE-TIME") return keep_if(rfc3339_date_time(value));
  if (tag == "#EXT-X-BYTERANGE") return keep_if(byte_range(value));
  for (const AttributeTag& known : attribute_tags()) {
    if (known.tag != tag) continue;
    auto rebuilt = rebuild_attribute_tag(known, value, session);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    return Out(std::move(*rebuilt));
  }
  return Out();  // comments and every other tag
}

// The next line of `text` without its line feed and a carriage return before it.
std::string_view next_line(std::string_view& text) {
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

bool is_playlist_decimal(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return digits(text);
  return digits(text.substr(0, dot)) && digits(text.substr(dot + 1));
}

Result<std::string> manifest_alias(ProxySession& session, std::string_view identifier) {
  if (identifier.empty() || identifier.size() > kAliasIdentifierLimit) return std::unexpected(invalid());
  const std::string key(identifier);
  if (const auto found = session.manifest_aliases.find(key); found != session.manifest_aliases.end()) {
    return found->second;
  }
  if (session.manifest_aliases.size() >= kProxyAliasLimit) return fail("account-proxy-resource-limit");
  auto alias = random_lower_hex(32);
  if (!alias) return fail("account-proxy-entropy");
  session.manifest_aliases.emplace(key, *alias);
  return *alias;
}

Result<std::string> filter_account_playlist(std::string_view text, ProxySession& session) {
  if (text.size() > kPlaylistInputLimit) return fail("account-proxy-manifest-limit");
  text = discovery::skip_byte_order_marks(text);
  std::string out;
  bool started = false;
  while (!text.empty()) {
    const std::string_view line = discovery::trim_white_space(next_line(text));
    if (line.size() > kPlaylistLineLimit || has_control(line)) return std::unexpected(invalid());
    if (line.empty()) continue;
    std::optional<std::string> emitted;
    if (!started) {
      if (line != "#EXTM3U") return std::unexpected(invalid());
      started = true;
      emitted = "#EXTM3U";
    } else if (!line.starts_with('#')) {
      emitted = std::string(line);
    } else {
      auto filtered = filter_tag_line(line, session);
      if (!filtered) return std::unexpected(filtered.error());
      emitted = std::move(*filtered);
    }
    if (!emitted) continue;
    out += *emitted;
    if (out.size() >= kPlaylistInputLimit) return fail("account-proxy-manifest-limit");
    out += '\n';
  }
  if (!started) return std::unexpected(invalid());
  return out;
}

Result<std::string> rewrite_account_playlist(ProxySession& session, std::string_view text, const discovery::Url& base) {
  auto filtered = filter_account_playlist(text, session);
  if (!filtered) return std::unexpected(filtered.error());
  return discovery::rewrite_manifest_addresses(
      *filtered, base, [&session](const discovery::Url& upstream) -> Result<std::string> {
        if (!discovery::is_plain_web_address(upstream)) return fail("manifest-uri-invalid");
        return register_proxy_resources(session, upstream);
      });
}

}  // namespace zorvex::accounts
