// A programme's categories as the guide stores them, in two columns of guide_program:
// categories_json, the GuideCategory objects as the guide gave them (what the programme rows
// answer and the pay-per-view and sports SQL functions read), and categories_key, the canonical
// pair list: [[text, language or null], ...], each text in the channel-name normal form and each
// language in ASCII lower case, sorted by text then language (none first), no pair twice,
// compact. The selected summary compares programmes by the key and refuses a stored key that is
// not exactly what the encoder would write.
#pragma once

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

}  // namespace zorvex::guide
