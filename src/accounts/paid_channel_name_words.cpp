#include "accounts/paid_channel_name_words.h"

#include <unicode/uchar.h>

#include <array>

#include "catalog/text_folding.h"
#include "discovery/text_scan.h"

namespace zorvex::accounts {
namespace {

constexpr std::array<std::string_view, 7> kQualityTags = {"60fps", "30fps", "fhd", "uhd", "hd", "sd", "4k"};

bool word_character(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto code = static_cast<UChar32>(c);
  return u_hasBinaryProperty(code, UCHAR_ALPHABETIC) || u_isdigit(code) ||
         (U_GET_GC_MASK(code) & U_GC_N_MASK) != 0;
}


}  // namespace

std::optional<std::string> PaidChannelNameWords::next() {
  while (at_ < name_.size()) {
    std::size_t begin = at_;
    while (begin < name_.size()) {
      const auto [c, length] = discovery::next_code_point(name_.substr(begin));
      if (word_character(c)) break;
      begin += length;
    }
    std::size_t end = begin;
    while (end < name_.size()) {
      const auto [c, length] = discovery::next_code_point(name_.substr(end));
      if (!word_character(c)) break;
      end += length;
    }
    at_ = end;
    if (begin == end) return std::nullopt;
    std::string word = catalog::unicode_lower_case(name_.substr(begin, end - begin));
    if (std::find(kQualityTags.begin(), kQualityTags.end(), word) == kQualityTags.end()) return word;
  }
  return std::nullopt;
}

}  // namespace zorvex::accounts
