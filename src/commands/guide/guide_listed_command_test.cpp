// guide_listed_channels through the real command table, over guide source 'g' (channels a and b)
// mapped from the catalog channels c1 (to a) and c2 and c3 (one group, to b) of s1.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <string>

#include "commands/guide/guide_command_test_support.h"
#include "guide/guide_cursors.h"
#include "guide/guide_keys.h"
#include "guide/listed_channels_cache.h"

namespace zorvex::guide_commands {
namespace {

// Start of the window and of both stored programs, in milliseconds. Every query here begins at
// this instant, so only the end varies.
constexpr std::int64_t kFrom = 1'700'000'000'000;
constexpr std::int64_t kOneHour = 3'600'000;

// The command looks up a ListedChannelsCache in the app and answers "application-closing" without
// one, so the fixture registers it before any call. Each test gets a new fixture, so flags changed
// in one test need no resetting.
class GuideListedCommand : public testing::GuideCommandTest {
 protected:
  GuideListedCommand() {
    app.manage(std::make_shared<guide::ListedChannelsCache>());
    // c2 and c3 have the same single URL, which is what makes them one group. c1 is not inserted
    // here and must already exist for its mapping to a to mean anything.
    sql("INSERT INTO guide_source(id,name,location,kind,allow_http,revision) VALUES('g','G','g.xml','file',0,0);"
        "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES"
        "('c2','s1','p2','Two','movies',1),('c3','s1','p3','Three','movies',2);"
        "INSERT INTO channel_url VALUES('c2',0,'https://example.test/same.m3u8'),"
        "('c3',0,'https://example.test/same.m3u8');"
        "INSERT INTO guide_mapping VALUES('s1','c1','g','a'),('s1','c2','g','b'),('s1','c3','g','b');");
    const std::vector<guide::ParsedChannel> channels{{"a", {"News One"}}, {"b", {"Films"}}};
    // Both programs fill exactly the hour from kFrom, so a one-hour window covers a and b alike.
    const std::vector<guide::ParsedProgram> programs{{"a", kFrom, kFrom + kOneHour, "Headlines", std::nullopt, {}},
                                                     {"b", kFrom, kFrom + kOneHour, "Film", std::nullopt, {}}};
    store_guide("g", 0, channels, programs, kFrom);
  }
  // The extra text lands inside the query object, straight after endMs, so it has to begin with a
  // comma, as in ,"search":"headlines".
  static std::string listed(std::int64_t end, std::string_view request_id, std::string_view extra = "") {
    return R"({"query":{"startMs":)" + std::to_string(kFrom) + R"(,"endMs":)" + std::to_string(end) +
           std::string(extra) + R"(},"requestId":")" + std::string(request_id) + R"("})";
  }
};

TEST_F(GuideListedCommand, ListsTheChannelsWithGuideDataInTheWindow) {
  const std::string page = call("guide_listed_channels", listed(kFrom + kOneHour, "l-1"));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(page.rfind("ok: {\"startMs\":" + std::to_string(kFrom), 0), 0u) << page;
  EXPECT_NE(page.find(R"("groupingPolicy":"exact-ordered-endpoints-policy-v2")"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("appChannelId":"c1")"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("appChannelId":"c2")"), std::string::npos) << page;
  EXPECT_EQ(page.find(R"("appChannelId":"c3")"), std::string::npos) << page;  // c2 stands for its group
  // The closing brace in the pattern pins nextCursor as the last member, and null means that the
  // whole listing fitted on one page.
  EXPECT_NE(page.find(R"("nextCursor":null})"), std::string::npos) << page;
  // "headlines" is in no channel name, only in the title "Headlines" of the program on a. The
  // search therefore covers program titles, ignores case, and leads back to c1 through its
  // mapping.
  const std::string searched = call("guide_listed_channels", listed(kFrom + kOneHour, "l-1", R"(,"search":"headlines")"));
  EXPECT_NE(searched.find(R"("appChannelId":"c1")"), std::string::npos) << searched;
  EXPECT_EQ(searched.find(R"("appChannelId":"c2")"), std::string::npos) << searched;
}

TEST_F(GuideListedCommand, RefusalsBeforeAndAfterTheRequestIsRegistered) {
  // A cancelled id would answer "canceled": the window's check comes first.
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"l-2"})"), "ok: null");
  // Seven days plus one millisecond, just past the longest window used as a bound here.
  EXPECT_EQ(call("guide_listed_channels", listed(kFrom + 7 * 24 * kOneHour + 1, "l-2")), "error: guide-listed-invalid-window");
  // The same id with a valid window now reaches registration and meets the cancellation recorded
  // before it was ever used.
  EXPECT_EQ(call("guide_listed_channels", listed(kFrom + kOneHour, "l-2")), "error: canceled");
  EXPECT_EQ(call("guide_listed_channels", listed(kFrom + kOneHour, "l-3", R"(,"hideAdult":true)")),
            "error: guide-invalid-history-scope");
  state->storage_ready->store(false);
  EXPECT_EQ(call("guide_listed_channels", listed(kFrom + kOneHour, "l-4")), "error: storage-not-ready");
  // Storage is still marked not ready, so this also shows that closing is reported ahead of the
  // storage state.
  command_frame::mark_closing(*state);
  EXPECT_EQ(call("guide_listed_channels", listed(kFrom + kOneHour, "l-5")), "error: application-closing");
}

// A follow-up page belongs to the storage root it was listed under: a cursor of this root
// continues after its channel, one of another root generation is refused before the listing.
TEST_F(GuideListedCommand, ACursorOfAnotherStorageRootIsRefusedBeforeTheListing) {
  // Everything fits on one page, so the reply carries no cursor to follow. The test builds one
  // from the generation and revisions reported here.
  const std::string reply = call("guide_listed_channels", listed(kFrom + kOneHour, "l-6"));
  ASSERT_EQ(reply.rfind("ok: ", 0), 0u) << reply;
  const auto first = boost::json::parse(reply.substr(4)).as_object();
  guide::ListedCursor cursor;
  cursor.version = guide::kListedCursorVersion;
  cursor.start_ms = kFrom;
  cursor.end_ms = kFrom + kOneHour;
  cursor.root_generation = first.at("rootGeneration").to_number<std::uint64_t>();
  cursor.catalog_revision = std::string(first.at("catalogRevision").as_string());
  cursor.database_revision = first.at("databaseRevision").to_number<std::int64_t>();
  // viewRevision travels as text and has to be parsed, while databaseRevision is a JSON number.
  cursor.view_revision = std::stoll(std::string(first.at("viewRevision").as_string()));
  cursor.grouping_policy = std::string(guide::kListedGroupingPolicy);
  cursor.catalog_source_id = "s1";
  cursor.app_channel_id = "c1";
  // The position is just after s1/c1 with one channel already seen, so the next page should start
  // at c2.
  cursor.seen = 1;
  // Writes the given root into the shared cursor before encoding it, so the two follow-up calls
  // differ in the root generation alone. Serializing the cursor as a JSON string adds the quotes
  // and escapes it needs inside the query.
  const auto after = [&](std::uint64_t root) {
    cursor.root_generation = root;
    return listed(kFrom + kOneHour, "l-6", ",\"cursor\":" + boost::json::serialize(boost::json::value(
                                                                  guide::write_listed_cursor(cursor))));
  };
  const std::uint64_t root = cursor.root_generation;
  const std::string next = call("guide_listed_channels", after(root));
  EXPECT_EQ(next.find(R"("appChannelId":"c1")"), std::string::npos) << next;
  EXPECT_NE(next.find(R"("appChannelId":"c2")"), std::string::npos) << next;
  // Only the generation is one too high; the revisions still match, so the refusal comes from the
  // root check.
  EXPECT_EQ(call("guide_listed_channels", after(root + 1)), "error: scan-manifest-root-changed");
}

}  // namespace
}  // namespace zorvex::guide_commands
