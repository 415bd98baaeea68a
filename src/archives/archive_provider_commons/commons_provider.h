// The Wikimedia Commons provider ("commons"): a search answer (a search generator over the
// file namespace with the video information properties) becomes search hits with an optional
// continuation token, and a file page becomes one provider item whose variants are the original
// file and every transcoded derivative. Every failure is "archive-commons-metadata-invalid" and
// rejects the whole page or item. Pure functions of the JSON given; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "archives/archive_provider_contract/provider_records.h"
#include "common/error.h"

namespace zorvex::archives {

Result<SearchPage> parse_commons_search(const boost::json::value& answer);
// `answer` is an item request's answer or one page object of a search answer.
Result<ProviderItem> parse_commons_item(std::string_view expected_id, const boost::json::value& answer);
std::string commons_item_request_url(std::string_view page_id);
// Split at "|", pieces trimmed, empty ones dropped; repeats stay.
std::vector<std::string> split_pipe_list(const std::optional<std::string>& text);
std::string commons_variant_key(const std::optional<std::string>& transcode_key, std::string_view address);

}  // namespace zorvex::archives
