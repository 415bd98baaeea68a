// The retention cleanup command through the real command table: the receipt of an empty and of a
// cleaned guide, the built-in default source without the reviewed crosswalk, a cleanup that a
// new one supersedes, and a catalog change between the plan and the maintenance.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "commands/guide/guide_command_test_support.h"
#include "common/settings.h"
#include "database/storage_writer_lock.h"
#include "guide/builtin_guide.h"

namespace zorvex::guide_commands {
namespace {

constexpr std::int64_t kCleanupHour = 3'600'000;

class GuideRetentionCommand : public testing::GuideCommandTest {
 protected:
  // Source g with guide channel c1 (mapped to the catalog's tv1) and c2 (of no interest), each
  // with programmes from two days ago to a day ahead.
  void store_source(std::string_view location = "https://guide.test/g.xml") {
    now_ = *guide::guide_now_ms();
    sql("INSERT INTO source(id,name,location,kind,allow_http,ordinal) VALUES('cat','C','https://c.test/p.m3u','url',0,90);"
        "INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('tv1','cat','One','News',0);"
        "INSERT INTO guide_mapping(catalog_source_id,app_channel_id,guide_source_id,xmltv_channel_id) "
        "VALUES('cat','tv1','g','c1');"
        "INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms,published_revision) "
        "VALUES('g','Guide','" + std::string(location) + "','url',0,0,NULL,NULL)");
    sql("INSERT INTO guide_channel(guide_source_id,id,names_json,search_names) VALUES('g','c1','[\"One\"]','one'),"
        "('g','c2','[\"Two\"]','two');"
        "WITH RECURSIVE h(i) AS (SELECT -48 UNION ALL SELECT i+1 FROM h WHERE i<23), c(id) AS (VALUES('c1'),('c2')) "
        "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) "
        "SELECT 'g',row_number() OVER (),id," + std::to_string(now_) + "+i*3600000," + std::to_string(now_) +
        "+(i+1)*3600000,'Show','show' FROM h,c;"
        "UPDATE guide_source SET revision=1,published_revision=1,updated_ms=" + std::to_string(now_));
  }
  std::int64_t programs() { return number("SELECT count(*) FROM guide_program"); }
  std::string cleanup(std::string_view request) {
    return call("guide_retention_cleanup", R"({"requestId":")" + std::string(request) + R"("})");
  }
  static boost::json::object receipt(const std::string& reply) {
    EXPECT_EQ(reply.rfind("ok: ", 0), 0u) << reply;
    return reply.rfind("ok: ", 0) == 0 ? boost::json::parse(reply.substr(4)).as_object() : boost::json::object{};
  }
  // Until the running cleanup waits for the storage writer lock the test holds.
  static void wait_for_writer() {
    for (int i = 0; i < 500 && database::writers_waiting() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(database::writers_waiting(), 0u);
  }

  std::int64_t now_ = 0;
};

TEST_F(GuideRetentionCommand, TheReceiptCountsWhatTheCleanupRemoved) {
  auto empty = receipt(cleanup("clean-0"));
  EXPECT_EQ(boost::json::serialize(empty.at("maintenance").at("value")),
            R"({"sourcesChanged":0,"programsBefore":0,"programsAfter":0,"programsRemoved":0,"headersRetained":0})");
  EXPECT_TRUE(empty.at("maintenance").at("compaction").as_object().contains("status"));
  EXPECT_TRUE(empty.at("maintenance").at("fatalVerification").is_null());
  EXPECT_GE(empty.at("rootGeneration").as_int64(), 1);
  EXPECT_EQ(empty.at("quarantined"), false);
  EXPECT_TRUE(empty.at("quarantineError").is_null());

  store_source();
  const std::int64_t before = programs();
  auto cleaned = receipt(cleanup("clean-1"));
  const auto& value = cleaned.at("maintenance").at("value").as_object();
  EXPECT_EQ(value.at("sourcesChanged"), 1);
  EXPECT_EQ(value.at("programsBefore"), before);
  EXPECT_EQ(value.at("programsAfter"), programs());
  EXPECT_EQ(value.at("programsRemoved").as_int64(), before - programs());
  // c2 is of no interest and c1's programmes before the window go: what is left is c1's.
  EXPECT_GT(programs(), 0);
  EXPECT_EQ(number("SELECT count(*) FROM guide_program WHERE channel_id<>'c1'"), 0);
  EXPECT_EQ(number("SELECT min(stop_ms) > " + std::to_string(now_ - 27 * kCleanupHour) + " FROM guide_program"), 1);

  // Once clean, the next run has nothing to remove.
  auto again = receipt(cleanup("clean-2"));
  EXPECT_EQ(again.at("maintenance").at("value").at("programsRemoved"), 0);
}

TEST_F(GuideRetentionCommand, TheDefaultSourceWithoutTheReviewedCrosswalkWaits) {
  store_source(settings::kDefaultGuideSourceAddress);
  const std::int64_t before = programs();
  EXPECT_EQ(cleanup("clean-1"), "error: guide-retention-identity-unavailable");
  EXPECT_EQ(programs(), before);
  EXPECT_EQ(cleanup(""), "error: invalid-request-id");
}

// A cleanup waiting for the writer lock ends with a cancellation code when a second one is
// admitted, when its request is cancelled, or (checked when it takes the lock) when the catalog
// changed after its plan; nothing is deleted by it.
TEST_F(GuideRetentionCommand, ASupersededCancelledOrStaleCleanupDeletesNothing) {
  store_source();
  const std::int64_t before = programs();
  struct Case {
    std::string name;
    std::string expected;
  };
  // The superseding one runs to its receipt, so it comes last.
  for (const Case& c : {Case{"cancelled", "error: canceled"}, Case{"stale", "error: guide-retention-scope-stale"},
                        Case{"superseded", "error: canceled"}}) {
    SCOPED_TRACE(c.name);
    auto locked = database::process_storage_writer_lock().lock();
    ASSERT_TRUE(locked.has_value());
    std::optional<database::StorageWriterLock::Guard> writer(std::move(*locked));
    shell::testing::RecordedCall first("main", "guide_retention_cleanup", R"({"requestId":"first"})");
    dispatch_command(app, first.call);
    wait_for_writer();
    std::optional<shell::testing::RecordedCall> second;
    if (c.name == "superseded") {
      second.emplace("main", "guide_retention_cleanup", R"({"requestId":"second"})");
      dispatch_command(app, second->call);
    } else if (c.name == "cancelled") {
      EXPECT_EQ(call("cancel_playlist", R"({"requestId":"first"})"), "ok: null");
    } else {
      sql("INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('tv9','cat','Nine','News',9)");
    }
    // Cancelled: answered while the lock is still held; stale: only once it takes the lock. (A
    // superseded one ends at once too, but its reply waits for the test app's single blocking
    // thread, which the second cleanup holds while it waits for the lock.)
    const std::string early =
        c.name == "cancelled" ? zorvex::testing::outcome_of(first, std::chrono::seconds(5)) : "";
    writer.reset();
    EXPECT_EQ(early.empty() ? zorvex::testing::outcome_of(first) : early, c.expected);
    if (!second) {
      EXPECT_EQ(programs(), before);
      continue;
    }
    const std::string receipt_of_second = zorvex::testing::outcome_of(*second);
    EXPECT_NE(receipt_of_second.find(R"("sourcesChanged":1)"), std::string::npos) << receipt_of_second;
    EXPECT_LT(programs(), before);
  }
}

}  // namespace
}  // namespace zorvex::guide_commands
