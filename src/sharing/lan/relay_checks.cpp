#include "sharing/lan/relay_checks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace zorvex::sharing::lan {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// An optional single "+" and one or more digits whose value fits in 64 bits.
std::optional<std::uint64_t> range_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Result<void> check_relay_upstream_url(const discovery::Url& url) {
  const bool scheme = url.scheme == "http" || url.scheme == "https";
  const bool host = url.host.has_value() && !url.host->text.empty();
  if (!scheme || !host || !url.username.empty() || !url.password.empty()) return fail("upstream-url-refused");
  return {};
}

bool parse_single_byte_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return false;
  const std::string_view spec = value.substr(kUnit.size());
  if (spec.size() > 48 || spec.find(',') != std::string_view::npos) return false;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view first = spec.substr(0, dash);
  const std::string_view last = spec.substr(dash + 1);
  if (first.empty()) {
    const auto count = range_number(last);
    return count && *count > 0;
  }
  const auto start = range_number(first);
  if (!start) return false;
  if (last.empty()) return true;
  const auto end = range_number(last);
  return end && *end >= *start;
}

bool is_playlist_content_type(std::string_view content_type) {
  std::string type(trim(content_type.substr(0, content_type.find(';'))));
  std::ranges::transform(type, type.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  constexpr std::array<std::string_view, 4> kTypes = {"application/vnd.apple.mpegurl", "application/x-mpegurl",
                                                      "audio/mpegurl", "audio/x-mpegurl"};
  return std::ranges::find(kTypes, type) != kTypes.end();
}

bool starts_playlist(std::string_view body) {
  if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  return body.starts_with("#EXTM3U");
}

std::optional<std::string> usable_header_value(std::optional<std::string_view> value) {
  if (!value || value->size() > 256) return std::nullopt;
  const bool printable = std::ranges::all_of(*value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
  });
  if (!printable) return std::nullopt;
  return std::string(*value);
}

}  // namespace zorvex::sharing::lan
