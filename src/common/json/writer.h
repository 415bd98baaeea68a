// The compact JSON writer behind every record, reply, event payload and stored document.
//
// Output is compact (no white space), strings are escaped the one way the program's documents
// use (\" \\ \b \t \n \f \r, other control characters as \u00xx, everything else as it is,
// including "/" and non-ASCII), floats are written in the shortest form that reads back to the
// same value (an integral value keeps ".0"; a non-finite one is written as null). Writing never
// fails: bytes that are not valid UTF-8 are written as U+FFFD, so the output is always JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace zorvex::json {

class Writer {
 public:
  Writer() { out_.reserve(128); }

  void raw(std::string_view text) { out_.append(text); }
  void raw(char c) { out_.push_back(c); }
  void null() { out_.append("null"); }
  void boolean(bool value) { out_.append(value ? "true" : "false"); }
  void integer(std::uint64_t value);
  void integer(std::int64_t value);
  void number(double value);
  void string(std::string_view utf8);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// The shortest text that reads back to `value`, with ".0" when it is integral ("1.0", "1.5",
// "1e21", "1.5e-7"); "null" when it is not finite.
std::string float_text(double value);

// `text` as a JSON string literal, quotes included.
std::string quoted(std::string_view text);

// Renders a generic value compactly, the members of every object in ascending byte order of
// their keys (not in insertion order): digests over JSON depend on this order.
std::string json_value_to_text(const boost::json::value& value);
void write_value(Writer& writer, const boost::json::value& value);

}  // namespace zorvex::json
