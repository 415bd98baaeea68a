// The two sources that records are read from, with one interface so that one record reader
// (record.h) serves both:
// - TextSource reads JSON text in one pass, without building a generic value: stored and
//   fetched documents. Keys come in the order of the text; every error carries its line and
//   column; at most 127 arrays or objects may be open at once.
// - ValueSource walks an already parsed value: command arguments. Object keys are visited in
//   ascending byte order; errors carry no position.
// Inside a reading, errors unwind as ReadFailure; the entry points of record.h turn them into
// values, so no failure crosses a module boundary as an exception.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvex::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// A JSON number with the class its text gives it: digits without fraction or exponent are an
// integer (unsigned when not negative), anything else, "-0" and integers beyond 64 bits are a
// float.
struct Number {
  enum class Class { Unsigned, Signed, Float };
  Class cls = Class::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A failed reading: the message, and for text the 1-based line and the column where it stopped.
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  bool positioned = false;
  // The message with " at line L column C" for text.
  std::string text() const;
};

struct ReadFailure {
  ReadError error;
};

// "integer `42`", "floating point `1.5`", "string \"abc\"": how messages describe a value.
std::string describe_number(const Number& number);
std::string describe_string(std::string_view text);

class TextSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  // The kind of the next value; fails at the end of the input or on a character that starts
  // no value.
  Kind peek();
  void read_null();
  bool read_bool();
  Number read_number();
  // The decoded string: a view into the text when it holds no escape, else into a scratch
  // buffer that the next string read reuses.
  std::string_view read_string();
  // Arrays: begin_array(), then next_element(first) until it returns false (the "]" is read).
  void begin_array();
  bool next_element(bool first);
  // Objects: begin_object(), then next_key(first, key) until it returns false. The key is valid
  // until the next string is read.
  void begin_object();
  bool next_key(bool first, std::string_view& key);
  void skip_value();
  // From the start of an element (after next_element returned true): how many elements the
  // array still holds, this one included, and the bytes up to its closing bracket. The text is
  // not checked (reading it does that), so for invalid text this is only a guess; it serves to
  // size a list once instead of growing it element by element.
  struct ElementsAhead {
    std::size_t count = 0;
    std::size_t bytes = 0;
  };
  ElementsAhead elements_ahead() const;
  // Builds a generic value of the next value.
  boost::json::value read_generic();
  // Only white space may follow the top-level value.
  void finish();

  // The description of the next value for an "invalid type" message (reads it).
  std::string describe_unexpected();
  [[noreturn]] void fail(std::string message) const { fail_at(message, pos_); }
  [[noreturn]] void fail_at_value(std::string message) const { fail_at(message, value_start_ + 1); }
  // An array with elements beyond the record's members.
  [[noreturn]] void fail_too_many() const { fail("trailing characters"); }

  static constexpr bool kFromText = true;

 private:
  [[noreturn]] void fail_at(const std::string& message, std::size_t position) const;
  void skip_white_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++pos_;
    }
  }
  void enter();
  void leave() { ++depth_budget_; }
  void expect_literal(std::string_view literal);
  void expect_digit();
  // A plain non-negative integer of up to 19 digits, the common case, read without the general
  // number reader; nothing (and nothing read) for any other number.
  std::optional<std::uint64_t> read_small_unsigned();
  // Where the plain text of a string that goes on at `from` stops (see read_string).
  std::size_t plain_end(std::size_t from) const;
  // The length of the non-ASCII character at pos_ in a string; fails there on a control
  // character or invalid UTF-8.
  std::size_t unescaped_length() const;
  std::string_view read_string_slow(std::size_t start);
  void push_generic(boost::json::value_stack& stack);
  void read_escape(std::string& out);
  unsigned read_hex4();

  std::string_view text_;
  std::string scratch_;
  std::size_t pos_ = 0;
  std::size_t value_start_ = 0;
  int depth_budget_ = 128;
};

// The steps taken for every value and element, defined here so that the readers inline them.
inline Kind TextSource::peek() {
  skip_white_space();
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  value_start_ = pos_;
  const char c = text_[pos_];
  switch (c) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
  fail_at("expected value", pos_ + 1);
}

inline bool TextSource::next_element(bool first) {
  skip_white_space();
  if (pos_ >= text_.size()) fail("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') fail_at("expected `,` or `]`", pos_ + 1);
    ++pos_;
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == ']') fail_at("trailing comma", pos_ + 1);
  }
  return true;
}

class ValueSource {
 public:
  explicit ValueSource(const boost::json::value& root) : current_(&root) {}

  Kind peek() const;
  void read_null() const {}
  bool read_bool() const { return current_->get_bool(); }
  Number read_number() const;
  std::string_view read_string() const { return current_->get_string(); }
  void begin_array();
  bool next_element(bool first);
  void begin_object();
  bool next_key(bool first, std::string_view& key);
  // Members of the current object (before begin_object).
  std::size_t object_size() const { return current_->get_object().size(); }
  // The value of member `key` of the current object, or null.
  const boost::json::value* find_member(std::string_view key) const {
    return current_->get_object().if_contains(key);
  }
  const boost::json::value& current() const { return *current_; }
  void skip_value() const {}
  boost::json::value read_generic() const { return *current_; }
  void finish() const {}

  std::string describe_unexpected() const;
  [[noreturn]] void fail(std::string message) const { throw ReadFailure{{std::move(message)}}; }
  [[noreturn]] void fail_at_value(std::string message) const { fail(std::move(message)); }
  [[noreturn]] void fail_too_many() const {
    fail("invalid length " + std::to_string(frames_.back().array->size()) +
         ", expected fewer elements in array");
  }

  // The number of elements of the array being read.
  std::size_t array_size() const { return frames_.back().array->size(); }

  static constexpr bool kFromText = false;

 private:
  struct Frame {
    const boost::json::array* array = nullptr;
    std::vector<const boost::json::key_value_pair*> members;  // sorted by key
    std::size_t next = 0;
  };
  const boost::json::value* current_;
  std::vector<Frame> frames_;
};

}  // namespace zorvex::json
