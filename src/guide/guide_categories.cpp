#include "guide/guide_categories.h"

#include <algorithm>

#include <boost/json/parse.hpp>

#include "catalog/channel_search.h"
#include "catalog/text_folding.h"
#include "common/json/writer.h"
#include "database/guide_schema.h"

namespace zorvex::guide {
namespace {

std::unexpected<Error> invalid_stored(std::string context) {
  return fail("guide-invalid-stored-category", std::move(context));
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Text first, then language with none before any.
bool pair_less(const GuideCategory& a, const GuideCategory& b) {
  if (a.text != b.text) return a.text < b.text;
  return a.language < b.language;  // std::optional: none orders first
}

Result<GuideCategory> read_pair(const boost::json::value& element) {
  if (!element.is_array()) return invalid_stored("invalid type, expected a category pair");
  const auto& pair = element.get_array();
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

// A refused character of a category text: below U+0020 but tab, line feed and carriage return,
// or U+007F..U+009F (in UTF-8, 0x7F and 0xC2 followed by 0x80..0x9F).
bool has_refused_category_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    if (c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool valid_category_language(std::string_view language) {
  if (language.empty() || language.size() > kMaxCategoryLanguageBytes) return false;
  return std::all_of(language.begin(), language.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

GuideCategory category_key(const GuideCategory& category) {
  GuideCategory key{normalize_category_text(catalog::trim_white_space(category.text)), std::nullopt};
  if (category.language) key.language = ascii_lower(*category.language);
  return key;
}

}  // namespace

Result<void> check_guide_category(std::vector<GuideCategory>& list, std::string_view text,
                                  const std::optional<std::string>& language) {
  if (list.size() >= kMaxProgramCategories) return fail("Guide program exceeds its category count limit.");
  if (catalog::trim_white_space(text).empty() || text.size() > kMaxCategoryTextBytes ||
      has_refused_category_character(text)) {
    return fail("Guide category text is empty, invalid or too long.");
  }
  if (language && !valid_category_language(*language)) return fail("Guide category language is invalid.");
  std::size_t bytes = text.size();
  for (const auto& category : list) bytes += category.text.size();
  if (bytes > kMaxProgramCategoryTextBytes) return fail("Guide program exceeds its category byte limit.");
  list.push_back(GuideCategory{std::string(text), language});
  return {};
}

std::string normalize_category_text(std::string_view text) { return catalog::collapse_search_words(text); }

Result<std::vector<GuideCategory>> normalize_guide_categories(const std::vector<GuideCategory>& categories) {
  std::vector<GuideCategory> checked;
  checked.reserve(categories.size());
  for (const auto& category : categories) {
    if (auto added = check_guide_category(checked, category.text, category.language); !added) {
      return std::unexpected(added.error());
    }
  }
  std::vector<std::pair<GuideCategory, GuideCategory>> kept;  // key, category
  for (const auto& category : checked) {
    GuideCategory key = category_key(category);
    if (key.text.empty()) return fail("Guide category normalized text is empty.");
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const auto& entry) { return entry.first == key; });
    if (!seen) {
      kept.emplace_back(std::move(key),
                        GuideCategory{std::string(catalog::trim_white_space(category.text)), category.language});
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return pair_less(a.first, b.first); });
  std::vector<GuideCategory> normalized;
  normalized.reserve(kept.size());
  for (auto& entry : kept) normalized.push_back(std::move(entry.second));
  return normalized;
}

std::vector<GuideCategory> sorted_guide_categories(const std::vector<GuideCategory>& categories) {
  std::vector<GuideCategory> keys;
  keys.reserve(categories.size());
  for (const auto& category : categories) keys.push_back(category_key(category));
  std::sort(keys.begin(), keys.end(), pair_less);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::string guide_program_search_text(std::string_view title, const std::optional<std::string>& description,
                                      const std::vector<GuideCategory>& categories) {
  std::string text(title);
  text.push_back(' ');
  if (description) text += *description;
  text.push_back(' ');
  for (std::size_t i = 0; i < categories.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += catalog::expand_guide_category(normalize_category_text(categories[i].text));
  }
  return catalog::collapse_search_words(text);
}

Result<EncodedCategories> encode_guide_categories(const std::vector<GuideCategory>& categories) {
  std::vector<GuideCategory> pairs;
  pairs.reserve(categories.size());
  for (const auto& category : categories) {
    GuideCategory pair{database::normalize_guide_channel_name(category.text), std::nullopt};
    if (pair.text.empty()) return fail("guide-invalid-category");
    if (category.language) pair.language = ascii_lower(*category.language);
    pairs.push_back(std::move(pair));
  }
  std::sort(pairs.begin(), pairs.end(), pair_less);
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return EncodedCategories{record::write_text(categories), write_category_key(pairs)};
}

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
  if (text.size() > kMaxStoredCategoryKeyBytes) return invalid_stored("stored key too long");
  auto pairs = read_category_key(text);
  if (!pairs) return pairs;
  if (pairs->size() > kMaxStoredCategoryPairs) return invalid_stored("too many category pairs");
  auto encoded = encode_guide_categories(*pairs);
  if (!encoded || encoded->key != text) return invalid_stored("stored key is not canonical");
  return pairs;
}

Result<std::vector<GuideCategory>> read_categories_json(std::string_view text) {
  auto categories = record::read_text<std::vector<GuideCategory>>(text);
  if (!categories) return invalid_stored(categories.error().text());
  return std::move(*categories);
}

}  // namespace zorvex::guide
