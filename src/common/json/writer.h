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
  // Reserves `capacity` bytes at once: output that stays within it is never moved to a larger
  // buffer, so no copy of it is left behind in freed memory (credentials written for sealing).
  explicit Writer(std::size_t capacity) { out_.reserve(capacity); }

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

// A sink with the Writer's interface that only counts the bytes the Writer would produce, for
// size budgets: nothing is built or allocated for strings and structure. `exceeded()` turns true
// once the count passes the budget, and the value walk below stops there.
class SizeCounter {
 public:
  explicit SizeCounter(std::size_t budget) : budget_(budget) {}

  void raw(std::string_view text) { add(text.size()); }
  void raw(char) { add(1); }
  void null() { add(4); }
  void boolean(bool value) { add(value ? 4 : 5); }
  void integer(std::uint64_t value);
  void integer(std::int64_t value);
  void number(double value);
  void string(std::string_view utf8);

  std::size_t size() const { return size_; }
  bool exceeded() const { return size_ > budget_; }

 private:
  void add(std::size_t bytes) { size_ = bytes > kMax - size_ ? kMax : size_ + bytes; }
  static constexpr std::size_t kMax = static_cast<std::size_t>(-1);
  std::size_t budget_;
  std::size_t size_ = 0;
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
// Counts what write_value(Writer&) would write; stops early once the budget is exceeded.
void write_value(SizeCounter& counter, const boost::json::value& value);
// True when the compact text of `value` is at most `budget` bytes.
bool encodes_within(const boost::json::value& value, std::size_t budget);

}  // namespace zorvex::json
