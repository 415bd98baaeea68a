// The account channel query and the country groups over exact fixture catalogs: the two paging
// paths give the same pages, each sort with favourites first, anchors by counting and by row
// number, the watch-history order, the country and adult filters, the page budget, the entry
// limit and admission refusals.
#include "accounts/account_channel_query.h"

#include <gtest/gtest.h>

#include "accounts/account_catalog_test_support.h"
#include "accounts/account_channel_filter.h"
#include "accounts/account_sports_evidence.h"
#include "catalog/catalog_sql_functions.h"
#include "catalog/sports_matching.h"
#include "catalog/sports_vocabulary.h"
#include "database/query_helpers.h"

namespace zorvex::accounts {
namespace {

using testing::code_of;
using testing::kAccount;
using testing::kAdmitted;
using testing::channel_id_of;
using testing::FixtureChannel;

// Channel ids end in a zero-padded number, so the tail after 73 characters parses as plain
// decimal: "...0003" gives 3. An id shorter than 73 characters would make `substr` throw. Reducing
// rows to these numbers lets the tests compare whole pages, order included.
std::vector<std::size_t> numbers(const AccountChannelPage& page) {
  std::vector<std::size_t> out;
  for (const AccountChannelRow& row : page.items) out.push_back(std::stoul(row.id.substr(73)));
  return out;
}

// Eight channels stored at media revision 2, each there for a rule: 3 is the only favourite, 5 is
// adult, 6 is pay-per-view, and 3 and 5 carry no country prefix. Names mix upper and lower case so
// that a case-sensitive sort would show. Many expected lists below depend on these rows, so
// changing one means recomputing them.
class ChannelQuery : public testing::CatalogFixture {
 protected:
  ChannelQuery() {
    add_account(kAccount);
    add_catalog(kAccount, {{1, "delta", "DE | News"},
                           {2, "Alpha", "FR: Sport"},
                           {3, "charlie", "Kids"},
                           {4, "Bravo", "DE | Movies"},
                           {5, "echo", "Adult Night"},
                           {6, "Foxtrot PPV 3", "Events"},
                           {7, "golf", "UK | Sport"},
                           {8, "Hotel", "Kids"}},
                2);
    set_preference(kAccount, 3, true, false);
    // The override moves 8 from "Kids" to "FR | Kids", so country filters, category sorts and
    // country counts must all use the effective category. With the stored one, 8 would fall into
    // the group without a country.
    set_preference(kAccount, 8, false, false, std::string("FR | Kids"));
  }
  // The page size of 64 is the largest allowed and exceeds the eight fixture rows, so one page
  // holds the full result unless a test lowers it. The expected account revision matches the
  // fixture's.
  Query query(AccountChannelSort sort = AccountChannelSort::Source) const {
    Query q;
    q.schema_version = 1;
    q.account_id = kAccount;
    q.expected_account_revision = "1";
    q.sort = sort;
    q.page_size = 64;
    return q;
  }
  // A continued page names the media and preferences revisions that the first page reported, here
  // "2" and "1". They fit only the untouched fixture: after another `add_catalog` or
  // `set_preference` they no longer match the stored ones.
  Query later(Query q, std::uint64_t start) const {
    q.start_index = start;
    q.expected_media_revision = "2";
    q.expected_preferences_revision = "1";
    return q;
  }
  Result<AccountChannelPage> run(const Query& q, AccountQueryPath* path = nullptr) {
    return run_account_channel_query(db(), q, kAdmitted, path);
  }
  std::vector<std::size_t> order_of(const Query& q) {
    auto page = run(q);
    // The check is non-fatal because this helper returns a value, which a fatal gtest assertion
    // does not allow. A failed query yields an empty list, so the caller's comparison fails too.
    // The streamed error is read only when the check fails.
    EXPECT_TRUE(page.has_value()) << page.error().code;
    return page ? numbers(*page) : std::vector<std::size_t>{};
  }
};

TEST_F(ChannelQuery, RepeatedRequestsBuildTheListOnceAndAnswerTheSame) {
  // Without expected media or preferences revisions, the same request can be sent again after the
  // preference change further down.
  Query q = query(AccountChannelSort::Name);
  q.page_size = 3;
  std::vector<AccountQueryPath> paths;
  std::vector<AccountChannelPage> pages;
  for (int i = 0; i < 3; ++i) {
    AccountQueryPath path{};
    auto page = run(q, &path);
    ASSERT_TRUE(page.has_value()) << page.error().code;
    paths.push_back(path);
    pages.push_back(*page);
  }
  // The first run meets a new key and pages directly, the second sees the key again and builds the
  // list, and the third reads that list. All three must give the same page.
  EXPECT_EQ(paths, (std::vector{AccountQueryPath::Direct, AccountQueryPath::ListBuilt, AccountQueryPath::ListCached}));
  for (const auto& page : pages) {
    EXPECT_EQ(numbers(page), (std::vector<std::size_t>{3, 2, 4}));  // the favourite first, then by name
    EXPECT_EQ(page.total, 7u);  // the pay-per-view channel is left out under "all"
    EXPECT_EQ(page.media_revision, "2");
    EXPECT_EQ(page.preferences_revision, "1");
    EXPECT_FALSE(page.guide_revision.has_value());
  }
  // Another start index shares the key: the cached list serves the next page.
  AccountQueryPath path{};
  auto next = run(later(q, 3), &path);
  ASSERT_TRUE(next.has_value()) << next.error().code;
  EXPECT_EQ(path, AccountQueryPath::ListCached);
  // The name order is 3, 2, 4, 1, 5, 7, 8 when case is ignored, so start 3 with size 3 gives
  // delta, echo and golf.
  EXPECT_EQ(numbers(*next), (std::vector<std::size_t>{1, 5, 7}));
  // A changed preference is a new key: counted directly again, with the new order.
  set_preference(kAccount, 3, false, false, std::nullopt, 2);
  auto moved = run(q, &path);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(path, AccountQueryPath::Direct);
  // With charlie no longer a favourite, only the names count: Alpha, Bravo, charlie.
  EXPECT_EQ(numbers(*moved), (std::vector<std::size_t>{2, 4, 3}));
}

TEST_F(ChannelQuery, SortsWithAndWithoutFavouritesFirst) {
  Query q = query(AccountChannelSort::Source);
  // Favourite 3 leads and the rest keep their source order. Channel 6 is missing because the
  // default filter leaves out pay-per-view.
  EXPECT_EQ(order_of(q), (std::vector<std::size_t>{3, 1, 2, 4, 5, 7, 8}));
  // This stays off for the category and country sorts below, so favourite 3 takes its ordinary
  // place in them.
  q.favorites_first = false;
  EXPECT_EQ(order_of(q), (std::vector<std::size_t>{1, 2, 3, 4, 5, 7, 8}));
  q.sort = AccountChannelSort::Category;  // effective categories, case-insensitive
  // "FR | Kids" (8) precedes "FR: Sport" (2) because a space sorts before a colon. Plain "Kids"
  // (3) then falls between the FR and UK categories.
  EXPECT_EQ(order_of(q), (std::vector<std::size_t>{5, 4, 1, 8, 2, 3, 7}));
  // By country name (France, Germany, United Kingdom), then category; no country last.
  q.sort = AccountChannelSort::Country;
  // Sorting by code would put DE first; sorting by name puts France (8, 2) before Germany (4, 1).
  // Channels 5 and 3 have no country and close the list, ordered by category.
  EXPECT_EQ(order_of(q), (std::vector<std::size_t>{8, 2, 4, 1, 7, 5, 3}));
}

TEST_F(ChannelQuery, AnchorsArePositionedOnBothPaths) {
  for (const AccountChannelSort sort : {AccountChannelSort::Name, AccountChannelSort::Country}) {
    Query q = query(sort);
    q.page_size = 2;
    // The full order comes from a 64-row request without an anchor, so it serves as an independent
    // reference for the two-row anchored pages.
    const std::vector<std::size_t> order = order_of(query(sort));
    for (std::size_t position = 0; position < order.size(); ++position) {
      q.anchor_id = channel_id_of(kAccount, order[position]);
      // The anchor is not part of the cache key, so without this detour the second position would
      // find the list already built and the expected `Direct` would fail. The cache has a single
      // entry, so one query with another filter is enough to displace it.
      Query other = query(sort);
      other.filter = AccountChannelFilterKind::News;
      ASSERT_TRUE(run(other).has_value());  // the cache holds another key now
      // The order matters: the first run after the displacement is direct, and its repetition
      // builds the list. Both must agree on the anchor's index and on the page start.
      for (const AccountQueryPath expected : {AccountQueryPath::Direct, AccountQueryPath::ListBuilt}) {
        AccountQueryPath path{};
        auto page = run(q, &path);
        ASSERT_TRUE(page.has_value()) << page.error().code;
        EXPECT_EQ(path, expected);
        EXPECT_EQ(page->anchor_index, position) << static_cast<int>(sort) << " " << position;
        // The page starts one row before the anchor, clamped at 0. In the name order, anchor 4 has
        // position 2, so the page starts at 1 and holds 2 and 4, with the anchor second. Only the
        // first position puts the anchor in the first row.
        EXPECT_EQ(page->start_index, position == 0 ? 0 : position - 1);
        ASSERT_FALSE(page->items.empty());
        EXPECT_EQ(numbers(*page)[position == 0 ? 0 : 1], order[position]);
      }
    }
    // An anchor outside the result is no error: the page carries no anchor index and starts at 0.
    q.anchor_id = channel_id_of(kAccount, 6);  // pay-per-view: not in the result
    auto missing = run(q);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->anchor_index.has_value());
    EXPECT_EQ(missing->start_index, 0u);
  }
}

TEST_F(ChannelQuery, WatchedFollowsTheHistoryAndMarksPayPerView) {
  Query q = query(AccountChannelSort::Name);
  q.filter = AccountChannelFilterKind::Watched;
  // The history order 6, 1, 5 differs from the name order 1, 5, 6, so the result shows that the
  // watched filter overrides the requested sort. It also admits 6, which the default filter drops.
  q.history_ids = std::vector<std::string>{channel_id_of(kAccount, 6), channel_id_of(kAccount, 1),
                                           channel_id_of(kAccount, 5)};
  auto page = run(q);
  ASSERT_TRUE(page.has_value()) << page.error().code;
  EXPECT_EQ(numbers(*page), (std::vector<std::size_t>{6, 1, 5}));
  EXPECT_TRUE(page->items[0].ppv);
  EXPECT_FALSE(page->items[1].ppv);
  q.hide_adult = true;
  // Hiding adult channels removes 5 and leaves the history order of the others unchanged.
  EXPECT_EQ(order_of(q), (std::vector<std::size_t>{6, 1}));
  q.anchor_id = channel_id_of(kAccount, 1);
  auto anchored = run(q);
  ASSERT_TRUE(anchored.has_value());
  EXPECT_EQ(anchored->anchor_index, 1u);
}

TEST_F(ChannelQuery, CountryAdultAndFavouriteFilters) {
  Query q = query();
  q.favorites_first = false;
  q.country = "DE,FR";
  EXPECT_EQ(order_of(q), (std::vector<std::size_t>{1, 2, 4, 8}));  // 8 by its overridden category
  q.country = "";
  // "Kids" and "Adult Night" name no country. Channel 6 has none either but stays out as
  // pay-per-view.
  EXPECT_EQ(order_of(q), (std::vector<std::size_t>{3, 5}));
  // Resetting the optional drops the country condition altogether, so only the adult filter acts
  // on the next result.
  q.country.reset();
  q.hide_adult = true;
  EXPECT_EQ(order_of(q), (std::vector<std::size_t>{1, 2, 3, 4, 7, 8}));
  // Adult hiding is still on, so the two conditions combine; 3 is the only favourite and is not
  // adult.
  q.favorites_only = true;
  EXPECT_EQ(order_of(q), (std::vector<std::size_t>{3}));
  // Starting from a fresh query sheds the adult and favourites conditions collected above.
  q = query();
  q.filter = AccountChannelFilterKind::Ppv;
  EXPECT_EQ(order_of(q), (std::vector<std::size_t>{6}));
}

TEST_F(ChannelQuery, StartBeyondTheTotalIsAnEmptyPage) {
  auto page = run(later(query(), 50));
  ASSERT_TRUE(page.has_value()) << page.error().code;
  EXPECT_TRUE(page->items.empty());
  // The total still reports all 7 matches, so it cannot be taken from the number of returned rows.
  EXPECT_EQ(page->total, 7u);
}

TEST_F(ChannelQuery, AdmissionRefusalWinsOverTheResult) {
  int calls = 0;
  const AdmissionCheck closing_later = [&calls]() -> Result<void> {
    // The first three checks admit and the fourth refuses, so the refusal arrives after the query
    // was let in. The caller must then get the refusal code and no partial page.
    if (++calls > 3) return fail("application-closing");
    return {};
  };
  EXPECT_EQ(code_of(run_account_channel_query(db(), query(), closing_later)), "application-closing");
  const AdmissionCheck canceled = [] { return fail("canceled"); };
  EXPECT_EQ(code_of(run_account_channel_query(db(), query(), canceled)), "canceled");
}

TEST_F(ChannelQuery, LongRowsEndThePageEarly) {
  std::vector<FixtureChannel> wide;
  // Each row carries about 32,000 bytes of text, so 40 rows come to roughly 1,280,000 bytes, over
  // the limit of 1,048,576. The page must therefore stop before row 40, although its size allows
  // 64.
  for (std::size_t n = 1; n <= 40; ++n) wide.push_back({n, std::string(16000, 'n'), std::string(16000, 'c')});
  add_catalog(kAccount, wide, 3);
  Query q = query();
  q.favorites_first = false;
  auto page = run(q);
  ASSERT_TRUE(page.has_value()) << page.error().code;
  EXPECT_LT(page->items.size(), 40u);
  EXPECT_GT(page->items.size(), 10u);
  // The budget shortens the page but not the total, so a caller can see that more rows follow.
  EXPECT_EQ(page->total, 40u);
  EXPECT_LE(record::write_text(*page).size(), kAccountChannelPageBytes);
}

TEST_F(ChannelQuery, MoreEntriesThanACatalogHoldsAreRefused) {
  const std::string page = "a" + std::string(31, '6');
  // Counting from 100 to 100,100 inclusive gives 100,001 entries, one over the limit even without
  // the fixture's own rows. Starting at 100 keeps the generated ids clear of channels 1 to 8.
  exec("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i+1 FROM n WHERE i<100100) "
       "INSERT INTO account_vault_references_v1 SELECT printf('b%031d',i),'" + kAccount + "',1,'media' FROM n;"
       "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i+1 FROM n WHERE i<100100) "
       "INSERT INTO account_media_entry_v1 SELECT '" + kAccount + "',printf('account-" + kAccount +
       "-%064d',i),'x','News',NULL,NULL,printf('b%031d',i),'" + page + "' FROM n");
  Query q = query();
  // No entry has this category, so the refusal must come from the size of the whole catalog and
  // not from the number of matches.
  q.category = "Nothing";
  EXPECT_EQ(code_of(run(q)), "account-media-too-large");
}

TEST_F(ChannelQuery, CountriesCountTheVisibleChannels) {
  set_preference(kAccount, 7, false, true);  // removed: not counted
  auto counted = query_account_countries(db(), CountryRequest{1, kAccount, "1", false});
  ASSERT_TRUE(counted.has_value()) << counted.error().code;
  std::vector<std::pair<std::string, std::uint64_t>> groups;
  for (const CountryCount& c : counted->countries) groups.emplace_back(c.code.value_or("-"), c.count);
  // DE counts 1 and 4, FR counts 2 and 8 through its override, and the group without a country
  // counts 3, 5 and 6. Removing 7 leaves UK with no channels, so it has no group.
  EXPECT_EQ(groups, (std::vector<std::pair<std::string, std::uint64_t>>{{"DE", 2}, {"FR", 2}, {"-", 3}}));
  EXPECT_EQ(counted->total, 7u);  // the pay-per-view channel counts here
  auto hidden = query_account_countries(db(), CountryRequest{1, kAccount, "1", true});
  ASSERT_TRUE(hidden.has_value());
  // Hiding adult channels takes 5 out of the 7.
  EXPECT_EQ(hidden->total, 6u);
  EXPECT_EQ(code_of(query_account_countries(db(), CountryRequest{1, kAccount, "2", false})),
            "account-revision-conflict");
  EXPECT_EQ(code_of(query_account_countries(db(), CountryRequest{2, kAccount, "1", false})),
            "account-catalog-query-invalid");
  // An empty catalog is a valid state: the call succeeds with a zero total and no groups.
  add_catalog(kAccount, {}, 3);
  auto empty = query_account_countries(db(), CountryRequest{1, kAccount, "1", false});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->total, 0u);
  EXPECT_TRUE(empty->countries.empty());
}

// The sports evidence from the account's own guide: channels whose names say nothing of sport
// but carry a matching programme in the window; removed channels, programmes outside the window
// and a guide of an older account revision give none.
class SportsEvidence : public testing::CatalogFixture {
 protected:
  // Times are in milliseconds. Every programme is placed relative to this start, and the window
  // ends one `kHour` later.
  static constexpr std::int64_t kWindow = 1'700'000'000'000;
  static constexpr std::int64_t kHour = 3'600'000;

  SportsEvidence() {
    add_account(kAccount);
    // The last field of each channel is the guide id that ties it to the programmes inserted
    // below.
    add_catalog(kAccount, {{1, "delta", "DE | News", std::nullopt, std::string("x-news")},
                           {2, "echo", "Kids", std::nullopt, std::string("x-kids")},
                           {3, "Foxtrot", "Events", std::nullopt, std::string("x-events")},
                           {4, "hotel", "News", std::nullopt, std::string("x-late")},
                           {5, "india", "News", std::nullopt, std::string("x-gone")}},
                2);
    set_preference(kAccount, 5, false, true);
    const auto at = [](std::int64_t offset) { return std::to_string(kWindow + offset); };
    // Each programme isolates one rule: 1 has a match in the window, 2 has a title without sport,
    // 3 has a pay-per-view match, 4 has a match starting an hour after the window ends, and 5 has
    // the same match as 1 but is removed.
    exec("INSERT INTO account_guide_v1 VALUES('" + kAccount + "',1,3,0,5,5,0);"
         "INSERT INTO account_guide_program_v1 VALUES"
         "('" + kAccount + "','x-news'," + at(0) + "," + at(kHour) + ",0,'NBA Game',NULL,'[]'),"
         "('" + kAccount + "','x-kids'," + at(0) + "," + at(kHour) + ",0,'Cartoons',NULL,'[]'),"
         "('" + kAccount + "','x-events'," + at(0) + "," + at(kHour) + ",0,'NBA Finals PPV',NULL,'[]'),"
         "('" + kAccount + "','x-late'," + at(2 * kHour) + "," + at(3 * kHour) + ",0,'NBA Late Game',NULL,'[]'),"
         "('" + kAccount + "','x-gone'," + at(0) + "," + at(kHour) + ",0,'NBA Game',NULL,'[]')");
  }
  catalog::Scope scope(bool include_ppv = false) const {
    return catalog::Scope{"basketball", std::nullopt, include_ppv, kWindow, kWindow + kHour,
                          catalog::sports_vocabulary().vocabulary_version};
  }
  // The SQL functions are registered on the connection before the evidence is computed. All three
  // registrations run while the list is built, and the loop then returns the first error.
  // Pay-per-view is governed here by the `ppv` argument, since `scope()` keeps its default of
  // false.
  Result<catalog::SportsChannelSets> evidence(bool ppv, bool watched, const std::vector<std::string>& history = {}) {
    auto filter = catalog::validate_sports_filter(scope(), "");
    if (!filter) return std::unexpected(filter.error());
    for (auto step : {register_account_query_functions(db()), catalog::register_sports_functions(db(), *filter),
                      catalog::register_watch_functions(db(), history)}) {
      if (!step) return std::unexpected(step.error());
    }
    return compute_account_sports_evidence(db(), *filter, kAccount, ppv, watched);
  }
  std::string id(std::size_t n) const { return channel_id_of(kAccount, n); }
};

TEST_F(SportsEvidence, GuideProgrammesMarkTheirChannels) {
  using Set = std::unordered_set<std::string>;
  struct Case {
    std::string name;
    bool ppv, watched;
    std::vector<std::string> history;
    Set sports, ppv_only;
  };
  // In the last case 2 is watched but shows cartoons, and 1 has a match but is not watched, so
  // only 3 remains. Its match is pay-per-view, which puts it in both sets.
  const std::vector<Case> cases = {
      {"free programmes only", false, false, {}, {id(1)}, {}},
      {"pay-per-view lifted", true, false, {}, {id(1), id(3)}, {id(3)}},
      {"watched channels only", true, true, {id(3), id(2)}, {id(3)}, {id(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sets = evidence(c.ppv, c.watched, c.history);
    ASSERT_TRUE(sets.has_value()) << sets.error().code;
    EXPECT_EQ(sets->sports_channels, c.sports);
    EXPECT_EQ(sets->ppv_only_channels, c.ppv_only);
    // The SQL function must answer from the latest computation: channel 1 gives 1 in the first two
    // cases and 0 in the third, so earlier results must not linger on the connection.
    EXPECT_EQ(database::query_value<std::int64_t>(db(), "SELECT zorv_sports_cached('" + id(1) + "')"),
              c.sports.contains(id(1)) ? 1 : 0);
  }
  // A guide of an older account revision is not in force: no evidence, and the cached test says so.
  exec("UPDATE account_guide_v1 SET account_revision=9");
  // These arguments repeat the first case, which found channel 1, so the empty result is due to
  // the guide's revision alone.
  auto stale = evidence(false, false);
  ASSERT_TRUE(stale.has_value()) << stale.error().code;
  EXPECT_TRUE(stale->sports_channels.empty());
  EXPECT_EQ(database::query_value<std::int64_t>(db(), "SELECT zorv_sports_cached('" + id(1) + "')"), 0);
}

TEST_F(SportsEvidence, TheSportsQueryListsChannelsCarryingAMatch) {
  Query q;
  q.schema_version = 1;
  q.account_id = kAccount;
  q.expected_account_revision = "1";
  q.page_size = 64;
  q.sports = scope();
  auto page = run_account_channel_query(db(), q, kAdmitted, nullptr);
  ASSERT_TRUE(page.has_value()) << page.error().code;
  // Channel 3 also has a match in the window, but `scope()` leaves pay-per-view out by default, so
  // only 1 is listed.
  EXPECT_EQ(numbers(*page), (std::vector<std::size_t>{1}));
}

}  // namespace
}  // namespace zorvex::accounts
