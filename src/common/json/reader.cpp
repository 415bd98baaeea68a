#include "common/json/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json/writer.h"

#include "common/json/utf8.h"

namespace zorvex::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes the element count of elements_ahead() looks at.
constexpr auto kStructural = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("\"[]{},")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

std::string ReadError::text() const {
  if (!positioned) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe_number(const Number& number) {
  switch (number.cls) {
    case Number::Class::Unsigned: return "integer `" + std::to_string(number.u) + "`";
    case Number::Class::Signed: return "integer `" + std::to_string(number.i) + "`";
    case Number::Class::Float: break;
  }
  return "floating point `" + float_text(number.f) + "`";
}

std::string describe_string(std::string_view text) { return "string " + quoted(text); }

// ---------------------------------------------------------------------------------------------
// TextSource

void TextSource::fail_at(const std::string& message, std::size_t position) const {
  // Line and column of the byte before `position` (column 0 at the start of a line).
  position = std::min(position, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < position; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw ReadFailure{{message, line, position - line_start, true}};
}

void TextSource::expect_literal(std::string_view literal) {
  for (char c : literal) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_] != c) fail_at("expected ident", pos_ + 1);
    ++pos_;
  }
}

void TextSource::read_null() { expect_literal("null"); }

bool TextSource::read_bool() {
  if (text_[pos_] == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

void TextSource::expect_digit() {
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  if (!is_digit(text_[pos_])) fail_at("invalid number", pos_ + 1);
}

Number TextSource::read_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  expect_digit();
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) fail_at("invalid number", pos_ + 1);
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  }
  bool integral = !overflow;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    expect_digit();
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    expect_digit();
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  Number number;
  if (integral && !negative) {
    number.cls = Number::Class::Unsigned;
    number.u = magnitude;
    return number;
  }
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (integral && magnitude != 0 && magnitude <= kMinMagnitude) {
    number.cls = Number::Class::Signed;
    number.i = magnitude == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return number;
  }
  number.cls = Number::Class::Float;
  const std::string_view token = text_.substr(start, pos_ - start);
  const auto result = std::from_chars(token.data(), token.data() + token.size(), number.f);
  if (result.ec == std::errc::result_out_of_range) {
    // Too small is zero; too large is refused.
    const auto exponent = token.find_first_of("eE");
    const bool tiny = exponent != std::string_view::npos && exponent + 1 < token.size() &&
                      token[exponent + 1] == '-';
    if (!tiny) fail_at("number out of range", pos_);
    number.f = negative ? -0.0 : 0.0;
  }
  return number;
}

std::optional<std::uint64_t> TextSource::read_small_unsigned() {
  // At most 19 digits cannot overflow; anything longer, signed, with a fraction or an exponent,
  // or a leading zero before a digit is left to read_number, which reads or refuses it.
  const char* const begin = text_.data() + pos_;
  const char* const end = text_.data() + text_.size();
  const char* p = begin;
  std::uint64_t magnitude = 0;
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && is_digit(*p) && p - begin < 19) magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p++ - '0');
  }
  if (p == begin) return std::nullopt;
  if (p < end && (is_digit(*p) || *p == '.' || *p == 'e' || *p == 'E')) return std::nullopt;
  pos_ += static_cast<std::size_t>(p - begin);
  return magnitude;
}

std::size_t TextSource::plain_end(std::size_t from) const {
  return static_cast<std::size_t>(find_string_stop<true>(text_.data() + from, text_.data() + text_.size()) -
                                  text_.data());
}

std::size_t TextSource::unescaped_length() const {
  if (static_cast<unsigned char>(text_[pos_]) < 0x20) {
    fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
  }
  const std::size_t length = utf8_sequence_length(text_, pos_);
  if (length == 0) fail_at("invalid unicode code point", pos_ + 1);
  return length;
}

std::string_view TextSource::read_string() {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  for (;;) {
    pos_ = plain_end(pos_);
    if (pos_ == text_.size()) fail("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') return text_.substr(start, pos_++ - start);
    if (c == '\\') return read_string_slow(start);
    pos_ += unescaped_length();
  }
}

std::string_view TextSource::read_string_slow(std::size_t start) {
  std::string& scratch = scratch_;
  scratch.assign(text_.substr(start, pos_ - start));
  for (;;) {
    const std::size_t plain = plain_end(pos_);
    scratch.append(text_.substr(pos_, plain - pos_));
    pos_ = plain;
    if (pos_ == text_.size()) fail("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return scratch;
    }
    if (c == '\\') {
      ++pos_;
      read_escape(scratch);
    } else {
      const std::size_t length = unescaped_length();
      scratch.append(text_.substr(pos_, length));
      pos_ += length;
    }
  }
}

unsigned TextSource::read_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const int digit = hex_value(text_[pos_]);
    if (digit < 0) fail_at("invalid escape", pos_ + 1);
    value = value * 16 + static_cast<unsigned>(digit);
    ++pos_;
  }
  return value;
}

void TextSource::read_escape(std::string& out) {
  if (pos_ >= text_.size()) fail("EOF while parsing a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: fail_at("invalid escape", pos_);
  }
  unsigned code_point = read_hex4();
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) fail_at("lone leading surrogate in hex escape", pos_);
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      fail_at("unexpected end of hex escape", pos_);
    }
    pos_ += 2;
    const unsigned low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail_at("lone leading surrogate in hex escape", pos_);
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, code_point);
}

void TextSource::enter() {
  // The 128th open level is refused: at most 127 can be open at once.
  if (--depth_budget_ == 0) fail_at("recursion limit exceeded", pos_ + 1);
  ++pos_;
}

void TextSource::begin_array() { enter(); }

void TextSource::begin_object() { enter(); }

bool TextSource::next_key(bool first, std::string_view& key) {
  skip_white_space();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] == '}') {
    ++pos_;
    leave();
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') fail_at("expected `,` or `}`", pos_ + 1);
    ++pos_;
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == '}') fail_at("trailing comma", pos_ + 1);
  }
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] != '"') fail_at("key must be a string", pos_ + 1);
  key = read_string();
  skip_white_space();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] != ':') fail_at("expected `:`", pos_ + 1);
  ++pos_;
  return true;
}

void TextSource::skip_value() {
  switch (peek()) {
    case Kind::Null: read_null(); return;
    case Kind::Bool: read_bool(); return;
    case Kind::Number: read_number(); return;
    case Kind::String: read_string(); return;
    case Kind::Array:
      begin_array();
      for (bool first = true; next_element(first); first = false) skip_value();
      return;
    case Kind::Object: {
      begin_object();
      std::string_view key;
      for (bool first = true; next_key(first, key); first = false) skip_value();
      return;
    }
  }
}

TextSource::ElementsAhead TextSource::elements_ahead() const {
  // Only the commas between the elements count: those inside strings and nested values do not.
  const char* const begin = text_.data() + pos_;
  const char* const end = text_.data() + text_.size();
  std::size_t commas = 0;
  std::size_t depth = 0;
  for (const char* p = begin; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!kStructural[c]) continue;  // digits, letters of literals, white space, ':'
    if (c == '"') {
      // To the closing quote, passing over escaped characters.
      for (p = find_string_stop<false>(p + 1, end); p < end && *p == '\\';) {
        p = find_string_stop<false>(p + std::min<std::ptrdiff_t>(2, end - p), end);
      }
      if (p == end) break;
    } else if (c == ',') {
      if (depth == 0) ++commas;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (depth == 0) {
      return {commas + 1, static_cast<std::size_t>(p - begin)};
    } else {
      --depth;
    }
  }
  return {commas + 1, static_cast<std::size_t>(end - begin)};
}

boost::json::value TextSource::read_generic() {
  // Values gather on a stack and each array or object is built once, at its final size, when
  // it closes; a repeated key keeps the position of its first and the value of its last
  // occurrence, as insertion would.
  unsigned char temp[1024];
  boost::json::value_stack stack({}, temp, sizeof temp);
  stack.reset();
  push_generic(stack);
  return stack.release();
}

void TextSource::push_generic(boost::json::value_stack& stack) {
  switch (peek()) {
    case Kind::Null:
      read_null();
      stack.push_null();
      return;
    case Kind::Bool: stack.push_bool(read_bool()); return;
    case Kind::Number: {
      if (const auto small = read_small_unsigned()) {
        stack.push_uint64(*small);
        return;
      }
      const Number number = read_number();
      if (number.cls == Number::Class::Unsigned) {
        stack.push_uint64(number.u);
      } else if (number.cls == Number::Class::Signed) {
        stack.push_int64(number.i);
      } else {
        stack.push_double(number.f);
      }
      return;
    }
    case Kind::String: stack.push_string(read_string()); return;
    case Kind::Array: {
      begin_array();
      std::size_t size = 0;
      for (bool first = true; next_element(first); first = false, ++size) push_generic(stack);
      stack.push_array(size);
      return;
    }
    case Kind::Object: {
      begin_object();
      std::size_t size = 0;
      std::string_view key;
      for (bool first = true; next_key(first, key); first = false, ++size) {
        stack.push_key(key);  // copied before the value's strings reuse the scratch
        push_generic(stack);
      }
      stack.push_object(size);
      return;
    }
  }
}

void TextSource::finish() {
  skip_white_space();
  if (pos_ < text_.size()) fail_at("trailing characters", pos_ + 1);
}

std::string TextSource::describe_unexpected() {
  switch (peek()) {
    case Kind::Null: return "null";
    case Kind::Bool: return read_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return describe_number(read_number());
    case Kind::String: return describe_string(read_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// ---------------------------------------------------------------------------------------------
// ValueSource

Kind ValueSource::peek() const {
  switch (current_->kind()) {
    case boost::json::kind::null: return Kind::Null;
    case boost::json::kind::bool_: return Kind::Bool;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return Kind::Number;
    case boost::json::kind::string: return Kind::String;
    case boost::json::kind::array: return Kind::Array;
    case boost::json::kind::object: return Kind::Object;
  }
  return Kind::Null;
}

Number ValueSource::read_number() const {
  Number number;
  if (current_->is_uint64()) {
    number.u = current_->get_uint64();
  } else if (current_->is_int64() && current_->get_int64() >= 0) {
    number.u = static_cast<std::uint64_t>(current_->get_int64());
  } else if (current_->is_int64()) {
    number.cls = Number::Class::Signed;
    number.i = current_->get_int64();
  } else {
    number.cls = Number::Class::Float;
    number.f = current_->get_double();
  }
  return number;
}

void ValueSource::begin_array() { frames_.push_back({&current_->get_array(), {}, 0}); }

bool ValueSource::next_element(bool) {
  Frame& frame = frames_.back();
  if (frame.next >= frame.array->size()) {
    frames_.pop_back();
    return false;
  }
  current_ = &(*frame.array)[frame.next++];
  return true;
}

void ValueSource::begin_object() {
  Frame frame;
  const boost::json::object& object = current_->get_object();
  frame.members.reserve(object.size());
  for (const auto& member : object) frame.members.push_back(&member);
  std::sort(frame.members.begin(), frame.members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  frames_.push_back(std::move(frame));
}

bool ValueSource::next_key(bool, std::string_view& key) {
  Frame& frame = frames_.back();
  if (frame.next >= frame.members.size()) {
    frames_.pop_back();
    return false;
  }
  const boost::json::key_value_pair* member = frame.members[frame.next++];
  key = member->key();
  current_ = &member->value();
  return true;
}

std::string ValueSource::describe_unexpected() const {
  switch (peek()) {
    case Kind::Null: return "null";
    case Kind::Bool: return current_->get_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return describe_number(read_number());
    case Kind::String: return describe_string(current_->get_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

}  // namespace zorvex::json
