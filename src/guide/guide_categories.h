// A programme's categories as the guide stores them, in two columns of guide_program:
// categories_json, the GuideCategory objects as the guide gave them (what the programme rows
// answer and the pay-per-view and sports SQL functions read), and categories_key, the canonical
// pair list: [[text, language or null], ...], each text in the channel-name normal form and each
// language in ASCII lower case, sorted by text then language (none first), no pair twice,
// compact. The selected summary compares programmes by the key and refuses a stored key that is
// not exactly what the encoder would write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

inline constexpr std::size_t kMaxStoredCategoryKeyBytes = 65'536;
inline constexpr std::size_t kMaxStoredCategoryPairs = 32;

struct EncodedCategories {
  std::string json;  // categories_json
  std::string key;   // categories_key
};

// Errors: "guide-invalid-category" for a category whose text is blank once normalized.
Result<EncodedCategories> encode_guide_categories(const std::vector<GuideCategory>& categories);

// The compact pair list of pairs already sorted and free of repeats.
std::string write_category_key(const std::vector<GuideCategory>& pairs);

// The pairs of a stored key in stored order. Each element must be an array of a text and a text
// or null. Errors: "guide-invalid-stored-category" with the reading error as context.
Result<std::vector<GuideCategory>> read_category_key(std::string_view text);

// What the summary requires of a stored key: at most 65,536 bytes, a pair list of at most 32
// pairs, and re-encoding gives back the stored text byte for byte.
// Errors: "guide-invalid-stored-category".
Result<std::vector<GuideCategory>> read_canonical_category_key(std::string_view text);

// The GuideCategory objects of a stored categories_json. Errors: "guide-invalid-stored-category".
Result<std::vector<GuideCategory>> read_categories_json(std::string_view text);

// The category rules a programme's list keeps, with their failures as the sentences the XMLTV
// reader and the guide storage both pass on unchanged (the error code is the sentence).
inline constexpr std::size_t kMaxProgramCategories = 32;
inline constexpr std::size_t kMaxCategoryTextBytes = 512;
inline constexpr std::size_t kMaxProgramCategoryTextBytes = 4'096;
inline constexpr std::size_t kMaxCategoryLanguageBytes = 32;

// Appends the category unchanged to `list`, or answers the first rule it breaks and leaves the
// list as it was: "Guide program exceeds its category count limit.", "Guide category text is
// empty, invalid or too long.", "Guide category language is invalid.", "Guide program exceeds its
// category byte limit.".
Result<void> check_guide_category(std::vector<GuideCategory>& list, std::string_view text,
                                  const std::optional<std::string>& language);

// NFKC, full lower case, white-space runs as one space, ends trimmed.
std::string normalize_category_text(std::string_view text);

// The list passed through check_guide_category, each text trimmed, a category dropped when an
// earlier one has its key (normalized text, ASCII lower-case language), ordered by that key.
// Errors: check_guide_category's sentences, "Guide category normalized text is empty.".
Result<std::vector<GuideCategory>> normalize_guide_categories(const std::vector<GuideCategory>& categories);

// The keys of the list sorted by text then language (none first), equal neighbours removed.
std::vector<GuideCategory> sorted_guide_categories(const std::vector<GuideCategory>& categories);

// Title, description and the categories' search terms (the kids and animation groups widened),
// folded as search text: NFKC, lower case, single spaces.
std::string guide_program_search_text(std::string_view title, const std::optional<std::string>& description,
                                      const std::vector<GuideCategory>& categories);

}  // namespace zorvex::guide
