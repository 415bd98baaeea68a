#include "common/json/writer.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <vector>

#include "common/json/utf8.h"

namespace zorvex::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Splits `text` into the runs the writer copies as they stand (valid UTF-8 included), the bytes
// it escapes (controls, the quote, the backslash) and the bytes it replaces (invalid UTF-8).
template <class Copy, class Escape, class Replace>
void walk_string(std::string_view text, Copy copy, Escape escape, Replace replace) {
  const char* const end = text.data() + text.size();
  const char* run = text.data();  // the bytes not yet copied
  for (const char* at = run; (at = find_string_stop<true>(at, end)) != end;) {
    const auto c = static_cast<unsigned char>(*at);
    if (c >= 0x80) {
      if (const std::size_t length = utf8_sequence_length(text, static_cast<std::size_t>(at - text.data()))) {
        at += length;
        continue;
      }
      copy(run, at);
      replace();
    } else {
      copy(run, at);
      escape(c);
    }
    run = ++at;
  }
  copy(run, end);
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default:
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
  }
}

// Formats shortest digits `digits` (no point) with decimal exponent `exponent` of the first
// digit: plain decimals while the point stays within 16 digits (and down to 1e-5), exponent
// form beyond, as the Ryu printers do.
void append_float(std::string& out, bool negative, std::string_view digits, int exponent) {
  if (negative) out.push_back('-');
  const int k = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (k <= point && point <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - k), '0');
    out.append(".0");
  } else if (0 < point && point <= 16) {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(point)));
  } else if (-5 < point && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.append(std::to_string(point - 1));
  }
}

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  append_float(out, negative, digits, exponent);
}

}  // namespace

void Writer::integer(std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::integer(std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::number(double value) { append_float(out_, value); }

void Writer::string(std::string_view text) {
  // Room for the quotes and the escapes of ordinary text (a line feed every few dozen bytes), so
  // a long text is not copied again when its escapes pass the reservation.
  out_.reserve(out_.size() + text.size() + text.size() / 8 + 2);
  out_.push_back('"');
  walk_string(
      text, [&](const char* from, const char* to) { out_.append(from, static_cast<std::size_t>(to - from)); },
      [&](unsigned char c) { append_escape(out_, c); }, [&] { out_.append(kReplacement); });
  out_.push_back('"');
}

std::string float_text(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

std::string quoted(std::string_view text) {
  Writer writer;
  writer.string(text);
  return writer.take();
}

namespace {

// One walk for both sinks: the Writer sorts object members (digests depend on the order), the
// counter takes them as they come and gives up as soon as it is over its budget.
template <class Sink>
void walk_value(Sink& sink, const boost::json::value& value) {
  constexpr bool kCounting = std::is_same_v<Sink, SizeCounter>;
  switch (value.kind()) {
    case boost::json::kind::null: sink.null(); return;
    case boost::json::kind::bool_: sink.boolean(value.get_bool()); return;
    case boost::json::kind::int64: sink.integer(value.get_int64()); return;
    case boost::json::kind::uint64: sink.integer(value.get_uint64()); return;
    case boost::json::kind::double_: sink.number(value.get_double()); return;
    case boost::json::kind::string: sink.string(value.get_string()); return;
    case boost::json::kind::array: {
      sink.raw('[');
      bool first = true;
      for (const boost::json::value& element : value.get_array()) {
        if constexpr (kCounting) {
          if (sink.exceeded()) return;
        }
        if (!first) sink.raw(',');
        first = false;
        walk_value(sink, element);
      }
      sink.raw(']');
      return;
    }
    case boost::json::kind::object: {
      const auto write_member = [&](const boost::json::key_value_pair& member, bool first) {
        if (!first) sink.raw(',');
        sink.string(member.key());
        sink.raw(':');
        walk_value(sink, member.value());
      };
      sink.raw('{');
      bool first = true;
      if constexpr (kCounting) {
        for (const auto& member : value.get_object()) {
          if (sink.exceeded()) return;
          write_member(member, first);
          first = false;
        }
      } else {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(value.get_object().size());
        for (const auto& member : value.get_object()) members.push_back(&member);
        // std::string_view compares like memcmp: ascending byte order.
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
          return std::string_view(a->key()) < std::string_view(b->key());
        });
        for (const auto* member : members) {
          write_member(*member, first);
          first = false;
        }
      }
      sink.raw('}');
      return;
    }
  }
}

// Bytes of the escape append_escape writes for `c`.
std::size_t escape_size(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': return 2;
    default: return 6;
  }
}

std::size_t integer_size(auto value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return static_cast<std::size_t>(result.ptr - buffer);
}

}  // namespace

void write_value(Writer& writer, const boost::json::value& value) { walk_value(writer, value); }

void write_value(SizeCounter& counter, const boost::json::value& value) {
  walk_value(counter, value);
}

bool encodes_within(const boost::json::value& value, std::size_t budget) {
  SizeCounter counter(budget);
  write_value(counter, value);
  return !counter.exceeded();
}

void SizeCounter::integer(std::uint64_t value) { add(integer_size(value)); }
void SizeCounter::integer(std::int64_t value) { add(integer_size(value)); }
void SizeCounter::number(double value) { add(float_text(value).size()); }

void SizeCounter::string(std::string_view text) {
  std::size_t bytes = 2;  // the quotes
  walk_string(
      text, [&](const char* from, const char* to) { bytes += static_cast<std::size_t>(to - from); },
      [&](unsigned char c) { bytes += escape_size(c); }, [&] { bytes += kReplacement.size(); });
  add(bytes);
}

std::string json_value_to_text(const boost::json::value& value) {
  Writer writer;
  write_value(writer, value);
  return writer.take();
}

}  // namespace zorvex::json
