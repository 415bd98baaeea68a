/*
 * Turns a geography filter into SQL text and the values to bind to it. The filter and alias are
 * checked first; then each recognised member present adds one " AND " condition. Codes go into the
 * parameter list, not into the text.
 */
#include "guide/location_filter.h"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "catalog/geography_filter.h"

namespace zorvex::guide {
namespace {

bool safe_alias(std::string_view alias) {
  return !alias.empty() && std::all_of(alias.begin(), alias.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string text_of(const boost::json::value& code) {
  const auto& text = code.get_string();
  return {text.data(), text.size()};
}

}  // namespace

Result<void> validate_location_filter(const LocationFilter& filter) {
  if (!catalog::valid_geography_filter(filter)) return fail("guide-invalid-geography");
  return {};
}

Result<LocationSql> location_filter_sql(const LocationFilter& filter, std::string_view alias,
                                        unsigned first_parameter) {
  // Must run before the reads below: get_array and get_string throw when a value is of another
  // kind.
  if (auto valid = validate_location_filter(filter); !valid) return std::unexpected(valid.error());
  // The alias is pasted into the statement, so only a plain identifier may pass.
  if (!safe_alias(alias) || first_parameter == 0) return fail("guide-invalid-geography");
  LocationSql sql;
  const std::string column_prefix = " AND " + std::string(alias) + ".";
  // The number comes from the parameters stored so far, so take the placeholder before pushing its
  // value. With first_parameter 4, two countries give "?4,?5".
  const auto next_placeholder = [&] { return "?" + std::to_string(first_parameter + sql.parameters.size()); };
  if (const auto countries = filter.find("countries"); countries != filter.end()) {
    std::string marks;
    for (const auto& code : countries->second.get_array()) {
      marks += (marks.empty() ? "" : ",") + next_placeholder();
      sql.parameters.push_back(text_of(code));
    }
    sql.fragment += column_prefix + "country IN (" + marks + ")";
  }
  for (const std::string_view member : std::array<std::string_view, 3>{"country", "region", "state"}) {
    const auto found = filter.find(std::string(member));
    if (found == filter.end()) continue;
    // In SQL "= NULL" matches no row, so a null member needs IS NULL; it binds nothing and uses up
    // no number.
    if (found->second.is_null()) {
      sql.fragment += column_prefix + std::string(member) + " IS NULL";
      continue;
    }
    sql.fragment += column_prefix + std::string(member) + "=" + next_placeholder();
    sql.parameters.push_back(text_of(found->second));
  }
  return sql;
}

}  // namespace zorvex::guide
