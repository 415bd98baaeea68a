/*
 * Accepts or refuses the place restriction of a list query and changes nothing.
 * valid_geography_filter picks one of two shapes by the presence of "countries": the list shape
 * goes through check_countries to check_geography_codes, the other tests its entries one by one.
 * Both end in check_geography_code, so a code has the same alphabet and length limit in either
 * shape.
 */
#include "catalog/geography_filter.h"

#include <algorithm>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

namespace zorvex::catalog {
namespace {

std::string_view view_of(const boost::json::string& text) { return {text.data(), text.size()}; }

bool is_code_value(const boost::json::value& value) {
  return value.is_string() && check_geography_code(view_of(value.get_string()));
}

bool check_countries(const boost::json::array& list) {
  std::vector<std::string> codes;
  codes.reserve(list.size());
  for (const auto& code : list) {
    if (!code.is_string()) return false;
    codes.emplace_back(view_of(code.get_string()));
  }
  return check_geography_codes(std::move(codes));
}

}  // namespace

bool check_geography_code(std::string_view code) {
  if (code.empty() || code.size() > 32) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool check_geography_codes(std::vector<std::string> codes) {
  if (codes.size() < 2 || codes.size() > 64) return false;
  if (!std::all_of(codes.begin(), codes.end(), [](const std::string& code) { return check_geography_code(code); })) {
    return false;
  }
  // The set holds views into `codes`, which must stay unchanged until the sizes are compared. A
  // repeat adds nothing: {"US", "US"} leaves 1 view for 2 codes and is refused.
  std::unordered_set<std::string_view> seen;
  seen.reserve(codes.size());
  for (const auto& code : codes) seen.insert(code);
  return seen.size() == codes.size();
}

bool valid_geography_filter(const std::map<std::string, boost::json::value>& geography) {
  if (const auto countries = geography.find("countries"); countries != geography.end()) {
    // "countries" beside another key is refused even when that other value is null, and so is a
    // null "countries".
    if (geography.size() != 1 || !countries->second.is_array()) return false;
    return check_countries(countries->second.get_array());
  }
  return std::all_of(geography.begin(), geography.end(), [](const auto& entry) {
    const auto& [key, value] = entry;
    if (key != "country" && key != "region" && key != "state") return false;
    return value.is_null() || is_code_value(value);
  });
}

}  // namespace zorvex::catalog
