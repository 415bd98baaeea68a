// Replacing a source's guide: the parsed guide's limits, the storage order with exact repeats
// dropped, the revisions, the cascades, cancellation, and the storage budget.
#include "guide/guide_replacement.h"

#include <gtest/gtest.h>

#include "database/connections.h"
#include "database/maintenance.h"
#include "database/query_helpers.h"
#include "database/test_support.h"
#include "guide/guide_categories.h"
#include "guide/guide_http_cache.h"
#include "guide/retention_scope.h"
#include "guide/guide_test_support.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::testing::count_of;
using database::testing::exec;
using database::testing::ScratchDirectory;

// The fixture's replace() also passes this as `now_ms`, which is why updated_ms is later expected
// to equal it.
constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

ParsedProgram program(std::string channel, std::int64_t start, std::optional<std::int64_t> stop, std::string title,
                      std::optional<std::string> description = std::nullopt, std::vector<GuideCategory> categories = {}) {
  return ParsedProgram{std::move(channel), start, stop, std::move(title), std::move(description), std::move(categories)};
}

// A valid guide for the cases to alter. Channel b has two names so that a case can spoil the
// second, and the single programme belongs to a.
ParsedGuide two_channels() {
  return ParsedGuide{{{"a", {"A One"}}, {"b", {"B Two", "BEE"}}}, {program("a", kStart, kStart + kHour, "News")}};
}

TEST(ParsedGuideCheck, RefusesTheFirstBrokenLimit) {
  struct Case {
    const char* name;
    ParsedGuide guide;
    const char* code;
  };
  // Each case starts from a fresh valid guide and changes one thing, so the expected code can be
  // traced to that change.
  auto with = [](auto change) { ParsedGuide g = two_channels(); change(g); return g; };
  // Several cases sit just past a limit: 100,001 channels, 500,001 programmes, 33 names, 65,537
  // description bytes. A guide without channels is refused only because its programme then names
  // an unknown one. In the last case 4,200 titles of 16,000 bytes make 67,200,000, above the
  // 67,108,864 allowed, while each title and the programme count stay within their own limits.
  std::vector<Case> cases = {
      {"valid", two_channels(), "ok"},
      {"100,001 channels", with([](ParsedGuide& g) {
         g.channels.assign(100'001, ParsedChannel{"", {}});  // refused before any channel is read
       }), "guide-record-limit"},
      {"500,001 programmes", with([](ParsedGuide& g) { g.programs.assign(500'001, g.programs[0]); }), "guide-record-limit"},
      {"no display name", with([](ParsedGuide& g) { g.channels[0].names.clear(); }), "guide-invalid-channel"},
      {"33 display names", with([](ParsedGuide& g) { g.channels[0].names.assign(33, "n"); }), "guide-invalid-channel"},
      {"the same id twice", with([](ParsedGuide& g) { g.channels[1].id = "a"; }), "guide-invalid-channel"},
      {"blank name", with([](ParsedGuide& g) { g.channels[1].names[1] = "  "; }), "guide-invalid-field"},
      {"unknown channel", with([](ParsedGuide& g) { g.programs[0].channel_id = "c"; }), "guide-unknown-channel"},
      {"no channels at all", with([](ParsedGuide& g) { g.channels.clear(); }), "guide-unknown-channel"},
      {"stop equals start", with([](ParsedGuide& g) { g.programs[0].stop_ms = kStart; }), "guide-invalid-end"},
      {"start out of range", with([](ParsedGuide& g) { g.programs[0].start_ms = 253'402'351'200'001; }), "guide-invalid-instant"},
      {"title of spaces", with([](ParsedGuide& g) { g.programs[0].title = "   "; }), "guide-invalid-field"},
      {"empty description", with([](ParsedGuide& g) { g.programs[0].description = ""; }), "ok"},
      {"description past 64 KiB", with([](ParsedGuide& g) { g.programs[0].description = std::string(65'537, 'd'); }), "guide-invalid-field"},
      {"category language", with([](ParsedGuide& g) { g.programs[0].categories = {{"News", "en_US"}}; }),
       "Guide category language is invalid."},
      {"past the record bytes", with([](ParsedGuide& g) { g.programs.assign(4'200, program("a", kStart, std::nullopt, std::string(16'000, 't'))); }),
       "guide-record-byte-limit"},
  };
  const std::atomic<bool> go{false};
  for (const auto& c : cases) EXPECT_EQ(result_code(check_parsed_guide(c.guide, go)), c.code) << c.name;
  // The guide is valid, so the flag alone can cause the refusal.
  const std::atomic<bool> stop{true};
  EXPECT_EQ(result_code(check_parsed_guide(two_channels(), stop)), "guide-cancelled");
}

class GuideReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    database::testing::make_ready_database(directory_);
    Connection c = open();
    // Leaves g as the only source, at revision 4, so the tests can query guide_source without a
    // WHERE clause and replace() can expect 4 by default.
    exec(c, "DELETE FROM guide_source;"
            "INSERT INTO guide_source(id,name,location,kind,allow_http,revision) VALUES('g','G','f.xml','file',0,4)");
  }
  Connection open() {
    auto connection = database::open_main_database(directory_.database(), false, 5);
    EXPECT_TRUE(connection.has_value()) << connection.error().code;
    return std::move(*connection);
  }
  // One transaction, committed only when the replacement succeeds.
  Result<void> replace(const ParsedGuide& guide, std::int64_t expected = 4, bool cancel = false) {
    // Works on a connection of its own, so a test reading through another one sees only what was
    // committed.
    Connection c = open();
    exec(c, "BEGIN IMMEDIATE");
    const std::atomic<bool> flag{cancel};
    auto replaced = replace_guide_source_data(c, "g", expected, guide.channels, guide.programs, kStart, flag);
    // Stands in for the commit functions' transaction handling: replace_guide_source_data neither
    // commits nor rolls back.
    exec(c, replaced ? "COMMIT" : "ROLLBACK");
    return replaced;
  }
  ScratchDirectory directory_;
};

TEST_F(GuideReplacement, StoresProgrammesInListingOrderOnceAndMovesTheRevisions) {
  ParsedGuide guide = two_channels();
  // Six programmes given out of order. The categories "News" and " news " normalize to the same
  // value, so those two count as one and five remain.
  guide.programs = {
      program("b", kStart, kStart + kHour, "Late", "x"),
      program("a", kStart + kHour, std::nullopt, "Open"),
      program("a", kStart, kStart + kHour, "News", std::nullopt, {{"News", std::nullopt}}),
      program("a", kStart, kStart + kHour, "News", std::nullopt, {{" news ", std::nullopt}}),  // same listing
      program("a", kStart, kStart + kHour, "News"),
      program("a", kStart, std::nullopt, "News"),
  };
  Connection c = open();
  // Read before the replacement, because the starting value comes from the prepared database and
  // only the rise by one is checked.
  const auto guide_revision = count_of(c, "SELECT revision FROM guide_meta");
  ASSERT_EQ(result_code(replace(guide)), "ok");
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_program"), 5);
  // Shows a missing stop as "-" so that every row gives a readable string; joining with NULL would
  // make the whole value NULL.
  auto order = database::query_text_column(
      c, "SELECT channel_id||'|'||title||'|'||coalesce(stop_ms,'-')||'|'||categories_key FROM guide_program ORDER BY ordinal");
  ASSERT_TRUE(order.has_value());
  const std::string stop = std::to_string(kStart + kHour);
  // For channel a at the same start, the programme without a stop comes first, then the one
  // without categories, then the one with a category. The later start follows, and channel b comes
  // last although it was given first.
  EXPECT_EQ(*order, (std::vector<std::string>{"a|News|-|[]", "a|News|" + stop + "|[]",
                                              "a|News|" + stop + "|[[\"news\",null]]", "a|Open|-|[]",
                                              "b|Late|" + stop + "|[]"}));
  EXPECT_EQ(count_of(c, "SELECT revision FROM guide_source"), 5);
  EXPECT_EQ(count_of(c, "SELECT published_revision FROM guide_source"), 5);
  EXPECT_EQ(count_of(c, "SELECT updated_ms FROM guide_source"), kStart);
  EXPECT_EQ(count_of(c, "SELECT revision FROM guide_meta"), guide_revision + 1);
  // Both of b's names have rows of their own, besides the joined search text checked below.
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_channel_name WHERE channel_id='b'"), 2);
  auto names = database::query_value<std::string>(c, "SELECT search_names FROM guide_channel WHERE id='b'");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, "b two\nbee");

  ParsedGuide smaller{{{"a", {"A One"}}}, {program("a", kStart, std::nullopt, "Only")}};
  // Expects 5 because the first replacement raised the revision from 4. Channel b is absent this
  // time, so its rows must disappear.
  ASSERT_EQ(result_code(replace(smaller, 5)), "ok");
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_channel"), 1);
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_channel_name"), 1);  // b's names went with it
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_program"), 1);
}

TEST_F(GuideReplacement, AStaleOrCancelledReplacementLeavesThePreviousSchedule) {
  // Moves the source from 4 to 5, which makes the 4 passed next stale.
  ASSERT_EQ(result_code(replace(two_channels())), "ok");
  ParsedGuide other{{{"z", {"Zed"}}}, {program("z", kStart, std::nullopt, "Other")}};
  EXPECT_EQ(result_code(replace(other, 4)), "guide-stale-revision");
  // The revision is right here, so only the flag stops it. The flag is first polled after the
  // DELETE, so the old rows survive through the rollback and not because nothing was touched.
  EXPECT_EQ(result_code(replace(other, 5, true)), "guide-cancelled");
  Connection c = open();
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_channel WHERE id='a'"), 1);
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_program WHERE title='News'"), 1);
  EXPECT_EQ(count_of(c, "SELECT revision FROM guide_source"), 5);
  const std::atomic<bool> go{false};
  // The missing source is found before the expected revision is compared, so the 0 plays no part.
  EXPECT_EQ(result_code(replace_guide_source_data(c, "nope", 0, {}, {}, kStart, go)), "guide-source-missing");
}

TEST_F(GuideReplacement, TheBudgetRefusesOnlyAWriteThatGrowsPastIt) {
  Connection c = open();
  // Nothing is written between this measurement and the checks below, so each case can place its
  // baseline and budget exactly at or one below the real size.
  auto used = database::database_used_bytes(c);
  ASSERT_TRUE(used.has_value()) << used.error().code;
  // The cases subtract one from this unsigned value, which would wrap at zero.
  ASSERT_GT(*used, 0u);
  struct Case {
    std::uint64_t baseline, budget;
    const char* code;
  };
  // The first and last cases are over both baseline and budget by at least one byte; each of the
  // middle two is over only one of them and passes.
  const Case cases[] = {
      {*used - 1, *used - 1, "guide-storage-budget-exceeded"},
      {*used, 0, "ok"},  // no larger than before: passes although far past the budget
      {0, *used, "ok"},  // may grow up to the budget
      {0, *used - 1, "guide-storage-budget-exceeded"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(result_code(check_guide_storage_budget(k.baseline, k.budget, c)), k.code) << k.baseline << " " << k.budget;
  }
}

// The commits over the ready database's source g1, whose guide channel news.one is mapped to the
// catalog channel c1.
class GuideCommit : public GuideReplacement {
 protected:
  static constexpr std::int64_t kDay = 86'400'000;
  // The middle of a day, so the offsets of an hour or two used below stay within the same day.
  static constexpr std::int64_t kNow = 20'000 * kDay + 12 * kHour;

  // Replaces the base fixture's SetUp without calling it, since that would delete g1 along with
  // the other sources.
  void SetUp() override {
    database::testing::make_ready_database(directory_);
    Connection c = open();
    exec(c, "INSERT INTO guide_mapping VALUES('s1','c1','g1','news.one')");
  }
  // Reads the source anew on each call, so the request carries the revision stored at that moment.
  // A test that needs an outdated request keeps an earlier one.
  GuideCommitRequest request(bool automatic = false) {
    Connection c = open();
    auto scope = require_guide_source(c, "g1", kNow);
    EXPECT_TRUE(scope.has_value()) << scope.error().code;
    return GuideCommitRequest{scope ? *scope : RetentionScope{}, std::nullopt, nullptr, automatic, false};
  }
  // Uses the channel id that SetUp mapped to the catalog channel.
  static ParsedGuide news(std::vector<ParsedProgram> programs) {
    return ParsedGuide{{{"news.one", {"News One"}}}, std::move(programs)};
  }
  // Times are offsets from kNow: at(-2 * kHour, -kHour) ended an hour ago, and a missing `to`
  // leaves the programme open-ended.
  static ParsedProgram at(std::int64_t from, std::optional<std::int64_t> to, std::string title = "Bulletin") {
    return program("news.one", kNow + from, to ? std::optional(kNow + *to) : std::nullopt, std::move(title));
  }
  // Opens a new connection, so it lists committed programmes only.
  std::vector<std::string> titles() {
    Connection c = open();
    return database::query_text_column(c, "SELECT title FROM guide_program ORDER BY ordinal").value();
  }
  // Stays false throughout; the tests that cancel pass a flag of their own.
  std::atomic<bool> go_{false};
};

TEST_F(GuideCommit, APreviewedGuideReplacesTheScheduleAndRecordsItsProjection) {
  // Kept for a second use after the commit below, when its revision is out of date.
  const auto first = request();
  Connection c = open();
  auto revision = commit_previewed_guide(c, first, news({at(0, kHour), at(kHour, 2 * kHour, "Later")}), kNow, go_);
  ASSERT_TRUE(revision.has_value()) << revision.error().code;
  // The source starts at revision 1, so the commit answers 2.
  EXPECT_EQ(*revision, 2);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Bulletin", "Later"}));
  EXPECT_EQ(count_of(c, "SELECT published_revision FROM guide_source WHERE id='g1'"), 2);
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_projection_v1 WHERE source_id='g1'"), 1);

  // The request still names revision 1: the source moved on, nothing is written.
  EXPECT_NE(result_code(commit_previewed_guide(c, first, news({at(0, kHour, "Stale")}), kNow, go_)), "ok");
  // The request is fresh and the guide valid, so only the flag is left to refuse it.
  const std::atomic<bool> stop{true};
  EXPECT_EQ(result_code(commit_previewed_guide(c, request(), news({at(0, kHour, "Stopped")}), kNow, stop)),
            "guide-cancelled");
  // The request's window was taken at kNow, but the commit runs as if three days later.
  EXPECT_EQ(result_code(commit_previewed_guide(c, request(), news({at(0, kHour, "Late")}), kNow + 3 * kDay, go_)),
            "guide-retention-window-stale");
  // None of the three refusals changed the schedule, and the revision is still 2.
  EXPECT_EQ(titles(), (std::vector<std::string>{"Bulletin", "Later"}));
  EXPECT_EQ(count_of(c, "SELECT revision FROM guide_source WHERE id='g1'"), 2);
}

TEST_F(GuideCommit, AProposedAddressIsInsertedWithItsGuide) {
  Connection c = open();
  // Not stored yet, and at revision 0, which is why the successful commit below answers 1.
  GuideSource proposed{"new", "New", "https://g.test/new.xml", "url", false, 0, std::nullopt};
  auto scope = propose_retention_scope(c, proposed, kNow);
  ASSERT_TRUE(scope.has_value()) << scope.error().code;
  GuideCommitRequest proposal{*scope, std::nullopt, nullptr, false, false};
  // A guide with no channels or programmes passes check_parsed_guide, so the refusal comes from
  // the missing confirmation. The count that follows shows no source row was left behind.
  EXPECT_EQ(result_code(commit_previewed_guide(c, proposal, ParsedGuide{}, kNow, go_)),
            "guide-empty-confirmation-required");
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_source WHERE id='new'"), 0);
  // The same proposal can be sent again because the refused attempt stored nothing.
  proposal.confirm_empty = true;
  auto revision = commit_previewed_guide(c, proposal, ParsedGuide{}, kNow, go_);
  ASSERT_TRUE(revision.has_value()) << revision.error().code;
  EXPECT_EQ(*revision, 1);
  EXPECT_EQ(count_of(c, "SELECT revision FROM guide_source WHERE id='new' AND published_revision=1"), 1);
}

TEST_F(GuideCommit, ARefreshNeedsAFutureScheduleAndTheSourceItWasPlannedFor) {
  struct Case {
    const char* name;
    ParsedGuide guide;
    const char* code;
  };
  // An open-ended programme has no stop to prove that anything runs on, so it counts as no future
  // schedule. In the last case the second programme does run on, so the refusal can only come from
  // the first one's equal times.
  const std::vector<Case> cases = {
      {"no programmes", news({}), "guide-empty-confirmation-required"},
      {"all ended", news({at(-2 * kHour, -kHour)}), "guide-refresh-no-future-schedule"},
      {"only open-ended", news({at(0, std::nullopt)}), "guide-refresh-no-future-schedule"},
      {"stop equals start", news({at(0, 0), at(0, kHour)}), "guide-invalid-program-end"},
  };
  Connection c = open();
  for (const auto& k : cases) {
    EXPECT_EQ(result_code(commit_refreshed_guide(c, request(true), k.guide, kNow, {}, go_)), k.code) << k.name;
  }
  // The refresh's scan meets the flag before check_parsed_guide does, hence "canceled" and not
  // "guide-cancelled".
  const std::atomic<bool> stop{true};
  EXPECT_EQ(result_code(commit_refreshed_guide(c, request(true), news({at(0, kHour)}), kNow, {}, stop)), "canceled");
  // The guide is acceptable, so the refusal comes from the control character in the etag.
  EXPECT_EQ(result_code(commit_refreshed_guide(c, request(true), news({at(0, kHour)}), kNow,
                                               HttpValidators{std::string("\x01"), std::nullopt}, go_)),
            "guide-validator-invalid");

  // Taken before the rename. The UPDATE changes only the name and leaves the revision alone, so it
  // is the comparison of the whole record that refuses.
  const auto planned = request(true);
  exec(c, "UPDATE guide_source SET name='Renamed' WHERE id='g1'");
  EXPECT_EQ(result_code(commit_refreshed_guide(c, planned, news({at(0, kHour)}), kNow, {}, go_)),
            "guide-stale-revision");
  exec(c, "UPDATE metadata SET automatic_guide_updates=0");
  // Uses a fresh request that includes the new name, so the source matches and only the
  // switched-off setting refuses.
  EXPECT_EQ(result_code(commit_refreshed_guide(c, request(true), news({at(0, kHour)}), kNow, {}, go_)),
            "guide-refresh-disabled");
  exec(c, "UPDATE metadata SET automatic_guide_updates=1");
  // Every refusal above left the schedule empty, so the titles checked next come from the one
  // successful commit.
  EXPECT_TRUE(titles().empty());

  const HttpValidators validators{std::string("\"v1\""), std::nullopt};
  auto revision = commit_refreshed_guide(c, request(true), news({at(0, kHour, "Fresh")}), kNow, validators, go_);
  ASSERT_TRUE(revision.has_value()) << revision.error().code;
  EXPECT_EQ(titles(), (std::vector<std::string>{"Fresh"}));
  // The etag was stored together with the schedule it was fetched with, quotes included.
  auto stored = database::query_value<std::string>(c, "SELECT etag FROM guide_http_cache WHERE source_id='g1'");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, "\"v1\"");
}

}  // namespace
}  // namespace zorvex::guide
