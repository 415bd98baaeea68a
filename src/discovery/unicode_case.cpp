#include "discovery/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace zorvex::discovery {
namespace {

icu::UnicodeString to_unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ascii_lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text in one normal form; should the normaliser be unavailable, the text as it is.
icu::UnicodeString normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const auto* normalizer = instance(status);
  const auto source = to_unicode(text);
  if (U_FAILURE(status)) return source;
  auto normalized = normalizer->normalize(source, status);
  return U_FAILURE(status) ? source : normalized;
}

// ASCII is its own NFC and NFKC form and its Unicode lower case is the ASCII one, so it skips the
// conversions.
std::string lower_case_of(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  if (is_ascii(text)) return ascii_lower_case(text);
  return to_utf8(normalize(text, instance).toLower(icu::Locale::getRoot()));
}

}  // namespace

std::string nfkc_lower_case(std::string_view text) { return lower_case_of(text, &icu::Normalizer2::getNFKCInstance); }

std::string nfc_lower_case(std::string_view text) { return lower_case_of(text, &icu::Normalizer2::getNFCInstance); }

std::string nfkc_form(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  return to_utf8(normalize(text, &icu::Normalizer2::getNFKCInstance));
}

std::string unicode_lower_case(std::string_view text) {
  if (is_ascii(text)) return ascii_lower_case(text);
  return to_utf8(to_unicode(text).toLower(icu::Locale::getRoot()));
}

}  // namespace zorvex::discovery
