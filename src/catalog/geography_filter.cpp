#include "catalog/geography_filter.h"

#include <algorithm>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

namespace zorvex::catalog {
namespace {

std::string_view view_of(const boost::json::string& text) { return {text.data(), text.size()}; }

bool is_code_value(const boost::json::value& value) {
  return value.is_string() && is_geography_code(view_of(value.get_string()));
}

}  // namespace

bool is_geography_code(std::string_view code) {
  if (code.empty() || code.size() > 32) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool valid_geography_filter(const std::map<std::string, boost::json::value>& geography) {
  if (const auto countries = geography.find("countries"); countries != geography.end()) {
    if (geography.size() != 1 || !countries->second.is_array()) return false;
    const auto& list = countries->second.get_array();
    if (list.size() < 2 || list.size() > 64) return false;
    std::set<std::string_view> seen;
    return std::all_of(list.begin(), list.end(), [&seen](const boost::json::value& code) {
      return is_code_value(code) && seen.insert(view_of(code.get_string())).second;
    });
  }
  return std::all_of(geography.begin(), geography.end(), [](const auto& entry) {
    const auto& [key, value] = entry;
    if (key != "country" && key != "region" && key != "state") return false;
    return value.is_null() || is_code_value(value);
  });
}

}  // namespace zorvex::catalog
