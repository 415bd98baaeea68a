// IP addresses as the discovery layer judges them: a small value type, the text forms the
// policy needs, and the public-internet test that every strict check ends in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvex::discovery {

struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  // Network byte order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint32_t host_order);
  static IpAddress v6(const std::array<std::uint16_t, 8>& pieces);

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Parses the canonical text of an address: dotted decimal IPv4 (exactly four decimal parts,
// no leading zeros), or IPv6 in the URL host grammar without brackets. Absent for anything
// else, including zone ids ("fe80::1%eth0"). Hostile spellings such as "0x7f.1" are a URL
// host's business (url_host.h), never this function's.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// "192.0.2.1", or the compressed IPv6 form "2001:db8::1" (no brackets).
std::string to_string(const IpAddress& address);

// True only for an address routable on the public internet. IPv4: everything outside
// 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0/16, 192.168/16, 198.18/15,
// 198.51.100/24, 203.0.113/24 and 224/3 and above. IPv4-mapped IPv6 (::ffff:a.b.c.d) is
// judged by its IPv4 part. Other IPv6: inside 2000::/3, first group not 2002, 3ffe or 3fff,
// and a first group 2001 needs a second group of at least 0200 that is not 0db8. So
// IPv4-compatible (::a.b.c.d), NAT64, 6to4, Teredo, unique-local and link-local are refused.
bool is_public_address(const IpAddress& address);

}  // namespace zorvex::discovery
