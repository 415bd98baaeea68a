// Channel checks and slow flags against a real main database: the slow flag's thresholds, the
// batch rules, failure streaks with and without backup addresses, the scan take-over and the
// reader's view of tables that do not exist yet.
#include "catalog/channel_check.h"

#include <gtest/gtest.h>

#include <optional>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using database::testing::count_of;
using database::testing::exec;
using database::testing::open_raw;
using database::testing::ScratchDirectory;

// c1 (from the fixture) has one address; c2 has a backup address.
constexpr std::string_view kChannels =
    "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES('c2','s1',NULL,'Two','news',1);"
    "INSERT INTO channel_url VALUES('c2',0,'https://example.test/a'),('c2',1,'https://example.test/b');";

// Has to match the c2 rows of `kChannels` in ordinal order: a failure of c2 is recorded only when
// the observation lists exactly these addresses in this sequence.
const std::vector<std::string> kC2Urls = {"https://example.test/a", "https://example.test/b"};

// Gives each test a database of its own, so no test sees rows or tables another one created. None
// of the three channel tables exists at the start; tests rely on that when they check which write
// creates which table.
class ChannelCheckTest : public ::testing::Test {
 protected:
  // The database has to be complete, with c2 added, before the raw connection opens on it.
  void SetUp() override {
    archives::testing::make_ready_database_with(scratch, kChannels);
    connection.emplace(open_raw(scratch.database()));
  }
  Connection& c() { return *connection; }
  std::int64_t count(const std::string& sql) { return count_of(c(), sql); }
  // The counter that tells whether a write moved the catalog view. Tests compare it before and
  // after a call, so its starting value does not matter.
  std::int64_t view_revision() { return count("SELECT view_revision FROM catalog_projection_meta"); }
  bool has_table(std::string_view name) {
    return count("SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='" + std::string(name) + "'") == 1;
  }
  // Sends the observations as one schema-version-1 batch and answers how many were recorded. A
  // refused batch is reported as a failure and then reads as 0, which lets the test go on; the
  // error code is only looked at when there is one.
  std::uint64_t record(std::vector<ChannelCheckObservation> observations, std::int64_t now) {
    auto recorded = record_channel_check(c(), {1, std::move(observations)}, now);
    EXPECT_TRUE(recorded.has_value()) << recorded.error().code;
    return recorded.value_or(0);
  }
  // Looks a channel up through the reader, not the table, so a stored row the reader leaves out
  // comes back as a default state, just like a missing row. The 0 passed as the current time does
  // no harm: `not_responding` follows from the first and last failure alone.
  ChannelCheckState state_of(std::string_view id) {
    auto view = read_channel_check_states(c(), 0);
    EXPECT_TRUE(view.has_value());
    for (const auto& state : view->checks) {
      if (state.channel_id == id) return state;
    }
    return {};
  }
  // Works because a valid channel id has at least one byte, so an empty id can only be the default
  // state from `state_of`.
  bool listed(std::string_view id) { return !state_of(id).channel_id.empty(); }

  // Declared before the connection on purpose: members are destroyed in reverse order, so the
  // connection closes before the scratch directory goes away.
  ScratchDirectory scratch;
  std::optional<Connection> connection;
};

// The steps share one database and run in order, each starting from the flag the previous one
// left. That is why 5000 and 3000 answer "true": both limits belong to the middle band, which
// keeps the flag set by 5001, and only 2999 clears it.
TEST_F(ChannelCheckTest, TheSlowFlagFollowsStartTimesAndMovesTheViewOnlyWhenItChanges) {
  struct Step {
    std::string_view channel;
    std::int64_t start_ms;
    std::string answer;  // "true", "false", "null" or an error code
    bool view_moves;
  };
  const std::vector<Step> steps = {
      // No row yet: the middle band stores nothing.
      {"c1", 4000, "false", false},
      {"c1", 5001, "true", true},
      {"c1", 5000, "true", false},
      {"c1", 3000, "true", false},
      {"c1", 120000, "true", false},
      {"c1", 2999, "false", true},
      {"c1", 120001, "channel-check-invalid", false},
      {"c1", -1, "channel-check-invalid", false},
      {"", 10, "channel-check-invalid", false},
      {"missing", 9000, "null", false},
  };
  for (const auto& step : steps) {
    const auto before = view_revision();
    auto answered = record_channel_speed(c(), step.channel, step.start_ms, 1000);
    // Tells three layers apart, from the outside in: an error, a channel that is not in the
    // catalog, then the flag itself. `*answered` may be read only after the error test, and
    // `**answered` only after the null test.
    const std::string answer = !answered ? answered.error().code : !*answered ? "null" : **answered ? "true" : "false";
    EXPECT_EQ(answer, step.answer) << step.channel << " " << step.start_ms;
    // Also covers the refused steps and the unknown channel, which must leave the revision where
    // it was.
    EXPECT_EQ(view_revision() - before, step.view_moves ? 1 : 0) << step.start_ms;
  }
  EXPECT_EQ(count("SELECT count(*) FROM channel_speed_v1 WHERE channel_id='missing'"), 0);
  // 2999 is the last accepted start of c1, so this also shows that the refused 120001 and -1 after
  // it stored nothing.
  EXPECT_EQ(count("SELECT start_ms FROM channel_speed_v1 WHERE channel_id='c1'"), 2999);
  // A channel in the middle band without a row stays without one.
  ASSERT_TRUE(record_channel_speed(c(), "c2", 3500, 1000).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM channel_speed_v1 WHERE channel_id='c2'"), 0);
}

// Each case changes a fresh copy of a valid batch with one observation, so a refusal can come only
// from the rule named in the case.
TEST(ChannelCheckBatchRules, EveryRuleRefusesTheWholeBatch) {
  const ChannelCheckObservation ok{"c1", "Reachable", std::nullopt};
  const auto with = [&](auto edit) {
    ChannelCheckBatch batch{1, {ok}};
    edit(batch);
    return batch;
  };
  struct Case {
    const char* name;
    ChannelCheckBatch batch;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"one observation", with([](auto&) {}), true},
      {"200 observations", with([&](auto& b) { b.observations.assign(200, ok); }), true},
      {"every verdict and 16 addresses",
       with([&](auto& b) {
         // These five and the Reachable already in the batch make up the six verdict names. The 16
         // addresses are all "u", so the case also shows that repeated addresses are accepted.
         for (const char* verdict : {"PlayedHere", "TimedOut", "AccessDenied", "UnsupportedHere", "TemporaryUnavailable"}) {
           b.observations.push_back({"c1", verdict, std::vector<std::string>(16, "u")});
         }
       }),
       true},
      {"id of 16,384 bytes", with([](auto& b) { b.observations[0].channel_id = std::string(16384, 'x'); }), true},
      {"no observation", with([](auto& b) { b.observations.clear(); }), false},
      {"201 observations", with([&](auto& b) { b.observations.assign(201, ok); }), false},
      {"schema 2", with([](auto& b) { b.schema_version = 2; }), false},
      {"lower-case verdict", with([](auto& b) { b.observations[0].verdict = "reachable"; }), false},
      {"NotChecked", with([](auto& b) { b.observations[0].verdict = "NotChecked"; }), false},
      {"tab in id", with([](auto& b) { b.observations[0].channel_id = "c\t1"; }), false},
      {"DEL in id", with([](auto& b) { b.observations[0].channel_id = "c\x7f"; }), false},
      {"U+0085 in id", with([](auto& b) { b.observations[0].channel_id = "c\xc2\x85"; }), false},
      {"empty id", with([](auto& b) { b.observations[0].channel_id.clear(); }), false},
      {"id of 16,385 bytes", with([](auto& b) { b.observations[0].channel_id = std::string(16385, 'x'); }), false},
      {"one address", with([](auto& b) { b.observations[0].checked_urls = std::vector<std::string>{"u"}; }), false},
      {"17 addresses", with([](auto& b) { b.observations[0].checked_urls = std::vector<std::string>(17, "u"); }), false},
      {"empty address", with([](auto& b) { b.observations[0].checked_urls = std::vector<std::string>{"u", ""}; }),
       false},
  };
  for (const auto& c : cases) {
    const auto checked = validate_channel_checks(c.batch);
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().code, "channel-check-invalid") << c.name;
    }
  }
}

// Follows one channel with a single address through a whole streak. TimedOut, AccessDenied and
// UnsupportedHere all extend the same streak; the kind of failure only changes the stored verdict.
TEST_F(ChannelCheckTest, AStreakWithoutBackupsBecomesNotRespondingAfterTwentyHours) {
  constexpr std::int64_t t = 1'000'000;
  // Tables are created by the first write; unknown channels are not counted.
  EXPECT_EQ(record({{"c1", "TimedOut", std::nullopt}, {"nobody", "Reachable", std::nullopt},
                    {"c1", "AccessDenied", std::nullopt}},
                   t),
            2u);
  // One millisecond short of the limit: the streak spans 71,999,999 ms, so the channel must not be
  // reported yet. The count of 2 above shows that both c1 observations of that batch were counted,
  // though they share a channel.
  EXPECT_EQ(record({{"c1", "TimedOut", std::nullopt}}, t + kNotRespondingMs - 1), 1u);
  auto s = state_of("c1");
  EXPECT_EQ(s.first_fail_ms, t);
  EXPECT_EQ(s.last_fail_ms, t + kNotRespondingMs - 1);
  EXPECT_EQ(s.ok_ms, std::nullopt);
  EXPECT_FALSE(s.not_responding);
  // Now the streak spans exactly 72,000,000 ms, which shows that the limit itself already counts.
  EXPECT_EQ(record({{"c1", "UnsupportedHere", std::nullopt}}, t + kNotRespondingMs), 1u);
  s = state_of("c1");
  EXPECT_TRUE(s.not_responding);
  EXPECT_EQ(s.verdict, "UnsupportedHere");
  EXPECT_EQ(s.checked_ms, t + kNotRespondingMs);
  // A success ends the streak; the next failure starts a new one.
  EXPECT_EQ(record({{"c1", "PlayedHere", std::nullopt}}, t + kNotRespondingMs + 5), 1u);
  s = state_of("c1");
  EXPECT_EQ(s.ok_ms, t + kNotRespondingMs + 5);
  EXPECT_EQ(s.first_fail_ms, std::nullopt);
  EXPECT_EQ(s.last_fail_ms, std::nullopt);
  // The new streak starts at this failure, not at `t`; otherwise the channel would be not
  // responding again at once.
  EXPECT_EQ(record({{"c1", "TimedOut", std::nullopt}}, t + kNotRespondingMs + 9), 1u);
  s = state_of("c1");
  EXPECT_EQ(s.first_fail_ms, t + kNotRespondingMs + 9);
  EXPECT_EQ(s.ok_ms, t + kNotRespondingMs + 5);  // kept through a failure
  // An address list given for a channel without backups does not fit it.
  EXPECT_EQ(record({{"c1", "TimedOut", kC2Urls}}, t + kNotRespondingMs + 10), 0u);
}

TEST_F(ChannelCheckTest, AChannelWithBackupsFailsOnlyAsAWholeList) {
  constexpr std::int64_t t = 5'000'000;
  // The same two addresses in the other order. Order is part of the list, so this must not pass as
  // a failure of the whole channel.
  const std::vector<std::string> swapped = {kC2Urls[1], kC2Urls[0]};
  // Neither observation fits c2: the first has no address list although the channel has a backup,
  // the second has the wrong order. Both are skipped without an error.
  EXPECT_EQ(record({{"c2", "TimedOut", std::nullopt}, {"c2", "TimedOut", swapped}}, t), 0u);
  // Checks do not touch the slow flags, so their table is not created here.
  EXPECT_FALSE(has_table("channel_speed_v1"));
  // This count needs the table to exist: a batch whose observations are all skipped still creates
  // it, just without rows.
  EXPECT_EQ(count("SELECT count(*) FROM channel_check_v1"), 0);
  EXPECT_EQ(record({{"c2", "TimedOut", kC2Urls}}, t), 1u);
  EXPECT_EQ(record({{"c2", "AccessDenied", kC2Urls}}, t + kNotRespondingMs), 1u);
  auto s = state_of("c2");
  EXPECT_EQ(s.first_fail_ms, t);
  EXPECT_TRUE(s.not_responding);
  // The list row moves along with the streak: its failure time is that of the second failure, not
  // of the first.
  EXPECT_EQ(count("SELECT count(*) FROM channel_check_multi_v1 WHERE failed_ms=" + std::to_string(t + kNotRespondingMs)),
            1);
  // The list changed since its whole-list failure: the failure no longer counts for the reader,
  // and the next whole-list failure starts a new streak.
  exec(c(), "INSERT INTO channel_url VALUES('c2',2,'https://example.test/c')");
  // The row is still stored, but c2 now has three addresses and the recorded failure covered two,
  // so the third may well work.
  EXPECT_FALSE(listed("c2"));
  const std::vector<std::string> three = {kC2Urls[0], kC2Urls[1], "https://example.test/c"};
  // Were the old streak continued, it would span 72,000,001 ms and c2 would count as not
  // responding, although its new address has failed just once.
  EXPECT_EQ(record({{"c2", "TimedOut", three}}, t + kNotRespondingMs + 1), 1u);
  s = state_of("c2");
  EXPECT_EQ(s.first_fail_ms, t + kNotRespondingMs + 1);
  EXPECT_FALSE(s.not_responding);
  // Losing the backups drops the list row and restarts the streak again.
  exec(c(), "DELETE FROM channel_url WHERE channel_id='c2' AND ordinal>0");
  // With one address left, c2 follows the rule for channels without backups, so a failure without
  // a list is now accepted.
  EXPECT_EQ(record({{"c2", "TimedOut", std::nullopt}}, t + kNotRespondingMs + 2), 1u);
  EXPECT_EQ(state_of("c2").first_fail_ms, t + kNotRespondingMs + 2);
  EXPECT_EQ(count("SELECT count(*) FROM channel_check_multi_v1"), 0);
  // A success removes the list row of a channel with backups too.
  exec(c(), "INSERT INTO channel_url VALUES('c2',1,'https://example.test/b')");
  // Brings a list row back, so that the count of 0 after the success proves a removal.
  EXPECT_EQ(record({{"c2", "TimedOut", kC2Urls}}, t + kNotRespondingMs + 3), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM channel_check_multi_v1"), 1);
  // A success needs no address list even for a channel with backups, since one working address is
  // enough.
  EXPECT_EQ(record({{"c2", "Reachable", std::nullopt}}, t + kNotRespondingMs + 4), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM channel_check_multi_v1"), 0);
  EXPECT_TRUE(listed("c2"));
}

TEST_F(ChannelCheckTest, ReadersTreatMissingTablesAsEmptyAndPruneLeftChannels) {
  auto view = read_channel_check_states(c(), 77);
  ASSERT_TRUE(view.has_value()) << view.error().code;
  // Compares the whole text, which fixes the member order and shows that empty lists are written
  // as [] and not left out.
  EXPECT_EQ(record::write_text(*view), R"({"schemaVersion":1,"nowMs":77,"checks":[],"slowChannels":[]})");
  EXPECT_FALSE(channel_check_table_exists(c()).value());
  EXPECT_EQ(record({{"c1", "Reachable", std::nullopt}, {"c2", "Reachable", std::nullopt}}, 10), 2u);
  // Only one change is counted: the second c2 finds the flag already set, and "gone" is not in the
  // catalog.
  ASSERT_EQ(mark_channel_slow(c(), std::vector<std::string>{"c2", "c2", "gone"}, 10).value(), 1u);
  EXPECT_TRUE(channel_check_table_exists(c()).value());
  // A channel that left the catalog is never read back, and the next write prunes its row.
  exec(c(), "DELETE FROM channel_url WHERE channel_id='c2';DELETE FROM channel WHERE id='c2'");
  // Nothing has been written since c2 left, so its check row and slow flag are still stored; the
  // reader alone keeps them out of both lists.
  view = read_channel_check_states(c(), 78);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(record::write_text(*view),
            R"({"schemaVersion":1,"nowMs":78,"checks":[{"channelId":"c1","checkedMs":10,"okMs":10,)"
            R"("firstFailMs":null,"lastFailMs":null,"verdict":"Reachable","notResponding":false}],"slowChannels":[]})");
  // Names only c1, yet the count of 1 below shows that the row of c2 went with this write.
  EXPECT_EQ(record({{"c1", "Reachable", std::nullopt}}, 11), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM channel_check_v1"), 1);
}

// c1 and c2 fail at 0 and again at exactly 20 hours. c3 fails only once, so its streak has length
// 0 and the predicate must leave it out.
TEST_F(ChannelCheckTest, TheNotRespondingPredicateSelectsLongStreaksOnly) {
  exec(c(), "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES('c3','s1',NULL,'Three','news',2);"
            "INSERT INTO channel_url VALUES('c3',0,'https://example.test/3');");
  record({{"c1", "TimedOut", std::nullopt}, {"c2", "TimedOut", kC2Urls}, {"c3", "TimedOut", std::nullopt}}, 0);
  record({{"c1", "TimedOut", std::nullopt}, {"c2", "TimedOut", kC2Urls}}, kNotRespondingMs);
  // The text goes into the predicate as it stands, so it has to use the alias `p` of the query
  // below. The records above have already created the table the predicate reads.
  auto predicate = not_responding_predicate_sql(c(), "p.id");
  ASSERT_TRUE(predicate.has_value());
  auto ids = database::query_text_column(c(), "SELECT p.id FROM channel p WHERE " + *predicate + " ORDER BY p.id");
  ASSERT_TRUE(ids.has_value()) << ids.error().message;
  EXPECT_EQ(*ids, (std::vector<std::string>{"c1", "c2"}));
}

// The snapshot entries as the source snapshots keep them; only the read columns.
constexpr std::string_view kSnapshotTable =
    "CREATE TABLE source_snapshot_entry(available INTEGER,check_ms INTEGER,check_verdict TEXT,evidence TEXT,"
    "channel TEXT);";

// Builds one INSERT in the column order of `kSnapshotTable`, with the verdict, evidence kind and
// address placed where the scan looks for them. The values are pasted in unescaped, so they must
// not contain quotes.
std::string entry(std::string_view url, std::int64_t at, std::string_view verdict, std::string_view kind = "http",
                  int available = 1) {
  return "INSERT INTO source_snapshot_entry VALUES(" + std::to_string(available) + "," + std::to_string(at) + ",'" +
         std::string(verdict) + "','{\"records\":[{\"evidence\":{\"kind\":\"" + std::string(kind) +
         "\"}}]}','{\"urls\":[\"" + std::string(url) + "\"]}');";
}

TEST_F(ChannelCheckTest, ScanChecksTakeEachChannelsLatestCheckInTheWindow) {
  // Without the snapshot table nothing is taken and no table is created.
  auto none = record_scan_channel_checks(c(), 0, 100, true);
  ASSERT_TRUE(none.has_value());
  // A slow pass reports `marked` as 0 even when there was nothing to look at, so the reply keeps
  // its shape.
  EXPECT_EQ(record::write_text(*none), R"({"schemaVersion":1,"recorded":0,"marked":0})");
  EXPECT_FALSE(has_table("channel_speed_v1"));
  exec(c(), std::string(kSnapshotTable) +
                // c1: its latest check is a slow time-out, so the success before it counts.
                entry("https://example.test/c1.m3u8", 10, "Reachable") +
                entry("https://example.test/c1.m3u8", 20, "TimedOut", "slow") +
                entry("https://example.test/c1.m3u8", 500, "TimedOut") +  // outside the window
                // c2 has a backup: its failure is not taken.
                entry("https://example.test/a", 30, "TimedOut") + entry("https://example.test/b", 40, "Reachable") +
                entry("https://example.test/x", 40, "Reachable") +  // no catalog channel
                entry("https://example.test/a", 25, "Reachable", "http", 0));
  // Only c1 is taken, with its success at 10. For c2 the failure of its first address at 30
  // decides: the success of the backup address at 40 does not stand in for it, and the failure is
  // dropped because the channel has a backup.
  auto taken = record_scan_channel_checks(c(), 5, 100, false);
  ASSERT_TRUE(taken.has_value()) << taken.error().code;
  // Without a slow pass `marked` is missing altogether, not null.
  EXPECT_EQ(record::write_text(*taken), R"({"schemaVersion":1,"recorded":1})");
  EXPECT_EQ(state_of("c1").verdict, "Reachable");
  EXPECT_FALSE(listed("c2"));
  // A slow pass marks the channels that answered, once.
  exec(c(), entry("https://example.test/a", 60, "PlayedHere"));
  // Taken after the new snapshot entry, which makes the success at 60 the latest check of c2 in
  // place of the failure at 30.
  const auto before = view_revision();
  auto slow = record_scan_channel_checks(c(), 5, 100, true);
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(record::write_text(*slow), R"({"schemaVersion":1,"recorded":2,"marked":2})");
  // Two channels changed, but the revision rises once for the whole pass, not once per channel.
  EXPECT_EQ(view_revision(), before + 1);
  EXPECT_EQ(read_channel_check_states(c(), 0)->slow_channels, (std::vector<std::string>{"c1", "c2"}));
  // Repeats the pass on the same data: both flags are already set, so nothing is marked and the
  // view stays put.
  slow = record_scan_channel_checks(c(), 5, 100, true);
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->marked, 0u);
  EXPECT_EQ(view_revision(), before + 1);
}

TEST_F(ChannelCheckTest, ASlowPassWithoutSuccessesStillCreatesTheSpeedTable) {
  exec(c(), std::string(kSnapshotTable) + entry("https://example.test/c1.m3u8", 10, "TimedOut"));
  auto taken = record_scan_channel_checks(c(), 0, 100, true);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(record::write_text(*taken), R"({"schemaVersion":1,"recorded":1,"marked":0})");
  EXPECT_TRUE(has_table("channel_speed_v1"));
}

TEST(ChannelCheckRecords, RespondingChannelsAndReplyBytes) {
  const std::vector<ChannelCheckObservation> observations = {
      {"a", "PlayedHere", std::nullopt}, {"b", "reachable", std::nullopt}, {"c", "TimedOut", std::nullopt},
      {"a", "Reachable", std::nullopt}};
  // Keeps both "a" entries in their order. "b" drops out because its verdict is in lower case, and
  // names are compared byte for byte.
  EXPECT_EQ(collect_responding_channels(observations), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(collect_responding_channels({}).empty());
  // An absent `slow` is written as null, while an absent `marked` in the next check is left out;
  // the two records declare their fields differently.
  EXPECT_EQ(record::write_text(ChannelStart{1, std::nullopt}), R"({"schemaVersion":1,"slow":null})");
  EXPECT_EQ(record::write_text(ChannelCheckReceipt{1, 3, std::nullopt}), R"({"schemaVersion":1,"recorded":3})");
  // The batch reads in object and array form; unknown keys are refused.
  auto read = record::read_text<ChannelCheckBatch>(
      R"({"schemaVersion":1,"observations":[["c","TimedOut",["u","v"]],{"channelId":"d","verdict":"Reachable"}]})");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->observations.size(), 2u);
  // The array form is read by position, in the member order of the record description: channel id,
  // verdict, addresses. Reordering those members would change what such input means.
  EXPECT_EQ(read->observations[0].checked_urls, (std::vector<std::string>{"u", "v"}));
  EXPECT_EQ(read->observations[1].checked_urls, std::nullopt);
  EXPECT_FALSE(record::read_text<ChannelCheckBatch>(R"({"schemaVersion":1,"observations":[],"extra":1})"));
}

}  // namespace
}  // namespace zorvex::catalog
