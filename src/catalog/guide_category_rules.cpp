/*
 * Holds a programme's categories to their limits and brings a list into its stored form.
 * check_guide_category grows a list one category at a time, normalize_guide_categories takes a
 * finished list, and both go through check_category with a running count and byte total, so they
 * accept the same lists. Normalizing first checks the whole list as given, then trims, drops
 * repeats and sorts. The canonical form serves only as the key for comparing and ordering; the
 * result carries the trimmed text and the language as written. The first broken rule ends the work
 * with its sentence.
 */
#include "catalog/guide_category_rules.h"

#include <algorithm>

#include "catalog/text_folding.h"
#include "database/guide_schema.h"

namespace zorvex::catalog {
namespace {

// ASCII is enough for a language, since valid_language lets only ASCII letters, digits and hyphens
// through before canonical is called.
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

}  // namespace

namespace {

constexpr std::string_view kCountLimit = "Guide program exceeds its category count limit.";
constexpr std::string_view kTextInvalid = "Guide category text is empty, invalid or too long.";
constexpr std::string_view kLanguageInvalid = "Guide category language is invalid.";
constexpr std::string_view kByteLimit = kCategoryByteLimitSentence;
constexpr std::string_view kNormalizedEmpty = "Guide category normalized text is empty.";

// U+007F to U+009F: DEL, and 0xC2 0x80..0x9F in UTF-8.
bool holds_c1_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0x7F) return true;
    // In well-formed UTF-8 0xC2 occurs only as a lead byte, so the pair cannot match inside
    // another character. U+0085 (C2 85) is caught, while U+00A9 (C2 A9) passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// An empty language is refused. A category without one leaves the optional unset, and
// check_category then skips this test.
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

// The rules for one more category on a list of `count` categories holding `total` text bytes.
CategoryResult check_category(std::string_view text, std::optional<std::string_view> language, std::size_t count,
                              std::size_t total) {
  // `count` excludes the new category: the 32nd arrives with 31 and passes, the 33rd arrives with
  // 32 and is refused.
  if (count >= kMaxProgramCategories) return std::unexpected(std::string(kCountLimit));
  if (!database::validate_guide_text(text, kMaxCategoryTextBytes, true) || holds_c1_control(text)) {
    return std::unexpected(std::string(kTextInvalid));
  }
  if (language && !valid_language(*language)) return std::unexpected(std::string(kLanguageInvalid));
  // Exactly 4096 bytes still pass: eight texts of 512 fill the list, and one byte more is refused
  // long before the count limit is reached.
  if (total + text.size() > kMaxCategoryBytesTotal) return std::unexpected(std::string(kByteLimit));
  return {};
}

}  // namespace

CategoryResult check_guide_category(std::vector<GuideCategory>& list, std::string_view text,
                                    std::optional<std::string_view> language) {
  // Summed afresh on each call, so the list is the only state between calls and the caller keeps
  // no counter.
  std::size_t total = 0;
  for (const auto& category : list) total += category.text.size();
  if (auto checked = check_category(text, language, list.size(), total); !checked) return checked;
  list.push_back({std::string(text), language ? std::optional<std::string>(*language) : std::nullopt});
  return {};
}

std::expected<std::vector<GuideCategory>, std::string> normalize_guide_categories(
    const std::vector<GuideCategory>& categories) {
  // Each checked as if appended to the ones before it.
  std::size_t total = 0;
  for (std::size_t i = 0; i < categories.size(); ++i) {
    const auto& category = categories[i];
    const auto language = category.language ? std::optional<std::string_view>(*category.language) : std::nullopt;
    if (auto checked = check_category(category.text, language, i, total); !checked) return std::unexpected(checked.error());
    // Counts the text as given, before trimming and before repeats are dropped, so blanks and
    // repeats use up the limit too.
    total += category.text.size();
  }
  if (categories.size() == 1) {  // most programmes with categories have one: nothing repeats, nothing to sort
    GuideCategory written{std::string(trim_white_space(categories[0].text)), categories[0].language};
    // The same test as on `key.text` below, so this short path refuses what the general one would.
    if (normalize_category_text(written.text).empty()) return std::unexpected(std::string(kNormalizedEmpty));
    std::vector<GuideCategory> one;
    one.push_back(std::move(written));
    return one;
  }
  std::vector<std::pair<GuideCategory, GuideCategory>> kept;  // (canonical key, category as written)
  for (const auto& category : categories) {
    GuideCategory written{std::string(trim_white_space(category.text)), category.language};
    GuideCategory key = canonical(written);
    if (key.text.empty()) return std::unexpected(std::string(kNormalizedEmpty));
    // A linear search is enough, as the checks above leave at most 32 categories. "News" with "en"
    // and then " news " with "EN" share the key ("news", "en"), and the first is kept.
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const auto& entry) { return entry.first == key; });
    if (!seen) kept.emplace_back(std::move(key), std::move(written));
  }
  // The keys are distinct by now, so their order does not depend on the order of the input.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return pair_less(a.first, b.first); });
  std::vector<GuideCategory> normalized;
  normalized.reserve(kept.size());
  for (auto& entry : kept) normalized.push_back(std::move(entry.second));
  return normalized;
}

std::string normalize_category_text(std::string_view text) {
  // NFKC goes first because it can itself produce blanks: U+00A0 becomes a plain space, which the
  // spacing step must still see.
  return normalize_spacing(nfkc_normalize(text));
}

}  // namespace zorvex::catalog
