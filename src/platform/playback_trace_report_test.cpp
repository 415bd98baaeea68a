/*
 * Tests the JSON form of the trace report in three steps: one round trip, a table of texts that
 * read or fail, and the writer with a size limit. The first two share kHead and complete it with
 * their own entries. The last one uses the plain writer as the measure for the limited one.
 */
#include "platform/playback_trace_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvex::platform::playback_trace {
namespace {

// Stops right after the "records" key, so whatever is appended has to bring the array and the
// report's closing brace. That lets a case put a wrong type there as well.
constexpr std::string_view kHead =
    R"({"schemaVersion":1,"version":"0.1.33","build":1033,"platform":"linux","active":true,)"
    R"("startedAtMs":1000,"untilMs":901000,"droppedEvents":2,"records":)";

TEST(PlaybackTraceReport, WritesDeclarationOrderAndValuesByKeyKeepingNumberForms) {
  const auto read = parse_trace_report(
      std::string(kHead) +
      R"([{"timestampMs":1500,"elapsedMs":500,"record":{"mode":"free","event":"sample",)"
      R"("values":{"z":[1,{"b":null,"a":-3}],"positionMs":1.5,"dpr":3,"a":-3,"dpr":2}}},)"
      R"({"record":{"event":"state","mode":"paid"},"elapsedMs":0,"timestampMs":0}]})");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->records.size(), 2u);
  // Keys sorted, the later of a repeated key kept, 1.5 / -3 / 2 keep their forms, a missing
  // `values` becomes {}, nested objects are written with sorted keys.
  EXPECT_EQ(
      write_trace_report_json(*read),
      std::string(kHead) +
          R"([{"timestampMs":1500,"elapsedMs":500,"record":{"mode":"free","event":"sample",)"
          R"("values":{"a":-3,"dpr":2,"positionMs":1.5,"z":[1,{"a":-3,"b":null}]}}},)"
          R"({"timestampMs":0,"elapsedMs":0,"record":{"mode":"paid","event":"state","values":{}}}]})");
  // The first text had its keys out of order, so it could not be compared with the output
  // directly. Reading the written text again shows that nothing was lost on the way.
  const auto again = parse_trace_report(write_trace_report_json(*read));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *read);
}

// Compares the message of the reading error alone; its position is not tested.
TEST(PlaybackTraceReport, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // "<read>" when the text reads
  };
  const std::string entry =
      R"({"timestampMs":1,"elapsedMs":0,"record":{"mode":"free","event":"state"}})";
  const std::string head(kHead);
  // The positional record ["free","state"] reads although Record has three members, because
  // `values` is last and may be left out. ["free"] fails since `event` has no default, and an
  // Entry of two elements fails since none of its members has one.
  const std::vector<Case> cases = {
      {head + "[" + entry + "]}", "<read>"},
      {R"([1,"0.1.33",1033,"linux",false,0,0,0,[[1,0,["free","state"]]]])", "<read>"},
      {head + "[" + entry + "]} x", "trailing characters"},
      {R"([1,"0.1.33",1033,"linux",false,0,0,0])",
       "invalid length 8, expected struct Report with 9 elements"},
      {head + R"([[1,0]]})", "invalid length 2, expected struct Entry with 3 elements"},
      {head + R"([[1,0,["free"]]]})", "invalid length 1, expected struct Record with 3 elements"},
      {head + "[]" + R"(,"extra":1})",
       "unknown field `extra`, expected one of `schemaVersion`, `version`, `build`, `platform`, "
       "`active`, `startedAtMs`, `untilMs`, `droppedEvents`, `records`"},
      {head +
           R"([{"timestampMs":1,"elapsedMs":0,"record":{"mode":"free","event":"state"},"x":1}]})",
       "unknown field `x`, expected one of `timestampMs`, `elapsedMs`, `record`"},
      {head +
           R"([{"timestampMs":1,"elapsedMs":0,"record":{"mode":"free","event":"state","x":1}}]})",
       "unknown field `x`, expected one of `mode`, `event`, `values`"},
      {head +
           R"([{"timestampMs":1,"elapsedMs":0,"record":{"mode":"free","event":"state","values":null}}]})",
       "invalid type: null, expected a map"},
      {head +
           R"([{"timestampMs":1,"elapsedMs":0,"record":{"mode":"free","event":"state","values":[]}}]})",
       "invalid type: sequence, expected a map"},
      {head + R"([{"timestampMs":-1,"elapsedMs":0,"record":{"mode":"free","event":"state"}}]})",
       "invalid value: integer `-1`, expected u64"},
      {head + R"([{"elapsedMs":0,"record":{"mode":"free","event":"state"}}]})",
       "missing field `timestampMs`"},
      {R"({"schemaVersion":256,"version":"","build":0,"platform":"","active":false,"startedAtMs":0,)"
       R"("untilMs":0,"droppedEvents":0,"records":[]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"schemaVersion":1,"version":"","build":0,"platform":"","active":false,"startedAtMs":0,)"
       R"("untilMs":0,"droppedEvents":0})",
       "missing field `records`"},
      {head + R"({}})", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    const auto result = parse_trace_report(c.text);
    EXPECT_EQ(result ? "<read>" : result.error().message, c.error) << c.text;
  }
}

// A limit keeps the oldest entries only while the whole text fits: at each boundary the text is
// the writer's own for the entries kept, the dropped count rising by those that gave way (from 9
// to 10, one digit longer, in the last cases).
TEST(PlaybackTraceReport, TheOldestEntriesGiveWayUntilTheTextFits) {
  // Starts at 7 so that dropping all three entries takes the count to 10. The timestamps and
  // elapsed times have equal digit counts, so the three entries are equally long.
  Report full;
  full.schema_version = 1;
  full.dropped_events = 7;
  for (std::uint64_t i = 0; i < 3; ++i) {
    full.records.push_back(Entry{.timestamp_ms = 1000 + i, .elapsed_ms = i, .record = {.mode = "free", .event = "sample"}});
  }
  // Builds the expected text without any size arithmetic: it drops the entries by hand and calls
  // the plain writer. The count must be raised before the erase, while records.size() is still 3.
  const auto text_keeping = [&full](std::size_t kept) {
    Report r = full;
    r.dropped_events += r.records.size() - kept;
    r.records.erase(r.records.begin(), r.records.end() - static_cast<std::ptrdiff_t>(kept));
    return write_trace_report_json(r);
  };
  struct Case {
    std::size_t limit;
    std::size_t kept;
  };
  // Limits come from the expected texts themselves, so each boundary is hit exactly: the full size
  // keeps 3 entries, one byte less keeps 2. At limit 0 the text without entries is still returned,
  // though it is longer than the limit.
  const std::vector<Case> cases = {
      {text_keeping(3).size() + 100, 3}, {text_keeping(3).size(), 3},     {text_keeping(3).size() - 1, 2},
      {text_keeping(2).size(), 2},       {text_keeping(1).size(), 1},     {text_keeping(1).size() - 1, 0},
      {0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Report report = full;
    const auto text = write_trace_report_json_within(report, c.limit);
    EXPECT_EQ(text, text_keeping(c.kept));
    EXPECT_EQ(report.records.size(), c.kept);
    EXPECT_EQ(report.dropped_events, 7 + 3 - c.kept);
    // The report passed in is changed along with the text, so writing it again must give the same
    // bytes.
    EXPECT_EQ(write_trace_report_json(report), text);
  }
}

}  // namespace
}  // namespace zorvex::platform::playback_trace
