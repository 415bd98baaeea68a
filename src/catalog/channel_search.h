// What the catalog adds to a channel's own texts when it is searched, and the in-memory search
// of one channel record. The words a channel does not carry itself come from fixed tables: the
// network of a well-known provider id, the other names of a kids or cartoon category, and the
// readable names of its country and subdivision codes. All texts are folded by text_folding.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "common/error.h"

namespace zorvex::catalog {

// "abc", "cbs", "nbc" or "fox" for a provider id that is exactly "ABC.us", "CBS.us", "NBC.us"
// or "Fox.us" (case-sensitive), alone or followed by "@" and a feed suffix of 1 to 256 ASCII
// letters, digits, ".", "-" and "_" that starts with a letter or digit; else the empty text.
std::string provider_network_word(std::optional<std::string_view> provider_id);

// For a category that collapses exactly to a word of a keyword group (kids, children,
// children's, childrens / animation, cartoon, cartoons), the group's other words in table order
// joined by line feeds; else the empty text.
std::string category_alias_text(std::string_view category);

// The label of a code: kind "country" looks in the country labels, "state" in the subdivision
// labels; anything else, or a code without a label, is the value itself.
std::string geography_label(std::string_view kind, std::string_view value);

// The folded geography words of a channel: for country, state and region in this order, each
// present value followed by its label, joined by spaces, then nfkc_normalize.
std::string geography_search_text(std::optional<std::string_view> country, std::optional<std::string_view> region,
                                  std::optional<std::string_view> state);

// A guide programme category widened by its keyword group ("kids" → "kids children children's
// childrens"): compared exactly (case and apostrophe included) after normalize_spacing; any
// other category comes back as given.
std::string expand_guide_category(std::string_view category);

// Whether a channel record in its stored JSON form (name, category, providerId, geography)
// answers a search query the way the paged query's search does: the folded query is empty, or a
// substring of the record's search text, or equals the folded provider id, or its collapsed
// words are a substring of the category's alias text.
// Errors: "catalog-query-invalid" for a query over 256 bytes or with a control character
// (U+0000..U+001F, U+007F..U+009F), or a record whose name or category is not a string.
Result<bool> channel_matches_search(const boost::json::value& channel, std::string_view query);

}  // namespace zorvex::catalog
