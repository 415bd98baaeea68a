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

}  // namespace

namespace {

constexpr std::string_view kCountLimit = "Guide program exceeds its category count limit.";
constexpr std::string_view kTextInvalid = "Guide category text is empty, invalid or too long.";
constexpr std::string_view kLanguageInvalid = "Guide category language is invalid.";
constexpr std::string_view kByteLimit = "Guide program exceeds its category byte limit.";
constexpr std::string_view kNormalizedEmpty = "Guide category normalized text is empty.";

// U+007F to U+009F: DEL, and 0xC2 0x80..0x9F in UTF-8.
bool holds_c1_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool valid_language(std::string_view language) {
  if (language.empty() || language.size() > 32) return false;
  return std::all_of(language.begin(), language.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

GuideCategory canonical(const GuideCategory& category) {
  GuideCategory out{normalize_category_text(category.text), std::nullopt};
  if (category.language) out.language = ascii_lower(*category.language);
  return out;
}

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

CategoryResult check_guide_category(std::vector<GuideCategory>& list, std::string_view text,
                                    std::optional<std::string_view> language) {
  if (list.size() >= kMaxProgramCategories) return std::unexpected(std::string(kCountLimit));
  if (!validate_guide_text(text, kMaxCategoryTextBytes, true) || holds_c1_control(text)) {
    return std::unexpected(std::string(kTextInvalid));
  }
  if (language && !valid_language(*language)) return std::unexpected(std::string(kLanguageInvalid));
  std::size_t total = text.size();
  for (const auto& category : list) total += category.text.size();
  if (total > kMaxCategoryBytesTotal) return std::unexpected(std::string(kByteLimit));
  list.push_back({std::string(text), language ? std::optional<std::string>(*language) : std::nullopt});
  return {};
}

std::expected<std::vector<GuideCategory>, std::string> normalize_guide_categories(
    const std::vector<GuideCategory>& categories) {
  std::vector<GuideCategory> checked;
  for (const auto& category : categories) {
    const auto language = category.language ? std::optional<std::string_view>(*category.language) : std::nullopt;
    if (auto added = check_guide_category(checked, category.text, language); !added) {
      return std::unexpected(added.error());
    }
  }
  std::vector<std::pair<GuideCategory, GuideCategory>> kept;  // (canonical key, category as written)
  for (const auto& category : checked) {
    GuideCategory written{std::string(catalog::trim_white_space(category.text)), category.language};
    GuideCategory key = canonical(written);
    if (key.text.empty()) return std::unexpected(std::string(kNormalizedEmpty));
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const auto& entry) { return entry.first == key; });
    if (!seen) kept.emplace_back(std::move(key), std::move(written));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return pair_less(a.first, b.first); });
  std::vector<GuideCategory> normalized;
  for (auto& entry : kept) normalized.push_back(std::move(entry.second));
  return normalized;
}

std::string normalize_category_text(std::string_view text) {
  return catalog::normalize_spacing(catalog::nfkc_normalize(text));
}

std::vector<GuideCategory> canonical_guide_categories(const std::vector<GuideCategory>& categories) {
  std::vector<GuideCategory> out;
  out.reserve(categories.size());
  for (const auto& category : categories) out.push_back(canonical(category));
  return out;
}

std::vector<GuideCategory> sorted_guide_categories(const std::vector<GuideCategory>& categories) {
  auto sorted = canonical_guide_categories(categories);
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
  text += description.value_or("");
  text += ' ';
  for (std::size_t i = 0; i < categories.size(); ++i) {
    if (i > 0) text += ' ';
    text += search_term(categories[i], normalize_category_text(categories[i].text));
  }
  return normalize_category_text(text);
}

Error category_error(const std::string& sentence) {
  return Error{sentence == kByteLimit ? "guide-category-byte-limit" : "guide-invalid-category", sentence};
}

Result<EncodedCategories> encode_guide_categories(const std::vector<GuideCategory>& categories) {
  auto normalized = normalize_guide_categories(categories);
  if (!normalized) return std::unexpected(category_error(normalized.error()));
  return EncodedCategories{record::write_text(*normalized), guide_categories_key(*normalized)};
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
  if (guide_categories_key(*pairs) != text) return invalid_stored("stored key is not canonical");
  return pairs;
}

Result<std::vector<GuideCategory>> read_categories_json(std::string_view text) {
  auto categories = record::read_text<std::vector<GuideCategory>>(text);
  if (!categories) return invalid_stored(categories.error().text());
  return std::move(*categories);
}

}  // namespace zorvex::guide
