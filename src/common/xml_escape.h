// Text placed into XML we write (element text and attribute values): "&", "<", ">", '"' and "'"
// as the five predefined entities; every other character unchanged.
#pragma once

#include <string>
#include <string_view>

namespace zorvex {

inline std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace zorvex
