#include "common/json/equal.h"

#include <cstdint>

#include <boost/json/value.hpp>

namespace zorvex::json {
namespace {

bool same_object(const boost::json::object& a, const boost::json::object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& member : a) {  // by reference: nothing is copied
    const auto* other = b.if_contains(member.key());
    if (other == nullptr || !same_value(member.value(), *other)) return false;
  }
  return true;
}

bool same_array(const boost::json::array& a, const boost::json::array& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_value(a[i], b[i])) return false;
  }
  return true;
}

bool same_integer(std::int64_t signed_value, std::uint64_t unsigned_value) {
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == unsigned_value;
}

}  // namespace

bool same_value(const boost::json::value& a, const boost::json::value& b) {
  using boost::json::kind;
  if (a.kind() == kind::int64 && b.kind() == kind::uint64) return same_integer(a.get_int64(), b.get_uint64());
  if (a.kind() == kind::uint64 && b.kind() == kind::int64) return same_integer(b.get_int64(), a.get_uint64());
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case kind::null:
      return true;
    case kind::bool_:
      return a.get_bool() == b.get_bool();
    case kind::int64:
      return a.get_int64() == b.get_int64();
    case kind::uint64:
      return a.get_uint64() == b.get_uint64();
    case kind::double_:
      return a.get_double() == b.get_double();
    case kind::string:
      return a.get_string() == b.get_string();
    case kind::array:
      return same_array(a.get_array(), b.get_array());
    case kind::object:
      return same_object(a.get_object(), b.get_object());
  }
  return false;
}

}  // namespace zorvex::json
