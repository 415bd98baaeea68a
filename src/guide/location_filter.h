// The location filter of the guide's programme query and of the listed channels: the request's
// "geography" object checked and turned into a condition on the catalog `channel` row's
// `country`, `region` and `state` columns, with the codes bound as numbered parameters. Pure: no
// storage, no state.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace zorvex::guide {

using LocationFilter = std::map<std::string, boost::json::value>;

// A condition to append to an open WHERE clause: empty, or beginning with " AND ". Its
// placeholders are numbered from the caller's first parameter on, in the order of `parameters`.
struct LocationSql {
  std::string fragment;
  std::vector<std::string> parameters;
  friend bool operator==(const LocationSql&, const LocationSql&) = default;
};

// Nothing when the filter obeys the geography rules (catalog/geography_filter.h).
// Errors: "guide-invalid-geography".
Result<void> validate_location_filter(const LocationFilter& filter);

// `alias` names the catalog `channel` row in the caller's statement (ASCII letters, digits and
// "_", pasted as is); `first_parameter` is one more than the parameters the statement binds
// already. Errors: "guide-invalid-geography" for a bad filter, an empty or unsafe alias, or a
// first parameter of 0.
Result<LocationSql> location_filter_sql(const LocationFilter& filter, std::string_view alias,
                                        unsigned first_parameter);

}  // namespace zorvex::guide
