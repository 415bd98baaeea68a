// Records declared only for the framework's own tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/record.h"

namespace zorvex::record::testing {

// The texts for these enumerators sit in EnumInfo<testing::Speed> below; a new enumerator needs a
// row there and a larger array size.
enum class Speed { Fast, Balanced, Smooth };

// Registers two required-looking plain fields, two optionals that differ in their Absent choice,
// and two defaulted fields. The defaulted equality compares member by member, so a sample whose
// ratio is NaN is unequal even to itself.
struct Sample {
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::string> note;   // optional, written as null when absent
  std::optional<double> ratio;       // optional, left out when absent
  std::vector<std::uint8_t> bytes;   // defaults to empty
  bool flag = false;                 // defaults to false
  friend bool operator==(const Sample&, const Sample&) = default;
};

// A single string field; what sets this record apart is the UnknownKeys::Skip in its RecordInfo,
// which Sample's does not declare.
struct Lenient {
  std::string name;
  friend bool operator==(const Lenient&, const Lenient&) = default;
};

// Both members are optional by type, but their field() calls pass no Presence, unlike note and
// ratio in Sample. A default-constructed record has both absent.
struct AllOptional {
  std::optional<std::string> a;
  std::optional<std::int64_t> b;
};

// Puts a field registered as Defaulted between two registered without a Presence, so a missing
// middle field does not coincide with the start or end of the record.
struct Mixed {
  std::uint32_t first = 0;
  bool middle = false;
  std::string last;
};

// Spans the integer widths at both signs. small stops at 255, while large reaches
// 18446744073709551615, twice the range of signed_large, whose maximum is 9223372036854775807; a
// conversion through a signed 64-bit value would lose the upper half.
struct Numbers {
  std::uint8_t small = 0;
  std::uint64_t large = 0;
  std::int32_t signed_small = 0;
  std::int64_t signed_large = 0;
  double real = 0;
};

// Nests other described types: samples relies on RecordInfo<testing::Sample> and speed on
// EnumInfo<testing::Speed>, so those specialisations must stay in step with this one.
struct Container {
  std::vector<Sample> samples;
  std::map<std::string, std::uint32_t> counts;
  // The braces zero the three bytes; without them a default-constructed Container would hold
  // indeterminate values here.
  std::array<std::uint8_t, 3> rgb{};
  std::optional<Speed> speed;
  boost::json::value extra;
  DecimalU64 revision;
};

// Auto and Plain have no members but must be distinct types, so that the variant can tell them
// apart. Auto comes first, so a default-constructed BufferPreference holds Auto.
struct Auto {};
struct Manual {
  std::uint32_t target_seconds = 0;
};
// Differs from Auto in its RecordInfo, which sets unknown_keys to Skip.
struct Plain {};
using BufferPreference = std::variant<Auto, Manual, Plain>;

}  // namespace zorvex::record::testing

namespace zorvex::record {

// The size is fixed at 3: a fourth row does not compile, but a row taken out without lowering the
// size leaves a zeroed pair, which reads as Speed::Fast with an empty spelling.
template <>
struct EnumInfo<testing::Speed> {
  static constexpr std::array<std::pair<testing::Speed, std::string_view>, 3> spellings{{
      {testing::Speed::Fast, "fast"},
      {testing::Speed::Balanced, "balanced"},
      {testing::Speed::Smooth, "smooth"},
  }};
};

// Each key text is paired with a member pointer, so renaming a C++ member leaves the key as it is.
template <>
struct RecordInfo<testing::Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto members = std::make_tuple(
      field("name", &testing::Sample::name), field("count", &testing::Sample::count),
      field("note", &testing::Sample::note, Presence::Optional, Absent::Null),
      field("ratio", &testing::Sample::ratio, Presence::Optional, Absent::Omit),
      field("bytes", &testing::Sample::bytes, Presence::Defaulted),
      field("flag", &testing::Sample::flag, Presence::Defaulted));
};

template <>
struct RecordInfo<testing::Lenient> {
  static constexpr std::string_view name = "Lenient";
  static constexpr auto members = std::make_tuple(field("name", &testing::Lenient::name));
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};

template <>
struct RecordInfo<testing::AllOptional> {
  static constexpr std::string_view name = "AllOptional";
  static constexpr auto members =
      std::make_tuple(field("a", &testing::AllOptional::a), field("b", &testing::AllOptional::b));
};

// The tuple follows the declaration order, which keeps the defaulted field in the middle here too.
template <>
struct RecordInfo<testing::Mixed> {
  static constexpr std::string_view name = "Mixed";
  static constexpr auto members = std::make_tuple(
      field("first", &testing::Mixed::first), field("middle", &testing::Mixed::middle, Presence::Defaulted),
      field("last", &testing::Mixed::last));
};

// The keys signedSmall and signedLarge differ from the member names signed_small and signed_large,
// so a key cannot be derived from the member's spelling.
template <>
struct RecordInfo<testing::Numbers> {
  static constexpr std::string_view name = "Numbers";
  static constexpr auto members = std::make_tuple(
      field("small", &testing::Numbers::small, Presence::Defaulted),
      field("large", &testing::Numbers::large, Presence::Defaulted),
      field("signedSmall", &testing::Numbers::signed_small, Presence::Defaulted),
      field("signedLarge", &testing::Numbers::signed_large, Presence::Defaulted),
      field("real", &testing::Numbers::real, Presence::Defaulted));
};

// speed is the one field here without a Presence argument; its optional type already allows it to
// be absent.
template <>
struct RecordInfo<testing::Container> {
  static constexpr std::string_view name = "Container";
  static constexpr auto members = std::make_tuple(
      field("samples", &testing::Container::samples, Presence::Defaulted),
      field("counts", &testing::Container::counts, Presence::Defaulted),
      field("rgb", &testing::Container::rgb, Presence::Defaulted),
      field("speed", &testing::Container::speed),
      field("extra", &testing::Container::extra, Presence::Defaulted),
      field("revision", &testing::Container::revision, Presence::Defaulted));
};

// members is an empty tuple, so code that walks the fields has to accept a record with none.
template <>
struct RecordInfo<testing::Auto> {
  static constexpr std::string_view name = "Auto";
  static constexpr auto members = std::make_tuple();
};

template <>
struct RecordInfo<testing::Manual> {
  static constexpr std::string_view name = "Manual";
  static constexpr auto members = std::make_tuple(field("targetSeconds", &testing::Manual::target_seconds));
};

template <>
struct RecordInfo<testing::Plain> {
  static constexpr std::string_view name = "Plain";
  static constexpr auto members = std::make_tuple();
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};

// The names line up with the variant's alternatives by position: a value holding Manual has index
// 1, and names[1] is "manual". Reorder both together. The tag key "mode" is not a field of any of
// the three alternatives.
template <>
struct TaggedInfo<testing::BufferPreference> {
  static constexpr std::string_view name = "BufferPreference";
  static constexpr std::string_view tag = "mode";
  static constexpr std::array<std::string_view, 3> names = {"auto", "manual", "plain"};
};

}  // namespace zorvex::record
