// The "bounded text" rule that stored preferences apply to their free-text members (category
// overrides, provider and team fields): a string of at most a given number of UTF-8 bytes, not
// empty and not only Unicode White_Space (the text itself is kept untrimmed), holding no
// character below U+0020 and not U+007F. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace zorvex::catalog {

bool is_bounded_text(std::string_view text, std::size_t max_bytes);

// The string of member `key` of `object` when it is present and passes the rule; nullptr when it
// is absent, not a string (null included) or breaks the rule. The pointer refers into `object`.
const boost::json::string* bounded_text_member(const boost::json::object& object,
                                               std::string_view key, std::size_t max_bytes);

}  // namespace zorvex::catalog
