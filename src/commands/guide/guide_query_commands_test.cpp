// The guide page queries through the real command table: the JSON arguments reach the queries,
// a page's cursor handed back as JSON continues the listing, and a write in between makes it
// stale.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "commands/guide/guide_command_test_support.h"

namespace zorvex::guide_commands {
namespace {

constexpr std::int64_t kT = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

// Source 'g' with guide channels a, b, c; catalog channels c2 (mapped to a) and c3 (mapped to b).
class GuideQueryCommands : public testing::GuideCommandTest {
 protected:
  GuideQueryCommands() {
    sql("INSERT INTO guide_source(id,name,location,kind,allow_http,revision) VALUES('g','G','f.xml','file',0,1);"
        "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES"
        "('c2','s1','p2','Two','movies',1),('c3','s1','p3','Three','movies',2);"
        "INSERT INTO channel_url VALUES('c2',0,'https://example.test/c2.m3u8'),"
        "('c3',0,'https://example.test/c3.m3u8');"
        "INSERT INTO guide_mapping VALUES('s1','c2','g','a'),('s1','c3','g','b');");
    const std::vector<guide::ParsedChannel> channels{{"a", {"News One"}}, {"b", {"Movie Channel"}}, {"c", {"Spare"}}};
    const std::vector<guide::ParsedProgram> programs{
        {"a", kT, kT + kHour, "Morning", std::nullopt, {}},
        {"b", kT, kT + 2 * kHour, "Film", std::nullopt, {}},
        {"a", kT + kHour, kT + 2 * kHour, "Noon", std::nullopt, {}},
    };
    store_guide("g", 1, channels, programs, kT);
  }

  // The reply as JSON, failing the test on an error.
  boost::json::object page(std::string_view name, const std::string& args) {
    const std::string answer = call(name, args);
    EXPECT_EQ(answer.substr(0, 4), "ok: ") << answer;
    if (answer.substr(0, 4) != "ok: ") return {};
    return boost::json::parse(answer.substr(4)).as_object();
  }
  static std::string channels_args(std::string_view search, const std::string& after, int page_size) {
    return R"({"sourceId":"g","search":")" + std::string(search) + R"(","afterId":)" + after +
           R"(,"pageSize":)" + std::to_string(page_size) + "}";
  }
  static std::string programs_args(const std::string& cursor, int page_size = 2, std::string_view extra = "") {
    return R"({"query":{"guideSourceId":"g","appChannelIds":[],"windowStartMs":)" + std::to_string(kT) +
           R"(,"windowEndMs":)" + std::to_string(kT + 3 * kHour) + R"(,"pageSize":)" + std::to_string(page_size) +
           R"(,"cursor":)" + cursor + std::string(extra) + "}}";
  }
};

TEST_F(GuideQueryCommands, ChannelPagesContinueThroughTheirCursor) {
  auto first = page("guide_channels", channels_args("", "null", 2));
  ASSERT_EQ(first["channels"].as_array().size(), 2u);
  EXPECT_EQ(first["channels"].as_array()[0], boost::json::parse(R"({"id":"a","names":["News One"]})"));
  EXPECT_EQ(first["sourceRevision"], 2);  // the replacement of the data raised it
  const std::string cursor = boost::json::serialize(first["nextCursor"]);
  auto second = page("guide_channels", channels_args("", cursor, 2));
  ASSERT_EQ(second["channels"].as_array().size(), 1u);
  EXPECT_EQ(second["channels"].as_array()[0].as_object().at("id"), "c");
  EXPECT_TRUE(second["nextCursor"].is_null());
  // afterId may be left out; a search narrows the page.
  EXPECT_EQ(call("guide_channels", R"({"sourceId":"g","search":"movie","pageSize":5})"),
            R"(ok: {"channels":[{"id":"b","names":["Movie Channel"]}],"nextCursor":null,"sourceRevision":2})");

  EXPECT_EQ(call("guide_channels", channels_args("news", cursor, 2)), "error: guide-stale-cursor");
  EXPECT_EQ(call("guide_channels", channels_args("", "null", 0)), "error: guide-invalid-page-size");
  EXPECT_EQ(call("guide_channels", R"({"sourceId":"nope","search":"","pageSize":5})"), "error: guide-source-missing");
  EXPECT_EQ(call("guide_channels", R"({"sourceId":"g","search":""})").substr(0, 19), "error: invalid args");
}

// The close cuts a programme page short: a page whose job starts after the close began is
// interrupted by the closing flag instead of being read to its end.
TEST_F(GuideQueryCommands, TheCloseInterruptsAProgrammePage) {
  // The test application has one blocking worker: held, the page waits behind it once admitted.
  std::promise<void> release;
  boost::asio::post(app.runtime().blocking_executor(), [held = release.get_future().share()] { held.wait(); });
  shell::testing::RecordedCall recorded("main", "guide_programs", programs_args("null", 50));
  dispatch_command(app, recorded.call);
  ASSERT_TRUE(testing::eventually([&] { return state->operations->in_flight() == 1; }));
  command_frame::mark_closing(*state);
  release.set_value();
  EXPECT_EQ(zorvex::testing::outcome_of(recorded), "error: guide-cancelled");
}

TEST_F(GuideQueryCommands, ProgrammePagesContinueUntilAGuideWrite) {
  auto first = page("guide_programs", programs_args("null"));
  ASSERT_EQ(first["programs"].as_array().size(), 2u);
  EXPECT_EQ(first["programs"].as_array()[0].as_object().at("title"), "Morning");
  EXPECT_EQ(first["programs"].as_array()[1].as_object().at("appChannelId"), "c3");
  EXPECT_EQ(first["sourceRevision"], 2);
  const std::string cursor = boost::json::serialize(first["nextCursor"]);
  auto second = page("guide_programs", programs_args(cursor));
  ASSERT_EQ(second["programs"].as_array().size(), 1u);
  EXPECT_EQ(second["programs"].as_array()[0].as_object().at("title"), "Noon");
  EXPECT_TRUE(second["nextCursor"].is_null());

  // Any guide write (here a mapping) moves the guide revision and stales the cursor.
  sql("INSERT INTO guide_mapping VALUES('s1','c9','g','c'); UPDATE guide_meta SET revision=revision+1;");
  EXPECT_EQ(call("guide_programs", programs_args(cursor)), "error: guide-stale-cursor");
  EXPECT_EQ(call("guide_programs", programs_args("null", 0)), "error: guide-invalid-query-bounds");
  EXPECT_EQ(call("guide_programs", programs_args("null", 2, R"(,"hideAdult":true)")),
            "error: guide-invalid-history-scope");
  EXPECT_EQ(call("guide_programs", programs_args("null", 2, R"(,"unknown":1)")).substr(0, 19), "error: invalid args");
}

TEST_F(GuideQueryCommands, CoverageOfAStoredSource) {
  auto coverage = page("guide_coverage", R"({"sourceId":"g"})");
  EXPECT_EQ(coverage["projectionCompatible"], false);
  EXPECT_FALSE(coverage.contains("projection"));
  EXPECT_EQ(coverage["sourceRevision"], 2);
  EXPECT_EQ(coverage["channelCount"], 3);
  EXPECT_EQ(coverage["programCount"], 3);
  EXPECT_EQ(coverage["firstStartMs"], kT);
  EXPECT_EQ(coverage["lastStopMs"], kT + 2 * kHour);
  // Both mapped targets have schedules, long over by now.
  const auto& targets = coverage["mappedTargets"].as_object();
  EXPECT_EQ(targets.at("targetCount"), 2);
  EXPECT_EQ(targets.at("expiredCount"), 2);
  EXPECT_EQ(targets.at("earliestLastStopMs"), kT + 2 * kHour);
  EXPECT_EQ(call("guide_coverage", R"({"sourceId":"nope"})"), "error: guide-source-missing");
}

}  // namespace
}  // namespace zorvex::guide_commands
