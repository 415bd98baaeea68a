/*
 * Turns the television commands into JSON requests and passes them to send_to_bridge, which always
 * answers with an error. Connecting and pairing first check the address or the length of the code.
 * The two commands that take a NearbyForTv start the share before they ask for its link, and they
 * form a request only when check_nearby_link accepts that link. The first failure ends a command,
 * so its code tells how far the command came. No state is kept here between calls.
 */
#include "sharing/send_to_tv/tv_companion.h"

#include <charconv>

#include "common/json/writer.h"
#include "common/settings.h"
#include "discovery/text_scan.h"

namespace zorvex::sharing::send_to_tv {

namespace {

// Reads one to three digits up to 255. The end pointer must reach the end of the text, so "1a" is
// refused although its first digit parses. A sign is refused too, as from_chars takes none for an
// unsigned value.
std::optional<unsigned> parse_octet(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

// A JSON object of text members, keys in the order given (the callers give them sorted).
std::string text_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  json::Writer out;
  out.raw('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    // The comma goes before each member except the first, so no trailing comma can appear.
    if (!first) out.raw(',');
    first = false;
    out.string(key);
    out.raw(':');
    out.string(value);
  }
  out.raw('}');
  return out.take();
}

// Covers the control ranges on both sides of printable ASCII, with DEL at 0x7F. Letters such as é
// (U+00E9) lie above 0x9F and are kept.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// The first three octets each end at a dot and the fourth takes all that is left, so "10.1.2.3.4"
// fails on "3.4" and "192.168.1" fails for want of a third dot. The ranges are narrower than those
// of nearby_peer_allowed: 169.254/16, 100.64/10 and IPv6 are refused.
bool is_television_address(std::string_view host) {
  unsigned octets[4];
  for (int i = 0; i < 4; ++i) {
    const auto dot = i < 3 ? host.find('.') : host.size();
    if (dot == std::string_view::npos) return false;
    const auto octet = parse_octet(host.substr(0, dot));
    if (!octet) return false;
    octets[i] = *octet;
    host.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  if (!host.empty()) return false;
  return octets[0] == 10 || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
         (octets[0] == 192 && octets[1] == 168);
}

std::string clean_pairing_name(std::string_view name) {
  std::string out;
  std::size_t characters = 0;
  while (!name.empty() && characters < kMaxPairingName) {
    const auto [code, length] = discovery::next_code_point(name);
    // A reported length of zero still moves on by one byte, as the loop would otherwise never end.
    const std::size_t step = length == 0 ? 1 : length;
    if (!is_control(code)) {
      out.append(name.substr(0, step));
      // Only kept characters count towards the limit, so removed ones do not shorten the name.
      ++characters;
    }
    name.remove_prefix(step);
  }
  return out;
}

std::optional<std::string> check_nearby_link(std::string_view link) {
  constexpr std::string_view kScheme = "http://";
  if (!link.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = link.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host_port = rest.substr(0, slash);
  const auto colon = host_port.find(':');
  if (colon == std::string_view::npos || !is_television_address(host_port.substr(0, colon))) return std::nullopt;
  std::string_view port = host_port.substr(colon + 1);
  // One plus sign is dropped before the digit check. "+80" passes, "+" alone leaves an empty port
  // and fails, and "-1" fails on its sign.
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto value = discovery::parse_decimal_u64(port);
  if (!value || *value > 65535) return std::nullopt;
  const std::string_view code = rest.substr(slash + 1);
  // The code is everything after the first slash, so a longer path or a query makes it the wrong
  // length and the link is refused.
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(link);
}

std::optional<std::string> nearby_app_file_link(std::string_view link) {
  auto checked = check_nearby_link(link);
  if (!checked) return std::nullopt;
  return *checked + "/Zorvex.apk";
}

std::optional<std::string> nearby_install_reply_link(std::string_view link, std::string_view token) {
  if (token.size() != 16 || token.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  // The file link is formed only to check the share link; the reply is built from the bare link.
  if (!nearby_app_file_link(link)) return std::nullopt;
  return "zorv://open?reply=" + std::string(link) + "/installed/" + std::string(token);
}

Result<void> send_to_bridge(const BridgeRequest&) { return fail("tv-unavailable"); }

// The name is sent empty here, so the payload has the same two members as in tv_pair_start.
Result<void> tv_connect(std::string_view host) {
  if (!is_television_address(host)) return fail("tv-address");
  return send_to_bridge({"tvConnect", text_object({{"host", host}, {"name", ""}})});
}

Result<void> tv_pair_start(std::string_view host, std::string_view name) {
  if (!is_television_address(host)) return fail("tv-address");
  const std::string cleaned = clean_pairing_name(name);
  return send_to_bridge({"tvPairStart", text_object({{"host", host}, {"name", cleaned}})});
}

// The limit counts code points, not bytes, so sixteen two-byte letters pass. An empty code passes
// as well.
Result<void> tv_pair_finish(std::string_view code) {
  std::size_t characters = 0;
  for (std::string_view rest = code; !rest.empty(); ++characters) {
    const auto length = discovery::next_code_point(rest).second;
    rest.remove_prefix(length == 0 ? 1 : length);
  }
  if (characters > kMaxPairingCode) return fail("tv-pair-wrong-code");
  return send_to_bridge({"tvPairFinish", text_object({{"code", code}})});
}

Result<void> tv_simple(std::string_view method) { return send_to_bridge({std::string(method), "{}"}); }

Result<void> tv_disconnect() {
  auto outcome = send_to_bridge({"tvDisconnect", "{}"});
  // Only the missing bridge counts as success; another error code would be passed on.
  if (!outcome && outcome.error().code == "tv-unavailable") return {};
  return outcome;
}

Result<void> tv_get_helper() {
  return send_to_bridge({"tvOpen", text_object({{"link", settings::kTvDownloaderStoreLink}})});
}

// The start comes first because the link belongs to an active share. The start function must be
// set, while an unset link function counts as no link.
Result<void> tv_send_zorv(const NearbyForTv& nearby) {
  if (auto started = nearby.start(); !started) return started;
  const auto link = nearby.link ? nearby.link() : std::nullopt;
  if (!link) return fail("tv-nearby-off");
  const auto checked = check_nearby_link(*link);
  if (!checked) return fail("tv-nearby-off");
  return send_to_bridge({"tvOpen", text_object({{"link", *checked}})});
}

Result<void> tv_open_zorv(const NearbyForTv& nearby) {
  if (auto started = nearby.start(); !started) return started;
  const auto link = nearby.link ? nearby.link() : std::nullopt;
  if (!link) return fail("tv-nearby-off");
  // The token is asked for only once a link is known, so no install report is armed without a
  // share.
  const auto token = nearby.arm_install_report ? nearby.arm_install_report() : std::nullopt;
  if (!token) return fail("tv-nearby-off");
  const auto reply = nearby_install_reply_link(*link, *token);
  if (!reply) return fail("tv-nearby-off");
  return send_to_bridge({"tvOpen", text_object({{"link", *reply}})});
}

}  // namespace zorvex::sharing::send_to_tv
