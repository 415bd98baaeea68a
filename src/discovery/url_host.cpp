/*
 * Reduces the raw host text of an address to one canonical `UrlHost`. For a special scheme,
 * bracketed text goes through `parse_ipv6_text` and back out of `serialize_ipv6`; other text is
 * percent-decoded, mapped to ASCII, checked for forbidden characters and, if its last label is
 * numeric, rewritten as dotted IPv4. That order matters, because decoding and mapping can both
 * produce dots, digits and delimiters that the later steps must see. Other schemes share the IPv6
 * branch but otherwise keep their text, merely escaping it. The one object kept between calls is
 * the ICU instance.
 */
#include "discovery/url_host.h"

#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace zorvex::discovery {

namespace {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Setting bit 0x20 folds "A" to "F" onto "a" to "f", so one range test covers both cases. The
// result is -1 for anything else, which callers must test before using it as a digit.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// By this point the host has been decoded once, so a "%" still present came from a broken escape
// or a doubled one: "%2541" decodes to "%41" and is refused here instead of being decoded again.
bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte <= 0x1f || c == '%' || byte == 0x7f;
}

// Returns at least one part, even for empty text, so callers may use `back()` freely. A trailing
// dot yields an empty last part: "a.b." gives "a", "b" and "".
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 host: decimal, "0x" hex or leading-zero octal. Values saturate above
// 2^32 so that any overlong part still fails the range check.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has no digits left here and counts as 0. "08" fails, since 8 is not an octal
  // digit.
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    // Clamping on each round keeps the next multiplication far below 64 bits, however long the
    // part is.
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(digit), 1ULL << 33);
  }
  return value;
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." counts;
// an empty last label before it does not.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4_host(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid-url", "ipv4-too-many-parts");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid-url", "ipv4-non-numeric-part");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid-url", "ipv4-out-of-range-part");
  }
  // The last part fills all the bytes the earlier ones leave, so its limit is 256 to the power (5
  // - count): 2^32 for one part, 2^24 for two, 256 for four.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid-url", "ipv4-out-of-range-part");
  std::uint64_t address = numbers.back();
  // Earlier parts take the top bytes in order. "127.1" gives 1 + (127 << 24), which is written as
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// A single pass that leaves malformed escapes as they stand. Decoded bytes are not looked at
// again, and the result may hold any byte, NUL included.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// UTS 46 through ICU with the URL Standard's options: CheckBidi and CheckJoiners on,
// non-transitional, STD3 rules off. CheckHyphens and VerifyDnsLength are off in the standard,
// so ICU's hyphen and length findings are not errors here.
Result<std::string> uts46_to_ascii(std::string_view domain) {
  UErrorCode status = U_ZERO_ERROR;
  // Created on the first call and shared by all later ones; `status` is written by this
  // initialiser only that once, so the null test is what reports a failed creation to later
  // callers.
  static const icu::IDNA* const idna = icu::IDNA::createUTS46Instance(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
          UIDNA_NONTRANSITIONAL_TO_UNICODE,
      status);
  if (idna == nullptr || U_FAILURE(status)) return fail("invalid-url", "idna-unavailable");
  std::string ascii;
  icu::StringByteSink<std::string> sink(&ascii);
  icu::IDNAInfo info;
  status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<std::int32_t>(domain.size())),
                         sink, info, status);
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports bad labels through `info` while `status` still reads as success, so both have to
  // be tested.
  if (U_FAILURE(status) || (info.getErrors() & ~kIgnored) != 0) {
    return fail("invalid-url", "idna-" + std::to_string(info.getErrors()));
  }
  return ascii;
}

}  // namespace

// `piece` is the next slot to fill and `compress` the slot just after the "::", if one was seen.
// Pieces are stored from the left as they are read, and those after the "::" are moved to the
// right end at the close.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_text(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  // Reading past the end yields NUL, which matches none of the characters tested for, so lookahead
  // needs no bounds check of its own.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto at_end = [&] { return p >= input.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" uses up one slot, left at zero, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (!at_end()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // The colon after a piece has been consumed already, so a colon here completes a "::". A
      // second one would make the lengths of the two gaps ambiguous.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && !at_end() && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills two slots, so it can start no later than slot 6.
      if (length == 0 || piece > 6) return std::nullopt;
      // The digits were read as hex; step back and read them again as decimal.
      p -= length;
      unsigned numbers_seen = 0;
      while (!at_end()) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        std::optional<unsigned> part;
        while (!at_end() && is_ascii_digit(at(p))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (part == 0u) return std::nullopt;  // no leading zeros
          part = part ? *part * 10 + digit : digit;
          if (*part > 255) return std::nullopt;
          ++p;
        }
        // Two decimal bytes share a slot: 192 then 168 gives 0xc0a8. The slot advances after the
        // second and fourth numbers.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A lone trailing colon, as in "1:", is refused. In "1::" the second colon is still ahead,
      // so it passes.
      if (at_end()) return std::nullopt;
    } else if (!at_end()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after the "::" to the end, last one first. For "1::2:3", `compress` is
    // 2 and `piece` is 4, so slots 3 and 2 swap with 7 and 6, leaving zeros between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and starting from a length of 1
    // leaves a single zero piece written as "0".
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run has already written one colon, so only a run at the very start
      // writes both: 1,0,0,2,0,0,0,3 becomes "1:0:0:2::3".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (pieces[i] >> shift) & 0xf;
      // Skips leading zeros but writes the last nibble regardless, so a zero piece still prints
      // "0".
      if (nibble != 0 || started || shift == 0) {
        out += digits[nibble];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  if (domain.find('\0') != std::string_view::npos) return fail("invalid-url", "nul-in-domain");
  // An ASCII domain is only lower-cased, "xn--" labels included: the URL Standard leaves
  // their Punycode unchecked, so "xn--a" stays a (non-resolving) name.
  auto ascii =
      is_ascii(domain) ? Result<std::string>(ascii_lowercase(domain)) : uts46_to_ascii(domain);
  // Tested after mapping, because a name made solely of characters that UTS 46 ignores, such as a
  // soft hyphen, ends up empty.
  if (ascii && ascii->empty()) return fail("invalid-url", "empty-host");
  return ascii;
}

Result<UrlHost> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid-url", "unclosed-ipv6");
    auto pieces = parse_ipv6_text(input.substr(1, input.size() - 2));
    if (!pieces) return fail("invalid-url", "invalid-ipv6");
    return UrlHost{HostKind::ipv6, "[" + serialize_ipv6(*pieces) + "]"};
  }
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  // Has to follow the mapping: a full-width "／" is harmless-looking non-ASCII text before it and a
  // plain "/" after.
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_code_point)) {
    return fail("invalid-url", "forbidden-domain-code-point");
  }
  if (ends_in_a_number(*ascii)) {
    auto ipv4 = parse_ipv4_host(*ascii);
    if (!ipv4) return std::unexpected(ipv4.error());
    return UrlHost{HostKind::ipv4, serialize_ipv4(*ipv4)};
  }
  return UrlHost{HostKind::domain, std::move(*ascii)};
}

Result<UrlHost> parse_opaque_host(std::string_view input) {
  if (input.empty()) return UrlHost{HostKind::empty, ""};
  if (input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid-url", "unclosed-ipv6");
    auto pieces = parse_ipv6_text(input.substr(1, input.size() - 2));
    if (!pieces) return fail("invalid-url", "invalid-ipv6");
    return UrlHost{HostKind::ipv6, "[" + serialize_ipv6(*pieces) + "]"};
  }
  std::string out;
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const char c : input) {
    if (is_forbidden_host_code_point(c)) return fail("invalid-url", "forbidden-host-code-point");
    const auto byte = static_cast<unsigned char>(c);
    // Works byte by byte, so "é" in UTF-8 becomes "%C3%A9".
    if (byte <= 0x1f || byte >= 0x7f) {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0xf];
    } else {
      out += c;
    }
  }
  return UrlHost{HostKind::opaque, std::move(out)};
}

}  // namespace zorvex::discovery
