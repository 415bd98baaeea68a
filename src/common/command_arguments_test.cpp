// Reading command arguments from the invoke object: the lookup, the numeric classes and every
// refusal text, compared byte for byte.
#include "common/command_arguments.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/record_test_types.h"

namespace zorvex::record {

// A command's arguments as a record: what read_arguments reads.
struct WriteArguments {
  std::string name;
  std::optional<std::string> revision;
  // An object member goes through the branch of CommandArguments::read that has its own refusal
  // text, without the "invalid args" wrapping.
  std::optional<boost::json::object> checkpoint;
  // The initial 0 differs from the declared default of 10, so a test that sees 10 knows the
  // default function ran.
  std::uint32_t limit = 0;
  std::optional<std::string> request_id;
};
template <>
struct RecordInfo<WriteArguments> {
  static constexpr std::string_view name = "WriteArguments";
  static std::uint32_t ten() { return 10; }
  // read_arguments walks this tuple from left to right and keeps the first refusal, so reordering
  // the fields changes which error the cases below expect.
  static constexpr auto members = std::make_tuple(
      field("name", &WriteArguments::name), field("revision", &WriteArguments::revision),
      field("checkpoint", &WriteArguments::checkpoint),
      field("limit", &WriteArguments::limit, Presence::Defaulted, Absent::Omit, &ten),
      field("requestId", &WriteArguments::request_id));
};

namespace {

using namespace testing;

// Malformed text or a top level that is not an object throws here, so a mistyped case fails its
// test instead of passing as a refusal. The object is returned by value because the parsed value
// dies with the statement.
boost::json::object invoke(std::string_view text) { return boost::json::parse(text).as_object(); }

// Reads one argument as T and gives the refusal text, or "<read>" on success, so that a table can
// state both outcomes as strings. The command is fixed to native_video, which kWrap has to match
// along with the default key.
template <class T>
std::string refusal(std::string_view invoke_text, std::string_view key = "request") {
  // CommandArguments keeps only a pointer to the invoke object, so the object needs a name and
  // must outlive the read.
  const auto args = invoke(invoke_text);
  const auto result = CommandArguments("native_video", &args).required<T>(key);
  return result ? "<read>" : result.error().code;
}

constexpr std::string_view kWrap = "invalid args `request` for command `native_video`: ";

// Covers the three ways a lookup can end (found, absent, no object at all) and checks that the key
// and the command both appear in the refusal.
TEST(CommandArguments, LookupAndWrapping) {
  const auto args = invoke(R"({"url":"http://a.test/x","limit":null})");
  CommandArguments arguments("fetch_playlist", &args);
  EXPECT_EQ(*arguments.required<std::string>("url"), "http://a.test/x");
  EXPECT_EQ(arguments.required<std::string>("requestId").error().code,
            "invalid args `requestId` for command `fetch_playlist`: command fetch_playlist missing required key requestId");
  // The star opens the Result, so the comparison is with the optional inside it: none is a
  // successful read here, not an error.
  EXPECT_EQ(*arguments.optional<std::uint32_t>("limit"), std::nullopt);    // null
  EXPECT_EQ(*arguments.optional<std::uint32_t>("absent"), std::nullopt);   // missing
  EXPECT_EQ(arguments.required<std::uint32_t>("url").error().code,
            "invalid args `url` for command `fetch_playlist`: invalid type: string \"http://a.test/x\", expected u32");

  // Without an invoke object even an optional argument is refused. The pointer is tested before
  // the key is looked up, so a bytes payload is not mistaken for an absent key.
  CommandArguments bytes("fetch_media_bytes", nullptr);
  EXPECT_EQ(bytes.optional<std::string>("url").error().code,
            "invalid args `url` for command `fetch_media_bytes`: command fetch_media_bytes expected a value for key url "
            "but the IPC call used a bytes payload");
}

// A record can come as an object or as an array. In the array form the elements fill the members
// in declaration order: four elements are enough for Sample, three are too few, and seven are one
// more than its six members.
TEST(CommandArguments, RecordsAndTheirMembers) {
  struct Case {
    std::string_view invoke;
    std::string message;  // "<read>" when the argument reads
  };
  // The number rows show that the JSON kind counts as well as the value: 5.0 is refused for an
  // unsigned member although it is whole. With both name and count absent, the refusal names the
  // one declared first.
  const std::vector<Case> cases = {
      {R"({"request":null})", "invalid type: null, expected struct Sample"},
      {R"({"request":"x"})", "invalid type: string \"x\", expected struct Sample"},
      {R"({"request":{"name":"a","count":5}})", "<read>"},
      {R"({"request":{"name":"a","count":5.0}})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"request":{"name":"a","count":-5}})", "invalid value: integer `-5`, expected u64"},
      {R"({"request":{"name":"a","count":"5"}})", "invalid type: string \"5\", expected u64"},
      // Keys are visited in ascending byte order: the first failing key decides.
      {R"({"request":{"zzz":1,"name":"a","count":true}})", "invalid type: boolean `true`, expected u64"},
      {R"({"request":{"aaa":1,"name":"a","count":true}})",
       "unknown field `aaa`, expected one of `name`, `count`, `note`, `ratio`, `bytes`, `flag`"},
      {R"({"request":{}})", "missing field `name`"},
      {R"({"request":{"note":"x"}})", "missing field `name`"},
      {R"({"request":["a",1,null,null,[],false,7]})", "invalid length 7, expected fewer elements in array"},
      {R"({"request":["a",1,null]})", "invalid length 3, expected struct Sample with 6 elements"},
      {R"({"request":["a",1,null,null]})", "<read>"},
      {R"({"request":{"name":"a","count":1,"bytes":{}}})", "invalid type: map, expected a sequence"},
      {R"({"request":{"name":"a","count":1,"bytes":[]}})", "<read>"},
  };
  for (const Case& c : cases) {
    // The tables hold only the inner message. The common prefix is added here, except for
    // "<read>", which is not a refusal.
    const std::string expected = c.message == "<read>" ? c.message : std::string(kWrap) + c.message;
    EXPECT_EQ(refusal<Sample>(c.invoke), expected) << c.invoke;
  }
  // The 2 in this message is not the length of the array, which has one element, so it must not be
  // "corrected" to 1.
  EXPECT_EQ(refusal<Mixed>(R"({"request":[1]})"),
            std::string(kWrap) + "invalid length 2, expected struct Mixed with 3 elements");
}

// Comparing whole records also checks that a null note leaves the other members as they are when
// the key is omitted.
TEST(CommandArguments, OptionalNullAndOmittedGiveTheSameRecord) {
  const auto with_null = invoke(R"({"request":{"name":"a","count":1,"note":null}})");
  const auto omitted = invoke(R"({"request":{"name":"a","count":1}})");
  EXPECT_EQ(*CommandArguments("c", &with_null).required<Sample>("request"),
            *CommandArguments("c", &omitted).required<Sample>("request"));
}

// The rows sit on the edges of each range: 255 reads as u8 and 256 does not; -2147483648 reads as
// i32 and 2147483648 does not. Each row sends a single member, which works because the others may
// be absent.
TEST(CommandArguments, NumericKindsAndTheirRanges) {
  struct Case {
    std::string_view invoke;
    std::string message;
  };
  // 18446744073709551615 is the largest unsigned 64-bit integer. One more no longer fits an
  // integer, so the parser holds it as a double and the refusal speaks of a floating point type,
  // not of a value out of range. The real member takes integers too, but not a number written as a
  // string.
  const std::vector<Case> cases = {
      {R"({"request":{"small":255}})", "<read>"},
      {R"({"request":{"small":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"request":{"large":18446744073709551615}})", "<read>"},
      {R"({"request":{"large":18446744073709551616}})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"request":{"signedSmall":-2147483648}})", "<read>"},
      {R"({"request":{"signedSmall":2147483648}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"request":{"signedLarge":-9223372036854775808}})", "<read>"},
      {R"({"request":{"real":1}})", "<read>"},
      {R"({"request":{"real":-1}})", "<read>"},
      {R"({"request":{"real":1.5}})", "<read>"},
      {R"({"request":{"real":"1.5"}})", "invalid type: string \"1.5\", expected f64"},
  };
  for (const Case& c : cases) {
    const std::string expected = c.message == "<read>" ? c.message : std::string(kWrap) + c.message;
    EXPECT_EQ(refusal<Numbers>(c.invoke), expected) << c.invoke;
  }
}

// An enumeration value can be written as a string or as a map with exactly one key, whose value
// must be null. Names are matched with their case, so "Fast" is unknown.
TEST(CommandArguments, EnumerationsMapsAndFixedArrays) {
  struct Case {
    std::string_view invoke;
    std::string message;
  };
  // A fixed array has a different text for each direction: two elements for a length of 3 name the
  // expected length, while four say that fewer were expected. In the counts rows the key b is fine
  // and the bad value under a decides.
  const std::vector<Case> cases = {
      {R"({"request":{"speed":{"fast":null}}})", "<read>"},
      {R"({"request":{"speed":{"fast":1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"request":{"speed":{}}})", "invalid value: map, expected map with a single key"},
      {R"({"request":{"speed":{"fast":null,"smooth":null}}})", "invalid value: map, expected map with a single key"},
      {R"({"request":{"speed":"Fast"}})", "unknown variant `Fast`, expected one of `fast`, `balanced`, `smooth`"},
      {R"({"request":{"speed":[]}})", "invalid type: sequence, expected string or map"},
      {R"({"request":{"counts":{"b":1,"a":"x"}}})", "invalid type: string \"x\", expected u32"},
      {R"({"request":{"counts":[]}})", "invalid type: sequence, expected a map"},
      {R"({"request":{"rgb":[1,2]}})", "invalid length 2, expected an array of length 3"},
      {R"({"request":{"rgb":[1,2,3,4]}})", "invalid length 4, expected fewer elements in array"},
      {R"({"request":{"rgb":{}}})", "invalid type: map, expected an array of length 3"},
      {R"({"request":{"extra":{"any":[null,1.5]}}})", "<read>"},
  };
  for (const Case& c : cases) {
    const std::string expected = c.message == "<read>" ? c.message : std::string(kWrap) + c.message;
    EXPECT_EQ(refusal<Container>(c.invoke), expected) << c.invoke;
  }
}

// The case is chosen by the mode member, which may stand after the other members. The auto case
// refuses extra keys, whereas plain accepts them.
TEST(CommandArguments, TaggedEnumerations) {
  struct Case {
    std::string_view invoke;
    std::string message;
  };
  // In the array form the first element is the tag and the lengths in the messages count only what
  // follows it: ["manual"] gives length 0 and ["manual",1,2] gives length 2. An empty array has no
  // tag, so it is reported as a missing mode.
  const std::vector<Case> cases = {
      {R"({"request":{"mode":"auto"}})", "<read>"},
      {R"({"request":{"targetSeconds":30,"mode":"manual"}})", "<read>"},
      {R"({"request":{"mode":"plain","anything":[1]}})", "<read>"},  // a plain case ignores the rest
      {R"({"request":{"mode":"manual","x":1,"targetSeconds":3}})", "unknown field `x`, expected `targetSeconds`"},
      {R"({"request":{"mode":"auto","x":1}})", "unknown field `x`, there are no fields"},
      {R"({"request":{"mode":"manual"}})", "missing field `targetSeconds`"},
      {R"({"request":{"targetSeconds":3}})", "missing field `mode`"},
      {R"({"request":{"mode":1}})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"request":{"mode":"fast"}})", "unknown variant `fast`, expected one of `auto`, `manual`, `plain`"},
      {R"({"request":["manual",30]})", "<read>"},
      {R"({"request":["auto"]})", "<read>"},
      {R"({"request":["manual"]})", "invalid length 0, expected struct variant BufferPreference::Manual with 1 element"},
      {R"({"request":["manual",1,2]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"request":["auto",1]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"request":[]})", "missing field `mode`"},
      {R"({"request":"auto"})", "invalid type: string \"auto\", expected internally tagged enum BufferPreference"},
  };
  for (const Case& c : cases) {
    const std::string expected = c.message == "<read>" ? c.message : std::string(kWrap) + c.message;
    EXPECT_EQ(refusal<BufferPreference>(c.invoke), expected) << c.invoke;
  }
  // The table only shows that a value reads, so this checks that the number arrives in the right
  // alternative. std::get throws if another one is held.
  const auto manual = invoke(R"({"request":{"mode":"manual","targetSeconds":30}})");
  const auto preference = CommandArguments("c", &manual).required<BufferPreference>("request");
  // An ASSERT, not an EXPECT: it ends the test before a failed result would be dereferenced below.
  ASSERT_TRUE(preference.has_value());
  EXPECT_EQ(std::get<Manual>(*preference).target_seconds, 30u);
}

TEST(CommandArguments, ArgumentRecordsReadInDeclarationOrder) {
  struct Case {
    std::string_view invoke;
    std::string outcome;  // the values read, or the refusal
  };
  // Joins the five members into one line, with "-" for none, so that one string comparison covers
  // the whole record. It takes a pointer so that the bytes payload case can pass null.
  const auto read = [](const boost::json::object* args) -> std::string {
    const auto arguments = read_arguments<WriteArguments>("write_x", args);
    if (!arguments) return arguments.error().code;
    return arguments->name + " " + arguments->revision.value_or("-") + " " +
           (arguments->checkpoint ? boost::json::serialize(*arguments->checkpoint) : "-") + " " +
           std::to_string(arguments->limit) + " " + arguments->request_id.value_or("-");
  };
  // Shorter than kWrap because the refused key differs from row to row.
  const std::string wrap = "invalid args `";
  // In {"revision":2,"name":1} both values are bad, but name is visited first and its refusal
  // stops the rest. Likewise a bad checkpoint hides a bad limit, and an empty checkpoint object
  // lets the limit refusal through. The default of 10 stands in for an absent limit only: an
  // explicit null is read as a value and refused.
  const std::vector<Case> cases = {
      {R"({"name":"a"})", "a - - 10 -"},
      // Null and absent are both none; keys that name no member are ignored.
      {R"({"name":"a","revision":null,"checkpoint":null,"requestId":null,"other":[1]})", "a - - 10 -"},
      {R"({"name":"a","revision":"7","checkpoint":{"k":[1]},"limit":3,"requestId":"r"})", "a 7 {\"k\":[1]} 3 r"},
      {R"({})", wrap + "name` for command `write_x`: command write_x missing required key name"},
      // The first member in declaration order that fails decides, whatever the key order.
      {R"({"revision":2,"name":1})", wrap + "name` for command `write_x`: invalid type: integer `1`, expected a string"},
      {R"({"checkpoint":3,"name":"a","revision":2})",
       wrap + "revision` for command `write_x`: invalid type: integer `2`, expected a string"},
      {R"({"name":"a","checkpoint":[],"limit":"x"})", "command write_x invalid type for key checkpoint"},
      {R"({"name":"a","checkpoint":{},"limit":"x"})",
       wrap + "limit` for command `write_x`: invalid type: string \"x\", expected u32"},
      {R"({"name":"a","limit":null})", wrap + "limit` for command `write_x`: invalid type: null, expected u32"},
  };
  for (const Case& c : cases) {
    const auto args = invoke(c.invoke);
    EXPECT_EQ(read(&args), c.outcome) << c.invoke;
  }
  // With no object there is nothing to look up, so the first declared member is the one named in
  // the refusal.
  EXPECT_EQ(read(nullptr), wrap + "name` for command `write_x`: command write_x expected a value for key name "
                                  "but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace zorvex::record
