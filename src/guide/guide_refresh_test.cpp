// The automatic refresh's storage side: the policy switch, which sources are approved, the due
// time from the mapped channels' schedules, recorded attempts, and the next due time after a
// fetch.
#include "guide/guide_refresh.h"

#include <gtest/gtest.h>

#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/test_support.h"
#include "guide/guide_sources.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::testing::count_of;
using database::testing::exec;
using database::testing::ScratchDirectory;

// The update time of source 'g'; the other times in the fixture tests are offsets from it.
constexpr std::int64_t kUpdated = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kMinute = 60'000;

// Turns any result into one string, so a failed expectation shows the error code that came
// instead.
std::string outcome(const auto& result) { return result ? "ok" : result.error().code; }

// Starts each test with one approved source 'g' (revision 1, published 1) and a catalog source
// 'cat' to which no channel belongs yet. The database is a file, so helpers open their own
// connections and see what others have committed.
class GuideRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    database::testing::make_ready_database(directory_);
    Connection c = open();
    // Existing sources and mappings are cleared so that plans and target counts come only from
    // rows the test adds.
    exec(c, "DELETE FROM guide_source; DELETE FROM guide_mapping;"
            "INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms,published_revision) "
            "VALUES('g','Guide','https://guide.test/g.xml','url',0,1," + std::to_string(kUpdated) + ",1);"
            "INSERT INTO source(id,name,location,kind,allow_http,ordinal) VALUES('cat','C','https://c.test/p.m3u','url',0,0);");
  }
  Connection open(bool read_only = false) {
    auto connection = database::open_main_database(directory_.database(), read_only, 5);
    EXPECT_TRUE(connection.has_value()) << connection.error().code;
    return std::move(*connection);
  }
  // A catalog channel mapped to guide channel `xmltv`, with programmes ending at `stops`
  // (nullopt: a programme without an end).
  void map_channel(const std::string& id, const std::string& xmltv, std::vector<std::optional<std::int64_t>> stops) {
    Connection c = open();
    // The guide channel is inserted with OR IGNORE, so two catalog channels may be mapped to the
    // same one.
    exec(c, "INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('" + id + "','cat','" + id + "','News',0);"
            "INSERT INTO guide_mapping(catalog_source_id,app_channel_id,guide_source_id,xmltv_channel_id) "
            "VALUES('cat','" + id + "','g','" + xmltv + "');"
            "INSERT OR IGNORE INTO guide_channel(guide_source_id,id,names_json,search_names) VALUES('g','" + xmltv +
            "','[\"x\"]','x');");
    for (const auto& stop : stops) {
      // A programme starts an hour before its stop; one without a stop starts an hour before
      // kUpdated.
      const std::string start = std::to_string((stop ? *stop : kUpdated) - kHour);
      // The ordinal is the number of programmes stored so far, which stays unique as long as no
      // test deletes programmes.
      exec(c, "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) "
              "VALUES('g',(SELECT count(*) FROM guide_program),'" + xmltv + "'," + start + "," +
              (stop ? std::to_string(*stop) : "NULL") + ",'t','t')");
    }
  }
  // Reads the stored row afresh on each call, so a test that edits the source gets the new
  // fingerprint.
  GuideSource source() {
    Connection c = open(true);
    auto stored = read_guide_source(c, "g");
    EXPECT_TRUE(stored.has_value() && *stored);
    return stored && *stored ? **stored : GuideSource{};
  }
  // Uses a read-only connection, so computing a due time must succeed without creating the attempt
  // table. An unapproved source gives no value.
  std::optional<std::int64_t> due() {
    Connection c = open(true);
    auto entry = guide_refresh_entry(c, source(), true);
    EXPECT_TRUE(entry.has_value()) << entry.error().code;
    return entry && *entry ? std::optional<std::int64_t>{(*entry)->next_due_ms} : std::nullopt;
  }
  // Expects revision 1 and passes a check that admits the request both times it is asked.
  Result<RecordedRefreshAttempt> attempt(std::int64_t now) {
    Connection c = open();
    return record_guide_refresh_attempt(c, "g", 1, now, [] { return Result<void>{}; });
  }
  ScratchDirectory directory_;
};

TEST(GuideRefreshPolicy, ReadsTheSwitchAndRefusesWhatItCannotTell) {
  struct Case {
    const char* name;
    const char* schema;
    const char* outcome;
  };
  // The parenthesis is left open for each case to add its column, if any, and close the statement.
  const char* table = "CREATE TABLE metadata(singleton INTEGER PRIMARY KEY CHECK(singleton=1)";
  // The column has no declared type, so SQLite keeps '1' as text and the text case differs from
  // the integer one. A missing column means on at version 10 and an error at version 11.
  const Case cases[] = {
      {"no column, version 10", ");INSERT INTO metadata VALUES(1);PRAGMA user_version=10;", "on"},
      {"no column, version 11", ");INSERT INTO metadata VALUES(1);PRAGMA user_version=11;", "guide-refresh-invalid-policy"},
      {"null", ",automatic_guide_updates);INSERT INTO metadata VALUES(1,NULL);", "on"},
      {"one", ",automatic_guide_updates);INSERT INTO metadata VALUES(1,1);", "on"},
      {"zero", ",automatic_guide_updates);INSERT INTO metadata VALUES(1,0);", "off"},
      {"two", ",automatic_guide_updates);INSERT INTO metadata VALUES(1,2);", "guide-refresh-invalid-policy"},
      {"text", ",automatic_guide_updates);INSERT INTO metadata VALUES(1,'1');", "guide-refresh-invalid-policy"},
      {"no row", ",automatic_guide_updates);", "guide-refresh-invalid-policy"},
  };
  for (const auto& c : cases) {
    // A new directory per case, because each one creates the metadata table again.
    ScratchDirectory directory;
    Connection connection = database::testing::open_raw(directory.database());
    exec(connection, std::string(table) + c.schema);
    const auto on = read_automatic_guide_updates(connection);
    EXPECT_EQ(on ? (*on ? "on" : "off") : on.error().code, c.outcome) << c.name;
  }
}

TEST_F(GuideRefresh, OnlyAddressesWhoseCurrentSettingsWerePublishedArePlanned) {
  {
    Connection c = open();
    // One row for each way to miss approval: 'f' is not an address, 'u' was edited to revision 2
    // after revision 1 was published, and 'v' has neither an update time nor a published revision.
    exec(c, "INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms,published_revision) "
            "VALUES('f','File','f.xml','file',0,1,5,1),('u','Edited','https://e.test/x','url',0,2,5,1),"
            "('v','Never','https://n.test/x','url',0,1,NULL,NULL);");
  }
  Connection c = open(true);
  auto plan = plan_guide_refresh(c, kUpdated);
  ASSERT_TRUE(plan.has_value()) << plan.error().code;
  ASSERT_EQ(plan->sources.size(), 1u);
  EXPECT_EQ(plan->sources[0], (GuideRefreshPlanEntry{"g", 1, kUpdated + 3 * kHour}));
  // Revision 2 is what 'u' has stored, so the stale-revision test passes and the missing approval
  // is what gets reported.
  EXPECT_EQ(outcome(check_refresh_due(c, "u", 2, kUpdated)), "guide-refresh-source-unapproved");
  EXPECT_EQ(outcome(check_refresh_due(c, "g", 2, kUpdated)), "guide-stale-revision");
  EXPECT_EQ(outcome(check_refresh_due(c, "none", 1, kUpdated)), "guide-source-missing");
  EXPECT_EQ(outcome(check_refresh_due(c, "g", 1, database::kGuideInstantMax + 1)), "guide-invalid-instant");

  Connection w = open();
  // With the switch off, planning succeeds with an empty list while an attempt is refused, even at
  // an hour when the source would be due.
  exec(w, "UPDATE metadata SET automatic_guide_updates=0");
  auto off = plan_guide_refresh(c, kUpdated);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->sources.empty());
  EXPECT_EQ(outcome(attempt(kUpdated + 4 * kHour)), "guide-refresh-disabled");
}

TEST_F(GuideRefresh, TheDueTimeFollowsTheMappedSchedulesWithinCooldownAndIdle) {
  EXPECT_EQ(due(), kUpdated + 3 * kHour);  // no mapped channel
  map_channel("a", "x1", {kUpdated + 2 * kHour});
  // The last stop counts for each channel: 120 minutes for x1 and 150 for x2, not the 60 of x2's
  // first programme. The smaller one less 15 gives 105.
  map_channel("b", "x2", {kUpdated + kHour, kUpdated + 150 * kMinute});
  EXPECT_EQ(due(), kUpdated + 105 * kMinute);  // 15 minutes before the earliest end
  {
    Connection c = open(true);
    // Assessed exactly at x1's last stop, which already counts as expired, while x2 has half an
    // hour left.
    auto targets = read_source_refresh_targets(c, "g", kUpdated + 2 * kHour);
    ASSERT_TRUE(targets.has_value());
    EXPECT_EQ(targets->target_count, 2);
    EXPECT_EQ(targets->known_end_count, 2);
    EXPECT_EQ(targets->expired_count, 1);
    EXPECT_EQ(targets->earliest_last_stop_ms, kUpdated + 2 * kHour);
    EXPECT_EQ(targets->cooldown_until_ms, kUpdated + kHour);
  }
  // 20 minutes less the lead is 5, which the cooldown raises to 60.
  map_channel("c", "x3", {kUpdated + 20 * kMinute});
  EXPECT_EQ(due(), kUpdated + kHour);  // not before the cooldown
  map_channel("d", "x4", {std::nullopt});
  EXPECT_EQ(due(), kUpdated + kHour);  // a schedule without an end: due at the cooldown
  {
    Connection c = open();
    // Only x1 is left, now ending at 10 hours. That wants 585 minutes, which the idle time cuts to
    // 180.
    exec(c, "DELETE FROM guide_mapping WHERE app_channel_id IN('b','c','d');"
            "UPDATE guide_program SET stop_ms=" + std::to_string(kUpdated + 10 * kHour) + " WHERE channel_id='x1'");
  }
  EXPECT_EQ(due(), kUpdated + 3 * kHour);  // not after the idle time
  {
    Connection c = open();
    exec(c, "INSERT INTO removed VALUES('a',0)");
  }
  Connection c = open(true);
  auto targets = read_source_refresh_targets(c, "g", kUpdated);
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(targets->target_count, 0);  // a removed catalog channel is no target
}

TEST_F(GuideRefresh, AnAttemptMovesTheDueTimeAndIsForgottenWhenTheAddressChanges) {
  // Four hours after the update is past the idle due time of three, so the first attempt is
  // accepted.
  const std::int64_t now = kUpdated + 4 * kHour;
  auto first = attempt(now);
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_TRUE(first->attempted);
  EXPECT_EQ(first->next_due_ms, now + 3 * kHour);  // no targets
  EXPECT_EQ(due(), now + 3 * kHour);
  // The first attempt moved the due time to three hours after it, so half an hour later nothing is
  // written; the stored time below still shows the first attempt.
  auto early = attempt(now + 30 * kMinute);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->attempted);
  Connection c = open(true);
  EXPECT_EQ(count_of(c, "SELECT attempted_ms FROM guide_refresh_state"), now);

  // A target without an end pulls the due time forward to an hour after the first attempt.
  map_channel("a", "x1", {std::nullopt});
  auto with_targets = attempt(now + 4 * kHour);
  ASSERT_TRUE(with_targets.has_value());
  EXPECT_TRUE(with_targets->attempted);
  // The attempt was made at now + 4 h, and having a target puts the next one an hour later.
  EXPECT_EQ(with_targets->next_due_ms, now + 5 * kHour);

  Connection w = open();
  // The revision is left alone, so only the changed location in the fingerprint makes the stored
  // attempt stop matching.
  exec(w, "UPDATE guide_source SET location='https://guide.test/other.xml'");
  auto forgotten = read_last_refresh_attempt(c, source());
  ASSERT_TRUE(forgotten.has_value());
  EXPECT_FALSE(*forgotten);
  // The check refuses on its first call, before the transaction begins.
  auto refused = record_guide_refresh_attempt(w, "g", 1, now + 9 * kHour, [] { return fail("canceled"); });
  EXPECT_EQ(outcome(refused), "canceled");
}

TEST_F(GuideRefresh, MoreThanOneHundredThousandTargetsAreRefused) {
  Connection c = open();
  // The recursion yields 100,001 channels, each mapped to its own guide channel, so DISTINCT does
  // not merge them and the count is one over the limit.
  exec(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100001) "
          "INSERT INTO channel(id,source_id,name,category,ordinal) SELECT 'limit-'||i,'cat','n','News',i FROM n;"
          "INSERT INTO guide_mapping(catalog_source_id,app_channel_id,guide_source_id,xmltv_channel_id) "
          "SELECT 'cat',id,'g','x'||id FROM channel WHERE source_id='cat';");
  EXPECT_EQ(outcome(guide_refresh_due_at(c, source(), kUpdated)), "guide-refresh-target-limit");
  std::atomic<bool> cancel{false};
  // The limit is enforced separately for the in-memory map, and it applies even to an empty guide
  // because the targets are read before the programmes.
  EXPECT_EQ(outcome(assess_refresh_coverage(c, source(), {}, kUpdated, cancel)), "guide-refresh-target-limit");
}

TEST_F(GuideRefresh, AFetchedGuideSetsTheNextDueTimeFromItsStopsForTheTargets) {
  const std::int64_t now = kUpdated + kHour;
  std::atomic<bool> cancel{false};
  Connection c = open();
  auto assess = [&](std::vector<ParsedProgram> programs) {
    return assess_refresh_coverage(c, source(), ParsedGuide{{}, std::move(programs)}, now, cancel);
  };
  EXPECT_EQ(assess({}), now + 3 * kHour);  // no targets: the idle time
  // No programmes are stored for these channels, so any stop used below comes from the parsed
  // guide.
  map_channel("a", "x1", {});
  map_channel("b", "x2", {});
  auto program = [](std::string channel, std::int64_t start, std::optional<std::int64_t> stop) {
    return ParsedProgram{std::move(channel), start, stop, "t", std::nullopt, {}};
  };
  EXPECT_EQ(assess({program("x1", now, now + 2 * kHour)}), now + kHour);  // x2 got no stop
  // x1's latest stop is 5 hours and x2's is 2 h 30 min; the earlier of the two less 15 minutes is
  // 2 h 15 min. The channel 'other' ends first but is not mapped, so it has no effect.
  EXPECT_EQ(assess({program("x1", now, now + 2 * kHour), program("x1", now, now + 5 * kHour),
                    program("x2", now, now + 2 * kHour + 30 * kMinute), program("other", now, now + kMinute)}),
            now + 2 * kHour + 15 * kMinute);
  // A stop equal to the start is refused for a target, while the same programme on an unmapped
  // channel is passed over.
  EXPECT_EQ(outcome(assess({program("x1", now, now)})), "guide-invalid-program-end");
  EXPECT_EQ(outcome(assess({program("other", now, now)})), "ok");  // not a target
  // The lambda holds the flag by reference, so the next call sees the change and stops before it
  // reads the catalog.
  cancel = true;
  EXPECT_EQ(outcome(assess({})), "canceled");
}

}  // namespace
}  // namespace zorvex::guide
