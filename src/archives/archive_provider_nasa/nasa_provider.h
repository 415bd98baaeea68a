// The NASA image and video library provider ("nasa"): its search answers become search hits
// with the next page number, and a search record with its asset list becomes one provider item
// with one variant per asset address. Descriptive fields come from the search record; only the
// files come from the asset endpoint. Pure functions of the JSON given; thread-safe. Every
// failure rejects the whole page or item.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "archives/archive_provider_contract/provider_records.h"
#include "common/error.h"

namespace zorvex::archives {

// Errors: "archive-nasa-response-invalid", "archive-nasa-result-limit" (over 100 items),
// "archive-nasa-link-limit" (over 32 links), "archive-nasa-continuation-invalid",
// "archive-nasa-item-id-invalid", "archive-nasa-duplicate-item", "archive-nasa-source-invalid".
Result<SearchPage> parse_nasa_search(const boost::json::value& answer);

// `item` is the hit's search record, `assets` the asset endpoint's answer. Errors: as above, and
// "archive-nasa-item-mismatch", "archive-nasa-asset-mismatch", "archive-nasa-file-limit" (over
// 1000 assets), "archive-nasa-field-limit".
Result<ProviderItem> parse_nasa_item(std::string_view expected_id, const boost::json::value& item,
                                     const boost::json::value& assets);

// A keyword, creator or language list: a string or an array of at most 256, collapsed, blank and
// repeated entries dropped. Error: "archive-nasa-field-limit".
Result<std::vector<std::string>> nasa_text_list(const boost::json::value* value);
// The item's collection file address over HTTPS.
Result<std::string> nasa_source_url(const boost::json::value& item, std::string_view item_id);
// "https://", the API host, "/asset/" and the encoded id.
Result<std::string> nasa_metadata_url(std::string_view item_id);
bool nasa_asset_href_matches(std::string_view address, std::string_view expected_path);

}  // namespace zorvex::archives
