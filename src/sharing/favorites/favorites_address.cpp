/*
 * Classifies addresses as local by testing their leading bytes, and parses "a.b.c.d:port"
 * strictly, handing back an endpoint only when its address passes that test. Each refusal gives
 * the same error code, so callers cannot tell a typing mistake from a public address.
 */
#include "sharing/favorites/favorites_address.h"

#include <algorithm>
#include <charconv>

namespace zorvex::sharing::favorites {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool is_private_lan_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    // The masks keep only the prefix bits of the second byte: 172.20 passes because 20 & 0xF0 is
    // 16, while 172.32 gives 32 and fails.
    return b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return is_private_lan_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC;
}

Result<tcp::endpoint> parse_favorites_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  // The first and last colon must be the same one, which also rules out IPv6 text.
  if (colon == std::string_view::npos || text.find(':') != colon) return fail("favorites-invalid-address");
  const std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // Four groups of 1 to 3 digits: make_address_v4 alone would take other spellings.
  int groups = 0;
  std::size_t digits = 0;
  for (const char c : host) {
    if (c == '.') {
      if (digits == 0) return fail("favorites-invalid-address");
      ++groups;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return fail("favorites-invalid-address");
    }
  }
  // The last group has no dot after it, so its digits are checked here; "192.168.1" stops at two
  // dots and is refused.
  if (groups != 3 || digits == 0) return fail("favorites-invalid-address");
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v4(std::string(host), error);
  if (error) return fail("favorites-invalid-address");
  unsigned port = 0;
  const auto [end, parsed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Five characters at most keep the number within unsigned, and the range test then refuses
  // values such as 70000.
  if (port_text.empty() || port_text.size() > 5 || parsed != std::errc{} || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("favorites-invalid-address");
  }
  if (!is_private_lan_address(address)) return fail("favorites-invalid-address");
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace zorvex::sharing::favorites
