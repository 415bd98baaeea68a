/*
 * Turns single fields of Wikimedia Commons JSON answers into checked values: plain text, numbers,
 * codecs, addresses and file names. Optional fields share one convention: a missing or null field
 * gives an empty optional, while a value that is present but wrong fails. Failures raised here
 * carry the same error code, so callers learn that the metadata is invalid but not which rule
 * broke. Most text passes through commons_bounded_text, and HTML goes through a small scanner that
 * drops tags and resolves entities. The functions keep no state and can be called in any order.
 */
#include "archives/archive_provider_commons/commons_fields.h"

#include <array>
#include <cmath>
#include <set>

#include <boost/json/value.hpp>

#include "archives/archive_provider_contract/provider_text.h"
#include "archives/archive_provider_net/provider_hosts.h"
#include "common/json/utf8.h"
#include "common/json/writer.h"
#include "discovery/text_scan.h"
#include "discovery/url.h"

namespace zorvex::archives {

namespace bj = boost::json;

namespace {

// Bounds the raw HTML in bytes before it is scanned. The caller's own limit applies later, to the
// plain text that is left.
constexpr std::size_t kFragmentLimit = 65536;
// The distance counts from the "&", so a name can have at most 15 characters between "&" and ";".
constexpr std::size_t kEntityReach = 17;  // a ";" this far after the "&" or further ends no entity

std::unexpected<Error> commons_invalid() { return fail("archive-commons-metadata-invalid"); }

// Covers the C0 range, DEL and the C1 range. Tab and line breaks are among them, so text checked
// with this has to be a single line.
bool is_commons_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Changes only the bytes A to Z and keeps the length. The HTML scanner relies on this: an offset
// in the lowered copy is the same place in the fragment.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

bool all_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool all_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The character an entity name stands for; absent when the "&" is an ordinary character.
std::optional<std::string> entity_text(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos" || name == "#39") return "'";
  if (name == "nbsp") return " ";
  if (!name.starts_with('#')) return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits.starts_with('x') || digits.starts_with('X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  // One leading "+" is accepted, so "#+65" reads as "A" just like "#65". A second one fails the
  // digit check below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!(base == 16 ? all_hex(digits) : all_decimal(digits))) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    // Setting bit 0x20 folds A-F onto a-f, so both "A" and "a" give 10. The digits were checked
    // before, so no other characters arrive here.
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so the value is at most 32 bits wide before the next
    // multiplication and the 64-bit sum cannot wrap, however long the number is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  // Beyond the last Unicode code point or inside the surrogate range there is no character to
  // encode, so the "&" stays ordinary text.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  const auto code_point = static_cast<char32_t>(value);
  // An empty string is not the same as no result: the entity is recognised and consumed but adds
  // nothing. "&#0;" vanishes, whereas an unknown "&foo;" stays in the text as written.
  if (is_commons_control(code_point) || is_format_character(code_point)) return std::string();
  std::string out;
  json::append_utf8(out, code_point);
  return out;
}

// Where the ">" that closes the tag at `open` lies, quotes honoured; npos when none does.
std::size_t tag_end(std::string_view text, std::size_t open) {
  // Holds the quote character that is open, or 0. Only the same character closes it, so in <a
  // title="it's > that"> neither the apostrophe nor the first ">" ends the tag.
  char quote = 0;
  for (std::size_t at = open + 1; at < text.size(); ++at) {
    const char c = text[at];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return at;
    }
  }
  return std::string_view::npos;
}

// Where the scan goes on after the tag that ends at `close` (a style or script element is
// skipped with its content).
std::size_t after_tag(std::string_view lower, std::size_t open, std::size_t close) {
  const auto tag = discovery::trim_white_space(lower.substr(open + 1, close - open - 1));
  std::size_t name_end = 0;
  // The name ends at a slash or white space. For a closing tag such as "</b" it is therefore
  // empty, and the scan simply goes on behind the tag.
  while (name_end < tag.size() && tag[name_end] != '/' && discovery::white_space_length(tag.substr(name_end)) == 0) {
    ++name_end;
  }
  const auto name = tag.substr(0, name_end);
  if (name != "style" && name != "script") return close + 1;
  // Searches the lowered copy, so "</STYLE>" closes "<style>" as well. Without a closing tag the
  // rest of the fragment counts as content and is dropped.
  const auto closing = lower.find("</" + std::string(name), close + 1);
  if (closing == std::string_view::npos) return lower.size();
  const auto end = lower.find('>', closing);
  return end == std::string_view::npos ? lower.size() : end + 1;
}

const bj::value* member(const bj::object& object, std::string_view key) { return object.if_contains(key); }

// Boost.JSON keeps integers in a signed or an unsigned kind, so both are looked at. A number
// stored as a double, such as 5.0, is not accepted.
std::optional<std::uint64_t> non_negative(const bj::value& value) {
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

bool allowed_upload_query(const std::optional<std::string>& query) {
  std::set<std::string> keys;
  for (const auto& [name, value] : form_pairs(query)) {
    // A repeated name is refused even when both values would be allowed, so each parameter has one
    // meaning.
    if (!keys.insert(name).second) return false;
    const bool allowed = (name == "utm_source" && value == kCommonsWebHost) ||
                         (name == "utm_content" && value == "original") ||
                         (name == "utm_campaign" && (value == "api" || value == "imageinfo"));
    if (!allowed) return false;
  }
  return true;
}

// An incomplete or non-hex escape is an error and is not kept as text. A "+" stays a "+", since
// this decodes a path and not a form. The result is raw bytes, and the caller has to check that
// they are UTF-8.
Result<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      out.push_back(text[at]);
      continue;
    }
    if (at + 2 >= text.size() || !all_hex(text.substr(at + 1, 2))) return commons_invalid();
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(at + 1, 2)), nullptr, 16)));
    at += 2;
  }
  return out;
}

}  // namespace

// Tells whether a character belongs to the Unicode format characters, which are mostly invisible:
// the soft hyphen, zero-width characters, direction marks and tags. Bounded text refuses them,
// HTML text turns them into spaces. Both ends of a range belong to it.
bool is_format_character(char32_t c) {
  static constexpr std::array<std::pair<char32_t, char32_t>, 20> kRanges{{
      {0x00AD, 0x00AD}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891},
      {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},
      {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  }};
  return std::any_of(kRanges.begin(), kRanges.end(), [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// The limit counts bytes, not characters. UTF-8 is checked first because the loop decodes code
// points and needs valid input. Text of nothing but white space is refused, but accepted text is
// returned as it came, with any spaces around it.
Result<std::string> commons_bounded_text(std::string_view text, std::size_t limit) {
  if (text.size() > limit || !discovery::is_valid_utf8(text) || discovery::trim_white_space(text).empty()) {
    return commons_invalid();
  }
  for (std::string_view rest = text; !rest.empty();) {
    const auto [code_point, length] = discovery::next_code_point(rest);
    if (is_commons_control(code_point) || is_format_character(code_point)) return commons_invalid();
    rest.remove_prefix(length);
  }
  return std::string(text);
}

// An empty string is not treated as a missing field: it reaches commons_bounded_text and fails
// there.
Result<std::optional<std::string>> commons_optional_text(const bj::object& object, std::string_view name,
                                                         std::size_t limit) {
  const auto* value = member(object, name);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return commons_invalid();
  auto text = commons_bounded_text(std::string_view(value->get_string()), limit);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Walks the fragment once and writes plain text. Comments and tags become a space, so "one<br>two"
// gives "one two" and the words do not run together. Resolved entities go straight to the output
// and are not scanned again, so "&lt;b&gt;" ends as the visible text "<b>" and not as a tag.
Result<std::optional<std::string>> commons_html_text(std::string_view fragment, std::size_t limit) {
  if (fragment.size() > kFragmentLimit || !discovery::is_valid_utf8(fragment)) return commons_invalid();
  const std::string lower = ascii_lower(fragment);
  std::string out;
  std::size_t at = 0;
  while (at < fragment.size()) {
    if (fragment.substr(at).starts_with("<!--")) {
      const auto end = fragment.find("-->", at + 4);
      // A comment that is not closed swallows the rest of the fragment, whereas a tag that is not
      // closed makes it invalid.
      at = end == std::string_view::npos ? fragment.size() : end + 3;
      out.push_back(' ');
    } else if (fragment[at] == '&') {
      const auto semicolon = fragment.find(';', at + 1);
      const auto text = semicolon != std::string_view::npos && semicolon - at < kEntityReach
                            ? entity_text(fragment.substr(at + 1, semicolon - at - 1))
                            : std::nullopt;
      if (text) {
        out += *text;
        at = semicolon + 1;
      } else {
        // Not an entity: only the "&" is consumed, and the characters after it are scanned as
        // usual. "AT&T" stays as it is.
        out.push_back('&');
        ++at;
      }
    } else if (fragment[at] == '<') {
      const auto close = tag_end(fragment, at);
      if (close == std::string_view::npos) return commons_invalid();
      at = after_tag(lower, at, close);
      out.push_back(' ');
    } else {
      const auto [code_point, length] = discovery::next_code_point(fragment.substr(at));
      if (is_white_space(code_point) || is_commons_control(code_point) || is_format_character(code_point)) {
        out.push_back(' ');
      } else {
        out.append(fragment.substr(at, length));
      }
      at += length;
    }
  }
  // The limit is applied after the runs of spaces left by tags are collapsed, so markup does not
  // count against it.
  auto text = collapse_white_space(out);
  if (text && text->size() > limit) return commons_invalid();
  return text;
}

Result<std::optional<std::string>> commons_extmetadata_text(const bj::object& info, std::string_view key,
                                                            std::size_t limit) {
  // Follows extmetadata, then the key, then "value". What is found there has to be a string, and
  // it is read as HTML.
  const auto* entry = json_member(json_member(member(info, "extmetadata"), key), "value");
  if (entry == nullptr || entry->is_null()) return std::optional<std::string>();
  if (!entry->is_string()) return commons_invalid();
  return commons_html_text(std::string_view(entry->get_string()), limit);
}

Result<void> commons_json_size_within(const bj::value& value, std::size_t limit) {
  if (!json::encodes_within(value, limit)) return commons_invalid();
  return {};
}

Result<std::string> commons_page_id(const bj::object& page) {
  const auto* id = member(page, "pageid");
  const auto number = id ? non_negative(*id) : std::nullopt;
  // The id must lie between 1 and 2^53 - 1, a range in which a double holds each integer exactly.
  // Unlike the optional fields, a missing id is an error.
  if (!number || *number < 1 || *number > 9007199254740991ull) return commons_invalid();
  return std::to_string(*number);
}

Result<std::optional<std::string>> commons_sha1(const bj::object& object) {
  const auto* value = member(object, "sha1");
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return commons_invalid();
  auto text = commons_bounded_text(std::string_view(value->get_string()), 40);
  // Both the length and the digits are checked, since the bounded text only sets an upper limit.
  // The result is lower case, so equal hashes compare equal as text.
  if (!text || text->size() != 40 || !all_hex(*text)) return commons_invalid();
  return std::optional<std::string>(ascii_lower(*text));
}

Result<std::optional<std::string>> commons_size_bytes(const bj::object& object) {
  const auto* value = member(object, "size");
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  const auto number = non_negative(*value);
  if (!number) return commons_invalid();
  // Returned as decimal text, which keeps all digits of a 64-bit size. Zero is accepted.
  return std::optional<std::string>(std::to_string(*number));
}

Result<std::optional<double>> commons_duration(const bj::object& object) {
  const auto* value = member(object, "duration");
  if (value == nullptr || value->is_null()) return std::optional<double>();
  if (!value->is_number()) return commons_invalid();
  const double seconds = value->to_number<double>();
  // Zero, negative and non-finite values are refused, and so is anything longer than 604800
  // seconds, which is seven days.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 604800) return commons_invalid();
  return std::optional<double>(seconds);
}

Result<std::optional<std::uint32_t>> commons_dimension(const bj::object& object, std::string_view name) {
  const auto* value = member(object, name);
  if (value == nullptr || value->is_null()) return std::optional<std::uint32_t>();
  const auto number = non_negative(*value);
  // Zero is an error here and does not stand for an unknown size. The upper bound also makes the
  // narrowing to 32 bits lossless.
  if (!number || *number < 1 || *number > 32768) return commons_invalid();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*number));
}

// Splits a media type into its essence and at most one video and one audio codec. 'video/webm;
// codecs="vp9, opus"' gives "video/webm", "vp9" and "opus". Parameters other than codecs are
// skipped.
Result<CommonsMediaType> commons_media_type(std::string_view text) {
  if (!commons_bounded_text(text, 512)) return commons_invalid();
  CommonsMediaType result;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    // Without a further ";" the end is the end of the text. The start then moves one past it, and
    // that is what ends the loop. The codec list below is walked in the same way.
    const auto end = std::min(text.find(';', start), text.size());
    const auto piece = discovery::trim_white_space(text.substr(start, end - start));
    start = end + 1;
    if (first) {
      first = false;
      result.essence = ascii_lower(piece);
      if (result.essence.find('/') == std::string::npos) return commons_invalid();
      continue;
    }
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos || ascii_lower(discovery::trim_white_space(piece.substr(0, eq))) != "codecs") continue;
    auto value = discovery::trim_white_space(piece.substr(eq + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    std::size_t from = 0;
    while (from <= value.size()) {
      const auto comma = std::min(value.find(',', from), value.size());
      const std::string codec = ascii_lower(discovery::trim_white_space(value.substr(from, comma - from)));
      from = comma + 1;
      if (codec.empty() || codec.size() > 128) return commons_invalid();
      // A codec not named here counts as video. In "vp9, av1" both land in the video slot, and the
      // second one makes the whole type invalid.
      const bool audio = codec == "opus" || codec == "vorbis" || codec == "aac" || codec == "mp3" || codec == "flac" ||
                         codec.starts_with("mp4a.");
      auto& slot = audio ? result.audio_codec : result.video_codec;
      if (slot) return commons_invalid();
      slot = codec;
    }
  }
  return result;
}

// Looks for the metadata entry named by kind, then for the "dataformat" inside its streams. The
// first match decides on both levels. A structure of another shape means that no codec is known,
// and only an unusable dataformat value is an error.
Result<std::optional<std::string>> commons_metadata_codec(const bj::object& info, std::string_view kind) {
  const auto* metadata = member(info, "metadata");
  if (metadata == nullptr || !metadata->is_array()) return std::optional<std::string>();
  const bj::value* streams = nullptr;
  for (const auto& element : metadata->get_array()) {
    const auto* name = json_member(&element, "name");
    const auto* value = json_member(&element, "value");
    if (name && name->is_string() && name->get_string() == kind && value) {
      streams = value;
      break;
    }
  }
  if (streams == nullptr || !streams->is_array()) return std::optional<std::string>();
  for (const auto& element : streams->get_array()) {
    const auto* name = json_member(&element, "name");
    const auto* value = json_member(&element, "value");
    if (!name || !name->is_string() || name->get_string() != "dataformat" || !value) continue;
    if (!value->is_string()) return commons_invalid();
    auto format = commons_bounded_text(std::string_view(value->get_string()), 128);
    if (!format) return std::unexpected(format.error());
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kNames{{
        {"V_VP8", "vp8"}, {"V_VP9", "vp9"}, {"V_AV1", "av1"}, {"V_THEORA", "theora"},
        {"V_MPEG4/ISO/AVC", "h264"}, {"A_AAC", "aac"}, {"A_OPUS", "opus"}, {"A_VORBIS", "vorbis"},
    }};
    // Known container names become the short names, such as "V_VP9" to "vp9". Any other name is
    // passed on as it is.
    for (const auto& [container, codec] : kNames) {
      if (*format == container) return std::optional<std::string>(std::string(codec));
    }
    return std::optional<std::string>(std::move(*format));
  }
  return std::optional<std::string>();
}

// Accepts only https file addresses on the Commons upload host: no credentials, no fragment, no
// port but 443, a path below /wikipedia/commons/ that does not end in a slash, and a query limited
// to the known utm parameters. The address is returned as written, not as the parser would print
// it.
Result<std::string> commons_upload_url(const bj::object& object, std::string_view name) {
  const auto* value = member(object, name);
  if (value == nullptr || !value->is_string()) return commons_invalid();
  auto text = commons_bounded_text(std::string_view(value->get_string()), 4096);
  if (!text) return std::unexpected(text.error());
  const auto url = discovery::parse_url(*text);
  if (!url || url->scheme != "https" || !url->host || url->host->text != kCommonsUploadHost || !url->username.empty() ||
      !url->password.empty() || (url->port && *url->port != 443) || url->fragment ||
      !url->path.starts_with("/wikipedia/commons/") || url->path.ends_with('/') || !allowed_upload_query(url->query)) {
    return commons_invalid();
  }
  return text;
}

Result<std::string> commons_file_name(std::string_view address) {
  // Parsed only to make sure that the address is a URL. The name itself is cut from the text.
  const auto url = discovery::parse_url(address);
  if (!url) return commons_invalid();
  // The segment as written: the URL layer's serialisation turns an escaped "/" (%2F) into a real
  // one, which would hide it here.
  const auto written = address.substr(0, address.find_first_of("?#"));
  const auto segment = written.substr(written.rfind('/') + 1);
  auto decoded = percent_decode_strict(segment);
  // Decoding can produce separators and broken UTF-8, so the checks come after it.
  // "Moon%20walk.webm" becomes "Moon walk.webm", while "a%2Fb.webm" is refused because it would no
  // longer be a single name.
  if (!decoded || !discovery::is_valid_utf8(*decoded) || decoded->find_first_of("/\\") != std::string::npos) {
    return commons_invalid();
  }
  return commons_bounded_text(*decoded, 1024);
}

// Licence pages can be on any host, so only the form is checked: https, a host, no credentials and
// no fragment. An http link is refused here and not upgraded.
Result<std::string> commons_license_url(std::string_view text) {
  const auto url = discovery::parse_url(text);
  if (!url || url->scheme != "https" || !url->username.empty() || !url->password.empty() || !url->host ||
      url->host->text.empty() || url->fragment) {
    return commons_invalid();
  }
  return std::string(text);
}

}  // namespace zorvex::archives
