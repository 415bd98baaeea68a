// The Library of Congress provider ("loc"): its film and video search answers become search
// hits with the next page number, and an item document becomes one provider item whose
// resources and file trees become variants (one per distinct asset id and media address).
// Pure functions of the JSON given; thread-safe. Every failure rejects the whole page or item.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "archives/archive_provider_contract/provider_records.h"
#include "common/error.h"

namespace zorvex::archives {

// Errors: "archive-loc-response-invalid", "archive-loc-result-limit" (over 150 results),
// "archive-loc-duplicate-item", "archive-loc-continuation-invalid".
Result<SearchPage> parse_loc_search(const boost::json::value& answer);

// The item id of an item page address (http or https, the web host, "/item/<id>/", nothing
// else). Error: "archive-loc-response-invalid".
Result<std::string> loc_item_key(std::string_view address);

// Errors: "archive-loc-response-invalid", "archive-loc-item-mismatch", "archive-loc-field-limit",
// and the resource codes "archive-loc-resource-limit", "archive-loc-file-limit",
// "archive-loc-file-depth-limit", "archive-loc-files-invalid".
Result<ProviderItem> parse_loc_item(std::string_view item_id, const boost::json::value& document);

// Texts of several JSON values (strings or arrays of at most 256), collapsed, first-seen order,
// no repeats, at most 256 in all and 65536 bytes each. Error: "archive-loc-field-limit".
Result<std::vector<std::string>> loc_text_union(std::initializer_list<const boost::json::value*> values);
// The union joined with spaces; absent when empty. Error: "archive-loc-field-limit".
Result<std::optional<std::string>> loc_text_joined(std::initializer_list<const boost::json::value*> values);
// Markup removed, no-break spaces and XML references decoded (all or none), collapsed.
std::optional<std::string> loc_clean_html_text(const std::optional<std::string>& text);
std::optional<std::int64_t> loc_release_year(const boost::json::value& item);

// The candidate variants of an item's resources in discovery order, and their download flags.
struct LocResources {
  std::vector<ProviderVariant> candidates;
  std::vector<bool> download_flags;
};
Result<LocResources> collect_loc_resources(const boost::json::value* resources, std::string_view item_id);
// One variant per (asset id, address), ordered by asset id and then address; the descriptive
// fields are the group's consensus.
std::vector<ProviderVariant> merge_loc_variants(const std::vector<ProviderVariant>& candidates);
// A positive count as canonical decimal text, from a string or a whole number; else absent.
std::optional<std::string> loc_count_text(const boost::json::value* value);

}  // namespace zorvex::archives
