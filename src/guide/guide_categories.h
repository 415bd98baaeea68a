// A programme's categories: the rules each must satisfy, their normalization, and the two forms
// the guide stores in guide_program: categories_json, the normalized GuideCategory objects (what
// the programme rows answer and the pay-per-view and sports SQL functions read), and
// categories_key, the canonical pair list [[text, language or null], ...]: each text NFKC, lower
// case, its white space single blanks, each language in ASCII lower case, sorted by text then
// language (none first), no pair twice, compact. The selected summary compares programmes by the
// key and refuses a stored key that is not exactly what the encoder would write. Also the
// programme's search text.
//
// The category rules answer English sentences, which the XMLTV reader passes on as its error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

inline constexpr std::size_t kMaxStoredCategoryKeyBytes = 65'536;
inline constexpr std::size_t kMaxStoredCategoryPairs = 32;

// The rules of one category and of a programme's list live with the category record.
using catalog::CategoryResult;
using catalog::check_guide_category;
using catalog::kMaxCategoryBytesTotal;
using catalog::kMaxCategoryTextBytes;
using catalog::kMaxProgramCategories;
using catalog::normalize_category_text;
using catalog::normalize_guide_categories;
std::vector<GuideCategory> canonical_guide_categories(const std::vector<GuideCategory>& categories);
std::vector<GuideCategory> sorted_guide_categories(const std::vector<GuideCategory>& categories);
std::string guide_categories_key(const std::vector<GuideCategory>& categories);

// Title, description and the categories' search terms (with the kids and animation synonyms),
// NFKC, lower case, single blanks.
std::string guide_program_search_text(std::string_view title, const std::optional<std::string>& description,
                                      const std::vector<GuideCategory>& categories);

// The code a storage step answers for a category sentence: "guide-category-byte-limit" for the
// byte limit, else "guide-invalid-category"; the sentence is the context.
Error category_error(const std::string& sentence);

struct EncodedCategories {
  std::string json;  // categories_json
  std::string key;   // categories_key
};

// Errors: category_error of the first sentence.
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
