// One category of a guide programme and the rules every guide reader applies to a programme's
// categories (the guide's XMLTV reader and the account guide's): the limits each category and the
// list must keep, and the normalized list a programme is stored with. The rules answer English
// sentences, which a reader passes on as its error or turns into a skipped programme.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.h"

namespace zorvex::catalog {

// One category of a programme; the language is left out when the guide gives none.
struct GuideCategory {
  std::string text;
  std::optional<std::string> language;
  friend bool operator==(const GuideCategory&, const GuideCategory&) = default;
};

inline constexpr std::size_t kMaxProgramCategories = 32;
inline constexpr std::size_t kMaxCategoryTextBytes = 512;
inline constexpr std::size_t kMaxCategoryBytesTotal = 4096;

// The sentence of the byte limit, which storage answers with a code of its own.
inline constexpr std::string_view kCategoryByteLimitSentence = "Guide program exceeds its category byte limit.";

using CategoryResult = std::expected<void, std::string>;

// Appends the category, unchanged, when the list has room and the text and language pass.
CategoryResult check_guide_category(std::vector<GuideCategory>& list, std::string_view text,
                                    std::optional<std::string_view> language);

// Every category checked, texts trimmed, repeats of one canonical category dropped (the first
// kept as written), ordered by canonical text then language.
std::expected<std::vector<GuideCategory>, std::string> normalize_guide_categories(
    const std::vector<GuideCategory>& categories);

// NFKC, the Unicode lower case, runs of white space one blank, none at the ends.
std::string normalize_category_text(std::string_view text);

}  // namespace zorvex::catalog

namespace zorvex::record {

template <>
struct RecordInfo<catalog::GuideCategory> {
  using R = catalog::GuideCategory;
  static constexpr std::string_view name = "GuideCategory";
  static constexpr auto members =
      std::make_tuple(field("text", &R::text), field("language", &R::language));
};

}  // namespace zorvex::record
