// The "geography" object of the list queries (the catalog page and the guide's programme and
// listed-channel queries): "country", "region" and "state", each null or a place code, or
// "countries" alone with 2 to 64 distinct codes. One check serves every query, so a filter the
// catalog list accepts is accepted by the guide's lists too.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace zorvex::catalog {

// A place code: 1 to 32 bytes, each "A" to "Z", "0" to "9", "_" or "-"; compared byte for byte
// with the stored columns, so lower case is refused rather than folded.
bool check_geography_code(std::string_view code);

// A "countries" list: 2 to 64 codes, each a place code, no two equal byte for byte.
bool check_geography_codes(std::vector<std::string> codes);

// True when the object obeys the rules above; an empty object (no restriction) passes.
bool valid_geography_filter(const std::map<std::string, boost::json::value>& geography);

}  // namespace zorvex::catalog
