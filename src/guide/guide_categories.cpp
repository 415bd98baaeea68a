/*
 * Encodes a programme's categories for storage, reads the stored forms back and builds the search
 * text. Encoding checks and normalizes the list once, then writes both the JSON and the key from
 * that one result. The key passes through canonical form, sorting and removal of repeats before it
 * is written. The strict key reader runs the same steps on what it has read and compares the
 * bytes, so a change to any of them also changes which stored keys are accepted.
 */
#include "guide/guide_categories.h"

#include <algorithm>

#include <boost/json/parse.hpp>

#include "common/json/writer.h"
#include "catalog/text_folding.h"
#include "database/guide_schema.h"
#include "guide/guide_rules.h"

namespace zorvex::guide {
namespace {

std::unexpected<Error> invalid_stored(std::string context) {
  return fail("guide-invalid-stored-category", std::move(context));
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact: "PT-br" becomes "pt-br".
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Text first, then language with none before any.
bool pair_less(const GuideCategory& a, const GuideCategory& b) {
  // Compares bytes, not by locale, so the same categories give the same key on every machine.
  if (a.text != b.text) return a.text < b.text;
  return a.language < b.language;  // std::optional: none orders first
}

Result<GuideCategory> read_pair(const boost::json::value& element) {
  if (!element.is_array()) return invalid_stored("invalid type, expected a category pair");
  const auto& pair = element.get_array();
  // The length is settled before pair[0] and pair[1] are touched; an empty array answers "invalid
  // length 0".
  if (pair.size() < 2) {
    return invalid_stored("invalid length " + std::to_string(pair.size()) + ", expected a category pair");
  }
  if (pair.size() > 2) return invalid_stored("trailing characters");
  if (!pair[0].is_string() || !(pair[1].is_string() || pair[1].is_null())) {
    return invalid_stored("invalid type, expected a text and a language or null");
  }
  GuideCategory category{std::string(pair[0].get_string()), std::nullopt};
  if (pair[1].is_string()) category.language = std::string(pair[1].get_string());
  return category;
}

}  // namespace

namespace {

GuideCategory canonical(const GuideCategory& category) {
  GuideCategory out{normalize_category_text(category.text), std::nullopt};
  // Tests presence, not content: a missing language stays missing and an empty one stays an empty
  // text, which sorts after none.
  if (category.language) out.language = ascii_lower(*category.language);
  return out;
}

// Returns a reference either to a static list or into `category`, so the result must not outlive
// the category. Only a whole text selects synonyms: "Cartoon" gives all three animation words,
// while "cartoon hour" gives just itself, not yet normalized, since the caller normalizes the
// joined text.
const std::string& search_term(const GuideCategory& category, const std::string& normalized) {
  static const std::string kKids = "kids children children's childrens";
  static const std::string kAnimation = "animation cartoon cartoons";
  if (normalized == "kids" || normalized == "children" || normalized == "childrens" || normalized == "children's") {
    return kKids;
  }
  if (normalized == "cartoon" || normalized == "cartoons" || normalized == "animation") return kAnimation;
  return category.text;
}

}  // namespace

std::vector<GuideCategory> canonical_guide_categories(const std::vector<GuideCategory>& categories) {
  std::vector<GuideCategory> out;
  out.reserve(categories.size());
  for (const auto& category : categories) out.push_back(canonical(category));
  return out;
}

std::vector<GuideCategory> sorted_guide_categories(const std::vector<GuideCategory>& categories) {
  auto sorted = canonical_guide_categories(categories);
  // Canonical form has to come first, or "News" and "news" would count as two. Sorting has to
  // precede unique, which removes only neighbouring repeats.
  std::sort(sorted.begin(), sorted.end(), pair_less);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

std::string guide_categories_key(const std::vector<GuideCategory>& categories) {
  return write_category_key(sorted_guide_categories(categories));
}

std::string guide_program_search_text(std::string_view title, const std::optional<std::string>& description,
                                      const std::vector<GuideCategory>& categories) {
  std::string text(title);
  text += ' ';
  // A missing description leaves two blanks in a row, which the final normalization reduces to
  // one.
  text += description.value_or("");
  text += ' ';
  for (std::size_t i = 0; i < categories.size(); ++i) {
    if (i > 0) text += ' ';
    text += search_term(categories[i], normalize_category_text(categories[i].text));
  }
  return normalize_category_text(text);
}

Error category_error(const std::string& sentence) {
  // The code is chosen by comparing the whole sentence, so the byte limit must be reported with
  // exactly this constant.
  return Error{sentence == catalog::kCategoryByteLimitSentence ? "guide-category-byte-limit" : "guide-invalid-category", sentence};
}

Result<EncodedCategories> encode_guide_categories(const std::vector<GuideCategory>& categories) {
  auto normalized = normalize_guide_categories(categories);
  if (!normalized) return std::unexpected(category_error(normalized.error()));
  return EncodedCategories{record::write_text(*normalized), guide_categories_key(*normalized)};
}

// Writes the pairs in the order given, without sorting or checking. A text without language and
// the same text in English give [["news",null],["news","en"]]; no pairs give [].
std::string write_category_key(const std::vector<GuideCategory>& pairs) {
  json::Writer w;
  w.raw('[');
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) w.raw(',');
    w.raw('[');
    w.string(pairs[i].text);
    w.raw(',');
    if (pairs[i].language) {
      w.string(*pairs[i].language);
    } else {
      w.null();
    }
    w.raw(']');
  }
  w.raw(']');
  return w.take();
}

Result<std::vector<GuideCategory>> read_category_key(std::string_view text) {
  boost::system::error_code error;
  // With an error code passed, malformed text is reported instead of thrown. Empty text fails
  // here, while "[]" is a valid key with no pairs.
  const auto parsed = boost::json::parse(text, error);
  if (error) return invalid_stored(error.message());
  if (!parsed.is_array()) return invalid_stored("invalid type, expected a list of category pairs");
  std::vector<GuideCategory> pairs;
  for (const auto& element : parsed.get_array()) {
    auto pair = read_pair(element);
    if (!pair) return std::unexpected(pair.error());
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

Result<std::vector<GuideCategory>> read_canonical_category_key(std::string_view text) {
  // Checked before parsing, so an oversized value costs no parse.
  if (text.size() > kMaxStoredCategoryKeyBytes) return invalid_stored("stored key too long");
  auto pairs = read_category_key(text);
  if (!pairs) return pairs;
  if (pairs->size() > kMaxStoredCategoryPairs) return invalid_stored("too many category pairs");
  // One comparison refuses wrong order, repeats, capitals and extra blanks: [["news", null]]
  // re-encodes without the blank and no longer matches. It relies on normalization leaving already
  // normalized text unchanged.
  if (guide_categories_key(*pairs) != text) return invalid_stored("stored key is not canonical");
  return pairs;
}

Result<std::vector<GuideCategory>> read_categories_json(std::string_view text) {
  // Checks only that the text reads as category records; the category rules and normal form are
  // not tested again.
  auto categories = record::read_text<std::vector<GuideCategory>>(text);
  if (!categories) return invalid_stored(categories.error().text());
  return std::move(*categories);
}

}  // namespace zorvex::guide
