// The preferences store over exact fixture catalogs: the tables' rules, each mutation's effect
// and its revision step (none when nothing changed), the first-row catalog check, the codes of
// the prepare and write steps, and a write whose authority moved in between.
#include "accounts/account_preferences.h"

#include <gtest/gtest.h>

#include "accounts/account_catalog_test_support.h"

namespace zorvex::accounts {
namespace {

using testing::code_of;
using testing::kAccount;
using testing::kAdmitted;
using testing::channel_id_of;
namespace m = preference_mutation;

// The same generation goes to the prepare and the write step, so both see one storage; the
// moved-authority test passes this value plus one to get "account-storage-changed".
constexpr std::uint64_t kPreferencesGeneration = 9;

// Each test starts with one account and a catalog of two channels at media revision 2. Tests that
// replace the catalog must name the new media revision in their requests.
class Preferences : public testing::CatalogFixture {
 protected:
  Preferences() {
    add_account(kAccount);
    add_catalog(kAccount, {{1, "One", "News"}, {2, "Two", "Sports"}}, 2);
  }
  // Account revision "1" and media revision "2" are those of the constructor's account and
  // catalog. The default "0" fits a store in which no preference was written yet; after a change
  // the caller passes the raised revision.
  PreferencesRequest request(Mutation mutation, std::string preferences = "0") const {
    return PreferencesRequest{1, kAccount, "1", "2", std::move(preferences), std::move(mutation)};
  }
  // Runs prepare and write back to back on one connection. An error of the prepare step is
  // returned as it is, so a test using this helper sees the code but not which step gave it.
  Result<AccountPreferencesSaved> write(const PreferencesRequest& r, const AdmissionCheck& admit = kAdmitted) {
    auto snapshot = read_account_preferences(db(), r, kPreferencesGeneration, admit);
    if (!snapshot) return std::unexpected(snapshot.error());
    return write_account_preferences(db(), *snapshot, kPreferencesGeneration, admit);
  }
  // Prints the whole store as one text: the channel id's last two characters, the favourite digit,
  // the removed digit and the category, then the revision. For example "0110- @5" is channel 01, a
  // favourite, not removed, without an override, at revision 5.
  std::string rows() {
    database::testing::exec(db(), "SELECT 1");
    std::string out;
    // ifnull is needed because joining NULL with || gives NULL, and group_concat skips NULLs, so a
    // channel without an override would vanish from the text. The "-" also tells no override from
    // an empty one, which prints nothing.
    auto statement = db().prepare(
        "SELECT group_concat(substr(channel_id,-2)||favorite||removed||ifnull(category,'-'),' ') FROM "
        "(SELECT * FROM account_channel_preferences_v1 ORDER BY channel_id)");
    EXPECT_TRUE(statement.has_value());
    // An aggregate without GROUP BY gives one row even over an empty table, with NULL as its
    // value; the text then stays empty and the result is " @0".
    if (*statement->step() && !statement->column_is_null(0)) out = *statement->column_text(0);
    return out + " @" + std::to_string(*read_preferences_revision(db(), kAccount));
  }
};

// The steps share one store and build on each other, so their order matters: inserting or moving
// one shifts the rows and revisions expected after it.
TEST_F(Preferences, EachMutationAndItsRevisionStep) {
  const std::string one = channel_id_of(kAccount, 1);
  const std::string two = channel_id_of(kAccount, 2);
  struct Step {
    Mutation mutation;
    bool changed;
    std::string rows;
  };
  // Six of the ten steps change something, so the revision ends at 6. The others must leave both
  // the rows and the revision as the step before left them.
  const Step steps[] = {
      {m::Favorite{one, false}, false, " @0"},  // the default: nothing written, no catalog check
      {m::Favorite{one, true}, true, "0110- @1"},
      {m::Remove{one}, true, "0111- @2"},  // a removed favourite stays a favourite
      {m::Remove{one}, false, "0111- @2"},
      {m::Category{two, std::string("Cinema")}, true, "0111- 0200Cinema @3"},
      {m::Category{two, std::string("")}, true, "0111- 0200 @4"},  // an empty override is one
      {m::Restore{two}, false, "0111- 0200 @4"},
      {m::RestoreAll{}, true, "0110- 0200 @5"},
      {m::RestoreAll{}, false, "0110- 0200 @5"},
      {m::Category{two, std::nullopt}, true, "0110- 0200- @6"},
  };
  // Counted here rather than read from the store, and sent as the next step's expected revision. A
  // raise for an unchanged step would therefore fail its own comparison.
  std::int64_t revision = 0;
  for (const Step& step : steps) {
    auto saved = write(request(step.mutation, std::to_string(revision)));
    ASSERT_TRUE(saved.has_value()) << saved.error().code << " at " << step.rows;
    EXPECT_EQ(saved->changed, step.changed) << step.rows;
    revision += step.changed ? 1 : 0;
    EXPECT_EQ(saved->preferences_revision, std::to_string(revision));
    // The second Remove changes nothing, yet must still name its channel.
    EXPECT_EQ(saved->removed_channel.has_value(), std::holds_alternative<m::Remove>(step.mutation));
    EXPECT_EQ(rows(), step.rows);
  }
}

TEST_F(Preferences, FirstRowsOnlyForChannelsOfTheCatalogInForce) {
  // Channel 7 is not in the fixture's catalog and has no row, so the write that would create its
  // first row is refused.
  const std::string gone = channel_id_of(kAccount, 7);
  EXPECT_EQ(code_of(write(request(m::Favorite{gone, true}))), "account-channel-unavailable");
  EXPECT_EQ(rows(), " @0");
  // A channel that has a row keeps taking changes after it left the catalog.
  ASSERT_TRUE(write(request(m::Favorite{channel_id_of(kAccount, 2), true})).has_value());
  // Media revision 3 drops channel 2, whose row already exists. The next request is written out in
  // full because it needs media revision "3" and preferences revision "1", the latter left by the
  // favourite just written.
  add_catalog(kAccount, {{1, "One", "News"}}, 3);
  auto later = write(PreferencesRequest{1, kAccount, "1", "3", "1", m::Remove{channel_id_of(kAccount, 2)}});
  ASSERT_TRUE(later.has_value()) << later.error().code;
  EXPECT_TRUE(later->changed);
}

TEST_F(Preferences, RequestAndStoreCodes) {
  const std::string one = channel_id_of(kAccount, 1);
  struct Case {
    std::string what;
    PreferencesRequest request;
    std::string code;
  };
  // The cases run in order on one store. The category of 16,384 bytes is accepted and raises the
  // revision to 1, so the two stale cases after it also carry an outdated "0"; their codes show
  // that the account and media revisions are checked before the preferences revision.
  const Case cases[] = {
      {"schema", {2, kAccount, "1", "2", "0", m::RestoreAll{}}, "account-preferences-invalid"},
      {"preferences 00", {1, kAccount, "1", "2", "00", m::RestoreAll{}}, "account-preferences-invalid"},
      {"account 0", {1, kAccount, "0", "2", "0", m::RestoreAll{}}, "account-preferences-invalid"},
      {"upper-case channel",
       {1, kAccount, "1", "2", "0", m::Remove{"account-" + kAccount + "-" + std::string(64, 'A')}},
       "account-preferences-invalid"},
      {"63 digits", {1, kAccount, "1", "2", "0", m::Remove{"account-" + kAccount + "-" + std::string(63, '0')}},
       "account-preferences-invalid"},
      {"address in a category", {1, kAccount, "1", "2", "0", m::Category{one, std::string("a://b")}},
       "account-preferences-invalid"},
      {"line feed in a category", {1, kAccount, "1", "2", "0", m::Category{one, std::string("a\nb")}},
       "account-preferences-invalid"},
      {"category of 16,385 bytes", {1, kAccount, "1", "2", "0", m::Category{one, std::string(16385, 'c')}},
       "account-preferences-invalid"},
      {"category of 16,384 bytes", {1, kAccount, "1", "2", "0", m::Category{one, std::string(16384, 'c')}}, "<ok>"},
      {"stale account", {1, kAccount, "2", "2", "0", m::RestoreAll{}}, "account-revision-conflict"},
      {"stale media", {1, kAccount, "1", "1", "0", m::RestoreAll{}}, "account-media-revision-conflict"},
      {"stale preferences", {1, kAccount, "1", "2", "7", m::RestoreAll{}}, "account-preferences-revision-conflict"},
      {"other account", {1, testing::hex32('c'), "1", "2", "0", m::RestoreAll{}}, "account-removed"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(write(c.request)), c.code) << c.what;

  // The meta row updated here exists because of the one accepted case above. At the largest 64-bit
  // value the expected revision still matches, so the write gets past the conflict check and fails
  // on the raise by one.
  exec("UPDATE account_preferences_meta_v1 SET revision=9223372036854775807");
  EXPECT_EQ(code_of(write(request(m::Favorite{one, true}, "9223372036854775807"))),
            "account-preferences-revision-exhausted");
  // The meta table is left alone, a state that both the reader and the creating function must
  // refuse instead of treating it as an empty store or filling it in.
  exec("DROP TABLE account_channel_preferences_v1");
  EXPECT_EQ(code_of(read_preferences_revision(db(), kAccount)), "account-preferences-invalid");
  EXPECT_EQ(code_of(ensure_account_preferences_tables(db())), "account-preferences-invalid");
}

TEST_F(Preferences, TablesNeedForeignKeysAndTheVault) {
  // Both tables go, since one left alone would give "account-preferences-invalid" before the
  // foreign key rule could show.
  exec("DROP TABLE account_channel_preferences_v1; DROP TABLE account_preferences_meta_v1");
  exec("PRAGMA foreign_keys=OFF");
  EXPECT_EQ(code_of(ensure_account_preferences_tables(db())), "account-preferences-storage-policy");
  // The refusal must come before any table is created.
  EXPECT_FALSE(*preferences_tables_exist(db()));
  exec("PRAGMA foreign_keys=ON");
  ASSERT_TRUE(ensure_account_preferences_tables(db()).has_value());
  ASSERT_TRUE(ensure_account_preferences_tables(db()).has_value());  // twice changes nothing
  EXPECT_TRUE(*preferences_tables_exist(db()));
}

TEST_F(Preferences, AWriteWhoseAuthorityMovedIsRefusedAndLeavesNothing) {
  const PreferencesRequest r = request(m::Favorite{channel_id_of(kAccount, 1), true});
  auto snapshot = read_account_preferences(db(), r, kPreferencesGeneration, kAdmitted);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(code_of(write_account_preferences(db(), *snapshot, kPreferencesGeneration + 1, kAdmitted)), "account-storage-changed");
  add_catalog(kAccount, {{1, "One", "News"}}, 2);  // same revision, another page row: the batch stays
  // Catalog and page get the same new batch id, so they still agree with each other and only the
  // snapshot is out of date. The revisions remain 1 and 2, which means that comparing revisions
  // alone would not notice the move.
  exec("UPDATE account_media_catalog_v1 SET batch_id='" + std::string(32, '9') + "';"
       "UPDATE account_media_page_v1 SET batch_id='" + std::string(32, '9') + "'");
  EXPECT_EQ(code_of(write_account_preferences(db(), *snapshot, kPreferencesGeneration, kAdmitted)),
            "account-media-reference-revoked");
  EXPECT_EQ(rows(), " @0");
  // Admission refused after the change, before the commit: its code, and nothing kept.
  auto fresh = read_account_preferences(db(), r, kPreferencesGeneration, kAdmitted);
  ASSERT_TRUE(fresh.has_value());
  // The count covers the write step only, as the fresh snapshot was prepared with kAdmitted. The
  // first question is admitted and each later one refused, so the write begins and is then
  // stopped.
  int asked = 0;
  const AdmissionCheck closing_midway = [&asked]() -> Result<void> {
    if (++asked > 1) return fail("canceled");
    return {};
  };
  EXPECT_EQ(code_of(write_account_preferences(db(), *fresh, kPreferencesGeneration, closing_midway)), "canceled");
  // Neither a channel row nor a raised revision may remain, which shows that the change was rolled
  // back.
  EXPECT_EQ(rows(), " @0");
}

}  // namespace
}  // namespace zorvex::accounts
