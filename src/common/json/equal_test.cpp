#include "common/json/equal.h"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace zorvex::json {
namespace {

namespace bj = boost::json;

// Pairs of JSON texts with the answer boost::json's own operator== gives for them.
TEST(SameValue, AnswersAsBoostJsonDoes) {
  const std::vector<std::pair<std::string, std::string>> pairs{
      {R"({"a":1,"b":[1,2,{"c":"x"}]})", R"({"b":[1,2,{"c":"x"}],"a":1})"},  // member order is no matter
      {R"({"a":1})", R"({"a":1,"b":2})"},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})"},
      {R"([1,2])", R"([2,1])"},
      {R"([1,2])", R"([1,2,3])"},
      {"1", "1.0"},                                      // kinds differ
      {"1", "18446744073709551615"},                     // unsigned beyond signed
      {"9223372036854775807", "9223372036854775807"},
      {"-1", "18446744073709551615"},
      {R"("a")", R"("b")"},
      {"null", "false"},
      {"true", "true"},
      {"0.5", "0.5"},
      {R"({"a":{"b":{"c":[null]}}})", R"({"a":{"b":{"c":[false]}}})"},
  };
  for (const auto& [left, right] : pairs) {
    const bj::value a = bj::parse(left);
    const bj::value b = bj::parse(right);
    EXPECT_EQ(same_value(a, b), a == b) << left << " vs " << right;
    EXPECT_EQ(same_value(b, a), b == a) << right << " vs " << left;
  }
  // A signed and an unsigned integer of the same value are equal, as they are to boost::json.
  const bj::value signed_one = std::int64_t{1};
  const bj::value unsigned_one = std::uint64_t{1};
  EXPECT_TRUE(same_value(signed_one, unsigned_one));
  EXPECT_EQ(same_value(signed_one, unsigned_one), signed_one == unsigned_one);
}

// Comparing values held in an arena leaves the arena as it was (boost::json's comparison of
// objects copies each member it visits into it).
TEST(SameValue, CopiesNothingIntoTheValuesArena) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) text += (i ? "," : "") + std::string(R"({"id":"channel-)") + std::to_string(i) + R"(","urls":["https://example.test/a/long/enough/address.m3u8"]})";
  text += "]";
  bj::monotonic_resource left_arena;
  bj::monotonic_resource right_arena;
  const bj::value left = bj::parse(text, &left_arena);
  const bj::value right = bj::parse(text, &right_arena);
  // One small allocation probes how far each arena has gone: a copy made meanwhile would move it.
  const auto probe = [](bj::monotonic_resource& arena) {
    return reinterpret_cast<std::uintptr_t>(arena.allocate(1, 1));
  };
  const auto left_before = probe(left_arena);
  const auto right_before = probe(right_arena);
  EXPECT_TRUE(same_value(left, right));
  EXPECT_EQ(probe(left_arena), left_before + 1);
  EXPECT_EQ(probe(right_arena), right_before + 1);
  // The probe sees such copies: after boost::json's own comparison the arena has moved on.
  const auto left_now = probe(left_arena);
  EXPECT_TRUE(left == right);
  EXPECT_NE(probe(left_arena), left_now + 1);
}

}  // namespace
}  // namespace zorvex::json
