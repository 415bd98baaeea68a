// The host layer of URL parsing: what the URL Standard does to a host beyond RFC 3986.
// Boost.URL reads references and serialises paths; these functions turn the raw host text
// of an authority into its one canonical form, so that every spelling of an address
// (decimal, octal, hex and short IPv4 forms, percent-encoding, full-width digits, IPv6 with
// embedded IPv4) reaches the policy as the same text. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::discovery {

enum class HostKind : std::uint8_t { domain, ipv4, ipv6, opaque, empty };

struct UrlHost {
  HostKind kind = HostKind::empty;
  // The serialised host: a lower-case ASCII domain, dotted decimal IPv4, "[compressed-ipv6]",
  // an opaque host as written (percent-encoded), or "" for the empty host.
  std::string text;

  friend bool operator==(const UrlHost&, const UrlHost&) = default;
};

// The host parser for special schemes (http, https, ws, wss, ftp, file): "[...]" is IPv6;
// anything else is percent-decoded, mapped to ASCII by UTS 46 (non-transitional, through
// ICU), refused when it holds a forbidden domain code point, and read as IPv4 when its
// last label is a number. Errors: "invalid-url" (the context names the rule).
Result<UrlHost> parse_special_host(std::string_view input);

// The host of a non-special scheme: IPv6 in brackets, or an opaque host whose forbidden
// host code points are refused and whose other bytes outside ASCII are percent-encoded.
Result<UrlHost> parse_opaque_host(std::string_view input);

// The URL Standard's IPv6 parser (no brackets, no zone id) and its compressed serialiser.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_text(std::string_view input);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

// UTS 46 domain to ASCII as the URL Standard uses it (CheckHyphens and VerifyDnsLength off).
// Errors: "invalid-url".
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace zorvex::discovery
