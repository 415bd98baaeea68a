// The refresh commands through the real command table on a ready database: the plan's approved
// sources and due times, and the refresh of one source.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "commands/guide/guide_command_test_support.h"
#include "guide/builtin_guide.h"

namespace zorvex::guide_commands {
namespace {

constexpr std::int64_t kRefreshHour = 3'600'000;

class GuideRefreshCommands : public testing::GuideCommandTest {
 protected:
  // A url source committed at `updated_ms` (approved for automatic refresh).
  void store_source(const std::string& id, std::int64_t updated_ms, std::string_view kind = "url",
                    std::string_view published = "1") {
    sql("INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms,published_revision) VALUES('" +
        id + "','" + id + "','https://guide.test/" + id + ".xml','" + std::string(kind) + "',0,1," +
        std::to_string(updated_ms) + "," + std::string(published) + ")");
  }
};

TEST_F(GuideRefreshCommands, ThePlanListsTheApprovedSourcesInIdOrderAtTheGuideClock) {
  const std::int64_t updated = 1'700'000'000'000;
  store_source("b", updated);
  store_source("a", updated + kRefreshHour);
  store_source("file", updated, "file");
  store_source("edited", updated, "url", "0");
  store_source("never", updated, "url", "NULL");
  const std::int64_t before = *guide::guide_now_ms();
  const std::string reply = call("guide_refresh_plan", "{}");
  const std::int64_t after = *guide::guide_now_ms();
  ASSERT_EQ(reply.rfind("ok: ", 0), 0u) << reply;
  const auto plan = boost::json::parse(reply.substr(4)).as_object();
  const std::int64_t now = plan.at("nowMs").as_int64();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  // Without mapped channels a source is due three hours after its commit.
  EXPECT_EQ(boost::json::serialize(plan.at("sources")),
            R"([{"sourceId":"a","sourceRevision":1,"nextDueMs":)" + std::to_string(updated + 4 * kRefreshHour) +
                R"(},{"sourceId":"b","sourceRevision":1,"nextDueMs":)" + std::to_string(updated + 3 * kRefreshHour) + "}]");

  sql("UPDATE metadata SET automatic_guide_updates=0");
  const std::string off = call("guide_refresh_plan", "{}");
  EXPECT_NE(off.find(R"("sources":[])"), std::string::npos) << off;
}

TEST_F(GuideRefreshCommands, ThePlanWaitsForStorageAndRefusesOnceClosing) {
  (*state->storage->write_lock())->state = database::StorageState::failed("storage-initializing");
  EXPECT_EQ(call("guide_refresh_plan", "{}"), "error: storage-initializing");
  state->closing->store(true);
  EXPECT_EQ(call("guide_refresh_plan", "{}"), "error: application-closing");
}

}  // namespace
}  // namespace zorvex::guide_commands
