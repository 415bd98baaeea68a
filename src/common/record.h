// Records: the one declarative way the program gives its typed values a JSON form.
//
// A record is declared once, beside its type, as a table: its name and its members in
// declaration order, each with its key, its C++ member (whose type gives the value form) and its
// presence. That table drives both the compact writer and the reader:
//
//   struct Entry { std::string url; std::uint64_t at_ms = 0; std::optional<std::string> note; };
//   template <> struct zorvex::record::RecordInfo<Entry> {
//     static constexpr std::string_view name = "Entry";
//     static constexpr auto members = std::make_tuple(
//         field("url", &Entry::url), field("atMs", &Entry::at_ms),
//         field("note", &Entry::note, Presence::Optional, Absent::Null));
//     static constexpr UnknownKeys unknown_keys = UnknownKeys::Refuse;  // the default
//   };
//   std::string text = record::write_text(entry);
//   auto entry = record::read_text<Entry>(text);         // stored documents: messages with position
//   auto entry = record::read_value<Entry>(value);       // parsed values (command arguments)
//
// Value forms by member type: std::string (text), bool, the integer types (range-checked),
// double (shortest round-trip; null when not finite), DecimalU64 (a counter written as a
// string of digits), std::optional<T>, std::vector<T> and std::deque<T> (lists),
// std::array<T, N> (fixed length), std::map<std::string, T>, boost::json::value (any value),
// SensitiveString (a credential text), another record, an enumeration (EnumInfo: spellings), a
// tagged enumeration (std::variant with TaggedInfo: a tag member selects the alternative). The
// failure texts are fixed: they are what callers and tests see.
//
// Keys must be plain ASCII without quotes or backslashes (they are written as they stand).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/sensitive_string.h"

namespace zorvex::record {

// How a member is read when missing or null (writing: see Absent).
enum class Presence : std::uint8_t {
  Required,           // missing fails; null is a wrong type
  Optional,           // std::optional: missing or null is none; positional: the element must be there
  OptionalDefaulted,  // std::optional: as Optional, and a positional array may end before it
  Defaulted,          // missing takes the default; null is a wrong type; positional may end before it
};

// How an absent std::optional member is written.
enum class Absent : std::uint8_t { Omit, Null };

// What the object form does with a key that names no member.
enum class UnknownKeys : std::uint8_t { Refuse, Skip };

template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  std::string_view key;
  T R::*member;
  Presence presence;
  Absent absent;
  T (*make_default)();  // Defaulted: the default; null means T{}
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return {key, member, is_optional_v<T> ? Presence::Optional : Presence::Required, Absent::Omit,
          nullptr};
}

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Presence presence,
                            Absent absent = Absent::Omit, T (*make_default)() = nullptr) {
  return {key, member, presence, absent, make_default};
}

// Specialise for each record: name, members (a tuple of field(...)), optionally unknown_keys.
template <class T>
struct RecordInfo;

// Specialise for each enumeration without data: spellings, an array of {value, spelling}.
template <class E>
struct EnumInfo;

// Specialise for each tagged enumeration (a std::variant of records): name, tag, names (one
// spelling per alternative, in alternative order). An alternative whose RecordInfo skips
// unknown keys is a plain case: it ignores the other members.
template <class V>
struct TaggedInfo;

// A 64-bit counter that travels exactly, as a JSON string of decimal digits.
struct DecimalU64 {
  std::uint64_t value = 0;
  friend bool operator==(const DecimalU64&, const DecimalU64&) = default;
};

template <class T>
concept Record = requires { RecordInfo<T>::members; };
template <class T>
concept Enumeration = requires { EnumInfo<T>::spellings; };
template <class T>
concept Tagged = requires { TaggedInfo<T>::tag; };

template <class T>
struct Codec;  // the value form of T: expected(), read(source, out), write(writer, value)

namespace detail {

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`", or `none`.
template <class Names>
std::string expected_names(const Names& names, std::string_view none) {
  if (names.size() == 0) return std::string(none);
  std::string text = names.size() > 2 ? "expected one of " : "expected ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " or " : ", ";
    text += "`" + std::string(names[i]) + "`";
  }
  return text;
}

template <class S>
[[noreturn]] void invalid_type(S& source, std::string_view expected) {
  source.fail_at_value("invalid type: " + source.describe_unexpected() + ", expected " +
                       std::string(expected));
}

template <class T>
constexpr std::size_t member_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<T>::members)>>;

template <class T>
constexpr UnknownKeys unknown_keys_of() {
  if constexpr (requires { RecordInfo<T>::unknown_keys; }) {
    return RecordInfo<T>::unknown_keys;
  } else {
    return UnknownKeys::Refuse;
  }
}

template <class T>
constexpr auto member_keys() {
  return std::apply([](const auto&... fields) { return std::array<std::string_view, sizeof...(fields)>{fields.key...}; },
                    RecordInfo<T>::members);
}

// A declaration error is a compile error: optional presences need std::optional members, keys
// are unique and need no escaping.
template <class T>
consteval bool valid_record() {
  bool valid = true;
  std::apply(
      [&](const auto&... fields) {
        ((valid = valid && !fields.key.empty() &&
                  ((fields.presence != Presence::Optional &&
                    fields.presence != Presence::OptionalDefaulted) ||
                   is_optional_v<typename std::remove_cvref_t<decltype(fields)>::Type>)),
         ...);
      },
      RecordInfo<T>::members);
  constexpr auto keys = member_keys<T>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (char c : keys[i]) valid = valid && c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
    for (std::size_t j = i + 1; j < keys.size(); ++j) valid = valid && keys[i] != keys[j];
  }
  return valid;
}

template <class T>
std::string length_text(std::string_view prefix, std::size_t count) {
  return std::string(prefix) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

template <class R, std::size_t I>
void set_default(R& out) {
  constexpr const auto& f = std::get<I>(RecordInfo<R>::members);
  using T = typename std::remove_cvref_t<decltype(f)>::Type;
  if constexpr (f.make_default == nullptr) {
    out.*f.member = T{};
  } else {
    out.*f.member = f.make_default();
  }
}

template <class R, std::size_t I>
constexpr bool defaulted() {
  const Presence presence = std::get<I>(RecordInfo<R>::members).presence;
  return presence == Presence::Defaulted || presence == Presence::OptionalDefaulted;
}

template <class R, std::size_t I, class S>
void read_member(S& source, R& out) {
  const auto& f = std::get<I>(RecordInfo<R>::members);
  using T = typename std::remove_cvref_t<decltype(f)>::Type;
  Codec<T>::read(source, out.*f.member);
}

// The object form. `skip_key` (the tag of a tagged enumeration) is passed over.
template <class R, class S, std::size_t... I>
void read_object(S& source, R& out, std::string_view skip_key, std::index_sequence<I...>) {
  constexpr auto keys = member_keys<R>();
  std::array<bool, sizeof...(I) + 1> seen{};
  // Keys mostly come in declaration order (the writer's): the member after the last one found
  // is tried first, so that a key is usually compared once rather than with every member.
  std::size_t next = 0;
  source.begin_object();
  std::string_view key;
  for (bool first = true; source.next_key(first, key); first = false) {
    if (!skip_key.empty() && key == skip_key) {
      source.skip_value();
      continue;
    }
    std::size_t index = sizeof...(I);
    if (next < sizeof...(I) && key == keys[next]) {
      index = next;
    } else {
      ((index == sizeof...(I) && key == keys[I] ? index = I : 0), ...);
    }
    next = index + 1;
    if (index == sizeof...(I)) {
      if constexpr (unknown_keys_of<R>() == UnknownKeys::Skip) {
        source.skip_value();
        continue;
      } else {
        source.fail("unknown field `" + std::string(key) + "`, " +
                    expected_names(keys, "there are no fields"));
      }
    }
    if (seen[index]) source.fail("duplicate field `" + std::string(key) + "`");
    seen[index] = true;
    ((I == index ? read_member<R, I>(source, out) : void()), ...);
  }
  // Members no key named, in declaration order.
  const auto settle = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if (seen[J]) return;
    if (std::get<J>(RecordInfo<R>::members).presence == Presence::Required) {
      source.fail("missing field `" + std::string(keys[J]) + "`");
    }
    set_default<R, J>(out);
  };
  (settle(std::integral_constant<std::size_t, I>{}), ...);
  (void)settle;  // a record without members
}

struct PositionalMessages {
  std::string too_short_prefix;  // "struct Name" or "struct variant Enum::Variant"
  bool count_elements = false;   // the "too few" count is the elements given, not the position
};

// The positional form: elements in declaration order; members after the end must have defaults.
template <class R, class S, std::size_t... I>
void read_positional_members(S& source, R& out, bool first_element,
                             const PositionalMessages& messages, std::index_sequence<I...>) {
  bool ended = false;
  std::size_t read = 0;
  const auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if (!ended) {
      if (source.next_element(first_element && J == 0)) {
        read_member<R, J>(source, out);
        ++read;
        return;
      }
      ended = true;
    }
    if (defaulted<R, J>()) {
      set_default<R, J>(out);
      return;
    }
    const std::size_t count = messages.count_elements ? read : J;
    source.fail("invalid length " + std::to_string(count) + ", expected " +
                length_text<R>(messages.too_short_prefix, sizeof...(I)));
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  (void)one;  // a record without members
  if (!ended && source.next_element(first_element && sizeof...(I) == 0)) {
    if constexpr (!S::kFromText) {
      if (messages.count_elements) {  // a tagged enumeration: the elements after the tag
        source.fail("invalid length " + std::to_string(source.array_size() - 1) + ", expected " +
                    std::to_string(sizeof...(I)) +
                    (sizeof...(I) == 1 ? " element in sequence" : " elements in sequence"));
      }
    }
    source.fail_too_many();
  }
}

template <class R>
void write_members(json::Writer& writer, const R& value, bool first);

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Value forms

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  template <class S>
  static void read(S& source, bool& out) {
    if (source.peek() != json::Kind::Bool) detail::invalid_type(source, expected());
    out = source.read_bool();
  }
  static void write(json::Writer& writer, bool value) { writer.boolean(value); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> {
  static std::string expected() {
    return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  }
  template <class S>
  static void read(S& source, T& out) {
    if (source.peek() != json::Kind::Number) detail::invalid_type(source, expected());
    const json::Number number = source.read_number();
    using Limits = std::numeric_limits<T>;
    switch (number.cls) {
      case json::Number::Class::Float:
        source.fail_at_value("invalid type: " + json::describe_number(number) + ", expected " + expected());
      case json::Number::Class::Unsigned:
        if (number.u > static_cast<std::uint64_t>(Limits::max())) break;
        out = static_cast<T>(number.u);
        return;
      case json::Number::Class::Signed:
        if constexpr (std::is_signed_v<T>) {
          if (number.i < static_cast<std::int64_t>(Limits::min())) break;
          out = static_cast<T>(number.i);
          return;
        }
        break;
    }
    source.fail_at_value("invalid value: " + json::describe_number(number) + ", expected " + expected());
  }
  static void write(json::Writer& writer, T value) {
    if constexpr (std::is_signed_v<T>) {
      writer.integer(static_cast<std::int64_t>(value));
    } else {
      writer.integer(static_cast<std::uint64_t>(value));
    }
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  template <class S>
  static void read(S& source, double& out) {
    if (source.peek() != json::Kind::Number) detail::invalid_type(source, expected());
    const json::Number number = source.read_number();
    switch (number.cls) {
      case json::Number::Class::Unsigned: out = static_cast<double>(number.u); return;
      case json::Number::Class::Signed: out = static_cast<double>(number.i); return;
      case json::Number::Class::Float: out = number.f; return;
    }
  }
  static void write(json::Writer& writer, double value) { writer.number(value); }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  template <class S>
  static void read(S& source, std::string& out) {
    if (source.peek() != json::Kind::String) detail::invalid_type(source, expected());
    out.assign(source.read_string());
  }
  static void write(json::Writer& writer, const std::string& value) { writer.string(value); }
};

// A credential: read and written as a plain string, held in memory that is zeroed on release.
template <>
struct Codec<SensitiveString> {
  static std::string expected() { return Codec<std::string>::expected(); }
  template <class S>
  static void read(S& source, SensitiveString& out) {
    if (source.peek() != json::Kind::String) detail::invalid_type(source, expected());
    out = SensitiveString(std::string(source.read_string()));
  }
  static void write(json::Writer& writer, const SensitiveString& value) { writer.string(value.reveal()); }
};

template <>
struct Codec<DecimalU64> {
  static std::string expected() { return "a string of decimal digits"; }
  template <class S>
  static void read(S& source, DecimalU64& out) {
    if (source.peek() != json::Kind::String) detail::invalid_type(source, expected());
    const std::string_view text = source.read_string();
    std::uint64_t value = 0;
    bool valid = !text.empty() && text.size() <= 20 && (text == "0" || text[0] != '0');
    for (char c : text) {
      valid = valid && c >= '0' && c <= '9';
      const auto digit = static_cast<std::uint64_t>(c - '0');
      valid = valid && value <= (UINT64_MAX - digit) / 10;
      value = value * 10 + digit;
    }
    if (!valid) source.fail_at_value("invalid value: " + json::describe_string(text) + ", expected " + expected());
    out.value = value;
  }
  static void write(json::Writer& writer, DecimalU64 value) {
    writer.raw('"');
    writer.integer(value.value);
    writer.raw('"');
  }
};

template <>
struct Codec<boost::json::value> {
  static std::string expected() { return "any value"; }
  template <class S>
  static void read(S& source, boost::json::value& out) {
    out = source.read_generic();
  }
  static void write(json::Writer& writer, const boost::json::value& value) { json::write_value(writer, value); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  template <class S>
  static void read(S& source, std::optional<T>& out) {
    if (source.peek() == json::Kind::Null) {
      source.read_null();
      out.reset();
      return;
    }
    Codec<T>::read(source, out.emplace());
  }
  static void write(json::Writer& writer, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(writer, *value);
    } else {
      writer.null();
    }
  }
};

// Lists: std::vector, and std::deque for queues that drop their oldest entries.
//
// A long list read from text (a whole catalog) is sized once from the text instead of doubling
// as it grows: each doubling moves every element read so far into memory not touched yet, and
// on a document of megabytes those moves and first touches cost more than the reading itself.
template <class C>
struct SequenceCodec {
  using T = typename C::value_type;
  // Lists up to this length grow as usual, without looking ahead.
  static constexpr std::size_t kSizedFrom = 16;

  static std::string expected() { return "a sequence"; }
  template <class S>
  static void read(S& source, C& out) {
    if (source.peek() != json::Kind::Array) detail::invalid_type(source, expected());
    out.clear();
    source.begin_array();
    bool sized = false;
    for (bool first = true; source.next_element(first); first = false) {
      if constexpr (S::kFromText && requires { out.reserve(std::size_t{}); }) {
        if (!sized && out.size() >= kSizedFrom && out.size() == out.capacity()) {
          sized = true;
          reserve_ahead(source, out);
        }
      }
      Codec<T>::read(source, out.emplace_back());
    }
  }
  static void write(json::Writer& writer, const C& values) {
    writer.raw('[');
    bool first = true;
    for (const T& value : values) {
      if (!first) writer.raw(',');
      first = false;
      Codec<T>::write(writer, value);
    }
    writer.raw(']');
  }

 private:
  // Room for the elements still in the text. The count is taken only while it is plausible for
  // the bytes it spans, so that a crafted text of many tiny invalid elements does not reserve
  // much more memory than the text takes.
  template <class S>
  static void reserve_ahead(const S& source, C& out) {
    const json::TextSource::ElementsAhead ahead = source.elements_ahead();
    if (ahead.count * sizeof(T) <= 8 * ahead.bytes) out.reserve(out.size() + ahead.count);
  }
};

template <class T>
struct Codec<std::vector<T>> : SequenceCodec<std::vector<T>> {};

template <class T>
struct Codec<std::deque<T>> : SequenceCodec<std::deque<T>> {};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string expected() { return "an array of length " + std::to_string(N); }
  template <class S>
  static void read(S& source, std::array<T, N>& out) {
    if (source.peek() != json::Kind::Array) detail::invalid_type(source, expected());
    source.begin_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (!source.next_element(i == 0)) {
        source.fail("invalid length " + std::to_string(i) + ", expected " + expected());
      }
      Codec<T>::read(source, out[i]);
    }
    if (source.next_element(N == 0)) source.fail_too_many();
  }
  static void write(json::Writer& writer, const std::array<T, N>& values) {
    writer.raw('[');
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) writer.raw(',');
      Codec<T>::write(writer, values[i]);
    }
    writer.raw(']');
  }
};

// Written in ascending key order; read keeping the last value of a repeated key.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  template <class S>
  static void read(S& source, std::map<std::string, T>& out) {
    if (source.peek() != json::Kind::Object) detail::invalid_type(source, expected());
    out.clear();
    source.begin_object();
    std::string_view key;
    for (bool first = true; source.next_key(first, key); first = false) {
      Codec<T>::read(source, out[std::string(key)]);
    }
  }
  static void write(json::Writer& writer, const std::map<std::string, T>& values) {
    writer.raw('{');
    bool first = true;
    for (const auto& [key, value] : values) {
      if (!first) writer.raw(',');
      first = false;
      writer.string(key);
      writer.raw(':');
      Codec<T>::write(writer, value);
    }
    writer.raw('}');
  }
};

template <Enumeration E>
struct Codec<E> {
  static std::string expected() { return "string or map"; }

  static constexpr auto names() {
    constexpr auto& spellings = EnumInfo<E>::spellings;
    std::array<std::string_view, spellings.size()> names{};
    for (std::size_t i = 0; i < spellings.size(); ++i) names[i] = spellings[i].second;
    return names;
  }

  template <class S>
  static void read(S& source, E& out) {
    const json::Kind kind = source.peek();
    if (kind == json::Kind::String) {
      select(source, source.read_string(), out);
      return;
    }
    if (kind != json::Kind::Object) detail::invalid_type(source, expected());
    // {"name": null} names the variant too.
    constexpr std::string_view kSingleKey = "invalid value: map, expected map with a single key";
    if constexpr (!S::kFromText) {
      if (source.object_size() != 1) source.fail(std::string(kSingleKey));
    }
    source.begin_object();
    std::string_view key;
    if (!source.next_key(true, key)) source.fail(std::string(kSingleKey));
    select(source, key, out);
    if (source.peek() != json::Kind::Null) detail::invalid_type(source, "unit");
    source.read_null();
    if (source.next_key(false, key)) source.fail(std::string(kSingleKey));
  }

  template <class S>
  static void select(S& source, std::string_view name, E& out) {
    for (const auto& [value, spelling] : EnumInfo<E>::spellings) {
      if (spelling == name) {
        out = value;
        return;
      }
    }
    source.fail_at_value("unknown variant `" + std::string(name) + "`, " +
                         detail::expected_names(names(), "there are no variants"));
  }

  static void write(json::Writer& writer, E value) {
    for (const auto& [candidate, spelling] : EnumInfo<E>::spellings) {
      if (candidate == value) {
        writer.string(spelling);
        return;
      }
    }
    writer.null();  // unreachable for a declared value
  }
};

template <Record R>
struct Codec<R> {
  static_assert(detail::valid_record<R>(), "record declaration is invalid");
  static constexpr std::size_t kMembers = detail::member_count<R>;

  static std::string expected() { return "struct " + std::string(RecordInfo<R>::name); }

  template <class S>
  static void read(S& source, R& out) {
    read_skipping(source, out, {});
  }

  // `skip_key`: a key that is not a member but is allowed (the tag of a tagged enumeration).
  template <class S>
  static void read_skipping(S& source, R& out, std::string_view skip_key) {
    switch (source.peek()) {
      case json::Kind::Object:
        detail::read_object(source, out, skip_key, std::make_index_sequence<kMembers>{});
        return;
      case json::Kind::Array:
        source.begin_array();
        detail::read_positional_members(source, out, true, {expected(), false},
                                        std::make_index_sequence<kMembers>{});
        return;
      default: detail::invalid_type(source, expected());
    }
  }

  static void write(json::Writer& writer, const R& value) {
    writer.raw('{');
    detail::write_members(writer, value, true);
    writer.raw('}');
  }
};

template <Tagged V>
struct Codec<V> {
  using Info = TaggedInfo<V>;
  static constexpr std::size_t kAlternatives = std::variant_size_v<V>;

  static std::string expected() { return "internally tagged enum " + std::string(Info::name); }

  template <class S>
  static void read(S& source, V& out) {
    if constexpr (S::kFromText) {
      // The tag may stand anywhere in the object: read the value whole, then select.
      const json::Kind kind = source.peek();
      if (kind != json::Kind::Object && kind != json::Kind::Array) detail::invalid_type(source, expected());
      const boost::json::value whole = kind == json::Kind::Object ? read_members(source) : source.read_generic();
      json::ValueSource inner(whole);
      try {
        read(inner, out);
      } catch (const json::ReadFailure& failure) {
        source.fail(failure.error.message);
      }
    } else {
      switch (source.peek()) {
        case json::Kind::Object: read_object(source, out); return;
        case json::Kind::Array: read_array(source, out); return;
        default: detail::invalid_type(source, expected());
      }
    }
  }

  static void write(json::Writer& writer, const V& value) {
    std::visit(
        [&]<class A>(const A& alternative) {
          writer.raw("{\"");
          writer.raw(Info::tag);
          writer.raw("\":");
          writer.string(Info::names[value.index()]);
          detail::write_members(writer, alternative, false);
          writer.raw('}');
        },
        value);
  }

 private:
  // The object's members as a generic value. A repeated member is refused here, where the text
  // still shows it: the generic value would keep only its last occurrence.
  static boost::json::value read_members(json::TextSource& source) {
    boost::json::object members;
    source.begin_object();
    std::string_view key;
    for (bool first = true; source.next_key(first, key); first = false) {
      std::string owned(key);  // the scratch is reused by the value
      if (members.contains(owned)) source.fail("duplicate field `" + owned + "`");
      members.emplace(std::move(owned), source.read_generic());
    }
    return members;
  }

  static std::size_t index_of(const json::ValueSource& source, std::string_view name) {
    for (std::size_t i = 0; i < kAlternatives; ++i) {
      if (Info::names[i] == name) return i;
    }
    source.fail("unknown variant `" + std::string(name) + "`, " +
                detail::expected_names(Info::names, "there are no variants"));
  }

  static std::size_t read_tag(const json::ValueSource& source, const boost::json::value& tag) {
    if (!tag.is_string()) {
      json::ValueSource tag_source(tag);
      source.fail("invalid type: " + tag_source.describe_unexpected() + ", expected variant identifier");
    }
    return index_of(source, tag.get_string());
  }

  template <std::size_t I = 0>
  static void emplace(json::ValueSource& source, V& out, std::size_t index, bool positional) {
    if constexpr (I < kAlternatives) {
      if (index != I) return emplace<I + 1>(source, out, index, positional);
      using A = std::variant_alternative_t<I, V>;
      A& alternative = out.template emplace<I>();
      if (positional) {
        const std::string prefix = "struct variant " + std::string(Info::name) + "::" +
                                   std::string(RecordInfo<A>::name);
        detail::read_positional_members(source, alternative, false, {prefix, true},
                                        std::make_index_sequence<detail::member_count<A>>{});
      } else {
        Codec<A>::read_skipping(source, alternative, Info::tag);
      }
    }
  }

  static void read_object(json::ValueSource& source, V& out) {
    const boost::json::value* tag = source.find_member(Info::tag);
    if (!tag) source.fail("missing field `" + std::string(Info::tag) + "`");
    emplace(source, out, read_tag(source, *tag), false);
  }

  static void read_array(json::ValueSource& source, V& out) {
    source.begin_array();
    if (!source.next_element(true)) source.fail("missing field `" + std::string(Info::tag) + "`");
    const std::size_t index = read_tag(source, source.current());
    emplace(source, out, index, true);
  }
};

namespace detail {

// `,"key":` for member I of R, so that a member's key is written with one append (the first
// member leaves out the comma).
template <class R, std::size_t I>
inline constexpr auto member_prefix = [] {
  constexpr std::string_view key = std::get<I>(RecordInfo<R>::members).key;
  std::array<char, key.size() + 4> text{};
  text[0] = ',';
  text[1] = '"';
  for (std::size_t i = 0; i < key.size(); ++i) text[i + 2] = key[i];
  text[key.size() + 2] = '"';
  text[key.size() + 3] = ':';
  return text;
}();

template <class R, std::size_t... I>
void write_members(json::Writer& writer, const R& value, bool first, std::index_sequence<I...>) {
  const auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    const auto& f = std::get<J>(RecordInfo<R>::members);
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    const T& member = value.*f.member;
    if constexpr (is_optional_v<T>) {
      if (!member && f.absent == Absent::Omit) return;
    }
    const std::string_view prefix(member_prefix<R, J>.data(), member_prefix<R, J>.size());
    writer.raw(first ? prefix.substr(1) : prefix);
    first = false;
    Codec<T>::write(writer, member);
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  (void)one;  // a record without members
}

template <class R>
void write_members(json::Writer& writer, const R& value, bool first) {
  write_members(writer, value, first, std::make_index_sequence<member_count<R>>{});
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads a value of T from JSON text. Errors carry the message and the line and column.
template <class T>
std::expected<T, json::ReadError> read_text(std::string_view text) {
  json::TextSource source(text);
  T out{};
  try {
    Codec<T>::read(source, out);
    source.finish();
  } catch (json::ReadFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
  return out;
}

// Reads a value of T from a parsed value. Errors carry the message only.
template <class T>
std::expected<T, json::ReadError> read_value(const boost::json::value& value) {
  json::ValueSource source(value);
  T out{};
  try {
    Codec<T>::read(source, out);
  } catch (json::ReadFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
  return out;
}

template <class T>
void write(json::Writer& writer, const T& value) {
  Codec<T>::write(writer, value);
}

// The compact JSON text of `value`.
template <class T>
std::string write_text(const T& value) {
  json::Writer writer;
  Codec<T>::write(writer, value);
  return writer.take();
}

}  // namespace zorvex::record
