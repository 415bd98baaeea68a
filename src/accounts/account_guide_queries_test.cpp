// The account guide reads over exact fixtures: a catalog written as rows with preferences laid
// over it and a guide stored through the store, so each read's channel set, window, views,
// cursor and search words can be seen row by row.
#include "accounts/account_guide_queries.h"

#include <gtest/gtest.h>

#include "accounts/account_catalog_test_support.h"

namespace zorvex::accounts {
namespace {

using testing::code_of;
using testing::kAccount;
using testing::kHour;
using testing::channel_id_of;
using testing::FixtureChannel;

constexpr std::int64_t kFrom = 1'700'000'000'000;

// Arguments follow the struct's needs rather than its field order: EPG id, start, stop, title,
// ordinal. A stop of nullopt makes a programme without a stored end, and ordinal tells apart two
// programmes of one EPG id that start at the same moment.
AccountGuideProgram program(std::string epg, std::int64_t start, std::optional<std::int64_t> stop, std::string title,
                            std::int64_t ordinal = 0) {
  AccountGuideProgram p;
  p.epg_id = std::move(epg);
  p.start_ms = start;
  p.stop_ms = stop;
  p.title = std::move(title);
  p.ordinal = ordinal;
  return p;
}

// Each test starts from one account with eight channels and no guide, so a test that needs
// programmes calls store() first. page() and listed() then build the plainest accepted query,
// which the test changes in the one or two fields it is about.
class AccountGuideReads : public testing::CatalogFixture {
 protected:
  AccountGuideReads() {
    add_account(kAccount);
    // The columns are number, name, category, provider id and EPG id. Channels 1 and 2 share "a"
    // although only the second is pay-per-view, so one stored programme can be seen through both
    // kinds of channel. Channels 7 and 8 share "p" and are both pay-per-view, and channel 4
    // carries no EPG id.
    add_catalog(kAccount, {{1, "Alpha", "GB| News", std::nullopt, "a"},
                           {2, "Boxing PPV", "Events", "77", "a"},
                           {3, "Charlie", "News", std::nullopt, "c"},
                           {4, "Delta", "News", std::nullopt, ""},
                           {5, "Echo", "News", std::nullopt, "e"},
                           {6, "foxtrot", "Sport", std::nullopt, "f"},
                           {7, "Ring PPV", "Events", std::nullopt, "p"},
                           {8, "Golf PPV", "Events", std::nullopt, "p"}});
    set_preference(kAccount, 5, false, true);                     // removed
    set_preference(kAccount, 6, true, false, "PPV Specials");     // favourite, overridden into pay-per-view
  }

  // Stores as a manual refresh (automatic is false) against account revision 1, with a callback
  // that never cancels. A failed ASSERT here returns from this helper only, so the calling test
  // runs on and may report further failures.
  void store(std::vector<AccountGuideProgram> programs) {
    AccountGuide guide;
    guide.programs = std::move(programs);
    auto stored = store_account_guide(db(), kAccount, 1, guide, kFrom, false, [] { return Result<void>{}; });
    ASSERT_TRUE(stored.has_value()) << code_of(stored);
  }

  // The window is 24 hours from kFrom. The limit stays at its default of 100, and with no channel,
  // history or ppv set this is the plain view.
  ProgramPageQuery page(std::string epg) const {
    ProgramPageQuery q;
    q.account_id = kAccount;
    q.epg_id = std::move(epg);
    q.from_ms = kFrom;
    q.to_ms = kFrom + 24 * kHour;
    return q;
  }
  // Renders each programme as title#ordinal, so one comparison checks both the order and the
  // tie-break. A refused read records a failure and yields an empty list, so a test expecting
  // emptiness still fails when the read itself does.
  std::vector<std::string> titles(const ProgramPageQuery& q) {
    auto programs = query_account_guide_programs(db(), q);
    EXPECT_TRUE(programs.has_value()) << code_of(programs);
    std::vector<std::string> out;
    if (programs) {
      for (const auto& p : *programs) out.push_back(p.title + "#" + std::to_string(p.ordinal));
    }
    return out;
  }
  ListedSearchQuery listed(std::string search = "") const {
    // Filled by position, so the order must follow ListedSearchQuery's fields. The last value
    // stays nullopt and not false, because any hide_adult value without history ids is refused.
    return {kAccount, kFrom, kFrom + 24 * kHour, std::move(search), false, std::nullopt, std::nullopt, std::nullopt};
  }
};

TEST_F(AccountGuideReads, CoverageAndChannelsFollowTheLiveChannels) {
  auto before = query_account_guide_coverage(db(), kAccount);
  ASSERT_TRUE(before.has_value()) << code_of(before);
  // Channels 1 and 2 give "a" once, channel 4 gives nothing as its EPG id is empty, and "e" is
  // missing because channel 5 is removed. No guide is stored yet, so coverage depends on the
  // catalog and preferences alone.
  EXPECT_EQ(*before, (std::unordered_set<std::string>{"a", "c", "f", "p"}));
  auto none = query_account_guide_channels(db(), kAccount);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // "e" has a programme but its only channel is removed, so it must add no channel. The programme
  // of "f" ended 99 hours before kFrom and still counts, since this read has no window.
  store({program("a", kFrom, kFrom + kHour, "News"), program("e", kFrom, kFrom + kHour, "Removed"),
         program("f", kFrom - 100 * kHour, kFrom - 99 * kHour, "Long ago")});
  auto channels = query_account_guide_channels(db(), kAccount);
  ASSERT_TRUE(channels.has_value()) << code_of(channels);
  // Two channels come from "a" (1 and 2) and one from "f" (6); "c" and "p" are live but have no
  // programme. The ASSERT also guards the indexing below.
  ASSERT_EQ(channels->size(), 3u);
  const AccountGuideChannel& alpha = (*channels)[0];
  EXPECT_EQ(alpha.id, channel_id_of(kAccount, 1));
  // The country comes from the category prefix "GB|" and reads back as "UK".
  EXPECT_EQ(alpha.country, "UK");
  EXPECT_FALSE(alpha.ppv);
  EXPECT_EQ((*channels)[1].name, "Boxing PPV");
  EXPECT_TRUE((*channels)[1].ppv);
  EXPECT_EQ((*channels)[1].provider_id, "77");
  const AccountGuideChannel& fox = (*channels)[2];
  EXPECT_EQ(fox.name, "foxtrot");  // NOCASE: after "Boxing PPV"
  EXPECT_EQ(fox.category, "PPV Specials");
  EXPECT_EQ(fox.original_category, "Sport");
  EXPECT_TRUE(fox.favorite);
  EXPECT_TRUE(fox.ppv);
}

TEST_F(AccountGuideReads, PagesKeepTheWindowOrderAndCursor) {
  // The rows sit around the window's edges. Reaching into the window is not enough: the
  // thirteen-hour programme stops an hour after kFrom, yet it began too long before it to be
  // listed, while one that began just under eleven hours before is.
  store({program("a", kFrom - 11 * kHour, std::nullopt, "Open eleven"),
         program("a", kFrom - 11 * kHour + 1, kFrom + 1, "Ran into the window"),
         program("a", kFrom - 13 * kHour, kFrom + kHour, "Thirteen hours"),
         program("a", kFrom, kFrom + kHour, "First"), program("a", kFrom, kFrom + kHour, "Second", 1),
         program("a", kFrom + 2 * kHour, kFrom + 3 * kHour, "Boxing PPV main event"),
         program("a", kFrom + 24 * kHour, kFrom + 25 * kHour, "After")});
  // The start bound is half-open: a programme starting exactly at kFrom is in, one starting
  // exactly at kFrom + 24 hours is out. The boxing programme lies inside the window but is
  // pay-per-view by its title, so the plain view drops it.
  EXPECT_EQ(titles(page("a")), (std::vector<std::string>{"Ran into the window#0", "First#0", "Second#1"}));
  ProgramPageQuery after_first = page("a");
  // The cursor names the programme (kFrom, 0), which is "First". "Second" has the same start and
  // ordinal 1, so it comes next; a cursor on the start alone would skip it or repeat "First".
  after_first.cursor = std::pair{kFrom, std::int64_t{0}};
  EXPECT_EQ(titles(after_first), (std::vector<std::string>{"Second#1"}));
  ProgramPageQuery one = page("a");
  one.limit = 1;
  EXPECT_EQ(titles(one).size(), 1u);
  EXPECT_TRUE(titles(page("zzz")).empty());
}

TEST_F(AccountGuideReads, ViewsChooseProgrammesByTheirChannels) {
  store({program("p", kFrom, kFrom + kHour, "Fight night"), program("a", kFrom, kFrom + kHour, "Morning"),
         program("a", kFrom + kHour, kFrom + 2 * kHour, "PPV 2 undercard")});
  // "p" is carried only by pay-per-view channels: empty in the plain view, whole in the ppv view.
  EXPECT_TRUE(titles(page("p")).empty());
  ProgramPageQuery ppv = page("p");
  ppv.ppv = true;
  // The ppv view needs a channel id, without which the read is refused. Either channel carrying
  // "p" would do.
  ppv.channel_id = channel_id_of(kAccount, 8);
  EXPECT_EQ(titles(ppv), (std::vector<std::string>{"Fight night#0"}));
  // "a": the plain view leaves the pay-per-view programme out, the ppv view of the normal channel
  // shows only it.
  EXPECT_EQ(titles(page("a")), (std::vector<std::string>{"Morning#0"}));
  ProgramPageQuery normal_ppv = page("a");
  normal_ppv.ppv = true;
  normal_ppv.channel_id = channel_id_of(kAccount, 1);
  EXPECT_EQ(titles(normal_ppv), (std::vector<std::string>{"PPV 2 undercard#0"}));
  // History: every programme of a history channel; a channel outside the history qualifies none.
  ProgramPageQuery history = page("a");
  // With history ids set, the title's pay-per-view mark no longer filters, so both programmes of
  // "a" come back.
  history.history_ids = std::vector<std::string>{channel_id_of(kAccount, 1)};
  history.channel_id = channel_id_of(kAccount, 1);
  EXPECT_EQ(titles(history), (std::vector<std::string>{"Morning#0", "PPV 2 undercard#0"}));
  // Channel 2 also carries "a" and belongs to the account, so this is an empty page and not an
  // error.
  history.channel_id = channel_id_of(kAccount, 2);
  EXPECT_TRUE(titles(history).empty());
}

TEST_F(AccountGuideReads, ScopeRefusals) {
  store({program("a", kFrom, kFrom + kHour, "Morning")});
  // The same channel number under a different account id, so the id is well formed but not one of
  // this account's.
  const std::string other = channel_id_of(testing::hex32('b'), 1);
  // Every case starts from the accepted page("a") and changes only what its name says, so the code
  // can be traced to that change.
  const struct {
    std::string name;
    std::function<void(ProgramPageQuery&)> change;
    std::string code;
  } cases[] = {
      {"ppv without channel", [](ProgramPageQuery& q) { q.ppv = true; }, "account-guide-channel-invalid"},
      {"ppv with history",
       [](ProgramPageQuery& q) {
         // This query also lacks a channel id, which alone would answer
         // "account-guide-channel-invalid". The history code expected here shows that the clash of
         // ppv and history is reported first.
         q.ppv = true;
         q.history_ids = std::vector<std::string>{channel_id_of(kAccount, 1)};
       },
       "guide-invalid-history-scope"},
      {"hideAdult without history", [](ProgramPageQuery& q) { q.hide_adult = false; }, "guide-invalid-history-scope"},
      {"history of another account",
       [&](ProgramPageQuery& q) { q.history_ids = std::vector<std::string>{other}; }, "account-guide-channel-invalid"},
      {"history without channel",
       [](ProgramPageQuery& q) { q.history_ids = std::vector<std::string>{channel_id_of(kAccount, 1)}; },
       "account-guide-channel-invalid"},
      {"channel of another account", [&](ProgramPageQuery& q) { q.channel_id = other; }, "account-guide-channel-invalid"},
  };
  for (const auto& c : cases) {
    ProgramPageQuery q = page("a");
    c.change(q);
    EXPECT_EQ(code_of(query_account_guide_programs(db(), q)), c.code) << c.name;
  }
}

TEST_F(AccountGuideReads, StoredRowsReadBackWithReplayAndBadCategories) {
  AccountGuideProgram rerun = program("a", kFrom, kFrom + kHour, "Rerun");
  // A replay with no details is still a replay: it must read back as present and empty, not as
  // nullopt.
  rerun.replay = AccountGuideReplay{};
  rerun.categories = {{"News", "en"}};
  store({rerun});
  // Overwrites the column behind the store's back, since the store itself writes JSON there.
  exec("UPDATE account_guide_program_v1 SET categories='not json'");
  // The history view calls no category function, so the row itself is read.
  ProgramPageQuery q = page("a");
  q.history_ids = std::vector<std::string>{channel_id_of(kAccount, 1)};
  q.channel_id = channel_id_of(kAccount, 1);
  auto programs = query_account_guide_programs(db(), q);
  ASSERT_TRUE(programs.has_value() && programs->size() == 1) << code_of(programs);
  EXPECT_EQ((*programs)[0].replay, AccountGuideReplay{});
  // An unreadable categories text costs only the categories; the programme is still returned.
  EXPECT_TRUE((*programs)[0].categories.empty());
}

TEST_F(AccountGuideReads, ListedSearchMatchesWordPrefixesPerChannel) {
  // The two evening programmes differ in "9pm" and "11pm", so the term "9" can tell them apart.
  // The title on "c" is pay-per-view on a channel that is not.
  store({program("a", kFrom + kHour, kFrom + 2 * kHour, "Evening news at 9pm"),
         program("a", kFrom + 3 * kHour, kFrom + 4 * kHour, "Evening news at 11pm"),
         program("c", kFrom, kFrom + kHour, "PPV fight"), program("p", kFrom, kFrom + kHour, "Fight night")});
  // The terms become "news", "at" and "9". "9" is a prefix of "9pm" but of no word in the second
  // title, so the first match starts at kFrom + 1 hour.
  auto news = search_account_guide_listed(db(), listed("News  AT  9"));
  ASSERT_TRUE(news.has_value()) << code_of(news);
  // Channel 2 is pay-per-view: the plain search lists only channel 1 of the two carrying "a".
  EXPECT_EQ(news->channel_ids, (std::vector<std::string>{channel_id_of(kAccount, 1)}));
  EXPECT_EQ(news->first_starts_ms, (std::vector<std::int64_t>{kFrom + kHour}));
  EXPECT_EQ(news->epg_ids, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(news->ppv_channel_ids.empty());

  // Only white space splits a search, so this is the single term "news-at", and no word of a
  // programme text begins with it.
  auto hyphen = search_account_guide_listed(db(), listed("news-at"));
  ASSERT_TRUE(hyphen.has_value());
  EXPECT_TRUE(hyphen->channel_ids.empty());

  // Unlike a programme page, the listed search takes ppv without a channel id, as it runs over all
  // live channels. Empty search words match every programme.
  ListedSearchQuery ppv = listed();
  ppv.ppv = true;
  auto paid = search_account_guide_listed(db(), ppv);
  ASSERT_TRUE(paid.has_value()) << code_of(paid);
  // Under ppv the two lists are the same. Channel 1 is absent because neither title on "a" is
  // pay-per-view, and channel 6 because nothing is stored for "f".
  EXPECT_EQ(paid->channel_ids, paid->ppv_channel_ids);
  EXPECT_EQ(paid->channel_ids.size(), 4u);  // 2 (a), 3 (a pay-per-view programme on c), 7 and 8 (p)

  ListedSearchQuery history = listed();
  history.history_ids = std::vector<std::string>{channel_id_of(kAccount, 3)};
  auto watched = search_account_guide_listed(db(), history);
  ASSERT_TRUE(watched.has_value()) << code_of(watched);
  EXPECT_EQ(watched->channel_ids, (std::vector<std::string>{channel_id_of(kAccount, 3)}));
  EXPECT_EQ(watched->ppv_channel_ids, watched->channel_ids);  // its only programme is pay-per-view

  ListedSearchQuery adult = listed();
  // The page test refuses false and this one refuses true: it is the presence of hide_adult
  // without history ids that counts, not its value.
  adult.hide_adult = true;
  EXPECT_EQ(code_of(search_account_guide_listed(db(), adult)), "guide-invalid-history-scope");
}

TEST(AccountGuideSearch, TermsArePrefixesOfWords) {
  // Leading, trailing and doubled spaces produce no empty terms.
  EXPECT_EQ(account_guide_search_terms("  News  AT  9 "), (std::vector<std::string>{"news", "at", "9"}));
  EXPECT_EQ(account_guide_search_terms("1 2 3 4 5 6 7 8 9 10").size(), 8u);
  // Terms may match in any order and in any of the three texts, but each one must match: "World
  // Football" fails for want of "cup". The accented case pairs a lower-case term with an
  // upper-case title, so folding has to reach beyond ASCII. No terms match even empty texts, while
  // one term does not.
  const struct {
    std::vector<std::string> terms;
    std::string_view title;
    std::string_view description;
    std::string_view categories;
    bool matches;
  } cases[] = {
      {{"foot", "cup"}, "World Cup: Football", "", "", true},
      {{"foot", "cup"}, "World Football", "", "", false},
      {{}, "", "", "", true},
      {{"news-at"}, "news-at", "", "", false},
      {{"doc"}, "Night", "", "Documentary", true},
      {{"\xc3\xa9t\xc3\xa9"}, "\xc3\x89T\xc3\x89 (live)", "", "", true},
      {{"x"}, "", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account_guide_text_matches(c.terms, c.title, c.description, c.categories), c.matches) << c.title;
  }
}

}  // namespace
}  // namespace zorvex::accounts
