/*
 * Decides whether outside text is a share link and derives the inbox name from the data directory.
 * A text is first trimmed, which also proves that it is valid UTF-8 to this decoder; the later
 * scan for white space and control characters relies on that, and the prefix test comes last.
 * Launch arguments and links received by the inbox pass the same test. No state is kept between
 * calls.
 */
#include "sharing/share_links/share_link.h"

#include <array>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/settings.h"

namespace zorvex::sharing::share_links {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // 0: not valid UTF-8
};

// Needs at < text.size(). For C2 A0 the lead leaves 2, and 2 << 6 | 0x20 gives 0xA0 with length 2.
Decoded decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  // A continuation byte (0x80 to 0xBF) cannot start a sequence and gets length 0, as does a
  // sequence cut off by the end of the text.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return {0, 0};
  char32_t code_point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    code_point = (code_point << 6) | (byte(at + i) & 0x3F);
  }
  return {code_point, length};
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Folds A to Z only, so the result does not depend on the locale and bytes above 0x7F must
    // match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Trims Unicode white space at both ends; nullopt when the text is not valid UTF-8.
std::optional<std::string_view> trim(std::string_view text) {
  // Starting with first behind last makes a text of white space alone come out empty. For "  ab "
  // they end as 2 and 4, so substr(2, 2) is returned.
  std::size_t first = text.size(), last = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded decoded = decode_utf8(text, at);
    if (decoded.length == 0) return std::nullopt;
    if (!is_white_space(decoded.code_point)) {
      first = std::min(first, at);
      last = at + decoded.length;
    }
    at += decoded.length;
  }
  return first >= last ? std::string_view() : text.substr(first, last - first);
}

}  // namespace

std::optional<std::string> parse_share_link(std::string_view text) {
  const auto trimmed = trim(text);
  // The size is tested after trimming, so surrounding white space does not count towards the
  // limit.
  if (!trimmed || trimmed->empty() || trimmed->size() > kMaxShareLinkBytes) return std::nullopt;
  for (std::size_t at = 0; at < trimmed->size();) {
    // The length cannot be 0 here, because trim decoded the same bytes and cut only at character
    // borders; a 0 would keep this loop from advancing.
    const Decoded decoded = decode_utf8(*trimmed, at);
    if (is_white_space(decoded.code_point) || is_control(decoded.code_point)) return std::nullopt;
    at += decoded.length;
  }
  const std::string watch_page = "https://" + std::string(settings::kPublicWatchHost) + "/zorvex/watch";
  if (!starts_with_ignoring_ascii_case(*trimmed, "zorv://watch") &&
      !starts_with_ignoring_ascii_case(*trimmed, watch_page)) {
    return std::nullopt;
  }
  // Copied because `trimmed` is only a view into the caller's text.
  return std::string(*trimmed);
}

std::optional<std::string> find_link_argument(std::span<const std::string_view> arguments) {
  // Starts at 1 to pass over the program's own name; an empty span simply yields no link.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (auto link = parse_share_link(arguments[i])) return link;
  }
  return std::nullopt;
}

std::string link_inbox_class_name(std::optional<std::string_view> data_dir) {
  std::string name = "ZorvexLinkInbox";
  if (!data_dir) return name;
  // The raw bytes are hashed without normalising the path, so both starts must spell the directory
  // alike to meet: "/data" and "/data/" give different names.
  const Sha256Digest digest = sha256(*data_dir);
  return name + "-" + lower_hex(std::span(digest).first(6));
}

}  // namespace zorvex::sharing::share_links
