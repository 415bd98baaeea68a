// The account channel request's form rules, the authority read with its codes in their fixed
// order, and the shared row definition: removed channels, category overrides, the filters and
// the search over exact fixture catalogs.
#include "accounts/account_channel_request.h"

#include <gtest/gtest.h>

#include <set>

#include "accounts/account_catalog_test_support.h"
#include "accounts/account_channel_filter.h"
#include "accounts/account_preferences.h"
#include "accounts/account_revision_text.h"
#include "catalog/sports_matching.h"
#include "catalog/sports_vocabulary.h"
#include "database/query_helpers.h"

namespace zorvex::accounts {
namespace {

using testing::channel_id_of;
using testing::FixtureChannel;

// Two different accounts; ids built from kOther are well formed but foreign to queries on
// kAccount.
const std::string kAccount = testing::hex32('a');
const std::string kOther = testing::hex32('c');

// Turns success into "<ok>" and failure into its code, so one string comparison covers both.
std::string code_of(const auto& result) { return result ? "<ok>" : result.error().code; }

// The smallest query that passes validation. schema_version and page_size must be set because
// their defaults of 0 are refused; the media and preferences revisions may stay out because
// start_index is 0.
Query first_page() {
  Query query;
  query.schema_version = 1;
  query.account_id = kAccount;
  query.expected_account_revision = "1";
  query.page_size = 10;
  return query;
}

// Both parsers accept only plain decimal digits without sign, spaces or leading zeros, up to the
// largest signed 64-bit value. They differ in a single text, "0", which only the zero-allowing one
// takes.
TEST(AccountRevisionText, OneFormEverywhere) {
  struct Case {
    std::string_view text;
    bool passes_zero_allowed;
    bool passes_positive;
  };
  for (const Case& c : {Case{"0", true, false}, Case{"7", true, true}, Case{"9223372036854775807", true, true},
                        Case{"9223372036854775808", false, false}, Case{"10000000000000000000", false, false},
                        Case{"00", false, false}, Case{"01", false, false}, Case{"+1", false, false},
                        Case{"-1", false, false}, Case{" 1", false, false}, Case{"1 ", false, false},
                        Case{"", false, false}, Case{"7.0", false, false}}) {
    EXPECT_EQ(parse_revision_allowing_zero(c.text).has_value(), c.passes_zero_allowed) << c.text;
    EXPECT_EQ(parse_account_revision(c.text).has_value(), c.passes_positive) << c.text;
  }
  // Checks the parsed number as well, so a parser that rounded or clipped at the upper limit would
  // show.
  EXPECT_EQ(*parse_account_revision("9223372036854775807"), 9223372036854775807);
  EXPECT_EQ(code_of(parse_account_revision("0")), "account-revision-invalid");
}

TEST(AccountChannelQueryForm, EachRuleHasItsCode) {
  const std::string history = channel_id_of(kAccount, 1);
  // One rule per row: a label for the failure message, the single change made to a valid query,
  // and the code expected.
  struct Case {
    std::string_view what;
    // A plain function pointer, so the lambdas cannot capture; they can still use kAccount and
    // kOther, which live at namespace scope.
    void (*change)(Query&);
    std::string_view code;
  };
  const Case cases[] = {
      {"plain first page", [](Query&) {}, "<ok>"},
      {"watched without ids", [](Query& q) { q.filter = AccountChannelFilterKind::Watched; }, "account-catalog-query-invalid"},
      {"ids without watched",
       [](Query& q) { q.history_ids = std::vector<std::string>{channel_id_of(kAccount, 1)}; },
       "account-catalog-query-invalid"},
      {"watched with ids",
       [](Query& q) {
         // Filter and ids have to change together, as the two rows above show that either one
         // alone is refused.
         q.filter = AccountChannelFilterKind::Watched;
         q.history_ids = std::vector<std::string>{channel_id_of(kAccount, 1), channel_id_of(kAccount, 2)};
       },
       "<ok>"},
      {"history id of another account",
       [](Query& q) {
         // The filter and the list agree here, so only the account inside the id can cause the
         // refusal.
         q.filter = AccountChannelFilterKind::Watched;
         q.history_ids = std::vector<std::string>{channel_id_of(kOther, 1)};
       },
       "account-catalog-query-invalid"},
      {"schema 2", [](Query& q) { q.schema_version = 2; }, "account-catalog-query-invalid"},
      {"upper-case account", [](Query& q) { q.account_id = std::string(32, 'A'); }, "account-catalog-query-invalid"},
      {"query of 256 bytes", [](Query& q) { q.query = std::string(256, 'x'); }, "<ok>"},
      {"query of 257 bytes", [](Query& q) { q.query = std::string(257, 'x'); }, "account-catalog-query-invalid"},
      {"query with an address mark", [](Query& q) { q.query = "a://b"; }, "account-catalog-query-invalid"},
      {"query with a tab", [](Query& q) { q.query = "a\tb"; }, "account-catalog-query-invalid"},
      {"page size 0", [](Query& q) { q.page_size = 0; }, "account-catalog-query-invalid"},
      {"page size 65", [](Query& q) { q.page_size = 65; }, "account-catalog-query-invalid"},
      {"page size 64", [](Query& q) { q.page_size = 64; }, "<ok>"},
      {"start 100001",
       [](Query& q) {
         // Both revisions are supplied so that the start index, one past the limit, is the only
         // fault left.
         q.start_index = 100001;
         q.expected_media_revision = "1";
         q.expected_preferences_revision = "0";
       },
       "account-catalog-query-invalid"},
      {"start 100000 with revisions",
       [](Query& q) {
         // The highest start index that is still accepted, again with the revisions every later
         // page needs.
         q.start_index = 100000;
         q.expected_media_revision = "1";
         q.expected_preferences_revision = "0";
       },
       "<ok>"},
      {"start 1 without media revision",
       [](Query& q) {
         // Index 1 is the first that counts as a later page. The preferences revision is present,
         // so the missing media revision alone causes the code.
         q.start_index = 1;
         q.expected_preferences_revision = "0";
       },
       "account-catalog-query-invalid"},
      {"empty country list", [](Query& q) { q.country = ""; }, "<ok>"},
      {"two countries", [](Query& q) { q.country = "DE,FR"; }, "<ok>"},
      {"a country twice", [](Query& q) { q.country = "DE,DE"; }, "account-catalog-query-invalid"},
      {"lower-case country", [](Query& q) { q.country = "de"; }, "account-catalog-query-invalid"},
      {"three letters", [](Query& q) { q.country = "DEU"; }, "account-catalog-query-invalid"},
      {"trailing comma", [](Query& q) { q.country = "DE,"; }, "account-catalog-query-invalid"},
      {"anchor of another account", [](Query& q) { q.anchor_id = channel_id_of(kOther, 1); },
       "account-catalog-query-invalid"},
      {"guide revision without sports", [](Query& q) { q.expected_guide_revision = "0"; },
       "account-guide-revision-invalid"},
      {"sports on a later page without guide revision",
       [](Query& q) {
         // With both other revisions given, the form checks pass and the answer comes from the
         // guide rule in check_revisions.
         q.sports = catalog::Scope{};
         q.start_index = 1;
         q.expected_media_revision = "1";
         q.expected_preferences_revision = "0";
       },
       "account-guide-revision-conflict"},
      {"media revision 0", [](Query& q) { q.expected_media_revision = "0"; }, "account-revision-invalid"},
      {"preferences revision 0", [](Query& q) { q.expected_preferences_revision = "0"; }, "<ok>"},
      {"account revision 007", [](Query& q) { q.expected_account_revision = "007"; }, "account-revision-invalid"},
  };
  // Every row starts from a fresh query, so no change carries over into the next row.
  for (const Case& c : cases) {
    Query query = first_page();
    c.change(query);
    EXPECT_EQ(code_of(validate_account_channel_query(query)), c.code) << c.what;
  }
  // Builds distinct codes AA, AB, AC, BA and so on. Each code after the first adds three
  // characters, so 21 letters give 188 and the 22nd brings the text to 197, where the loop ends
  // with 66 codes.
  std::string many;
  for (char a = 'A'; a <= 'Z' && many.size() < 65 * 3; ++a) {
    for (char b = 'A'; b <= 'C'; ++b) many += std::string(many.empty() ? "" : ",") + a + b;
  }
  // The first 64 codes take 64 * 3 - 1 = 191 characters. "ZZ" is not among them, since the built
  // codes end in A, B or C, so the list fails for having 65 codes and not for a repeated one.
  EXPECT_FALSE(valid_country_list(many.substr(0, 64 * 3 - 1) + "," + "ZZ"));
  EXPECT_TRUE(valid_country_list(many.substr(0, 64 * 3 - 1)));
}

// Covers only the reading of the JSON text. The account id "a" is accepted here because
// validate_account_channel_query is a separate step.
TEST(AccountChannelQueryRecord, ReadsDefaultsAndRefusesNull) {
  auto read = [](std::string_view text) { return record::read_text<Query>(text); };
  // Names just the keys that have no default and are not optional, so the expectations below show
  // what the absent ones become.
  auto plain = read(R"({"schemaVersion":1,"accountId":"a","expectedAccountRevision":"1","query":"","sort":"name",)"
                    R"("startIndex":0,"pageSize":5})");
  ASSERT_TRUE(plain.has_value());
  // The one flag that defaults to true; its record field supplies always_true as the default.
  EXPECT_TRUE(plain->favorites_first);
  EXPECT_FALSE(plain->favorites_only);
  EXPECT_EQ(plain->filter, AccountChannelFilterKind::All);
  EXPECT_EQ(plain->sort, AccountChannelSort::Name);
  EXPECT_FALSE(plain->sports || plain->history_ids || plain->country || plain->anchor_id);
  // A defaulted key may be left out, but an explicit null is not taken as absence.
  EXPECT_FALSE(read(R"({"schemaVersion":1,"accountId":"a","expectedAccountRevision":"1","query":"","sort":"name",)"
                    R"("startIndex":0,"pageSize":5,"favoritesFirst":null})").has_value());
  // The revision is a JSON number here instead of a string, and the reader does not convert it.
  EXPECT_FALSE(read(R"({"schemaVersion":1,"accountId":"a","expectedAccountRevision":1,"query":"","sort":"name",)"
                    R"("startIndex":0,"pageSize":5})").has_value());
  // A filter may also arrive as an object with the name as its key and null as its value; it reads
  // the same as the plain text "ppv".
  auto ppv = read(R"({"schemaVersion":1,"accountId":"a","expectedAccountRevision":"1","query":"","sort":"name",)"
                  R"("startIndex":0,"pageSize":5,"filter":{"ppv":null}})");
  ASSERT_TRUE(ppv.has_value());
  EXPECT_EQ(ppv->filter, AccountChannelFilterKind::Ppv);
  // An unknown filter name fails the whole read instead of falling back to the default All.
  EXPECT_FALSE(read(R"({"schemaVersion":1,"accountId":"a","expectedAccountRevision":"1","query":"","sort":"name",)"
                    R"("startIndex":0,"pageSize":5,"filter":"unresponsive"})").has_value());
}

// One account at revision 1 with a one-channel catalog at media revision 3. The two numbers
// differ, so an exchange of account and media revision would be noticed.
class AccountQueryAuthorityRead : public testing::CatalogFixture {
 protected:
  AccountQueryAuthorityRead() {
    add_account(kAccount);
    add_catalog(kAccount, {{1, "One", "News"}}, 3);
  }
};

// Starts from a query that matches everything, then spoils the request and later the stored rows
// step by step to show which code wins.
TEST_F(AccountQueryAuthorityRead, AnswersTheRevisionsOrItsCodeInOrder) {
  Query query = first_page();
  query.expected_media_revision = "3";
  query.expected_preferences_revision = "0";
  auto authority = read_account_query_authority(db(), query);
  ASSERT_TRUE(authority.has_value()) << authority.error().code;
  EXPECT_EQ(authority->account_revision, 1);
  EXPECT_EQ(authority->media_revision, 3);
  EXPECT_EQ(authority->preferences_revision, 0);
  EXPECT_FALSE(authority->guide_revision.has_value());

  // Sports alone makes the authority read look up the guide, even though the query expects no
  // guide revision. The result is 0 and not an empty optional.
  query.sports = catalog::Scope{};
  auto with_sports = read_account_query_authority(db(), query);
  ASSERT_TRUE(with_sports.has_value());
  EXPECT_EQ(with_sports->guide_revision, 0);  // no guide yet
  // Cleared again so that the copies made below do not involve the guide.
  query.sports.reset();

  Query stale = query;
  stale.expected_media_revision = "2";
  EXPECT_EQ(code_of(read_account_query_authority(db(), stale)), "account-media-revision-conflict");
  stale.expected_account_revision = "2";  // stale in both: the account first
  EXPECT_EQ(code_of(read_account_query_authority(db(), stale)), "account-revision-conflict");
  // Copied from the matching query, not from the stale one, so the preferences revision is the
  // only mismatch.
  Query preferences = query;
  preferences.expected_preferences_revision = "1";
  EXPECT_EQ(code_of(read_account_query_authority(db(), preferences)), "account-preferences-revision-conflict");
  // This fixture never adds kOther, so there is no vault entry to read for it.
  Query other = query;
  other.account_id = kOther;
  EXPECT_EQ(code_of(read_account_query_authority(db(), other)), "account-removed");

  // From here the stored rows change and the query stays as it was. Each vault change is undone
  // before the next one, otherwise its code would hide the later ones.
  exec("UPDATE account_vault_versions_v1 SET active=0");
  EXPECT_EQ(code_of(read_account_query_authority(db(), query)), "account-sign-in-required");
  exec("UPDATE account_vault_versions_v1 SET active=1");
  // Only a trailing slash is added to the origin, and that is enough for it to be refused.
  exec("UPDATE account_vault_meta_v1 SET server_origin='https://p.test/'");
  EXPECT_EQ(code_of(read_account_query_authority(db(), query)), "account-origin-refused");
  exec("UPDATE account_vault_meta_v1 SET server_origin='https://p.test'");
  // Saving the account again raises its revision to 2 while the catalog still belongs to the
  // earlier one.
  resave_account(kAccount, 2, 'd');
  // The expected revision has to follow, or the account conflict would be returned before the
  // catalog is looked at.
  query.expected_account_revision = "2";
  EXPECT_EQ(code_of(read_account_query_authority(db(), query)), "account-media-reference-revoked");
  // With the row gone altogether the code changes from a revoked catalog to one not collected.
  exec("DELETE FROM account_media_catalog_v1");
  EXPECT_EQ(code_of(read_account_query_authority(db(), query)), "account-media-not-collected");
}

// The rows of the shared definition under one filter, as sorted channel numbers.
class AccountChannelRows : public testing::CatalogFixture {
 protected:
  // The channels are chosen so that each filter has something to find: 4 carries PPV in its name,
  // and 5 has a provider id and an EPG id to search for.
  AccountChannelRows() {
    add_account(kAccount);
    add_account(kOther);
    add_catalog(kAccount, {{1, "World News", "News"},
                           {2, "Match Day", "Sports"},
                           {3, "Big Film", "Movies"},
                           {4, "Boxing PPV 2", "Events"},
                           {5, "Kids", "Kids", "prov-5", "epg.kids"},
                           {6, "Gone", "News"},
                           {7, "Renamed", "Other"}});
    add_catalog(kOther, {{1, "World News", "News"}});
    // Channel 6 is marked as removed. Channel 7 becomes a favourite and gets the category "Cinema"
    // in place of its stored "Other".
    set_preference(kAccount, 6, false, true);
    set_preference(kAccount, 7, true, false, std::string("Cinema"));
    // SQLite keeps such functions per connection, and they must be registered before a statement
    // that names them is prepared.
    EXPECT_TRUE(register_account_query_functions(db()).has_value());
  }

  // Runs the shared filter SQL with the filter given by its text name. An absent category is bound
  // as NULL and an empty search restricts nothing.
  std::set<std::size_t> rows(std::string_view filter, std::string_view search = "",
                             std::optional<std::string_view> category = std::nullopt) {
    auto sql = account_channel_filter_sql(db());
    EXPECT_TRUE(sql.has_value());
    if (!sql) return {};
    // The shared parts are appended straight after the selected column, so the alias e has to be
    // the one that from_where defines.
    auto statement = db().prepare("SELECT e.channel_id" + sql->from_where + sql->conditions);
    EXPECT_TRUE(statement.has_value());
    // The order must match the placeholders of the shared SQL: account, search, category, filter.
    std::vector<database::Param> params{database::Param(std::string_view(kAccount)), database::Param(search),
                                        category ? database::Param(*category) : database::Param(nullptr),
                                        database::Param(filter)};
    EXPECT_TRUE(statement->bind_all(params).has_value());
    // A set makes the result independent of row order. The channel number is read from offset 73
    // of the id, and std::stoul drops any leading zeros, so the tests can compare small numbers.
    std::set<std::size_t> numbers;
    while (*statement->step()) numbers.insert(std::stoul(statement->column_text(0)->substr(73)));
    return numbers;
  }
};

TEST_F(AccountChannelRows, FiltersApplyOverTheEffectiveCategoryWithoutRemovedChannels) {
  using Set = std::set<std::size_t>;
  EXPECT_EQ(rows("all"), (Set{1, 2, 3, 5, 7}));  // 4 is pay-per-view, 6 removed
  EXPECT_EQ(rows("ppv"), (Set{4}));
  // Unlike "all", this filter keeps the pay-per-view channel 4; the history ids are not part of
  // these parameters, so every channel not removed comes back.
  EXPECT_EQ(rows("watched"), (Set{1, 2, 3, 4, 5, 7}));
  // Channel 6 is stored under "News" too, but its removal keeps it out.
  EXPECT_EQ(rows("news"), (Set{1}));
  EXPECT_EQ(rows("sports"), (Set{2}));
  EXPECT_EQ(rows("movies"), (Set{3, 7}));  // the override "Cinema" counts
  EXPECT_EQ(rows("favorites"), (Set{7}));
  // The search ignores letter case, and the next two lines show that it also matches part of an
  // EPG id and the overriding category.
  EXPECT_EQ(rows("all", "KIDS"), (Set{5}));
  EXPECT_EQ(rows("all", "epg.kid"), (Set{5}));
  EXPECT_EQ(rows("all", "cinema"), (Set{7}));
  // The category argument is compared without regard to case and against the override.
  EXPECT_EQ(rows("all", "", "cinema"), (Set{7}));
  EXPECT_EQ(rows("all", "", "other"), (Set{}));  // the stored category no longer matches
}

// Two different outcomes: a catalog from an earlier account revision gives no rows without an
// error, while half-present preference tables stop the SQL from being built.
TEST_F(AccountChannelRows, RevokedCatalogAndBrokenPreferencesShowNothing) {
  resave_account(kAccount, 2, 'e');
  EXPECT_TRUE(rows("all").empty());
  // The meta table is still there, so the preferences count as broken and not as absent.
  exec("DROP TABLE account_channel_preferences_v1");
  EXPECT_EQ(code_of(account_channel_filter_sql(db())), "account-preferences-invalid");
  // With both tables gone the state is valid again and means that no preferences were stored.
  exec("DROP TABLE account_preferences_meta_v1");
  EXPECT_TRUE(account_channel_filter_sql(db()).has_value());
}

// Channel 6 returns and 7 loses its favourite mark, as both came from the preferences. Channel 4
// stays out of "all" because its pay-per-view status does not depend on those tables.
TEST_F(AccountChannelRows, WithoutPreferenceTablesNothingIsFavouriteOrRemoved) {
  exec("DROP TABLE account_channel_preferences_v1; DROP TABLE account_preferences_meta_v1");
  EXPECT_EQ(rows("all"), (std::set<std::size_t>{1, 2, 3, 5, 6, 7}));
  EXPECT_TRUE(rows("favorites").empty());
}

TEST_F(AccountChannelRows, AccountFunctionsAnswerTheirRules) {
  // Casting to TEXT lets integer and text results share one comparison; an SQL NULL comes back as
  // the word "NULL".
  auto value = [this](const std::string& sql) {
    auto result = database::query_value<std::optional<std::string>>(db(), "SELECT CAST((" + sql + ") AS TEXT)");
    EXPECT_TRUE(result.has_value()) << sql;
    return result && *result ? **result : std::string("NULL");
  };
  EXPECT_EQ(value("zorv_watch_paid_adult('Night \U0001F51E')"), "1");
  EXPECT_EQ(value("zorv_watch_paid_adult('ＡＤＵＬＴ')"), "1");  // compatibility forms fold
  EXPECT_EQ(value("zorv_watch_paid_adult('18+ Movies')"), "1");
  EXPECT_EQ(value("zorv_watch_paid_adult('Family')"), "0");
  // A NULL argument yields no value at all here, neither 0 nor 1.
  EXPECT_FALSE(database::query_value<std::int64_t>(db(), "SELECT zorv_watch_paid_adult(NULL)").has_value());
  // The country is taken from the code in front of the group name; a group without one, such as
  // "Kids", answers NULL.
  EXPECT_EQ(value("zorv_group_country('DE | Sport')"), "DE");
  EXPECT_EQ(value("zorv_group_country('Kids')"), "NULL");
}

}  // namespace
}  // namespace zorvex::accounts
