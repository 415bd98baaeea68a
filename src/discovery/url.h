// Absolute URLs as the discovery layer reads them: the URL Standard's parse of a web address
// (scheme and authority normalised by our host layer, url_host.h), with the RFC 3986 reference
// resolution and path, query and fragment encoding. Percent-escapes are kept as written ("%2F"
// in a segment stays data). Every address the policy judges has been through `parse_url`, so it
// sees one canonical spelling per address.
//
// Path, query and fragment are percent-encoded to RFC 3986 (characters the URL Standard would
// leave raw, such as "|" or "^", are written as %7C, %5E); scheme, credentials, host and port
// are serialised as the URL Standard does. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "discovery/url_host.h"

namespace zorvex::discovery {

struct Url {
  std::string scheme;                   // lower-case, without ":"
  std::string username;                 // percent-encoded; empty when absent
  std::string password;                 // percent-encoded; empty when absent
  std::optional<UrlHost> host;          // absent when the address has no authority
  std::optional<std::uint16_t> port;    // absent when none was written or it is the default
  std::string path;                     // percent-encoded; "/" at least for special schemes
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // The port in effect: the explicit one, else the scheme's default (absent for other schemes).
  std::optional<std::uint16_t> effective_port() const;
  // The serialised address ("href").
  std::string href() const;
  // "scheme://host[:port]" for http and https; absent (an opaque origin, equal to nothing)
  // for every other scheme.
  std::optional<std::string> origin() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input` as an absolute URL, or as a reference against `base` when one is given.
// Leading and trailing C0 controls and spaces are dropped and tabs and newlines removed, as
// the URL Standard does. Errors: "invalid-url" (the context says why).
Result<Url> parse_url(std::string_view input);
// Every byte but ASCII letters, digits and the characters of `kept` as "%XX" (upper-case hex):
// a literal text made into one component ("/" and "%" of a password included).
std::string percent_encode(std::string_view text, std::string_view kept);
Result<Url> parse_url(std::string_view input, const Url& base);

}  // namespace zorvex::discovery
