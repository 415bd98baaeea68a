/*
 * Decides whether one channel record answers a search query, and supplies the extra words that
 * make it findable. channel_matches_search joins the folded name, category, network word and
 * geography into one text and looks for the folded query there; only when that and the provider id
 * fail does it try the category's aliases. The keyword groups serve two functions with different
 * rules: category_alias_text folds the category and leaves its own word out, while
 * expand_guide_category only normalises spacing and keeps the word.
 */
#include "catalog/channel_search.h"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <cstdint>

#include "catalog/geography_labels.h"
#include "catalog/text_folding.h"

namespace zorvex::catalog {
namespace {

// The length shared by every key of kProviderNetworks; a key of another length would never match.
constexpr std::size_t kNetworkPrefixBytes = 6;
constexpr std::size_t kFeedSuffixBytes = 256;
constexpr std::size_t kQueryBytes = 256;

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kProviderNetworks{{
    {"Fox.us", "fox"}, {"NBC.us", "nbc"}, {"CBS.us", "cbs"}, {"ABC.us", "abc"}}};

// The category keyword groups, each word in its order; the second group has three words.
constexpr std::array<std::array<std::string_view, 4>, 2> kCategoryGroups{{
    {"kids", "children", "children's", "childrens"},
    {"animation", "cartoon", "cartoons", ""},
}};

using KeywordGroup = std::array<std::string_view, 4>;

const KeywordGroup* keyword_group_of(std::string_view word) {
  // The shorter group is padded with an empty word, which an empty category would otherwise match.
  if (word.empty()) return nullptr;
  for (const auto& group : kCategoryGroups) {
    if (std::find(group.begin(), group.end(), word) != group.end()) return &group;
  }
  return nullptr;
}

// The group's words in order, without `left_out`, one separator between each two.
std::string join_group(const KeywordGroup& group, char separator, std::string_view left_out) {
  std::string joined;
  for (auto word : group) {
    // Skips the padding too. An empty `left_out` drops no real word; "cartoon" with a line feed
    // gives "animation\ncartoons".
    if (word.empty() || word == left_out) continue;
    if (!joined.empty()) joined += separator;
    joined += word;
  }
  return joined;
}

// Compares ranges because std::isalnum depends on the locale and is undefined for negative char
// values.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_feed_suffix(std::string_view suffix) {
  if (suffix.empty() || suffix.size() > kFeedSuffixBytes || !is_ascii_alnum(suffix.front())) return false;
  for (char c : suffix) {
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// A null object, a missing key and a value of another type all give nullopt, so callers can pass
// on an absent geography unchecked. The view points into the JSON value and must not outlive it.
std::optional<std::string_view> string_member(const boost::json::object* object, std::string_view key) {
  const auto* found = object != nullptr ? object->if_contains(key) : nullptr;
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_string());
}

}  // namespace

std::string provider_network_word(std::optional<std::string_view> provider_id) {
  if (!provider_id) return {};
  auto prefix = *provider_id;
  // Splits at the first "@", so a second one lands in the suffix and fails there: "ABC.us@E@st"
  // has the suffix "E@st". A bad suffix voids the whole id.
  if (const auto at = prefix.find('@'); at != std::string_view::npos) {
    if (!valid_feed_suffix(prefix.substr(at + 1))) return {};
    prefix = prefix.substr(0, at);
  }
  if (prefix.size() != kNetworkPrefixBytes) return {};
  for (const auto& [network, word] : kProviderNetworks) {
    if (prefix == network) return std::string(word);
  }
  return {};
}

std::string category_alias_text(std::string_view category) {
  const auto collapsed = collapse_search_words(category);
  const auto* group = keyword_group_of(collapsed);
  // Queries holding a line feed are refused, so a match cannot run from one alias into the next.
  return group != nullptr ? join_group(*group, '\n', collapsed) : std::string();
}

std::string geography_label(std::string_view kind, std::string_view value) {
  const TextTable* table = kind == "country" ? &geography_label_tables().country_labels
                           : kind == "state" ? &geography_label_tables().subdivision_labels
                                             : nullptr;
  if (table != nullptr) {
    if (const auto found = table->find(std::string(value)); found != table->end()) return found->second;
  }
  return std::string(value);
}

std::string geography_search_text(std::optional<std::string_view> country, std::optional<std::string_view> region,
                                  std::optional<std::string_view> state) {
  std::string words;
  // State comes before region here, unlike in the parameter list. A region has no label and so
  // appears twice: country "US" with region "West" gives "us united states west west" once folded.
  for (const auto& [kind, value] : {std::pair{std::string_view("country"), country},
                                    std::pair{std::string_view("state"), state},
                                    std::pair{std::string_view("region"), region}}) {
    if (!value) continue;
    if (!words.empty()) words += ' ';
    words += *value;
    words += ' ';
    words += geography_label(kind, *value);
  }
  return nfkc_normalize(words);
}

std::string expand_guide_category(std::string_view category) {
  const auto* group = keyword_group_of(normalize_spacing(category));
  return group != nullptr ? join_group(*group, ' ', {}) : std::string(category);
}

Result<bool> channel_matches_search(const boost::json::value& channel, std::string_view query) {
  // The limit counts the query's bytes as given, before folding and trimming.
  if (query.size() > kQueryBytes || has_control_character(query)) return fail("catalog-query-invalid");
  const auto* record = channel.if_object();
  const auto name = string_member(record, "name");
  const auto category = string_member(record, "category");
  // Also catches a value that is not an object: a null `record` yields no name, so the use of
  // `record` below is reached only with an object.
  if (!name || !category) return fail("catalog-query-invalid");
  const auto provider_id = string_member(record, "providerId");
  const auto* geography_value = record->if_contains("geography");
  const auto* geography = geography_value != nullptr ? geography_value->if_object() : nullptr;

  // The parts form one string, so a query may span two of them, such as the category and the
  // network word in "kids abc".
  const auto search_text = nfkc_normalize(*name) + ' ' + nfkc_normalize(*category) + ' ' +
                           provider_network_word(provider_id) + ' ' +
                           geography_search_text(string_member(geography, "country"),
                                                 string_member(geography, "region"),
                                                 string_member(geography, "state"));
  const auto folded_query = nfkc_normalize(query);
  const auto q = trim_search_separators(folded_query);
  // The provider id must equal the whole query; a part of it does not match.
  if (q.empty() || search_text.find(q) != std::string::npos || nfkc_normalize(provider_id.value_or("")) == q) {
    return true;
  }
  const auto words = collapse_search_words(q);
  // The empty test is needed because find with an empty string succeeds on any text.
  return !words.empty() && category_alias_text(*category).find(words) != std::string::npos;
}

}  // namespace zorvex::catalog
