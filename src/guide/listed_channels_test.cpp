// The listed channels: the request checks, the grouping of channels the catalog shows as one,
// the facts mask, published sources only, the history scope, and the cursor across pages.
#include "guide/listed_channels.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "catalog/catalog_projection.h"
#include "catalog/sports_vocabulary.h"
#include "database/connections.h"
#include "database/test_support.h"
#include "guide/guide_cursors.h"
#include "guide/guide_replacement.h"
#include "guide/guide_test_support.h"
#include "guide/listed_channels_cache.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::testing::exec;
using database::testing::ScratchDirectory;

constexpr std::int64_t kT = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

// Guide source 'g' with channels a (news) and b; catalog channels of s1: c1 (news, favourite,
// mapped to a), c2 and c3 (same address, both mapped to b: one group), c4 mapped to b of the
// unpublished source 'u'.
class ListedChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    database::testing::make_ready_database(directory_);
    Connection c = open();
    exec(c,
         "DELETE FROM guide_source;"
         "INSERT INTO guide_source(id,name,location,kind,allow_http,revision) VALUES('g','G','g.xml','file',0,0),"
         "('u','U','u.xml','file',0,1);"
         "INSERT INTO guide_channel VALUES('u','b','[\"B\"]','b');"
         "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) VALUES"
         "('u',0,'b'," + std::to_string(kT) + "," + std::to_string(kT + kHour) + ",'Film','film');"
         "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES"
         "('c2','s1','p2','Two','movies',1),('c3','s1','p3','Three','movies',2),('c4','s1','p4','Four','movies',3);"
         "INSERT INTO channel_url VALUES('c2',0,'https://example.test/same.m3u8'),"
         "('c3',0,'https://example.test/same.m3u8'),('c4',0,'https://example.test/c4.m3u8');"
         "INSERT INTO guide_mapping VALUES('s1','c1','g','a'),('s1','c2','g','b'),('s1','c3','g','b'),"
         "('s1','c4','u','b');");
    ASSERT_EQ(rebuild_projection(c), "ok");
    const ParsedGuide guide{{{"a", {"News One"}}, {"b", {"Films"}}},
                            {{"a", kT, kT + kHour, "Headlines", std::nullopt, {}},
                             {"b", kT, kT + kHour, "Film", std::nullopt, {}}}};
    exec(c, "BEGIN IMMEDIATE");
    const std::atomic<bool> go{false};
    ASSERT_EQ(result_code(replace_guide_source_data(c, "g", 0, guide.channels, guide.programs, kT, go)), "ok");
    exec(c, "COMMIT");
  }
  Connection open() {
    auto connection = database::open_main_database(directory_.database(), false, 5);
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }
  // `count` (1,030 unless said) more channels x0001.. mapped to a, so a page of 1024 leaves some over.
  static void add_mapped_channels(Connection& c, int count = 1030) {
    const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                          std::to_string(count) + ") ";
    exec(c, n + "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) "
                "SELECT printf('x%04d',i),'s1','q'||i,'X'||i,'general',10+i FROM n;" +
                n + "INSERT INTO channel_url SELECT printf('x%04d',i),0,'https://example.test/x'||i FROM n;"
                    "INSERT INTO guide_mapping SELECT 's1',id,'g','a' FROM channel WHERE id LIKE 'x%'");
    ASSERT_EQ(rebuild_projection(c), "ok");
  }
  static ListedQuery window() {
    ListedQuery query;
    query.start_ms = kT;
    query.end_ms = kT + 2 * kHour;
    return query;
  }
  Result<ListedChannelsPage> list(const ListedQuery& query, std::uint64_t root = 7) {
    Connection c = open();
    return run_listed_channels(c, query, root, [] { return false; });
  }
  // One request's storage job with `cache`, stamped now unless a stamp is given.
  Result<ListedChannelsPage> job(ListedChannelsCache& cache, const ListedQuery& query,
                                 std::optional<std::string> stamp = std::nullopt, const ListedStop& stop = {}) {
    const auto path = directory_.database();
    if (!stamp) stamp = listed_cache_stamp(path).value();
    Connection c = open();
    const ListedStop never = [] { return false; };
    return listed_channels_job(c, query, 7, stop ? stop : never, cache, path, *stamp);
  }
  // Every page of the question from `query` on, as `page` answers them: the listed ids and
  // each page's cursor, or the first failure's code.
  template <class Page>
  static std::vector<std::string> every_page(ListedQuery query, Page page) {
    std::vector<std::string> out;
    for (int pages = 0; pages < 200; ++pages) {
      auto listed = page(query);
      if (!listed) {
        out.push_back("error " + listed.error().code);
        return out;
      }
      for (const auto& channel : listed->channels) {
        out.push_back(channel.app_channel_id + "/" + std::to_string(channel.filter_mask) + "@" +
                      std::to_string(channel.first_start_ms));
      }
      out.push_back("cursor " + listed->next_cursor.value_or("null"));
      if (!listed->next_cursor) return out;
      query.cursor = listed->next_cursor;
    }
    out.push_back("too many pages");
    return out;
  }
  static ListedQuery after(const ListedChannelsPage& page) {
    ListedQuery next = window();
    next.cursor = page.next_cursor;
    return next;
  }
  static std::vector<std::string> ids(const ListedChannelsPage& page) {
    std::vector<std::string> out;
    for (const auto& channel : page.channels) out.push_back(channel.app_channel_id + "/" + std::to_string(channel.filter_mask));
    return out;
  }
  ScratchDirectory directory_;
};

TEST_F(ListedChannels, RequestChecks) {
  struct Case {
    const char* name;
    std::function<void(ListedQuery&)> change;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"seven days", [](ListedQuery& q) { q.end_ms = q.start_ms + 604'800'000; }, "ok"},
      {"seven days and 1 ms", [](ListedQuery& q) { q.end_ms = q.start_ms + 604'800'001; }, "guide-listed-invalid-window"},
      {"empty window", [](ListedQuery& q) { q.end_ms = q.start_ms; }, "guide-listed-invalid-window"},
      {"instant", [](ListedQuery& q) { q.start_ms = -62'135'647'200'001; }, "guide-invalid-instant"},
      {"257-byte search", [](ListedQuery& q) { q.search = std::string(257, 'x'); }, "guide-listed-invalid-search"},
      {"tab in the search", [](ListedQuery& q) { q.search = "a\tb"; }, "guide-listed-invalid-search"},
      {"nine words", [](ListedQuery& q) { q.search = "a b c d e f g h i"; }, "guide-listed-invalid-search"},
      {"eight words", [](ListedQuery& q) { q.search = "a b c d e f g h"; }, "ok"},
      {"hideAdult alone", [](ListedQuery& q) { q.hide_adult = true; }, "guide-invalid-history-scope"},
      {"ppv with history",
       [](ListedQuery& q) {
         q.history_ids = std::vector<std::string>{"c1"};
         q.ppv = true;
       },
       "guide-invalid-history-scope"},
      {"not a cursor", [](ListedQuery& q) { q.cursor = "{}"; }, "guide-listed-invalid-cursor"},
      {"cursor past 128 KiB", [](ListedQuery& q) { q.cursor = std::string(131'073, ' '); }, "guide-listed-invalid-cursor"},
  };
  for (const auto& k : cases) {
    ListedQuery query = window();
    k.change(query);
    EXPECT_EQ(result_code(list(query)), k.code) << k.name;
  }
  EXPECT_EQ(listed_search_tokens(std::string("  Sports\xef\xbb\xbfNEWS  ")).value(),
            (std::vector<std::string>{"sports", "news"}));
  EXPECT_TRUE(listed_search_tokens(std::string("   ")).value().empty());
}

TEST_F(ListedChannels, GroupsPublishedSourcesAndFacts) {
  auto page = list(window());
  ASSERT_TRUE(page.has_value()) << page.error().code;
  // c1: favourite + news; c2 stands for its group with c3; c4's source was never published.
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"c1/3", "c2/0"}));
  EXPECT_FALSE(page->next_cursor.has_value());
  EXPECT_EQ(page->grouping_policy, "exact-ordered-endpoints-policy-v2");

  ListedQuery later = window();
  later.start_ms = kT + kHour;  // every programme has ended
  EXPECT_TRUE(list(later)->channels.empty());

  ListedQuery search = window();
  search.search = "headlines";
  EXPECT_EQ(ids(list(search).value()), (std::vector<std::string>{"c1/3"}));

  ListedQuery history = window();
  history.history_ids = std::vector<std::string>{"c3"};
  EXPECT_EQ(ids(list(history).value()), (std::vector<std::string>{"c3/0"}));
}

TEST_F(ListedChannels, CursorsContinueAndGoStale) {
  Connection c = open();
  add_mapped_channels(c);
  auto first = list(window());
  ASSERT_TRUE(first.has_value()) << first.error().code;
  ASSERT_EQ(first->channels.size(), 1024u);
  ASSERT_TRUE(first->next_cursor.has_value());
  auto cursor = parse_listed_cursor(*first->next_cursor);
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->seen, 1024u);

  ListedQuery next = window();
  next.cursor = first->next_cursor;
  auto second = list(next);
  ASSERT_TRUE(second.has_value()) << second.error().code;
  EXPECT_EQ(second->channels.size(), 1032u - 1024u);
  EXPECT_EQ(second->channels.front().app_channel_id > first->channels.back().app_channel_id, true);
  EXPECT_FALSE(second->next_cursor.has_value());

  ListedQuery other_search = next;
  other_search.search = "x";
  EXPECT_EQ(result_code(list(other_search)), "guide-listed-invalid-cursor");
  EXPECT_EQ(result_code(list(next, 8)), "guide-listed-stale-cursor");  // another storage root generation
  exec(c, "UPDATE metadata SET revision=revision+1");           // the mutation revision alone: still current
  EXPECT_EQ(result_code(list(next)), "ok");
  exec(c, "UPDATE guide_meta SET revision=revision+1");
  EXPECT_EQ(result_code(list(next)), "guide-listed-stale-cursor");
}

TEST_F(ListedChannels, AStopEndsTheListing) {
  Connection c = open();
  EXPECT_EQ(result_code(run_listed_channels(c, window(), 7, [] { return true; })), "guide-cancelled");
}

// The listing reads the mappings chunk by chunk (1025 first): x1021 ends the first chunk and
// x1022, its group's first member by ordinal, starts the second. Each chunk must see the whole
// group, or x1021 would stand for it in the first chunk and both would be listed.
TEST_F(ListedChannels, AGroupAcrossTwoChunksIsListedOnceByItsFirstMember) {
  Connection c = open();
  add_mapped_channels(c);
  exec(c, "UPDATE channel_url SET url='https://example.test/shared' WHERE channel_id IN('x1021','x1022');"
          "UPDATE channel SET ordinal=5 WHERE id='x1022'");
  ASSERT_EQ(rebuild_projection(c), "ok");
  std::vector<std::string> listed;
  ListedQuery query = window();
  for (int pages = 0; pages < 3; ++pages) {
    auto page = list(query);
    ASSERT_TRUE(page.has_value()) << page.error().code;
    for (const auto& channel : page->channels) listed.push_back(channel.app_channel_id);
    if (!page->next_cursor) break;
    query.cursor = page->next_cursor;
  }
  std::vector<std::string> expected{"c1", "c2"};
  for (int i = 1; i <= 1030; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "x%04d", i);
    if (i != 1021) expected.emplace_back(id);
  }
  EXPECT_EQ(listed, expected);
}

// The pages do not depend on how the mappings are read: chunks of any size (a group split
// across two chunks included), one statement over the whole catalog, or the cache's whole list.
TEST_F(ListedChannels, ChunksOneStatementAndTheCacheAnswerTheSamePages) {
  Connection c = open();
  add_mapped_channels(c);
  exec(c, "UPDATE channel_url SET url='https://example.test/shared' WHERE channel_id IN('x0002','x0003','x1021',"
          "'x1022');UPDATE channel SET ordinal=5 WHERE id IN('x0003','x1022');"
          "UPDATE channel SET category='news' WHERE id IN('x0003','x0500');"
          "UPDATE channel SET country='FR' WHERE id GLOB 'x0[0-4]*';"
          "INSERT INTO favorite VALUES('x0007',0);"
          "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) VALUES"
          "('g',50,'b'," + std::to_string(kT + kHour / 2) + "," + std::to_string(kT + kHour) + ",'Late Film','late film')");
  ASSERT_EQ(rebuild_projection(c), "ok");
  struct Case {
    const char* name;
    std::function<void(ListedQuery&)> change;
  };
  const std::vector<Case> cases = {
      {"the window", [](ListedQuery&) {}},
      {"a search", [](ListedQuery& q) { q.search = "x1"; }},
      {"a place", [](ListedQuery& q) { q.geography["country"] = "FR"; }},
      {"the history", [](ListedQuery& q) { q.history_ids = std::vector<std::string>{"c2", "x0003", "x1022"}; }},
  };
  const std::vector<std::pair<const char*, ListedChunks>> readings = {
      {"chunks of 1, 2, 4, ...", {1, 1024}}, {"chunks of 700 and more", {700, 16'384}}, {"the default chunks", {}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ListedQuery query = window();
    k.change(query);
    const auto whole = every_page(query, [&](const ListedQuery& q) {
      Connection own = open();
      return run_listed_channels(own, q, 7, [] { return false; }, nullptr, ListedChunks{0, 0});
    });
    ASSERT_GT(whole.size(), 2u);
    for (const auto& [name, chunks] : readings) {
      EXPECT_EQ(every_page(query, [&, chunks = chunks](const ListedQuery& q) {
                  Connection own = open();
                  return run_listed_channels(own, q, 7, [] { return false; }, nullptr, chunks);
                }),
                whole)
          << name;
    }
    ListedChannelsCache cache;
    EXPECT_EQ(every_page(query, [&](const ListedQuery& q) { return job(cache, q); }), whole) << "the cache";
  }
}

// A first page that the slot does not hold is read as without the cache and stored nowhere, so it
// comes as soon as its own rows are listed; the second page lists the whole question once into
// the slot, and every page of the question is cut from it until the database file changes.
TEST_F(ListedChannels, FollowUpPagesAreCutFromTheSlotUntilTheFileChanges) {
  Connection c = open();
  add_mapped_channels(c);
  ListedChannelsCache cache;
  const auto path = directory_.database();
  const std::string stamp = listed_cache_stamp(path).value();
  auto first = job(cache, window(), stamp);
  ASSERT_TRUE(first.has_value() && first->next_cursor.has_value());
  auto second = job(cache, after(*first), stamp);
  ASSERT_TRUE(second.has_value()) << second.error().code;
  ASSERT_EQ(second->channels.size(), 8u);
  EXPECT_EQ(second->channels.front().app_channel_id, "x1023");  // c1, c2 and x0001..x1022 came first

  // Programmes removed behind the revisions' back: the key is unchanged, so the slot answers both
  // pages of the question; the listing without the cache sees the change.
  exec(c, "DELETE FROM guide_program WHERE guide_source_id='g' AND channel_id='a'");
  auto again = job(cache, after(*first), stamp);
  ASSERT_TRUE(again.has_value()) << again.error().code;
  EXPECT_EQ(again->channels, second->channels);
  EXPECT_EQ(job(cache, window(), stamp).value().channels, first->channels);
  EXPECT_TRUE(list(after(*first))->channels.empty());
  EXPECT_EQ(ids(list(window()).value()), (std::vector<std::string>{"c2/0"}));

  // The file replaced (as a restore does): the old stamp is refused; the new one misses the slot,
  // and the list of the new file no longer has the cursor's channel where the cursor saw it.
  const auto copy = path.parent_path() / "replacement.sqlite3";
  std::filesystem::copy_file(path, copy);
  std::filesystem::rename(copy, path);
  EXPECT_EQ(result_code(job(cache, after(*first), stamp)), "guide-listed-storage-changed");
  const std::string replaced = listed_cache_stamp(path).value();
  EXPECT_NE(replaced, stamp);
  EXPECT_EQ(result_code(job(cache, after(*first), replaced)), "guide-listed-invalid-cursor");
  EXPECT_EQ(result_code(listed_cache_stamp(path.parent_path() / "missing")), "guide-listed-cache-stamp");
}

// The slot's list is listed as far as the pages read so far need and a few pages ahead, and
// listed on from its last row when a later page needs more: the pages are the whole list's, and
// a client that stops early never pays for the rest. Channels whose programmes go behind the
// revisions' back show where the kept list ends: the pages before are cut from memory, the later
// ones listed on and miss them.
TEST_F(ListedChannels, TheSlotsListGrowsWithThePagesRead) {
  Connection c = open();
  exec(c, "PRAGMA synchronous=OFF");  // a fixture of some thousand channels, built without a wait for the disk
  add_mapped_channels(c, 6200);
  const auto whole = every_page(window(), [&](const ListedQuery& q) { return list(q); });
  ListedChannelsCache cache;
  EXPECT_EQ(every_page(window(), [&](const ListedQuery& q) { return job(cache, q); }), whole);

  ListedChannelsCache growing;
  auto first = job(growing, window());
  ASSERT_TRUE(first.has_value() && first->next_cursor.has_value());
  auto second = job(growing, after(*first));  // lists rows up to the fifth page's
  ASSERT_TRUE(second.has_value() && second->next_cursor.has_value()) << second.error().code;
  // Channels x5801 and on lose their programmes: past the kept list, so later pages miss them.
  exec(c, "UPDATE guide_mapping SET xmltv_channel_id='zz' WHERE app_channel_id>'x5800' AND app_channel_id LIKE 'x%'");
  std::vector<std::string> seen;
  ListedQuery query = after(*second);
  for (int pages = 0; query.cursor && pages < 20; ++pages) {
    auto page = job(growing, query);
    ASSERT_TRUE(page.has_value()) << page.error().code;
    for (const auto& channel : page->channels) seen.push_back(channel.app_channel_id);
    query.cursor = page->next_cursor;
  }
  ASSERT_FALSE(query.cursor.has_value());
  // Pages three to five came from the list kept on the second page (x2047 to x5119); the rest
  // was listed afterwards, from x5120 on, and holds no channel past x5800.
  std::vector<std::string> expected;
  for (int i = 2047; i <= 5800; ++i) expected.push_back("x" + std::to_string(i));
  EXPECT_EQ(seen, expected);
}

// The cached rows charge their budget as one list listed straight through does, whether the list
// is continued from a kept one or not; the kept list is never written by its continuation.
TEST_F(ListedChannels, AContinuedListChargesAndKeepsAsAStraightOne) {
  const auto row = [](int i) {
    return ListedChannel{"s1", "channel-" + std::to_string(i), "g", "a", 1, 0, kT};
  };
  const auto fill = [&](ListedRows& rows, int from, int to) {
    for (int i = from; i < to; ++i) {
      if (!rows.push(row(i))) return i;
    }
    return to;
  };
  ListedRows straight(64 * 1024);
  const int refused = fill(straight, 0, 1000);
  ASSERT_LT(refused, 1000);  // past 64 KiB
  for (const int split : {0, 1, 127, 128, 129, 300}) {
    SCOPED_TRACE(split);
    ListedRows kept(64 * 1024);
    ASSERT_EQ(fill(kept, 0, split), split);
    ListedRows continued = kept.continued();
    EXPECT_EQ(fill(continued, split, 1000), refused);
    ASSERT_EQ(continued.size(), straight.size());
    for (std::size_t i = 0; i < straight.size(); ++i) ASSERT_EQ(continued[i], straight[i]);
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(split));
    for (int i = 0; i < split; ++i) ASSERT_EQ(kept[static_cast<std::size_t>(i)], row(i));
  }
  ListedRows full(1u << 30);
  EXPECT_EQ(fill(full, 0, static_cast<int>(kListedCacheRows) + 1), static_cast<int>(kListedCacheRows));
}

TEST_F(ListedChannels, ACachedPageNeedsTheCursorsPositionToMatch) {
  Connection c = open();
  add_mapped_channels(c);
  ListedChannelsCache cache;
  auto first = job(cache, window());
  ASSERT_TRUE(first.has_value() && first->next_cursor.has_value());
  ASSERT_EQ(result_code(job(cache, after(*first))), "ok");
  auto cursor = parse_listed_cursor(*first->next_cursor).value();
  cursor.seen = 1000;  // not where its channel stands in the list
  ListedQuery moved = window();
  moved.cursor = write_listed_cursor(cursor);
  EXPECT_EQ(result_code(job(cache, moved)), "guide-listed-invalid-cursor");
  EXPECT_EQ(result_code(list(moved)), "ok");  // the keyset listing has no position to compare
}

// A stop while the whole list is being read, and a list past the cache's budget, leave the slot
// as it was: the next follow-up page lists again and sees programmes removed meanwhile.
TEST_F(ListedChannels, AStoppedOrOverBudgetListingLeavesTheSlotAlone) {
  Connection c = open();
  add_mapped_channels(c);
  ListedChannelsCache cache;
  auto first = job(cache, window());
  ASSERT_TRUE(first.has_value() && first->next_cursor.has_value());
  int calls = 0;
  EXPECT_EQ(result_code(job(cache, after(*first), std::nullopt, [&calls] { return ++calls > 3; })), "guide-cancelled");
  EXPECT_GT(calls, 3);

  // 1,032 rows of about 130 bytes pass a budget of 64 KiB: the listing runs again without the
  // cache and answers the same pages as without it.
  ListedChannelsCache small(64 * 1024);
  EXPECT_EQ(every_page(window(), [&](const ListedQuery& q) { return job(small, q); }),
            every_page(window(), [&](const ListedQuery& q) { return list(q); }));

  // A list kept in either slot would answer the 8 channels after the cursor; listed again, the
  // list holds c2 alone and the cursor's channel is not where the cursor saw it.
  exec(c, "DELETE FROM guide_program WHERE guide_source_id='g' AND channel_id='a'");
  EXPECT_EQ(result_code(job(cache, after(*first))), "guide-listed-invalid-cursor");
  EXPECT_EQ(result_code(job(small, after(*first))), "guide-listed-invalid-cursor");
}

TEST_F(ListedChannels, PayPerViewAndSportsScopes) {
  {
    Connection c = open();
    exec(c, "UPDATE guide_program SET title='NBA Basketball: Lakers at Celtics',"
            "categories_json='[{\"text\":\"Basketball\"}]',categories_key='[[\"basketball\",null]]' "
            "WHERE guide_source_id='g' AND channel_id='b'");
  }
  ListedQuery ppv = window();
  ppv.ppv = true;
  auto only_ppv = list(ppv);
  ASSERT_TRUE(only_ppv.has_value()) << only_ppv.error().code;
  EXPECT_TRUE(only_ppv->channels.empty());

  ListedQuery sports = window();
  sports.sports = catalog::Scope{"basketball", std::nullopt, false, kT, kT + 2 * kHour,
                                 catalog::sports_vocabulary().vocabulary_version};
  auto basketball = list(sports);
  ASSERT_TRUE(basketball.has_value()) << basketball.error().code;
  ASSERT_EQ(basketball->channels.size(), 1u);
  EXPECT_EQ(basketball->channels[0].app_channel_id, "c2");
  sports.sports->include_ppv = true;
  auto with_ppv = list(sports);
  ASSERT_TRUE(with_ppv.has_value()) << with_ppv.error().code;
  EXPECT_EQ(with_ppv->channels.size(), 1u);
  ListedQuery history = sports;
  history.history_ids = std::vector<std::string>{"c3"};
  auto watched = list(history);
  ASSERT_TRUE(watched.has_value()) << watched.error().code;
  EXPECT_EQ(ids(*watched), (std::vector<std::string>{"c3/0"}));
}

TEST_F(ListedChannels, FirstStartIsTheEarliestProgrammeThatListsTheChannel) {
  {
    Connection c = open();
    exec(c, "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) VALUES"
            "('g',100,'a'," + std::to_string(kT + 2 * kHour) + "," + std::to_string(kT + 3 * kHour) +
            ",'Match Day','match day')");
  }
  const auto first_starts = [](const ListedChannelsPage& page) {
    std::vector<std::string> out;
    for (const auto& channel : page.channels) {
      out.push_back(channel.app_channel_id + "@" + std::to_string((channel.first_start_ms - kT) / (kHour / 2)));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::int64_t start;
    std::optional<std::string> search;
    std::optional<std::vector<std::string>> history;
    std::vector<std::string> expected;  // channel @ half hours after kT
  };
  const std::vector<Case> cases = {
      // A programme that started before the window and runs into it counts from its own start.
      {"running into the window", kT + kHour / 2, std::nullopt, std::nullopt, {"c1@0", "c2@0"}},
      {"after the first programme ended", kT + kHour, std::nullopt, std::nullopt, {"c1@4"}},
      // The channel's own texts miss the search: only the matching programme counts.
      {"a search that a later programme matches", kT, "match", std::nullopt, {"c1@4"}},
      {"the same in the history scope", kT, "match", std::vector<std::string>{"c1"}, {"c1@4"}},
  };
  for (const auto& k : cases) {
    ListedQuery query = window();
    query.start_ms = k.start;
    query.end_ms = kT + 4 * kHour;
    query.search = k.search;
    query.history_ids = k.history;
    auto page = list(query);
    ASSERT_TRUE(page.has_value()) << k.name << ": " << page.error().code;
    EXPECT_EQ(first_starts(*page), k.expected) << k.name;
  }
  ListedChannel channel{"s1", "c1", "g", "a", 1, 3, kT};
  EXPECT_EQ(record::write_text(channel),
            "{\"catalogSourceId\":\"s1\",\"appChannelId\":\"c1\",\"guideSourceId\":\"g\",\"xmltvChannelId\":\"a\","
            "\"sourceRevision\":1,\"filterMask\":3,\"firstStartMs\":1700000000000}");
}

}  // namespace
}  // namespace zorvex::guide
