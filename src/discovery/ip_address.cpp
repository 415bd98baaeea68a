/*
 * Converts addresses between numbers, text and the 16-byte network-order form, and decides which
 * of them count as public. Both parsers feed the `v4` and `v6` builders, so the byte order is
 * settled in one place; `pieces_of` undoes `v6` for printing and judging. The public test works on
 * those bytes or pieces, never on text, so the spelling of an address cannot change the verdict.
 */
#include "discovery/ip_address.h"

#include <charconv>

#include "discovery/url_host.h"

namespace zorvex::discovery {

IpAddress IpAddress::v4(std::uint32_t host_order) {
  IpAddress address;
  address.family = Family::v4;
  // The most significant octet goes first: 0xC0000201 becomes 192, 0, 2, 1.
  for (int i = 0; i < 4; ++i) {
    address.bytes[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(host_order >> (24 - 8 * i));
  }
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint16_t, 8>& pieces) {
  IpAddress address;
  address.family = Family::v6;
  for (std::size_t i = 0; i < 8; ++i) {
    address.bytes[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    address.bytes[2 * i + 1] = static_cast<std::uint8_t>(pieces[i] & 0xff);
  }
  return address;
}

namespace {

std::optional<std::uint32_t> parse_dotted_decimal(std::string_view text) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t length = 0;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9') ++length;
    // At most three digits means the number below is at most 999, so the conversion cannot
    // overflow and its result needs no check. A lone "0" passes, while "01" is refused because
    // some readers take it as octal.
    if (length == 0 || length > 3 || (length > 1 && text.front() == '0')) return std::nullopt;
    unsigned octet = 0;
    std::from_chars(text.data(), text.data() + length, octet);
    if (octet > 255) return std::nullopt;
    value = (value << 8) | octet;
    text.remove_prefix(length);
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

std::array<std::uint16_t, 8> pieces_of(const IpAddress& address) {
  std::array<std::uint16_t, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    pieces[i] = static_cast<std::uint16_t>((address.bytes[2 * i] << 8) | address.bytes[2 * i + 1]);
  }
  return pieces;
}

bool ipv4_is_public(const std::uint8_t* b) {
  const unsigned a0 = b[0], a1 = b[1], a2 = b[2];
  if (a0 == 0 || a0 == 10 || a0 == 127 || a0 >= 224) return false;
  if (a0 == 100 && (a1 & 0xc0) == 64) return false;  // 100.64.0.0/10, shared address space
  if (a0 == 169 && a1 == 254) return false;
  // Masking the low four bits covers 16 to 31: 172.31 gives 31 & 0xf0 = 16 and is refused, 172.32
  // gives 32 and is not.
  if (a0 == 172 && (a1 & 0xf0) == 16) return false;
  if (a0 == 192 && (a1 == 0 || a1 == 168)) return false;
  if (a0 == 198 && (a1 & 0xfe) == 18) return false;  // 198.18.0.0/15, benchmarking
  if (a0 == 198 && a1 == 51 && a2 == 100) return false;
  if (a0 == 203 && a1 == 0 && a2 == 113) return false;
  return true;
}

}  // namespace

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  if (auto v4 = parse_dotted_decimal(text)) return IpAddress::v4(*v4);
  if (auto v6 = parse_ipv6_text(text)) return IpAddress::v6(*v6);
  return std::nullopt;
}

std::string to_string(const IpAddress& address) {
  if (address.family == IpAddress::Family::v4) {
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(address.bytes[i]);
    }
    return out;
  }
  return serialize_ipv6(pieces_of(address));
}

bool is_public_address(const IpAddress& address) {
  if (address.family == IpAddress::Family::v4) return ipv4_is_public(address.bytes.data());
  const auto pieces = pieces_of(address);
  const bool mapped = pieces[0] == 0 && pieces[1] == 0 && pieces[2] == 0 && pieces[3] == 0 &&
                      pieces[4] == 0 && pieces[5] == 0xffff;
  if (mapped) return ipv4_is_public(address.bytes.data() + 12);
  // The mask keeps the top three bits, so first groups 0x2000 to 0x3fff go on to the exceptions
  // below; fe80 (link-local) gives 0xe000 and stops here.
  if ((pieces[0] & 0xe000) != 0x2000) return false;
  if (pieces[0] == 0x2002 || pieces[0] == 0x3ffe || pieces[0] == 0x3fff) return false;
  if (pieces[0] == 0x2001 && (pieces[1] < 0x0200 || pieces[1] == 0x0db8)) return false;
  return true;
}

}  // namespace zorvex::discovery
