// The refresh commands through the real command table on a ready database: the plan's approved
// sources and due times, and the refresh of one source.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "commands/guide/guide_command_test_support.h"
#include "commands/guide/guide_refresh_test_support.h"
#include "common/settings.h"
#include "guide/builtin_guide.h"
#include "shell/await_in_test.h"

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

// A source of `server`'s guide, committed four hours ago, with the catalog channel tv1 mapped to
// guide channel c1.
class GuideRefreshDue : public GuideRefreshCommands {
 protected:
  void SetUp() override {
    updated_ = *guide::guide_now_ms() - 4 * kRefreshHour;
    sql("INSERT INTO source(id,name,location,kind,allow_http,ordinal) VALUES('cat','C','https://c.test/p.m3u','url',0,90);"
        "INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('tv1','cat','One','News',0),"
        "('tv2','cat','Two','News',1);"
        "INSERT INTO guide_mapping(catalog_source_id,app_channel_id,guide_source_id,xmltv_channel_id) "
        "VALUES('cat','tv1','g','c1')");
  }
  void add_source(const std::string& location) {
    sql("INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms,published_revision) "
        "VALUES('g','Guide','" + location + "','url',1,1," + std::to_string(updated_) + ",1)");
  }
  std::string refresh(std::int64_t expected, std::string_view request = "r1") {
    return call("guide_refresh_due", R"({"sourceId":"g","expectedRevision":)" + std::to_string(expected) +
                                         R"(,"requestId":")" + std::string(request) + R"("})");
  }
  // As the clock four hours on: the last update and attempt moved back.
  void age_source() {
    sql("UPDATE guide_source SET updated_ms=updated_ms-" + std::to_string(4 * kRefreshHour) +
        "; UPDATE guide_refresh_state SET attempted_ms=attempted_ms-" + std::to_string(4 * kRefreshHour));
  }
  // The stored schedule: programmes, guide revision and the source row.
  std::string stored() {
    return std::to_string(number("SELECT count(*) FROM guide_program WHERE guide_source_id='g'")) + "/" +
           std::to_string(number("SELECT revision FROM guide_meta")) + "/" +
           std::to_string(number("SELECT revision FROM guide_source WHERE id='g'"));
  }
  std::int64_t attempted() { return number("SELECT attempted_ms FROM guide_refresh_state WHERE source_id='g'"); }
  boost::json::object reply_object(const std::string& reply) {
    EXPECT_EQ(reply.rfind("ok: ", 0), 0u) << reply;
    return reply.rfind("ok: ", 0) == 0 ? boost::json::parse(reply.substr(4)).as_object() : boost::json::object{};
  }

  std::int64_t updated_ = 0;
};

// The first refresh commits the served document (plain, gzip-encoded or a gzip file); the next
// one sends its validators and is confirmed by a 304 without a parse; a new mapping changes the
// interest, so the one after that fetches in full again.
TEST_F(GuideRefreshDue, RefreshesThenConfirmsNotModifiedThenFetchesAgainWhenTheInterestChanges) {
  const std::string xml = testing::generated_guide(3, 48, updated_ + 2 * kRefreshHour);
  struct Case {
    std::string name, body, encoding;
  };
  for (const Case& served : {Case{"plain", xml, ""}, Case{"gzip encoding", testing::gzipped(xml), "gzip"},
                             Case{"gzip file", testing::gzipped(xml), ""}}) {
    SCOPED_TRACE(served.name);
    sql("DELETE FROM guide_source; DELETE FROM guide_mapping WHERE app_channel_id='tv2'");
    testing::GuideServer server(served.body, served.encoding);
    add_source(server.url());

    const std::int64_t before = *guide::guide_now_ms();
    auto refreshed = reply_object(refresh(1));
    const std::int64_t after = *guide::guide_now_ms();
    EXPECT_EQ(refreshed.at("status"), "refreshed");
    EXPECT_EQ(refreshed.at("requestId"), "r1");
    EXPECT_EQ(refreshed.at("sourceRevision"), 2);
    const std::int64_t committed = refreshed.at("updatedMs").as_int64();
    EXPECT_GE(committed, before);
    EXPECT_LE(committed, after);
    // c1's schedule runs a day on: due at the latest, three hours after the commit.
    EXPECT_EQ(refreshed.at("nextDueMs").as_int64(), committed + 3 * kRefreshHour);
    EXPECT_FALSE(server.last_was_conditional());
    // Only the mapped channel's programmes inside the retention window are kept.
    const std::int64_t kept = number("SELECT count(*) FROM guide_program WHERE guide_source_id='g'");
    EXPECT_GT(kept, 0);
    EXPECT_EQ(number("SELECT count(*) FROM guide_program WHERE guide_source_id='g' AND channel_id<>'c1'"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM guide_http_cache WHERE source_id='g' AND etag='\"guide-v1\"'"), 1);
    EXPECT_EQ(call("guide_refresh_due", R"({"sourceId":"g","expectedRevision":2,"requestId":"r0"})").substr(0, 30),
              R"(ok: {"requestId":"r0","sourceI)");  // not due yet

    age_source();
    const std::string schedule = stored();
    const std::int64_t aged = number("SELECT updated_ms FROM guide_source WHERE id='g'");
    auto confirmed = reply_object(refresh(2, "r2"));
    EXPECT_EQ(confirmed.at("status"), "not-modified");
    EXPECT_EQ(confirmed.at("sourceRevision"), 2);
    EXPECT_EQ(confirmed.at("updatedMs").as_int64(), aged);
    EXPECT_EQ(confirmed.at("nextDueMs").as_int64(), attempted() + kRefreshHour);  // mapped: an hour on
    EXPECT_TRUE(server.last_was_conditional());
    EXPECT_EQ(stored(), schedule);

    sql("INSERT INTO guide_mapping(catalog_source_id,app_channel_id,guide_source_id,xmltv_channel_id) "
        "VALUES('cat','tv2','g','c2')");
    age_source();
    auto again = reply_object(refresh(2, "r3"));
    EXPECT_EQ(again.at("status"), "refreshed");
    EXPECT_EQ(again.at("sourceRevision"), 3);
    EXPECT_FALSE(server.last_was_conditional());
    EXPECT_EQ(number("SELECT count(DISTINCT channel_id) FROM guide_program WHERE guide_source_id='g'"), 2);
  }
}

// Answers that leave storage alone: not due, deferred while the owner holds a preview ticket, and
// the refusals of the due check, which record no attempt.
TEST_F(GuideRefreshDue, AnswersWithoutFetchingWhenNothingIsDue) {
  testing::GuideServer server(testing::generated_guide(1, 4, updated_));
  add_source(server.url());
  sql("CREATE TABLE IF NOT EXISTS guide_refresh_state(source_id TEXT PRIMARY KEY REFERENCES guide_source(id) ON "
      "DELETE CASCADE,schema_version INTEGER NOT NULL CHECK(schema_version=1),fingerprint TEXT NOT NULL,"
      "attempted_ms INTEGER NOT NULL)");
  const std::int64_t recent = *guide::guide_now_ms() - 10 * 60'000;
  sql("UPDATE guide_source SET updated_ms=" + std::to_string(recent));
  auto not_due = reply_object(refresh(1));
  EXPECT_EQ(not_due.at("status"), "not-due");
  EXPECT_EQ(not_due.at("sourceRevision"), 1);
  EXPECT_EQ(not_due.at("updatedMs").as_int64(), recent);
  EXPECT_EQ(not_due.at("nextDueMs").as_int64(), recent + kRefreshHour);  // c1 has no schedule yet
  EXPECT_TRUE(server.requests().empty());
  sql("UPDATE guide_source SET updated_ms=" + std::to_string(updated_));

  // Held ticket: deferred, echoing the expected revision, and nothing registered or read.
  {
    auto operation = guide::admit_guide_preview(*guides, "other", "p1");
    ASSERT_TRUE(operation.has_value());
    guide::PreviewTicket ticket;
    ticket.source_id = "other";
    ticket.request_id = "p1";
    ticket.generation = operation->generation();
    ticket.flag = operation->flag();
    ASSERT_TRUE(guide::store_preview_ticket(*guides, std::move(ticket)).has_value());
  }
  const std::int64_t before = *guide::guide_now_ms();
  auto deferred = reply_object(refresh(7, "busy"));
  const std::int64_t after = *guide::guide_now_ms();
  EXPECT_EQ(deferred.at("status"), "deferred");
  EXPECT_EQ(deferred.at("sourceRevision"), 7);
  EXPECT_TRUE(deferred.at("updatedMs").is_null());
  EXPECT_GE(deferred.at("nextDueMs").as_int64(), before + 60'000);
  EXPECT_LE(deferred.at("nextDueMs").as_int64(), after + 60'000);
  EXPECT_EQ(number("SELECT count(*) FROM guide_refresh_state"), 0);
  ASSERT_TRUE(guide::forget_guide_source(*guides, "other").has_value());

  struct Refusal {
    std::string setup, args, code;
  };
  for (const Refusal& refusal : {
           Refusal{"", R"("expectedRevision":2)", "guide-stale-revision"},
           Refusal{"UPDATE guide_source SET kind='file'", R"("expectedRevision":1)", "guide-refresh-source-unapproved"},
           Refusal{"UPDATE guide_source SET revision=2", R"("expectedRevision":2)", "guide-refresh-source-unapproved"},
           Refusal{"UPDATE metadata SET automatic_guide_updates=0", R"("expectedRevision":1)", "guide-refresh-disabled"},
           Refusal{"", R"("expectedRevision":-1)", "invalid"},
       }) {
    SCOPED_TRACE(refusal.code);
    if (!refusal.setup.empty()) sql(refusal.setup);
    const std::string reply =
        call("guide_refresh_due", R"({"sourceId":"g",)" + refusal.args + R"(,"requestId":"x"})");
    EXPECT_EQ(reply.rfind("error: ", 0), 0u) << reply;
    EXPECT_NE(reply.find(refusal.code), std::string::npos) << reply;
  }
  EXPECT_EQ(number("SELECT count(*) FROM guide_refresh_state"), 0);
  EXPECT_TRUE(server.requests().empty());
  // Without an approved source there is nothing to plan.
  EXPECT_NE(call("guide_refresh_plan", "{}").find(R"("sources":[])"), std::string::npos);
}

// A failing fetch keeps the stored schedule and counts as an attempt: the source is next due an
// hour after it (its mapped channel's schedule ends within the hour). A not-modified answer for
// a schedule that has ended is refused.
TEST_F(GuideRefreshDue, AFailingSourceKeepsItsGuideAndIsDueAnHourAfterTheAttempt) {
  testing::GuideServer server(testing::generated_guide(2, 6, updated_ + 2 * kRefreshHour));
  add_source(server.url());
  ASSERT_EQ(reply_object(refresh(1)).at("status"), "refreshed");
  age_source();
  const std::string schedule = stored();
  server.mode = testing::GuideServer::Mode::Fail;
  EXPECT_EQ(refresh(2, "r2"), "error: http-500");
  EXPECT_EQ(stored(), schedule);
  auto plan = reply_object(call("guide_refresh_plan", "{}"));
  ASSERT_EQ(plan.at("sources").as_array().size(), 1u);
  EXPECT_EQ(plan.at("sources").as_array()[0].as_object().at("nextDueMs").as_int64(), attempted() + kRefreshHour);
  EXPECT_EQ(reply_object(refresh(2, "r3")).at("status"), "not-due");

  // A 304 for a stored schedule that has run out confirms nothing.
  server.mode = testing::GuideServer::Mode::Serve;
  age_source();
  sql("UPDATE guide_program SET start_ms=start_ms-" + std::to_string(48 * kRefreshHour) + ",stop_ms=stop_ms-" +
      std::to_string(48 * kRefreshHour));
  EXPECT_EQ(refresh(2, "r4"), "error: guide-not-modified-cache-expired");
  EXPECT_TRUE(server.last_was_conditional());
}

// A refresh interrupted while its fetch stalls ends with "canceled" at the next tick, leaves the
// stored schedule as it was, and ends its owner operation, whoever interrupts it: cancel_playlist
// with its request id, a save of the source, or the owner's close (which then settles).
TEST_F(GuideRefreshDue, AnInterruptedFetchEndsCanceledAndLeavesTheGuide) {
  enum class By { Cancel, Save, Close };
  for (const By by : {By::Cancel, By::Save, By::Close}) {
    SCOPED_TRACE(static_cast<int>(by));
    sql("DELETE FROM guide_source");
    testing::GuideServer server(testing::generated_guide(2, 48, updated_ + 2 * kRefreshHour));
    add_source(server.url());
    ASSERT_EQ(reply_object(refresh(1)).at("status"), "refreshed");
    age_source();
    const std::string schedule = stored();
    server.mode = testing::GuideServer::Mode::Stall;

    shell::testing::RecordedCall running("main", "guide_refresh_due",
                                         R"({"sourceId":"g","expectedRevision":2,"requestId":"slow"})");
    dispatch_command(app, running.call);
    for (int i = 0; i < 500 && !server.stalled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(server.stalled);
    std::optional<std::optional<std::string>> closed;
    switch (by) {
      case By::Cancel: EXPECT_EQ(call("cancel_playlist", R"({"requestId":"slow"})"), "ok: null"); break;
      case By::Save:
        EXPECT_EQ(call("guide_save_source", R"({"source":{"id":"g","name":"Renamed","location":")" + server.url() +
                                                 R"(","kind":"url","allowHttp":true,"revision":2},"expectedRevision":2})")
                      .substr(0, 4),
                  "ok: ");
        break;
      case By::Close: closed = zorvex::testing::await_in_test(guide::close_guide_owner(guides)); break;
    }
    EXPECT_EQ(zorvex::testing::outcome_of(running, std::chrono::seconds(5)), "error: canceled");
    if (by == By::Close) {
      ASSERT_TRUE(closed.has_value());
      EXPECT_EQ(*closed, std::nullopt);  // settled: no operation left
      EXPECT_TRUE((*guides->state.lock())->active_operations.empty());
      return;
    }
    // The save wrote the source itself (a new revision); the schedule is untouched.
    const std::string after = stored();
    EXPECT_EQ(after.substr(0, after.find('/')), schedule.substr(0, schedule.find('/')));
    if (by == By::Cancel) {
      EXPECT_EQ(after, schedule);
    }
    EXPECT_TRUE((*guides->state.lock())->active_operations.empty());
  }
}

// Cancelled while its parse job runs (a document of about 48 MiB, fetched compressed): the job is
// waited for and what it parsed is dropped; nothing of it is stored.
TEST_F(GuideRefreshDue, ACancelDuringTheParseDropsWhatWasParsed) {
  const std::string big = testing::generated_guide(100, 3000, updated_ - 24 * kRefreshHour);
  ASSERT_GT(big.size(), 40u << 20);
  testing::GuideServer server(testing::gzipped(big));
  add_source(server.url());
  const std::string schedule = stored();
  shell::testing::RecordedCall running("main", "guide_refresh_due",
                                       R"({"sourceId":"g","expectedRevision":1,"requestId":"parse"})");
  dispatch_command(app, running.call);
  for (int i = 0; i < 1000 && server.bodies_sent == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.bodies_sent, 1);
  // The few compressed megabytes are read long before the decode and parse (most of a second
  // here) are through.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"parse"})"), "ok: null");
  EXPECT_EQ(zorvex::testing::outcome_of(running, std::chrono::seconds(30)), "error: canceled");
  EXPECT_EQ(stored(), schedule);
  EXPECT_EQ(number("SELECT count(*) FROM guide_refresh_state"), 1);  // the attempt stays
}

// A storage generation that changes between the attempt and the commit ends the refresh before it
// writes; the built-in default source needs the reviewed crosswalk, and without one ends after
// its attempt was recorded.
TEST_F(GuideRefreshDue, AStorageChangeOrAMissingCrosswalkEndsTheRefreshWithItsCode) {
  testing::GuideServer server(testing::generated_guide(2, 48, updated_ + 2 * kRefreshHour));
  server.mode = testing::GuideServer::Mode::Late;
  add_source(server.url());
  const std::string schedule = stored();
  shell::testing::RecordedCall running("main", "guide_refresh_due",
                                       R"({"sourceId":"g","expectedRevision":1,"requestId":"moved"})");
  dispatch_command(app, running.call);
  server.wait_for_request();
  ASSERT_TRUE(state->storage->begin_generation().has_value());  // a relocation, as the fetch runs
  EXPECT_EQ(zorvex::testing::outcome_of(running), "error: scan-manifest-root-changed");
  EXPECT_EQ(stored(), schedule);

  sql("DELETE FROM guide_source");
  sql("INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms,published_revision) "
      "VALUES('g','Default','" + std::string(settings::kDefaultGuideSourceAddress) + "','url',0,1," +
      std::to_string(updated_) + ",1)");
  EXPECT_EQ(refresh(1, "default"), "error: guide-retention-identity-unavailable");
  EXPECT_GE(attempted(), updated_ + 4 * kRefreshHour - 60'000);
}

}  // namespace
}  // namespace zorvex::guide_commands
