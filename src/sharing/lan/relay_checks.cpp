/*
 * Stateless tests for relay traffic. The fetch path runs the address check on each hop, passes
 * copied response headers through the value filter, and calls a body a playlist if either its
 * media type or its first bytes say so.
 */
#include "sharing/lan/relay_checks.h"

#include <algorithm>
#include <array>

#include "discovery/hls_address_rewrite.h"
#include "discovery/text_scan.h"

namespace zorvex::sharing::lan {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

Result<void> check_relay_upstream_url(const discovery::Url& url) {
  if (!discovery::is_plain_web_address(url)) return fail("upstream-url-refused");
  return {};
}

bool is_playlist_content_type(std::string_view content_type) {
  // Without a ';', find gives npos and substr keeps the whole text. Trimming after the cut also
  // drops a space before the ';'.
  std::string type(discovery::trim_white_space(content_type.substr(0, content_type.find(';'))));
  // Lowers ASCII letters only, independent of locale, to match the lower-case table below.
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
    // CR and LF fall outside this range, so a copied value cannot break its header line.
    return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
  });
  if (!printable) return std::nullopt;
  return std::string(*value);
}

}  // namespace zorvex::sharing::lan
