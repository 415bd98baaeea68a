// The guide channel pages and the programme query: their refusals, keyset paging, stale and
// foreign cursors, and the programme order, context and scopes over a small stored guide.
#include "guide/guide_queries.h"

#include <gtest/gtest.h>

#include "catalog/catalog_projection.h"
#include "catalog/sports_vocabulary.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/test_support.h"
#include "guide/guide_replacement.h"
#include "guide/guide_test_support.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::testing::exec;
using database::testing::ScratchDirectory;

// Programme times, windows and the import instant are offsets from this one fixed value in
// milliseconds, so no expectation depends on the clock.
constexpr std::int64_t kT = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

// Hours count from kT and may be negative: -3 starts at kT - 10'800'000 ms. A missing `to_hours`
// leaves the programme open-ended, which the context tests need. Description and categories stay
// empty, so a test that wants categories sets them on the result before storing it.
ParsedProgram at(std::string channel, std::int64_t from_hours, std::optional<std::int64_t> to_hours,
                 std::string title) {
  return ParsedProgram{std::move(channel), kT + from_hours * kHour,
                       to_hours ? std::optional(kT + *to_hours * kHour) : std::nullopt, std::move(title),
                       std::nullopt, {}};
}

// Source 'g' with guide channels a, b, c; catalog channels c1 (mapped to a), c2 and c3 (both
// mapped to b) of the catalog source s1.
class GuideQueries : public ::testing::Test {
 protected:
  // The order matters: the database must exist before open(), and the catalog rows, guide source
  // and mappings must be in place before the guide is stored. The channel c1 is mapped here but
  // not inserted, so it has to come from make_ready_database.
  void SetUp() override {
    database::testing::make_ready_database(directory_);
    Connection c = open();
    exec(c,
         "DELETE FROM guide_source;"
         "INSERT INTO guide_source(id,name,location,kind,allow_http,revision) VALUES('g','G','f.xml','file',0,1);"
         "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES"
         "('c2','s1','p2','Two','movies',1),('c3','s1','p3','Three','movies',2);"
         "INSERT INTO channel_url VALUES('c2',0,'https://example.test/c2.m3u8'),"
         "('c3',0,'https://example.test/c3.m3u8');"
         "INSERT INTO guide_mapping VALUES('s1','c1','g','a'),('s1','c2','g','b'),('s1','c3','g','b');");
    // The channels went in by plain SQL, so the projection is rebuilt from them before any query
    // runs.
    ASSERT_EQ(rebuild_projection(c), "ok");
    // Morning and Film both start at kT, so their order on a page rests on the columns after the
    // start. The two open-ended programmes are stored last although they start earliest, which
    // keeps stored order and start order apart.
    store(ParsedGuide{{{"a", {"News One"}}, {"b", {"Movie Channel", "Films"}}, {"c", {"Spare"}}},
                      {at("a", 0, 1, "Morning"), at("b", 0, 2, "Film"), at("a", 1, 2, "Noon"),
                       at("b", -3, std::nullopt, "Old open"), at("b", -1, std::nullopt, "Late open")}});
  }
  // Each call gives the caller a separate connection to the same database file. EXPECT is used
  // because the ASSERT macros return without a value and cannot stand in a function that returns
  // one.
  Connection open() {
    auto connection = database::open_main_database(directory_.database(), false, 5);
    EXPECT_TRUE(connection.has_value()) << connection.error().code;
    return std::move(*connection);
  }
  // Replaces the whole guide of 'g' inside a write transaction that this function opens and
  // commits itself. It passes the revision it has just read as the expected one, so a test can
  // call it again after SetUp without tracking revisions.
  void store(const ParsedGuide& guide) {
    Connection c = open();
    auto revision = read_guide_source_revision_for_test(c);
    exec(c, "BEGIN IMMEDIATE");
    const std::atomic<bool> go{false};
    auto replaced = replace_guide_source_data(c, "g", revision, guide.channels, guide.programs, kT, go);
    ASSERT_EQ(result_code(replaced), "ok");
    exec(c, "COMMIT");
  }
  static std::int64_t read_guide_source_revision_for_test(Connection& c) {
    return database::testing::count_of(c, "SELECT revision FROM guide_source WHERE id='g'");
  }
  // A question that is accepted as it stands; tests change single fields of it. The page size of
  // 100 is the largest allowed, so a result here fits on one page unless a test lowers it.
  ProgramQuery window(std::int64_t from_hours, std::int64_t to_hours) {
    ProgramQuery query;
    query.guide_source_id = "g";
    query.window_start_ms = kT + from_hours * kHour;
    query.window_end_ms = kT + to_hours * kHour;
    query.page_size = 100;
    return query;
  }
  // Opens a fresh connection per call, so a query sees whatever the test has committed through
  // another one. Its stop function always answers false; the cancellation test therefore calls
  // query_guide_programs directly.
  Result<GuideProgramPage> programs(const ProgramQuery& query) {
    Connection c = open();
    return query_guide_programs(c, query, [] { return false; });
  }
  // "<app channel>:<title>" of each programme of the page.
  static std::vector<std::string> listed(const GuideProgramPage& page) {
    std::vector<std::string> out;
    for (const auto& p : page.programs) out.push_back(p.app_channel_id + ":" + p.title);
    return out;
  }
  // Holds the database file that each open() goes to. GoogleTest builds a new fixture for each
  // test, so changes made by one test do not reach the next.
  ScratchDirectory directory_;
};

// Three channels with a page of 2 give a full page and a cursor standing on "b"; the second page
// starts strictly after it. The page of exactly 3 shows that a full page alone does not produce a
// cursor: a further row must exist.
TEST_F(GuideQueries, ChannelPagesFollowTheIdsAndTheSearch) {
  Connection c = open();
  auto first = page_guide_channels(c, "g", "", std::nullopt, 2);
  ASSERT_TRUE(first.has_value()) << first.error().code;
  ASSERT_EQ(first->channels.size(), 2u);
  EXPECT_EQ(first->channels[1].names, (std::vector<std::string>{"Movie Channel", "Films"}));
  ASSERT_TRUE(first->next_cursor.has_value());
  EXPECT_EQ(first->next_cursor->last_id, "b");
  auto second = page_guide_channels(c, "g", "", first->next_cursor, 2);
  ASSERT_TRUE(second.has_value()) << second.error().code;
  ASSERT_EQ(second->channels.size(), 1u);
  EXPECT_EQ(second->channels[0].id, "c");
  EXPECT_FALSE(second->next_cursor.has_value());
  auto exact = page_guide_channels(c, "g", "", std::nullopt, 3);  // exactly a page: no cursor
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(exact->next_cursor.has_value());

  struct Search {
    const char* search;
    std::vector<std::string> ids;
  };
  // Tokens may match in different names of one channel: "MOVIE films" finds b through "Movie
  // Channel" and "Films". "movie news" finds nothing because no single channel holds both.
  // Whitespace alone means no search and lists all three, while dashes alone match nothing. The
  // last search has non-ASCII bytes and still finds a, so folding covers more than ASCII case.
  for (const auto& s : {Search{"MOVIE films", {"b"}}, Search{"movie news", {}}, Search{"  -- ", {}},
                        Search{" \t", {"a", "b", "c"}}, Search{"\xef\xbc\xae\xef\xbd\x85ws", {"a"}}}) {
    auto page = page_guide_channels(c, "g", s.search, std::nullopt, 100);
    ASSERT_TRUE(page.has_value()) << s.search;
    std::vector<std::string> ids;
    for (const auto& channel : page->channels) ids.push_back(channel.id);
    EXPECT_EQ(ids, s.ids) << s.search;
  }
}

TEST_F(GuideQueries, ChannelPageRefusals) {
  Connection c = open();
  auto page = page_guide_channels(c, "g", "", std::nullopt, 1);
  ASSERT_TRUE(page.has_value() && page->next_cursor.has_value());
  const GuideChannelCursor cursor = *page->next_cursor;
  GuideChannelCursor blank_last = cursor;
  blank_last.last_id = " ";
  GuideChannelCursor tampered = cursor;
  // Picks a character that differs from the one present, so the key is certain to change whatever
  // it held.
  tampered.query_key[0] = tampered.query_key[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string source, search;
    std::optional<GuideChannelCursor> cursor;
    std::uint64_t size;
    const char* code;
  };
  // The source 'h' does not exist while these cases run, which the "unknown source" case needs.
  // The cursor for "films" is well formed and its search is valid; it is refused only because its
  // key belongs to the empty search.
  const std::vector<Case> cases = {
      {"page of 0", "g", "", std::nullopt, 0, "guide-invalid-page-size"},
      {"page of 101", "g", "", std::nullopt, 101, "guide-invalid-page-size"},
      {"page of 100", "g", "", std::nullopt, 100, "ok"},
      {"blank source", " ", "", std::nullopt, 1, "guide-invalid-field"},
      {"search past 512 bytes", "g", std::string(513, 'x'), std::nullopt, 1, "guide-invalid-field"},
      {"blank cursor id", "g", "", blank_last, 1, "guide-invalid-field"},
      {"unknown source", "h", "", std::nullopt, 1, "guide-source-missing"},
      {"cursor of another search", "g", "films", cursor, 1, "guide-stale-cursor"},
      {"tampered key", "g", "", tampered, 1, "guide-stale-cursor"},
      {"same question", "g", "", cursor, 1, "ok"},
  };
  for (const auto& k : cases) EXPECT_EQ(result_code(page_guide_channels(c, k.source, k.search, k.cursor, k.size)), k.code) << k.name;
  // Inserted after the table, and needed here: without the row the next call would answer
  // "guide-source-missing" before the cursor's origin could be tested.
  exec(c, "INSERT INTO guide_source(id,name,location,kind,allow_http,revision) VALUES('h','H','h.xml','file',0,1)");
  EXPECT_EQ(result_code(page_guide_channels(c, "h", "", cursor, 1)), "guide-stale-cursor");  // foreign: other source
  // Channel a, on which the cursor stands, is still in the new guide, so the refusal comes from
  // the changed revision and not from a vanished row.
  store(ParsedGuide{{{"a", {"News One"}}, {"b", {"Films"}}}, {}});
  EXPECT_EQ(result_code(page_guide_channels(c, "g", "", cursor, 1)), "guide-stale-cursor");  // re-imported

  // An object, an empty array, an array holding a number and text that is not JSON: each
  // overwrites the last in the same row. One bad row refuses the whole page, even though b is
  // still sound.
  for (const char* names : {"{}", "[]", "[1]", "not json"}) {
    exec(c, std::string("UPDATE guide_channel SET names_json='") + names + "' WHERE id='a'");
    EXPECT_EQ(result_code(page_guide_channels(c, "g", "", std::nullopt, 5)), "guide-invalid-stored-channel") << names;
  }
  // Builds a well-formed array of 33 strings, with a comma before each but the first, so neither
  // the JSON syntax nor an element's type can be the cause of the refusal.
  std::string many = "[";
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + "\"n\"";
  exec(c, "UPDATE guide_channel SET names_json='" + many + "]' WHERE id='a'");
  EXPECT_EQ(result_code(page_guide_channels(c, "g", "", std::nullopt, 5)), "guide-invalid-stored-channel");
}

// Each case starts from a fresh valid window and changes only what its name says, so the code
// returned can be traced to that change. The cases that answer "ok" mark the accepted side of a
// limit.
TEST_F(GuideQueries, ProgrammeQueryRefusals) {
  struct Case {
    const char* name;
    std::function<void(ProgramQuery&)> change;
    const char* code;
  };
  // The limit is 7 * 24 * 3'600'000 = 604'800'000 ms and is itself allowed. The "start out of
  // range" case also makes the window far too long, yet expects "guide-invalid-instant", so the
  // instant must be checked before the length. Setting hide_adult without history is refused even
  // when the value is false.
  const std::vector<Case> cases = {
      {"seven days", [](ProgramQuery& q) { q.window_end_ms = q.window_start_ms + 604'800'000; }, "ok"},
      {"seven days and 1 ms", [](ProgramQuery& q) { q.window_end_ms = q.window_start_ms + 604'800'001; },
       "guide-invalid-query-bounds"},
      {"empty window", [](ProgramQuery& q) { q.window_end_ms = q.window_start_ms; }, "guide-invalid-query-bounds"},
      {"page of 0", [](ProgramQuery& q) { q.page_size = 0; }, "guide-invalid-query-bounds"},
      {"page of 101", [](ProgramQuery& q) { q.page_size = 101; }, "guide-invalid-query-bounds"},
      {"101 channels",
       [](ProgramQuery& q) {
         // The ids x0 to x100 are all different, so the count is refused and not a duplicate.
         for (int i = 0; i < 101; ++i) q.app_channel_ids.push_back("x" + std::to_string(i));
       },
       "guide-invalid-query-bounds"},
      {"start out of range", [](ProgramQuery& q) { q.window_start_ms = -62'135'647'200'001; }, "guide-invalid-instant"},
      {"hideAdult without history", [](ProgramQuery& q) { q.hide_adult = false; }, "guide-invalid-history-scope"},
      {"ppv with history",
       [](ProgramQuery& q) {
         q.history_ids = std::vector<std::string>{"c1"};
         q.ppv = true;
       },
       "guide-invalid-history-scope"},
      {"the same channel twice", [](ProgramQuery& q) { q.app_channel_ids = {"c1", "c1"}; },
       "guide-duplicate-query-channel"},
      {"context at the window start",
       [](ProgramQuery& q) {
         // The context instant lies in a half-open window: the start is accepted, the end is not.
         // This is also the valid form that the following context cases break one condition at a
         // time: one channel, one guide source, no search.
         q.app_channel_ids = {"c1"};
         q.context_at_ms = q.window_start_ms;
       },
       "ok"},
      {"context at the window end",
       [](ProgramQuery& q) {
         q.app_channel_ids = {"c1"};
         q.context_at_ms = q.window_end_ms;
       },
       "guide-invalid-context-scope"},
      {"context over two channels",
       [](ProgramQuery& q) {
         q.app_channel_ids = {"c1", "c2"};
         q.context_at_ms = q.window_start_ms;
       },
       "guide-invalid-context-scope"},
      {"context over every source",
       [](ProgramQuery& q) {
         // An empty source id asks over every guide source, which is allowed in general but not
         // together with a context instant.
         q.guide_source_id.clear();
         q.app_channel_ids = {"c1"};
         q.context_at_ms = q.window_start_ms;
       },
       "guide-invalid-context-scope"},
      {"context with a search",
       [](ProgramQuery& q) {
         q.app_channel_ids = {"c1"};
         q.context_at_ms = q.window_start_ms;
         q.search = "news";
       },
       "guide-invalid-context-scope"},
      {"unknown source", [](ProgramQuery& q) { q.guide_source_id = "h"; }, "guide-source-missing"},
      {"bad geography", [](ProgramQuery& q) { q.geography["country"] = boost::json::value("u s"); },
       "guide-invalid-geography"},
  };
  for (const auto& k : cases) {
    ProgramQuery query = window(0, 2);
    k.change(query);
    EXPECT_EQ(result_code(programs(query)), k.code) << k.name;
  }
}

TEST_F(GuideQueries, ProgrammesComeInStartSourceOrdinalChannelOrderWithTheirContext) {
  // Morning and Film start at kT and Noon an hour later. Film's two rows share start, source and
  // ordinal, so only the catalog channel puts c2 before c3.
  auto page = programs(window(0, 2));
  ASSERT_TRUE(page.has_value()) << page.error().code;
  // Film is mapped to c2 and c3 and comes once for each; open-ended programmes that started
  // before the window are not in it.
  EXPECT_EQ(listed(*page), (std::vector<std::string>{"c1:Morning", "c2:Film", "c3:Film", "c1:Noon"}));
  // SetUp inserts the source at revision 1 and its one import raises it to 2.
  EXPECT_EQ(page->source_revision, 2);
  EXPECT_FALSE(page->next_cursor.has_value());

  // Half an hour before Film: Late open (an hour before the window, no stop) is the channel's
  // programme on air, Old open is not.
  ProgramQuery context = window(0, 2);
  context.window_start_ms = kT - kHour / 2;
  context.app_channel_ids = {"c2"};
  auto plain = programs(context);
  ASSERT_TRUE(plain.has_value()) << plain.error().code;
  EXPECT_EQ(listed(*plain), (std::vector<std::string>{"c2:Film"}));
  // At kT minus half an hour both open-ended programmes of b have started, at kT - 3 h and kT - 1
  // h. The later start wins, and the row is listed first because the page is ordered by start.
  context.context_at_ms = context.window_start_ms;
  auto with_context = programs(context);
  ASSERT_TRUE(with_context.has_value()) << with_context.error().code;
  EXPECT_EQ(listed(*with_context), (std::vector<std::string>{"c2:Late open", "c2:Film"}));

  ProgramQuery search = window(0, 2);
  search.search = "NOON";
  auto found = programs(search);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(listed(*found), (std::vector<std::string>{"c1:Noon"}));

  Connection c = open();
  // The removal takes effect on the next query without a new import or a projection rebuild: Film
  // loses its c3 row and keeps the one for c2.
  exec(c, "INSERT INTO removed VALUES('c3',0)");
  auto without = programs(window(0, 2));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(listed(*without), (std::vector<std::string>{"c1:Morning", "c2:Film", "c1:Noon"}));
}

TEST_F(GuideQueries, ProgrammeCursorsContinueTheQuestionAndGoStaleWithIt) {
  ProgramQuery query = window(0, 2);
  // A page of 2 ends between the two rows of Film, which differ only in the catalog channel. If
  // the cursor left that column out, the next page would skip c3:Film or repeat c2:Film.
  query.page_size = 2;
  auto first = programs(query);
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_EQ(listed(*first), (std::vector<std::string>{"c1:Morning", "c2:Film"}));
  ASSERT_TRUE(first->next_cursor.has_value());
  ProgramQuery next = query;
  next.cursor = first->next_cursor;
  next.page_size = 3;  // the page size is not part of the question
  auto second = programs(next);
  ASSERT_TRUE(second.has_value()) << second.error().code;
  EXPECT_EQ(listed(*second), (std::vector<std::string>{"c3:Film", "c1:Noon"}));
  EXPECT_FALSE(second->next_cursor.has_value());

  struct Case {
    const char* name;
    std::function<void(ProgramQuery&)> change;
  };
  // The first four cases change the question, the others the cursor itself, and all give the same
  // code. One more millisecond of window adds no programme here, yet the cursor is stale, because
  // it is bound to the question and not to its rows. A negative ordinal counts as stale too, not
  // as an invalid field.
  const std::vector<Case> stale = {
      {"other window", [](ProgramQuery& q) { q.window_end_ms += 1; }},
      {"other search", [](ProgramQuery& q) { q.search = "film"; }},
      {"other channels", [](ProgramQuery& q) { q.app_channel_ids = {"c2"}; }},
      {"ppv", [](ProgramQuery& q) { q.ppv = true; }},
      {"negative ordinal", [](ProgramQuery& q) { q.cursor->ordinal = -1; }},
      {"foreign source revision", [](ProgramQuery& q) { q.cursor->source_revision += 1; }},
      {"tampered key", [](ProgramQuery& q) { q.cursor->query_key[5] = q.cursor->query_key[5] == 'a' ? 'b' : 'a'; }},
  };
  for (const auto& k : stale) {
    ProgramQuery changed = next;
    k.change(changed);
    EXPECT_EQ(result_code(programs(changed)), "guide-stale-cursor") << k.name;
  }
  Connection c = open();
  // The guide is untouched and `next` was accepted above, so the catalog revision alone makes the
  // cursor stale.
  exec(c, "UPDATE metadata SET revision=revision+1");  // a catalog mutation
  EXPECT_EQ(result_code(programs(next)), "guide-stale-cursor");
}

TEST_F(GuideQueries, StoredRowsAreCheckedAndAStopEndsTheQuery) {
  Connection c = open();
  // The small guide may finish within 1000 instructions, before the stop function is asked during
  // the statement; the check after it still cancels the query.
  EXPECT_EQ(result_code(query_guide_programs(c, window(0, 2), [] { return true; })), "guide-cancelled");
  // Noon was stored without categories, so this key is no longer the one they encode to. The
  // mismatch fails the whole page, not just the one row.
  exec(c, "UPDATE guide_program SET categories_key='[[\"x\",null]]' WHERE title='Noon'");
  EXPECT_EQ(result_code(programs(window(0, 2))), "guide-database-operation-failed");
  // The window ends at kT + 1 h, the very instant Noon starts. The end is exclusive, so the
  // damaged row is never part of the page and cannot fail it.
  EXPECT_EQ(result_code(programs(window(0, 1))), "ok");  // Noon lies outside
}

TEST_F(GuideQueries, PayPerViewAndSportsScopesNarrowTheProgrammes) {
  ParsedGuide guide{{{"a", {"News One"}}, {"b", {"Movie Channel"}}},
                    {at("a", 0, 1, "Morning"), at("b", 0, 1, "NBA Basketball: Lakers at Celtics")}};
  // Set before store(), since at() leaves categories empty. This guide replaces the one from
  // SetUp, so these two programmes are all that is stored, and Morning is the row the sports scope
  // has to drop.
  guide.programs[1].categories = {{"Basketball", std::nullopt}};
  store(guide);
  ProgramQuery ppv = window(0, 2);
  ppv.ppv = true;
  auto only_ppv = programs(ppv);
  ASSERT_TRUE(only_ppv.has_value()) << only_ppv.error().code;
  EXPECT_TRUE(only_ppv->programs.empty());  // nothing here is pay-per-view

  ProgramQuery sports = window(0, 2);
  // The scope covers the same two hours as the query window. The version is read from the
  // vocabulary in use, so the test keeps working when that version changes.
  sports.sports = catalog::Scope{"basketball", std::nullopt, false, kT, kT + 2 * kHour,
                                 catalog::sports_vocabulary().vocabulary_version};
  auto basketball = programs(sports);
  ASSERT_TRUE(basketball.has_value()) << basketball.error().code;
  EXPECT_EQ(listed(*basketball), (std::vector<std::string>{"c2:NBA Basketball: Lakers at Celtics",
                                                           "c3:NBA Basketball: Lakers at Celtics"}));
  // Including pay-per-view widens the scope, but none of the stored programmes qualifies, so the
  // same two rows remain.
  sports.sports->include_ppv = true;
  auto with_ppv = programs(sports);
  ASSERT_TRUE(with_ppv.has_value()) << with_ppv.error().code;
  EXPECT_EQ(with_ppv->programs.size(), 2u);
  // Everything else in the scope was accepted just above, so the version alone causes the refusal.
  sports.sports->vocabulary_version = "0";
  EXPECT_EQ(result_code(programs(sports)), "sports-query-invalid");
}

}  // namespace
}  // namespace zorvex::guide
