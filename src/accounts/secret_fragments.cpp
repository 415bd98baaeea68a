/*
 * Collects the strings of an account's secret that must not show up in displayed text, and screens
 * provider text against them. `split_url_components` makes the list from the credentials and the
 * address, and `contains_secret_fragment` searches a text for each entry. `validate_display_text`
 * adds trimming and further rules, and two wrappers turn its refusal into an absent value or a
 * fallback category. The query walker serves both the splitting and the lookup of a single value.
 */
#include "accounts/secret_fragments.h"

#include <algorithm>
#include <array>

#include "discovery/text_scan.h"
#include "discovery/url.h"

namespace zorvex::accounts {
namespace {

// Query keys that name a playlist's stream format rather than a credential.
constexpr std::array<std::string_view, 3> kFormatKeys = {"output", "format", "type"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hexadecimal digits become that byte; any other "%" stays. With `plus_as_space`
// (form-encoded query values) "+" is a space.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    // Both digits have to lie inside the text, so a "%2" at the end stays as it is. "%2F" gives 2
    // * 16 + 15 = 47, the byte "/". Decoding is a single pass: "%252e" becomes "%2e" and is not
    // decoded again.
    if (c == '%' && at + 2 < text.size()) {
      const int high = hex_value(text[at + 1]);
      const int low = hex_value(text[at + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        at += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Calls visit(name, value) for each "&"-separated pair that has a non-empty value, in order;
// both still form-encoded.
template <class Visit>
void for_each_query_pair(std::string_view query, Visit visit) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // The split is at the first "=", so "k=a=b" has the value "a=b".
    if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;  // no value
    visit(pair.substr(0, eq), pair.substr(eq + 1));
  }
}

void add_query_values(std::string_view query, SecretFragments& fragments) {
  for_each_query_pair(query, [&fragments](std::string_view name, std::string_view value) {
    // The name is decoded and put in lower case before the comparison, so "TYPE" and "%74ype" also
    // count as format keys. Their values have to stay out: with "ts" as a fragment, a name such as
    // "Sports" would be refused.
    const std::string key = lower_ascii(percent_decode(name, true));
    if (std::find(kFormatKeys.begin(), kFormatKeys.end(), key) != kFormatKeys.end()) return;
    fragments.emplace_back(percent_decode(value, true));
  });
}

void add_path_segments(std::string_view path, SecretFragments& fragments) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (segment.empty()) continue;
    // The segment is kept as written and, if that differs, also decoded, because a text could
    // repeat either form: "p%2Fss" adds "p/ss" as well. "+" is not a space in a path.
    fragments.emplace_back(std::string(segment));
    SensitiveString decoded(percent_decode(segment, false));
    if (decoded.reveal() != segment && discovery::is_valid_utf8(decoded.reveal())) {
      fragments.push_back(std::move(decoded));
    }
  }
}

}  // namespace

SecretFragments split_url_components(const Secret& secret) {
  SecretFragments fragments;
  const auto* xtream = std::get_if<Xtream>(&secret);
  const SensitiveString& address = xtream ? xtream->server_url : std::get<Playlist>(secret).url;
  if (xtream) {
    fragments.push_back(xtream->username);
    fragments.push_back(xtream->password);
  }
  // Added before parsing, so an address that cannot be parsed still gives its whole text as a
  // fragment.
  fragments.push_back(address);
  const auto url = discovery::parse_url(address.reveal());
  if (!url) return fragments;
  if (url->query) add_query_values(*url->query, fragments);
  // Only a playlist address is split by path. An Xtream account has its credentials in fields of
  // their own, and ordinary words of its base path stay usable in names.
  if (!xtream) add_path_segments(url->path, fragments);
  return fragments;
}

// The last pair with a non-empty value wins, so "a=1&a=2" gives "2" but "a=1&a=" gives "1". Names
// are decoded and compared with their case; without a match the result is empty.
SensitiveString last_query_value(std::string_view query, std::string_view name) {
  SensitiveString found;
  for_each_query_pair(query, [&found, name](std::string_view key, std::string_view value) {
    if (percent_decode(key, true) == name) found = SensitiveString(percent_decode(value, true));
  });
  return found;
}

bool contains_secret_fragment(const SecretFragments& fragments, std::string_view text) {
  for (const SensitiveString& fragment : fragments) {
    // An empty fragment has to be passed over, since an empty string is found in every text and
    // would refuse them all. The match is exact, including case.
    if (!fragment.empty() && text.find(fragment.reveal()) != std::string_view::npos) return true;
  }
  return false;
}

Result<std::string> validate_display_text(const SecretFragments& fragments, std::string_view text,
                                          std::size_t max_bytes, bool allow_empty) {
  // All the checks and the result use the trimmed text, so outer spaces do not count towards
  // `max_bytes`, and a text of spaces alone is empty.
  const std::string_view trimmed = discovery::trim_white_space(text);
  if (trimmed.size() > max_bytes || (trimmed.empty() && !allow_empty) || has_control_character(trimmed) ||
      trimmed.find("://") != std::string_view::npos || contains_secret_fragment(fragments, trimmed)) {
    return fail("account-display-metadata-invalid");
  }
  return std::string(trimmed);
}

// Empty text is refused here, so blank and unacceptable input both come back as absent.
std::optional<std::string> optional_display_text(const SecretFragments& fragments, std::string_view text) {
  auto kept = validate_display_text(fragments, text, kDisplayTextBytes, false);
  if (!kept) return std::nullopt;
  return std::move(*kept);
}

// Empty text is allowed and stays empty; only refused text is replaced by the fallback.
std::string fallback_category(const SecretFragments& fragments, std::string_view text) {
  auto kept = validate_display_text(fragments, text, kDisplayTextBytes, true);
  return kept ? std::move(*kept) : std::string(kFallbackCategory);
}

}  // namespace zorvex::accounts
