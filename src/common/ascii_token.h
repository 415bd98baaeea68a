// The identifier rule several protocols share: 1 to `max_bytes` bytes, each an ASCII letter, an
// ASCII digit or one of `extra`. Independent of the locale, unlike <cctype>.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace zorvex {

constexpr bool is_ascii_token(std::string_view text, std::size_t max_bytes, std::string_view extra) {
  return !text.empty() && text.size() <= max_bytes && std::all_of(text.begin(), text.end(), [extra](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

}  // namespace zorvex
