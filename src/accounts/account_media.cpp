/*
 * Cuts a channel name into the lower-cased words by which names are compared. `channel_name_words`
 * walks the UTF-8 text once and hands each finished run of letters and numbers to `keep_word`,
 * which drops quality words.
 */
#include "accounts/account_media.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace zorvex::accounts {
namespace {

constexpr std::array<std::string_view, 7> kQualityWords = {"hd", "sd", "4k", "fhd", "uhd", "60fps", "30fps"};

// `U8_NEXT` yields a negative value for malformed bytes, so the first test turns them into
// separators.
bool is_word_character(UChar32 c) {
  return c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0);
}

// Lower-casing comes before the lookup, so "FHD" is dropped too. Only whole words match: "hd1" is
// kept.
void keep_word(std::string_view word, std::vector<std::string>& words) {
  if (word.empty()) return;
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  if (std::find(kQualityWords.begin(), kQualityWords.end(), lower) == kQualityWords.end()) {
    words.push_back(std::move(lower));
  }
}

}  // namespace

std::vector<std::string> channel_name_words(std::string_view name) {
  std::vector<std::string> words;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t start = -1;
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t here = at;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (is_word_character(c)) {
      if (start < 0) start = here;
    } else if (start >= 0) {
      keep_word(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(here - start)), words);
      start = -1;
    }
  }
  // A run that reaches the end meets no separator and is closed here.
  if (start >= 0) keep_word(name.substr(static_cast<std::size_t>(start)), words);
  return words;
}

}  // namespace zorvex::accounts
