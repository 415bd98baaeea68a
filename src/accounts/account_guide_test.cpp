// The account guide store against a scratch database: revisions that only grow, the due rule of
// automatic refreshes, a refused store that leaves the previous guide in force, and the cascades.
#include "accounts/account_guide.h"

#include <gtest/gtest.h>

#include "accounts/account_catalog_test_support.h"
#include "database/query_helpers.h"
#include "database/test_support.h"

namespace zorvex::accounts {
namespace {

using testing::code_of;
using testing::kAccount;
using testing::kHour;
using database::testing::count_of;

constexpr std::int64_t kNow = 1'700'000'000'000;

// All programmes share the title "Show", because these tests look at times, ordinals and row
// counts only.
AccountGuideProgram program(std::string epg, std::int64_t start, std::optional<std::int64_t> stop,
                            std::int64_t ordinal = 0) {
  AccountGuideProgram p;
  p.epg_id = std::move(epg);
  p.start_ms = start;
  p.stop_ms = stop;
  p.ordinal = ordinal;
  p.title = "Show";
  return p;
}

class AccountGuideStore : public testing::CatalogFixture {
 protected:
  AccountGuideStore() { add_account(kAccount); }
  // revision is the account revision the caller expects, not the guide's own, which the store
  // counts by itself. The callback passed on never cancels.
  Result<AccountGuideStatus> store(const AccountGuide& guide, std::int64_t now, bool automatic,
                                   std::int64_t revision = 1) {
    return store_account_guide(db(), kAccount, revision, guide, now, automatic, [] { return Result<void>{}; });
  }
  // The account saved again: a new active version at revision 2.
  void save_again() { resave_account(kAccount, 2, 'c'); }
};

TEST_F(AccountGuideStore, NoTablesReadsAsNoGuideAndTheBatchRunsTwice) {
  auto none = read_account_guide_summary(db(), kAccount);
  ASSERT_TRUE(none.has_value());
  // Two layers: the read succeeded, and the optional inside it is empty. Missing tables are no
  // error.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(ensure_account_guide_tables(db()).has_value());
  ASSERT_TRUE(ensure_account_guide_tables(db()).has_value());
  // Counts every schema object whose name matches, so a second run that added or lost one would
  // show.
  EXPECT_EQ(count_of(db(), "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'account_guide_%'"), 4);
}

TEST_F(AccountGuideStore, RevisionsGrowAndEveryStoreReplacesAllRows) {
  AccountGuide first;
  // The two programmes of "a" share EPG id and start and differ only in ordinal. The one of "b"
  // has no stop.
  first.programs = {program("a", kNow, kNow + kHour), program("a", kNow, kNow + kHour, 1), program("b", kNow, {})};
  first.programs[0].replay = AccountGuideReplay{"2024-01-02", std::nullopt};
  first.programs[1].categories = {{"News", "en"}};
  first.skipped = 4;
  auto stored = store(first, kNow, false);
  ASSERT_TRUE(stored.has_value()) << code_of(stored);
  // The guide's revision starts at 1, the store time is the given now, three programmes were
  // written, and the skipped count of 4 comes straight from the input.
  EXPECT_EQ(*stored, (AccountGuideStatus{1, kNow, 3, 2, 4}));
  EXPECT_EQ(count_of(db(), "SELECT COUNT(*) FROM account_guide_replay_v1"), 1);
  EXPECT_EQ(database::query_value<std::string>(db(), "SELECT categories FROM account_guide_program_v1 WHERE ordinal=1"),
            R"([{"text":"News","language":"en"}])");

  // A manual refresh may store an empty guide. It replaces the rows and still takes revision 2; an
  // automatic one would be refused.
  auto emptied = store(AccountGuide{}, kNow + 1, false);
  ASSERT_TRUE(emptied.has_value()) << code_of(emptied);
  EXPECT_EQ(*emptied, (AccountGuideStatus{2, kNow + 1, 0, 0, 0}));
  EXPECT_EQ(count_of(db(), "SELECT COUNT(*) FROM account_guide_program_v1"), 0);
  EXPECT_EQ(count_of(db(), "SELECT COUNT(*) FROM account_guide_replay_v1"), 0);
  auto summary = read_account_guide_summary(db(), kAccount);
  ASSERT_TRUE(summary.has_value() && summary->has_value());
  EXPECT_EQ(**summary, *emptied);
}

TEST_F(AccountGuideStore, AutomaticRefreshesFollowTheDueRule) {
  AccountGuide future;
  future.programs = {program("a", kNow, kNow + 10 * kHour)};
  // An automatic refresh only renews a guide, so with none stored it is refused even though this
  // schedule lies ahead.
  EXPECT_EQ(code_of(store(future, kNow, true)), "account-guide-not-cached");
  ASSERT_TRUE(store(future, kNow, false).has_value());
  const std::int64_t three_hours = 3 * kHour;
  // Stored at kNow, the guide is not due a minute short of three hours and is due at exactly three
  // hours.
  EXPECT_EQ(code_of(check_account_guide_due(db(), kAccount, 1, kNow + three_hours - 60'000)), "account-guide-not-due");
  EXPECT_EQ(code_of(check_account_guide_due(db(), kAccount, 1, kNow + three_hours)), "<ok>");
  // The time is due here, so only the account revision, 1 and not 2, can cause the refusal.
  EXPECT_EQ(code_of(check_account_guide_due(db(), kAccount, 2, kNow + three_hours)), "account-revision-conflict");

  // The start lies seven hours ahead of the refresh, but without a stop the programme does not
  // count as future schedule.
  AccountGuide no_end;
  no_end.programs = {program("a", kNow + 10 * kHour, {})};
  EXPECT_EQ(code_of(store(no_end, kNow + three_hours, true)), "account-guide-no-future-schedule");
  EXPECT_EQ(code_of(store(AccountGuide{}, kNow + three_hours, true)), "account-guide-no-future-schedule");
  auto due = store(future, kNow + three_hours, true);
  ASSERT_TRUE(due.has_value()) << code_of(due);
  // The refused attempts used up no revision: the first store was 1 and this one is 2.
  EXPECT_EQ(due->revision, 2);

  // The earlier automatic stores passed without this table, so its absence does not disable them.
  // At kNow + 6 hours the guide is due again and its programme still has four hours to run, which
  // leaves the switch as the only reason to refuse.
  exec("CREATE TABLE metadata(singleton INTEGER PRIMARY KEY, automatic_guide_updates INTEGER);"
             "INSERT INTO metadata VALUES(1,0)");
  EXPECT_EQ(code_of(store(future, kNow + 2 * three_hours, true)), "guide-refresh-disabled");
}

TEST_F(AccountGuideStore, RefusedStoresKeepThePreviousGuide) {
  AccountGuide guide;
  guide.programs = {program("a", kNow, kNow + kHour)};
  ASSERT_TRUE(store(guide, kNow, false).has_value());
  AccountGuide next;
  // Large enough for the store to call the callback at least twice. All 5000 share EPG id and
  // start, so the loop gives each its own ordinal.
  next.programs.assign(5000, program("b", kNow, kNow + kHour));
  for (std::size_t i = 0; i < next.programs.size(); ++i) next.programs[i].ordinal = static_cast<std::int64_t>(i);
  int calls = 0;
  // The first call lets the work go on and the second stops it, so the cancel arrives after the
  // store has begun.
  auto canceled = store_account_guide(db(), kAccount, 1, next, kNow + 1, false, [&]() -> Result<void> {
    if (++calls == 2) return fail("canceled");
    return {};
  });
  EXPECT_EQ(code_of(canceled), "canceled");
  save_again();
  EXPECT_EQ(code_of(store(next, kNow + 1, false, 1)), "account-revision-conflict");
  // Neither the cancel nor the revision conflict may leave a trace: the row of "a" and guide
  // revision 1 are still there.
  EXPECT_EQ(count_of(db(), "SELECT COUNT(*) FROM account_guide_program_v1 WHERE epg_id='a'"), 1);
  EXPECT_EQ(count_of(db(), "SELECT revision FROM account_guide_v1"), 1);
  // Stored under revision 1, the guide is not in force for the account saved again.
  auto summary = read_account_guide_summary(db(), kAccount);
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(summary->has_value());
}

TEST_F(AccountGuideStore, DeletingTheVaultRowLeavesNoGuideRow) {
  AccountGuide guide;
  guide.programs = {program("a", kNow, kNow + kHour)};
  // Gives the replay table a row as well; without one, its zero count below would prove nothing.
  guide.programs[0].replay = AccountGuideReplay{};
  ASSERT_TRUE(store(guide, kNow, false).has_value());
  exec("DELETE FROM account_vault_meta_v1");
  for (const char* table : {"account_guide_v1", "account_guide_program_v1", "account_guide_replay_v1"}) {
    EXPECT_EQ(count_of(db(), std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

TEST(GuideCategoriesColumn, ReadsWhatItWritesAndNothingFromBadText) {
  // One category without a language and one with, so the round trip shows that a missing language
  // stays missing.
  const std::vector<catalog::GuideCategory> categories = {{"Sport", std::nullopt}, {"Film", "de"}};
  EXPECT_EQ(read_account_guide_categories(write_account_guide_categories(categories)), categories);
  EXPECT_EQ(write_account_guide_categories({}), "[]");
  EXPECT_TRUE(read_account_guide_categories("not json").empty());
}

}  // namespace
}  // namespace zorvex::accounts
