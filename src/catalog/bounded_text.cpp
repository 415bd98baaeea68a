/*
 * Decides whether a text is short, visible and free of control characters, and hands out a JSON
 * object's string member only when it passes that same test.
 */
#include "catalog/bounded_text.h"

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "discovery/text_scan.h"

namespace zorvex::catalog {

bool is_bounded_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return false;
  if (discovery::trim_white_space(text).empty()) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Plain char may be signed; without the cast, bytes of multi-byte UTF-8 characters would be
    // negative and count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

const boost::json::string* bounded_text_member(const boost::json::object& object,
                                               std::string_view key, std::size_t max_bytes) {
  const auto* member = object.if_contains(key);
  if (member == nullptr || !member->is_string()) return nullptr;
  const auto& text = member->get_string();
  return is_bounded_text(text, max_bytes) ? &text : nullptr;
}

}  // namespace zorvex::catalog
