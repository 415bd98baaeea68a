// The summary commands through the real command table: a selected and a visible summary of the
// ready database's c1 (catalog source s1), mapped to news.one of the guide source g, and a
// request that was cancelled before it ran.
#include <gtest/gtest.h>

#include <string>

#include "commands/guide/guide_command_test_support.h"

namespace zorvex::guide_commands {
namespace {

constexpr std::int64_t kAt = 1'700'000'000'000;

class GuideSummaryCommands : public testing::GuideCommandTest {
 protected:
  GuideSummaryCommands() {
    // Source and published revision are both 2, which makes the cache current. "Now" runs from kAt
    // - 10 to kAt + 10 and "Later" from there to kAt + 20, so a request at kAt falls inside the
    // first and has the second as its next programme.
    sql("INSERT INTO guide_source(id,name,location,kind,allow_http,revision,published_revision,updated_ms)"
        " VALUES('g','G','f.xml','file',0,2,2,5);"
        "INSERT INTO guide_channel(guide_source_id,id,names_json,search_names) VALUES('g','news.one','[\"N\"]','n');"
        "INSERT INTO guide_mapping VALUES('s1','c1','g','news.one');"
        "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) VALUES"
        "('g',0,'news.one'," + std::to_string(kAt - 10) + "," + std::to_string(kAt + 10) + ",'Now','x'),"
        "('g',1,'news.one'," + std::to_string(kAt + 10) + "," + std::to_string(kAt + 20) + ",'Later','x')");
  }
  // Channel and request id are inserted unescaped, and the time is always kAt, so the answer
  // depends only on the stored rows and never on the clock.
  static std::string selected(std::string_view channel, std::string_view request_id) {
    return R"({"catalogSourceId":"s1","appChannelId":")" + std::string(channel) + R"(","atMs":)" +
           std::to_string(kAt) + R"(,"requestId":")" + std::string(request_id) + R"("})";
  }
};

TEST_F(GuideSummaryCommands, SelectedAndVisibleSummariesAnswerTheStoredGuide) {
  const std::string answer = call("guide_selected_summary", selected("c1", "sel-1"));
  // Searching backwards from position 0 can only match at the very start, so this checks the
  // prefix of the answer.
  EXPECT_EQ(answer.rfind(R"(ok: {"requestId":"sel-1","catalogSourceId":"s1","appChannelId":"c1",)", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"("mappingStatus":"mapped")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("cacheStatus":"current","currentStatus":"current","nextStatus":"next",)"
                        R"("current":{"title":"Now")"),
            std::string::npos)
      << answer;

  // The unknown channel is asked first on purpose: it must get a row of its own and not fail the
  // request for c1.
  const std::string visible =
      call("guide_visible_summaries", R"({"channels":[{"catalogSourceId":"s1","appChannelId":"nope"},)"
                                      R"({"catalogSourceId":"s1","appChannelId":"c1"}],"atMs":)" +
                                          std::to_string(kAt) + R"(,"requestId":"vis-1"})");
  const auto unavailable = visible.find(R"("mappingStatus":"channel-unavailable")");
  const auto mapped = visible.find(R"("mappingStatus":"mapped")");
  EXPECT_NE(unavailable, std::string::npos) << visible;
  EXPECT_LT(unavailable, mapped) << visible;  // rows in the order asked
  // An empty channel list is refused, not answered with an empty list.
  EXPECT_EQ(call("guide_visible_summaries", R"({"channels":[],"atMs":0,"requestId":"vis-2"})"),
            "error: guide-summary-channel-limit");
  // The request ids were released: the same id may be used again.
  EXPECT_EQ(call("guide_selected_summary", selected("c1", "sel-1")).substr(0, 3), "ok:");
}

TEST_F(GuideSummaryCommands, ARequestCancelledOrRefusedNeverReadsTheGuide) {
  // The cancellation comes before any request with this id exists. It is kept under the id, so the
  // summary that later uses sel-2 ends as canceled.
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"sel-2"})"), "ok: null");
  EXPECT_EQ(call("guide_selected_summary", selected("c1", "sel-2")), "error: canceled");
  // The id contains a space and is refused; only the mention of the request id is checked, not the
  // full text.
  EXPECT_NE(call("guide_selected_summary", selected("c1", "a b")).find("request-id"), std::string::npos);
  (*state->storage->write_lock())->state = database::StorageState::failed("storage-initializing");
  // Each of these calls uses a fresh id, so the earlier cancellation cannot be what stops it.
  EXPECT_EQ(call("guide_selected_summary", selected("c1", "sel-3")), "error: storage-initializing");
  command_frame::mark_closing(*state);
  // Storage is still in its failed state, so this answer shows that closing takes precedence.
  EXPECT_EQ(call("guide_selected_summary", selected("c1", "sel-4")), "error: application-closing");
}

}  // namespace
}  // namespace zorvex::guide_commands
