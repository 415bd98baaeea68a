// The paged catalog query against a real main database whose catalog was written by the real
// catalog apply (so the projection rows come from the real refresh): what each filter, search and
// geography finds, paging with cursors and offsets, anchors, stale cursors and revisions, endpoint
// grouping, the request checks and the cancellation of a running statement.
#include "catalog/catalog_query.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "archives/archive_library_store/archive_library.h"
#include "catalog/catalog_apply.h"
#include "catalog/catalog_projection.h"
#include "catalog/channel_check.h"
#include "catalog/sports_guide_match.h"
#include "catalog/record_validation.h"
#include "database/bootstrap.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/test_support.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using database::testing::exec;
using database::testing::ScratchDirectory;

// Rows of this type are written as positional braces, so the order of the fields is part of each
// table below. The last three have defaults, which lets a row stop after its URL; a row that needs
// a later field must fill the ones before it, as zdf does with an empty provider_id to reach
// source "s2".
struct Channel {
  std::string id;
  std::string name;
  std::string category;
  std::string url;
  std::string geography = {};  // a JSON object text, or empty for none
  std::string provider_id = {};
  std::string source = "s1";
};

// Builds the catalog half of what write() validates. The channels keep the order of the vector,
// which the tests sorting by source rely on for their expected lists. The two sources are fixed
// here and repeated in preferences_text, so a new source id has to be added in both places before
// a Channel can name it.
std::string catalog_text(const std::vector<Channel>& channels) {
  boost::json::array list;
  for (const auto& c : channels) {
    boost::json::object channel{{"id", c.id},     {"sourceId", c.source}, {"name", c.name},
                                {"category", c.category}, {"urls", boost::json::array{boost::json::string(c.url)}}};
    // An empty geography leaves the key out altogether, because parsing an empty text would throw.
    // That absence is what makes late the one fixture row found by the "no country" case.
    if (!c.geography.empty()) channel["geography"] = boost::json::parse(c.geography);
    if (!c.provider_id.empty()) channel["providerId"] = c.provider_id;
    list.emplace_back(std::move(channel));
  }
  const boost::json::value sources = boost::json::parse(
      R"([{"id":"s1","name":"First","location":"https://a.test/one.m3u","kind":"url"},)"
      R"({"id":"s2","name":"Second","location":"https://a.test/two.m3u","kind":"url"}])");
  return boost::json::serialize(boost::json::object{{"schemaVersion", 1}, {"sources", sources}, {"channels", list}});
}

// Builds the preferences half of the pair. The order of the ids goes into the record as given, but
// it is not the order the pages show: the fixture saves cnn before arte, and both the Favorites
// filter and favorites_first list arte before cnn under the name sort.
std::string preferences_text(const std::vector<std::string>& favorites) {
  boost::json::array ids;
  for (const auto& id : favorites) ids.emplace_back(boost::json::string(id));
  return boost::json::serialize(boost::json::object{
      {"schemaVersion", 1},
      {"favorites", ids},
      {"volume", 1},
      {"panelWidth", 300},
      {"muted", false},
      {"sources", boost::json::parse(R"([{"id":"s1","name":"First","location":"https://a.test/one.m3u","kind":"url"},)"
                                     R"({"id":"s2","name":"Second","location":"https://a.test/two.m3u","kind":"url"}])")}});
}

// A small catalog with something for every predicate.
const std::vector<Channel> kFixture = {
    {"bbc1", "BBC One", "General", "https://a.test/bbc1", R"({"country":"UK"})"},
    {"bbcn", "BBC News", "News", "https://a.test/bbcn", R"({"country":"UK"})"},
    {"cnn", "CNN International", "News", "https://a.test/cnn", R"({"country":"US","state":"US-GA"})"},
    {"espn", "ESPN", "Sports", "https://a.test/espn", R"({"country":"US"})"},
    {"ppv1", "UFC 300 PPV", "Sports", "https://a.test/ppv1", R"({"country":"US"})"},
    {"film", "Movie Central", "Movies", "https://a.test/film", R"({"country":"DE"})"},
    {"arte", "Arte", "Culture", "https://a.test/arte", R"({"country":"FR","region":"EU"})"},
    {"orf", "ORF 1", "General", "https://a.test/orf", R"({"country":"AT"})"},
    {"late", "Late Night", "XXX Adult", "https://a.test/late"},
    {"abc", "Local 7", "General", "https://a.test/abc", R"({"country":"US"})", "ABC.us"},
    {"zdf", "ZDF", "General", "https://a.test/zdf", R"({"country":"DE"})", "", "s2"},
};

// googletest makes a new fixture object for each test, so each starts with its own scratch
// directory and an unused cache. Writes and reads go through separate connections to the database
// file; within a test, the file and the cache are the state that carries over from one step to the
// next.
class CatalogQueryTest : public ::testing::Test {
 protected:
  // The storage root has to be prepared before write() can open the main database in it. A fatal
  // assertion here, including one inside write(), makes googletest skip the test body, so the
  // tests may take the fixture catalog as present.
  void SetUp() override {
    archives::ArchiveLibrary library(directory.path());
    database::StorageLocation location;
    location.directory = directory.path();
    auto ready = database::prepare_storage_root(location, library);
    ASSERT_TRUE(ready.has_value()) << ready.error().code;
    write(kFixture, {"cnn", "arte"});
  }

  // Replaces the whole catalog: after a second call the tests find the channels of the new list
  // alone. Both records are validated together before the transaction opens, so a bad record stops
  // the call without touching the tables. The function returns void because the ASSERT macros
  // leave it with a plain return; such a failure ends this call but not the caller.
  void write(const std::vector<Channel>& channels, const std::vector<std::string>& favorites) {
    auto connection = database::open_main_database(directory.database(), false, 2);
    ASSERT_TRUE(connection.has_value()) << connection.error().code;
    auto parsed = validate_catalog_record({catalog_text(channels), preferences_text(favorites)});
    ASSERT_TRUE(parsed.has_value()) << parsed.error().code << " " << parsed.error().context;
    // BEGIN IMMEDIATE takes SQLite's write lock at once rather than at the first write. The apply
    // then runs inside this transaction, and nothing it changed is visible to the read-only
    // connections of run() until the commit below.
    auto transaction = database::Transaction::begin(*connection, "BEGIN IMMEDIATE");
    ASSERT_TRUE(transaction.has_value());
    ApplyRequest request;
    request.catalog_record = parsed->catalog;
    request.preferences_record = parsed->preferences;
    auto applied = apply_catalog_transaction(*connection, {true, true}, std::nullopt, {}, {}, std::move(request), {});
    ASSERT_TRUE(applied.has_value()) << applied.error().code << " " << applied.error().context;
    ASSERT_TRUE(transaction->commit().has_value());
  }

  // A request that passes the checks as it stands, from which tests change one thing at a time.
  // Its page size of 50 is the largest accepted, since 51 is refused, so results of up to 50 short
  // rows come back as one page.
  CatalogPageQuery query(CatalogFilter filter = CatalogFilter::All, std::string text = "") {
    CatalogPageQuery q;
    q.schema_version = 1;
    q.request_id = "r1";
    q.query = std::move(text);
    q.filter = filter;
    q.sort = CatalogSort::Name;
    q.page_size = 50;
    return q;
  }

  // Opens a new read-only connection for each call, so a run sees whatever was committed just
  // before it and carries nothing over except through the cache. A failed open is reported with
  // EXPECT and turned into an error result, because ASSERT cannot be used in a function that
  // returns a value.
  Result<CatalogPage> run(const CatalogPageQuery& q, bool cached = true, CancelCheck cancelled = {},
                          std::function<void()> on_progress = {}) {
    auto connection = Connection::open(directory.database(), Connection::Mode::ReadOnly);
    EXPECT_TRUE(connection.has_value());
    if (!connection) return fail("test-open");
    // The null cache pointer is what selects the uncached statements; the connection, the database
    // path and the query are the same on both paths, so a difference between two runs comes from
    // the path alone.
    CatalogQueryRun run{cached ? &cache : nullptr, directory.database(), std::move(cancelled), std::move(on_progress),
                        {}};
    return run_catalog_query(*connection, q, run);
  }

  // Gives the ids of one page only and does not follow the cursor, so callers comparing a whole
  // result must keep it within the page size. An error yields an empty list but has already failed
  // the EXPECT, so a case that expects no rows cannot pass because its query was refused.
  std::vector<std::string> ids(const CatalogPageQuery& q, bool cached = true) {
    auto page = run(q, cached);
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().code + " " + page.error().context);
    std::vector<std::string> out;
    if (page) {
      for (const auto& row : page->rows) out.push_back(row.id);
    }
    return out;
  }

  // A page as text: the total, where it starts, its rows as written, and whether more follow.
  std::vector<std::string> page_text(const CatalogPageQuery& q, bool cached) {
    auto page = run(q, cached);
    // An error becomes text like any other answer. Two paths that fail with the same code
    // therefore compare equal, and one that fails where the other answers shows up as a
    // difference.
    if (!page) return {"error " + page.error().code};
    std::vector<std::string> out{std::to_string(page->total_count) + "@" + std::to_string(page->start_index)};
    for (const auto& row : page->rows) out.push_back(record::write_text(row));
    out.push_back(page->after ? "more" : "end");
    return out;
  }

  // Every page of a query, each continued by the previous page's cursor.
  std::vector<std::string> walk_text(CatalogPageQuery q, bool cached) {
    // Unlike ids(), this walk follows the cursors, and it records the total and start index of
    // each page as well as the rows, so pages that are split differently compare unequal even when
    // their rows agree. The grouped catalog's 15 channels need at most five pages of three; the
    // bound of 40 ends a walk whose cursor fails to advance.
    std::vector<std::string> out;
    for (int pages = 0; pages < 40; ++pages) {
      auto page = run(q, cached);
      if (!page) {
        out.push_back("error " + page.error().code);
        break;
      }
      out.push_back(std::to_string(page->total_count) + "@" + std::to_string(page->start_index));
      for (const auto& row : page->rows) out.push_back(record::write_text(row));
      if (!page->after) break;
      q.after = page->after;
      // A cursor is accepted only together with the revisions it was issued under. With the view
      // revision missing, for instance, the next page would be refused as
      // catalog-query-cursor-stale and the walk would stop after its first page.
      q.expected_catalog_revision = page->catalog_revision;
      q.expected_view_revision = page->view_revision;
    }
    return out;
  }

  // The cached path (a first page from its head, later pages from the kept result) against the
  // uncached statements: the full first page, every page of three in turn, and a page by index.
  void expect_paths_agree(CatalogPageQuery q, const std::string& label) {
    // The query is a private copy that is narrowed step by step, so the order of the steps counts:
    // the walk must come before start_index is set in order to begin at the first row, and the
    // last comparison keeps the page size of three, covering the rows at indexes 2, 3 and 4.
    EXPECT_EQ(page_text(q, true), page_text(q, false)) << label;
    q.page_size = 3;
    EXPECT_EQ(walk_text(q, true), walk_text(q, false)) << label << " paged by three";
    q.start_index = 2;
    EXPECT_EQ(page_text(q, true), page_text(q, false)) << label << " from index 2";
  }

  ScratchDirectory directory;
  // Shared by the cached runs of one test, so a run can meet an entry left by another query or by
  // an earlier state of the catalog. Tests that change the database between runs depend on this to
  // catch an entry that outlives its data.
  CatalogQueryCache cache;
};

TEST_F(CatalogQueryTest, FiltersSearchAndGeographyFindTheirChannelsInNameOrder) {
  // One request and the ids it must list, in name order: bbcn stands before bbc1 because names are
  // compared, not ids. Some rows match by other fields than the name: "news" finds cnn through its
  // category, and "abc" finds the channel of that id through its provider id. The escaped bytes
  // are full-width capital letters, which the search folds to the same text as "bbc".
  struct Case {
    std::string name;
    CatalogFilter filter;
    std::string text;
    std::string geography;
    bool favorites_only;
    bool hide_adult;
    std::vector<std::string> ids;
  } cases[] = {
      {"everything but pay-per-view", CatalogFilter::All, "", "{}", false, false,
       {"arte", "bbcn", "bbc1", "cnn", "espn", "late", "abc", "film", "orf", "zdf"}},
      {"hiding adult", CatalogFilter::All, "", "{}", false, true,
       {"arte", "bbcn", "bbc1", "cnn", "espn", "abc", "film", "orf", "zdf"}},
      {"news", CatalogFilter::News, "", "{}", false, false, {"bbcn", "cnn"}},
      {"sports leaves pay-per-view out", CatalogFilter::Sports, "", "{}", false, false, {"espn"}},
      {"pay-per-view", CatalogFilter::Ppv, "", "{}", false, false, {"ppv1"}},
      {"movies", CatalogFilter::Movies, "", "{}", false, false, {"film"}},
      {"favourites", CatalogFilter::Favorites, "", "{}", false, false, {"arte", "cnn"}},
      {"news among favourites", CatalogFilter::News, "", "{}", true, false, {"cnn"}},
      {"unresponsive without checks", CatalogFilter::Unresponsive, "", "{}", false, false, {}},
      {"three letters", CatalogFilter::All, "bbc", "{}", false, false, {"bbcn", "bbc1"}},
      {"folded case and width", CatalogFilter::All, "\xEF\xBC\xA2\xEF\xBC\xA2\xEF\xBC\xA3 NEWS", "{}", false, false,
       {"bbcn"}},
      {"one character", CatalogFilter::All, "7", "{}", false, false, {"abc"}},
      {"two characters", CatalogFilter::All, "zd", "{}", false, false, {"zdf"}},
      {"category words", CatalogFilter::All, "  news  ", "{}", false, false, {"bbcn", "cnn"}},
      {"provider network word", CatalogFilter::All, "abc", "{}", false, false, {"abc"}},
      {"no match", CatalogFilter::All, "nothing like it", "{}", false, false, {}},
      {"country", CatalogFilter::All, "", R"({"country":"DE"})", false, false, {"film", "zdf"}},
      {"countries", CatalogFilter::All, "", R"({"countries":["AT","FR"]})", false, false, {"arte", "orf"}},
      {"state", CatalogFilter::All, "", R"({"state":"US-GA"})", false, false, {"cnn"}},
      {"region null in a country", CatalogFilter::All, "", R"({"country":"FR","region":null})", false, false, {}},
      {"no country", CatalogFilter::All, "", R"({"country":null})", false, false, {"late"}},
  };
  for (const auto& c : cases) {
    auto q = query(c.filter, c.text);
    // Held in a named variable because the loop below iterates over a reference into it; a
    // temporary value could be gone before the first pass. The members are copied one by one, so
    // "{}" leaves the query without a geography condition, while an explicit null, as in
    // {"country":null}, is kept as a condition of its own.
    const boost::json::value geography = boost::json::parse(c.geography);
    for (const auto& [key, value] : geography.as_object()) q.geography[key] = value;
    q.favorites_only = c.favorites_only;
    q.hide_adult = c.hide_adult;
    EXPECT_EQ(ids(q, true), c.ids) << c.name;
    EXPECT_EQ(ids(q, false), c.ids) << c.name << " (without the cache)";
  }
}

// The "unresponsive" filter lists exactly the channels whose recorded checks make them not
// responding: a failure streak of 20 hours, unbroken by an answer.
TEST_F(CatalogQueryTest, UnresponsiveListsTheChannelsTheChecksMarkNotResponding) {
  constexpr std::int64_t kStart = 1'700'000'000'000;
  constexpr std::int64_t kHour = 3'600'000;
  struct Observation {
    std::int64_t at_ms;
    std::string channel_id;
    std::string verdict;
  };
  // Each channel tests one side of the rule. cnn fails twice exactly 20 hours apart and counts,
  // with two different verdicts; espn's failures lie one millisecond short of that. bbc1 answers
  // after 10 hours, so its last failure begins a new streak. zdf fails twice 21 hours apart, and
  // arte has only a success.
  const std::vector<Observation> observations = {
      {kStart, "cnn", "TimedOut"},           {kStart + 20 * kHour, "cnn", "AccessDenied"},
      {kStart, "espn", "TimedOut"},          {kStart + 20 * kHour - 1, "espn", "TimedOut"},
      {kStart, "bbc1", "TimedOut"},          {kStart + 10 * kHour, "bbc1", "Reachable"},
      {kStart + 20 * kHour, "bbc1", "TimedOut"}, {kStart, "zdf", "UnsupportedHere"},
      {kStart + 21 * kHour, "zdf", "TemporaryUnavailable"}, {kStart + 21 * kHour, "arte", "PlayedHere"},
  };
  auto writer = database::open_main_database(directory.database(), false, 2);
  ASSERT_TRUE(writer.has_value());
  // A batch carries one time for all its observations, so each observation goes in as its own
  // batch and transaction. Their order within a channel must stay ascending for the streaks to
  // build up as listed; between channels the time jumps back.
  for (const auto& o : observations) {
    auto transaction = database::Transaction::begin(*writer, "BEGIN IMMEDIATE");
    ASSERT_TRUE(transaction.has_value());
    ChannelCheckBatch batch;
    batch.observations.push_back({o.channel_id, o.verdict, std::nullopt});
    auto recorded = record_channel_check(*writer, batch, o.at_ms);
    ASSERT_TRUE(recorded.has_value()) << recorded.error().code;
    ASSERT_TRUE(transaction->commit().has_value());
  }
  // The states are read two hours after the twentieth, when espn's first failure is 22 hours old,
  // yet espn is not marked. The streak is thus measured from its first to its last failing check
  // and does not grow by the time that passes afterwards.
  auto states = read_channel_check_states(*writer, kStart + 22 * kHour);
  ASSERT_TRUE(states.has_value()) << states.error().code;
  // The expected set is taken from the recorded checks and verified against the literal ids first.
  // The filter is then compared with it, so the test ties the page query to the same rule that the
  // check states use, and the second comparison adds the name order.
  std::set<std::string> marked;
  for (const auto& state : states->checks) {
    if (state.not_responding) marked.insert(state.channel_id);
  }
  EXPECT_EQ(marked, (std::set<std::string>{"cnn", "zdf"}));
  for (const bool cached : {true, false}) {
    const auto found = ids(query(CatalogFilter::Unresponsive), cached);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), marked);
    EXPECT_EQ(found, (std::vector<std::string>{"cnn", "zdf"}));
  }
  // Within the filter the other predicates still apply.
  auto german = query(CatalogFilter::Unresponsive);
  // cnn is a channel of the US and zdf one of DE, so the country leaves just one of the two marked
  // channels.
  german.geography["country"] = "DE";
  EXPECT_EQ(ids(german), (std::vector<std::string>{"zdf"}));
}

// The guide match of a sports filter over programmes written into the guide tables: which mapped
// channels have a matching programme overlapping the window, with pay-per-view held back unless
// lifted or asked for.
TEST_F(CatalogQueryTest, SportsGuideMatchCollectsChannelsWithMatchingProgrammes) {
  constexpr std::int64_t kWindow = 1'700'000'000'000;
  constexpr std::int64_t kMinute = 60'000;
  // Turns minutes from the window's start into the millisecond text that the SQL needs: at(-10) is
  // 1'699'999'400'000. The window below is 60 minutes long, so at(60) is its end.
  const auto at = [](std::int64_t minutes) { return std::to_string(kWindow + minutes * kMinute); };
  {
    // Of these programmes, espn's runs from minute -10 to 50 and overlaps the window; zdf's starts
    // at 120, after the end. cnn has one that ended at the start and one from minute 5 without an
    // end, and the second is enough. bbcn's lies inside the window, but its guide source has no
    // published revision, and bbcn is expected in none of the sets.
    auto writer = database::testing::open_raw(directory.database());
    exec(writer,
         "INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms,published_revision) VALUES"
         "('g1','G','https://a.test/g.xml','url',0,2,0,2),('g2','H','https://a.test/h.xml','url',0,2,0,NULL);"
         "INSERT INTO guide_channel VALUES('g1','x-espn','[]',''),('g1','x-bbc','[]',''),('g1','x-ppv','[]',''),"
         "('g1','x-zdf','[]',''),('g1','x-cnn','[]',''),('g2','x-bbcn','[]','');"
         "INSERT INTO guide_mapping VALUES('s1','espn','g1','x-espn'),('s1','bbc1','g1','x-bbc'),"
         "('s1','ppv1','g1','x-ppv'),('s2','zdf','g1','x-zdf'),('s1','cnn','g1','x-cnn'),('s1','bbcn','g2','x-bbcn');"
         "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) VALUES"
         "('g1',1,'x-espn'," + at(-10) + "," + at(50) + ",'NBA: Lakers at Celtics',''),"
         "('g1',2,'x-bbc'," + at(0) + "," + at(30) + ",'Evening News',''),"
         "('g1',3,'x-ppv'," + at(0) + "," + at(90) + ",'NBA PPV: Finals',''),"
         "('g1',4,'x-zdf'," + at(120) + "," + at(150) + ",'NBA Highlights',''),"
         "('g1',5,'x-cnn'," + at(5) + ",NULL,'NBA Tonight',''),"
         "('g1',6,'x-cnn'," + at(-120) + "," + at(0) + ",'NBA Earlier',''),"
         "('g2',1,'x-bbcn'," + at(0) + "," + at(30) + ",'NBA Game','');");
  }
  using Set = std::unordered_set<std::string>;
  // Pay-per-view can be let in two ways, by the scope's include_ppv or by the ppv_lifted argument.
  // Either one adds ppv1 to the sports channels and to the pay-per-view-only set. Only include_ppv
  // fills sports_ppv, and then with the whole selection, espn and cnn included, not just with
  // ppv1.
  struct Case {
    std::string name;
    bool include_ppv, ppv_lifted;
    Set sports, sports_ppv, ppv_only;
  };
  const std::vector<Case> cases = {
      {"free programmes only", false, false, {"espn", "cnn"}, {}, {}},
      {"pay-per-view lifted", false, true, {"espn", "cnn", "ppv1"}, {}, {"ppv1"}},
      {"pay-per-view asked for", true, false, {"espn", "cnn", "ppv1"}, {"espn", "cnn", "ppv1"}, {"ppv1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = Connection::open(directory.database(), Connection::Mode::ReadOnly);
    ASSERT_TRUE(connection.has_value());
    // SQL functions belong to a single SQLite connection, so they are registered again for the new
    // connection of each case. The new connection also keeps the set collected by one case from
    // reaching the next.
    ASSERT_TRUE(register_ppv_functions(*connection).has_value());
    const Scope scope{"basketball", std::nullopt, c.include_ppv, kWindow, kWindow + 60 * kMinute,
                      sports_vocabulary().vocabulary_version};
    auto filter = validate_sports_filter(scope, "");
    ASSERT_TRUE(filter.has_value());
    auto sets = collect_guide_sports_channels(*connection, *filter, c.ppv_lifted, false);
    ASSERT_TRUE(sets.has_value()) << sets.error().code << " " << sets.error().context;
    EXPECT_EQ(sets->sports_channels, c.sports);
    EXPECT_EQ(sets->sports_ppv_channels, c.sports_ppv);
    EXPECT_EQ(sets->ppv_only_channels, c.ppv_only);
    // The collected set stays with the connection, where later statements can ask for it by
    // channel id. That is why this query runs on the same connection, after the collect.
    EXPECT_EQ(database::query_value<std::int64_t>(*connection, "SELECT zorv_sports_cached('espn')"), 1);
  }

  // Without the programme table there is nothing to match, and the cached functions answer 0.
  {
    // Dropping the table stands for a database that has no guide programmes. The collect below
    // must succeed with an empty set rather than report the absent table as an error.
    auto writer = database::testing::open_raw(directory.database());
    exec(writer, "DROP TABLE guide_program");
  }
  auto connection = Connection::open(directory.database(), Connection::Mode::ReadOnly);
  ASSERT_TRUE(connection.has_value());
  const Scope scope{"basketball", std::nullopt, false, kWindow, kWindow + 60 * kMinute,
                    sports_vocabulary().vocabulary_version};
  auto filter = validate_sports_filter(scope, "");
  ASSERT_TRUE(filter.has_value());
  auto sets = collect_guide_sports_channels(*connection, *filter, false, false);
  ASSERT_TRUE(sets.has_value()) << sets.error().code;
  EXPECT_TRUE(sets->sports_channels.empty());
  EXPECT_EQ(database::query_value<std::int64_t>(*connection, "SELECT zorv_sports_cached('espn')"), 0);
}

// The window's edges: a programme counts when it ends after the window's start (or, without an
// end, starts inside it) and starts before the window's end; a league scope keeps its own league.
TEST_F(CatalogQueryTest, SportsGuideMatchWindowEdgesAndLeagues) {
  constexpr std::int64_t kWindow = 1'700'000'000'000;
  constexpr std::int64_t kLength = 3'600'000;
  // One programme for one channel, so that a channel's presence in a result set says whether
  // exactly that programme matched. The titles are put between single quotes in the SQL as they
  // stand, so none may contain a quote.
  struct Programme {
    std::string channel;
    std::int64_t start, stop;  // offsets from the window's start; stop 0 for none
    std::string title;
  };
  const std::vector<Programme> programmes = {
      {"bbc1", -600'000, 0 + 0, "NBA Ended At The Start"},  // stop at the start: out
      {"bbcn", -600'000, 1, "NBA Ends Just Inside"},
      {"cnn", kLength, kLength + 600'000, "NBA Starts At The End"},  // start at the end: out
      {"espn", kLength - 1, kLength + 600'000, "NBA Starts Just Inside"},
      {"film", 0, -1, "NBA Open At The Start"},   // no stop, starts at the start: in
      {"arte", -1, -1, "NBA Open Before The Start"},  // no stop, starts before: out
      {"orf", 600'000, 1'200'000, "WNBA Tonight"},
      {"abc", 600'000, 1'200'000, "Premier League Darts"},
  };
  {
    auto writer = database::testing::open_raw(directory.database());
    std::string sql =
        "INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms,published_revision) VALUES"
        "('g1','G','https://a.test/g.xml','url',0,1,0,1);";
    for (std::size_t i = 0; i < programmes.size(); ++i) {
      const auto& p = programmes[i];
      // The stop has three forms: 0 writes the window's start itself, a negative value writes NULL
      // for an open end, and a positive one is added to the window's start. So bbc1 ends at
      // 1'700'000'000'000 and bbcn one millisecond later, which is the difference between out and
      // in.
      const std::string stop = p.stop == 0 ? std::to_string(kWindow) : p.stop < 0 ? "NULL" : std::to_string(kWindow + p.stop);
      // Each programme needs a guide channel and a mapping from the catalog channel to reach a
      // result. The mapping names source s1, so the list may hold only channels of that source;
      // zdf of the base fixture, which is in s2, would not be reached this way.
      sql += "INSERT INTO guide_channel VALUES('g1','x-" + p.channel + "','[]','');"
             "INSERT INTO guide_mapping VALUES('s1','" + p.channel + "','g1','x-" + p.channel + "');"
             "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) VALUES"
             "('g1'," + std::to_string(i) + ",'x-" + p.channel + "'," + std::to_string(kWindow + p.start) + "," + stop +
             ",'" + p.title + "','');";
    }
    exec(writer, sql);
  }
  using Set = std::unordered_set<std::string>;
  // A scope may name a sport, a league or both, and the league is the narrower condition. orf's
  // programme belongs to the sport but to another league, so it is in the first set, missing from
  // the second and alone in the third. The programme of abc lies inside the window as well but
  // fits none of the four scopes.
  struct Case {
    std::string name;
    std::optional<std::string> sport, league;
    Set sports;
  };
  const std::vector<Case> cases = {
      {"sport", "basketball", std::nullopt, {"bbcn", "espn", "film", "orf"}},
      {"league", std::nullopt, "nba", {"bbcn", "espn", "film"}},
      {"another league of the sport", "basketball", "wnba", {"orf"}},
      {"a sport without programmes", "hockey", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = Connection::open(directory.database(), Connection::Mode::ReadOnly);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(register_ppv_functions(*connection).has_value());
    auto filter = validate_sports_filter(
        Scope{c.sport, c.league, false, kWindow, kWindow + kLength, sports_vocabulary().vocabulary_version}, "");
    ASSERT_TRUE(filter.has_value());
    auto sets = collect_guide_sports_channels(*connection, *filter, false, false);
    ASSERT_TRUE(sets.has_value()) << sets.error().code << " " << sets.error().context;
    EXPECT_EQ(sets->sports_channels, c.sports);
    EXPECT_TRUE(sets->ppv_only_channels.empty());
  }
}

// The page query with a sports scope over a catalog and guide made for it: what each scope lists,
// in which order, with which pay-per-view marks, and how the guide revision fences the pages.
class SportsPageTest : public CatalogQueryTest {
 protected:
  static constexpr std::int64_t kWindow = 1'700'000'000'000;
  static constexpr std::int64_t kLength = 3'600'000;

  void SetUp() override {
    // The base setup must run first, since it creates the database that write() opens. The catalog
    // it writes is then replaced, with no favourites, so the ids here may repeat those of the
    // fixture with other data: zdf belongs to s1 in this list, as the mappings below require.
    CatalogQueryTest::SetUp();
    write({{"nbatv", "NBA TV", "Sports", "https://a.test/nbatv"},
           {"espn", "ESPN", "Sports", "https://a.test/espn"},
           {"bbc1", "BBC One", "General", "https://a.test/bbc1"},
           {"zdf", "ZDF", "General", "https://a.test/zdf"},
           {"orf", "ORF 1", "General", "https://a.test/orf"},
           {"epl", "EPL Football", "Sports", "https://a.test/epl"},
           {"sky", "Sky Sports", "Sports", "https://a.test/sky"},
           {"kids", "Kids Sports", "Kids", "https://a.test/kids"}},
          {});
    // Page queries with a sports scope report this number as their guide revision, in text form as
    // "7". Setting it to a fixed value lets the tests name the revision they expect instead of
    // reading it first.
    std::string sql =
        "UPDATE guide_meta SET revision=7;"
        "INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms,published_revision) VALUES"
        "('g1','G','https://a.test/g.xml','url',0,1,0,1);";
    const std::pair<std::string, std::string> programmes[] = {
        {"espn", "NBA: Lakers at Celtics"},
        {"bbc1", "Evening News"},
        {"zdf", "EPL Football: Arsenal v Chelsea"},
        {"orf", "NBA PPV: Finals"},
    };
    int ordinal = 0;
    for (const auto& [channel, title] : programmes) {
      sql += "INSERT INTO guide_channel VALUES('g1','x-" + channel + "','[]','');"
             "INSERT INTO guide_mapping VALUES('s1','" + channel + "','g1','x-" + channel + "');"
             "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) VALUES"
             "('g1'," + std::to_string(++ordinal) + ",'x-" + channel + "'," + std::to_string(kWindow) + "," +
             std::to_string(kWindow + 1'800'000) + ",'" + title + "','');";
    }
    auto writer = database::testing::open_raw(directory.database());
    exec(writer, sql);
  }

  // Both the sport and the league may be empty: the scope then selects nothing by itself, and the
  // search text decides, now against the guide as well. The vocabulary version has to be the
  // current one, because a scope made for another is refused as sports-query-invalid.
  CatalogPageQuery sports_query(std::optional<std::string> sport, std::optional<std::string> league,
                                bool include_ppv = false, std::string text = "") {
    auto q = query(CatalogFilter::All, std::move(text));
    q.sports = Scope{std::move(sport), std::move(league), include_ppv, kWindow, kWindow + kLength,
                     sports_vocabulary().vocabulary_version};
    return q;
  }
};

TEST_F(SportsPageTest, EachScopeListsItsChannels) {
  // espn is found through its programme and nbatv through its own name. orf's match is a
  // pay-per-view programme, so it appears, with the mark, only when that is asked for, although
  // nothing in its own name says so. In the football search the rank outweighs the name: by name
  // alone sky would stand before zdf.
  struct Case {
    std::string name;
    CatalogPageQuery query;
    std::vector<std::string> ids;
    std::vector<std::string> ppv;  // the rows marked pay-per-view
  };
  // epl and sky are in the Sports category too. Their absence from the expected rows shows that
  // the filter does not widen a scope that already names a sport.
  auto sports_filter = sports_query("basketball", std::nullopt);
  sports_filter.filter = CatalogFilter::Sports;
  const std::vector<Case> cases = {
      {"own texts or the guide", sports_query("basketball", std::nullopt), {"espn", "nbatv"}, {}},
      {"a pay-per-view event asked for", sports_query("basketball", std::nullopt, true), {"espn", "nbatv", "orf"},
       {"orf"}},
      {"a league", sports_query(std::nullopt, "premier-league"), {"epl", "zdf"}, {}},
      {"the sports filter adds nothing to a selection", sports_filter, {"espn", "nbatv"}, {}},
      // Without a selection the search also finds the channels whose programmes it names.
      {"a search without selection", sports_query(std::nullopt, std::nullopt, false, "evening"), {"bbc1"}, {}},
      // "football" alone: the channel's own texts first, then the guide's finds, then the
      // general sports channels; children's channels are left out.
      {"football alone ranks its rows", sports_query(std::nullopt, std::nullopt, false, "football"),
       {"epl", "zdf", "sky"}, {}},
  };
  for (const auto& c : cases) {
    for (const bool cached : {true, false}) {
      SCOPED_TRACE(c.name + (cached ? "" : " (without the cache)"));
      auto page = run(c.query, cached);
      ASSERT_TRUE(page.has_value()) << page.error().code << " " << page.error().context;
      std::vector<std::string> ids;
      std::vector<std::string> ppv;
      for (const auto& row : page->rows) {
        ids.push_back(row.id);
        if (row.ppv) ppv.push_back(row.id);
      }
      EXPECT_EQ(ids, c.ids);
      EXPECT_EQ(ppv, c.ppv);
      EXPECT_EQ(page->guide_revision, "7");
    }
  }
  // The ranked order pages the same way, by cursor and by offset.
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached" : "without the cache");
    auto q = sports_query(std::nullopt, std::nullopt, false, "football");
    // With one row to a page, each step has to continue from a cursor whose place lies in a
    // different rank, from epl's own text to zdf's programme to the general channel sky. Three
    // pages suffice, and the guard of five bounds the loop.
    q.page_size = 1;
    q.expected_guide_revision = "7";
    std::vector<std::string> by_cursor;
    for (int guard = 0; guard < 5; ++guard) {
      auto page = run(q, cached);
      ASSERT_TRUE(page.has_value()) << page.error().code;
      for (const auto& row : page->rows) by_cursor.push_back(row.id);
      if (!page->after) break;
      q.after = page->after;
      q.expected_catalog_revision = page->catalog_revision;
      q.expected_view_revision = page->view_revision;
    }
    EXPECT_EQ(by_cursor, (std::vector<std::string>{"epl", "zdf", "sky"}));
    auto offset = sports_query(std::nullopt, std::nullopt, false, "football");
    // The page size stays at 50 here, so starting at index 2 must leave exactly the last of the
    // three rows. The expected guide revision is required for this: a sports query with an offset
    // above 0 and no such revision is refused.
    offset.start_index = 2;
    offset.expected_guide_revision = "7";
    auto page = run(offset, cached);
    ASSERT_TRUE(page.has_value()) << page.error().code;
    ASSERT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(page->rows[0].id, "sky");
  }
}

TEST_F(SportsPageTest, TheGuideRevisionFencesPagesCursorsAndTheCache) {
  auto plain = query();
  plain.page_size = 1;
  auto plain_page = run(plain);
  ASSERT_TRUE(plain_page.has_value());
  EXPECT_FALSE(plain_page->guide_revision.has_value());
  // A first page answers from the result's head; a later page keeps the whole result.
  const auto kept_slot = [&](CatalogPageQuery q) {
    q.start_index = 1;
    auto page = run(q);
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().code);
    return (*cache.slot.lock())->key;
  };
  const std::string plain_slot = kept_slot(plain);

  auto sports = sports_query("basketball", std::nullopt);
  // One row to a page guarantees a cursor, since the scope finds two channels, espn and nbatv. The
  // tests below dereference that cursor to compare query keys.
  sports.page_size = 1;
  sports.expected_guide_revision = "7";
  auto first = run(sports);
  ASSERT_TRUE(first.has_value()) << first.error().code;
  ASSERT_TRUE(first->after.has_value());
  ASSERT_TRUE(plain_page->after.has_value());
  EXPECT_NE(first->after->query_key, plain_page->after->query_key);
  const std::string sports_slot = kept_slot(sports);
  EXPECT_NE(sports_slot, plain_slot);
  // Another window is another question.
  auto later = sports;
  // A shift of one millisecond still leaves the same programmes overlapping the window. The key
  // must differ all the same, because it stands for the question asked and not for the rows found.
  later.sports->window_start_ms += 1;
  auto later_page = run(later);
  ASSERT_TRUE(later_page.has_value());
  EXPECT_NE(later_page->after->query_key, first->after->query_key);

  auto next = sports;
  next.after = first->after;
  next.expected_catalog_revision = first->catalog_revision;
  next.expected_view_revision = first->view_revision;
  auto second = run(next);
  ASSERT_TRUE(second.has_value()) << second.error().code;
  ASSERT_EQ(second->rows.size(), 1u);
  EXPECT_EQ(second->rows[0].id, "nbatv");

  // The guide moves on: the same page and cursor are refused, the new revision is served, and its
  // key and slot are new.
  {
    auto writer = database::testing::open_raw(directory.database());
    // Only the number moves and the programmes stay as they are, so the refusals that follow can
    // come from the revision alone and not from changed rows.
    exec(writer, "UPDATE guide_meta SET revision=8");
  }
  struct Case {
    std::string name;
    // The first case sends the second page's request unchanged, still expecting revision 7, and is
    // refused for that before its cursor matters. The second expects 8 and so gets as far as the
    // cursor, which was issued under 7. The third has no cursor, and an offset alone does not say
    // which guide it was counted in.
    std::function<void(CatalogPageQuery&)> change;
    std::string code;
  } cases[] = {
      {"expected revision of the old guide", [](CatalogPageQuery&) {}, "catalog-view-revision-stale"},
      {"cursor of the old guide", [](CatalogPageQuery& q) { q.expected_guide_revision = "8"; },
       "catalog-query-cursor-stale"},
      {"paged by offset without a guide revision",
       [](CatalogPageQuery& q) {
         q.after.reset();
         q.start_index = 1;
         q.expected_guide_revision.reset();
       },
       "catalog-view-revision-stale"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy of the second page's request, so a revision set or a cursor
    // dropped by one case does not carry into the next.
    auto q = next;
    c.change(q);
    auto page = run(q);
    ASSERT_FALSE(page.has_value()) << c.name;
    EXPECT_EQ(page.error().code, c.code) << c.name;
  }
  sports.expected_guide_revision = "8";
  auto moved = run(sports);
  ASSERT_TRUE(moved.has_value()) << moved.error().code;
  EXPECT_EQ(moved->guide_revision, "8");
  EXPECT_NE(moved->after->query_key, first->after->query_key);
  EXPECT_NE(kept_slot(sports), sports_slot);

  // Without the guide's programmes the revision is 0 and only the channels' own texts match.
  {
    auto writer = database::testing::open_raw(directory.database());
    exec(writer, "DROP TABLE guide_program");
  }
  // guide_meta still holds 8, so the reported 0 comes from the absent programme table and not from
  // the stored number. The page size is raised so that a single row means the whole result is that
  // one channel, found by its own name; espn had matched through its programme only.
  sports.expected_guide_revision = "0";
  sports.page_size = 50;
  auto unguided = run(sports);
  ASSERT_TRUE(unguided.has_value()) << unguided.error().code;
  EXPECT_EQ(unguided->guide_revision, "0");
  ASSERT_EQ(unguided->rows.size(), 1u);
  EXPECT_EQ(unguided->rows[0].id, "nbatv");
}

TEST_F(CatalogQueryTest, WatchedListsTheHistoryInItsOrder) {
  auto q = query(CatalogFilter::Watched);
  // The history gives both the selection and the order, in spite of the name sort in the query.
  // ppv1 is listed although the plain query leaves pay-per-view out, and "gone", which is in no
  // catalog, is skipped without an error. Hiding adult channels then removes late and keeps the
  // order of the rest.
  q.history_ids = std::vector<std::string>{"zdf", "ppv1", "late", "gone", "bbc1"};
  EXPECT_EQ(ids(q), (std::vector<std::string>{"zdf", "ppv1", "late", "bbc1"}));
  q.hide_adult = true;
  EXPECT_EQ(ids(q), (std::vector<std::string>{"zdf", "ppv1", "bbc1"}));
}

TEST_F(CatalogQueryTest, FavouritesFirstPutsThemAheadInTheirOwnOrder) {
  auto q = query();
  // The favourites move to the front as one block and the other channels follow as the second;
  // each block is in name order. cnn would otherwise be fourth, behind bbcn and bbc1.
  q.favorites_first = true;
  EXPECT_EQ(ids(q), (std::vector<std::string>{"arte", "cnn", "bbcn", "bbc1", "espn", "late", "abc", "film", "orf", "zdf"}));
}

// Every page size walks the whole result once, in the order of one big page, by cursor and by
// offset, with and without the cache.
TEST_F(CatalogQueryTest, PagingVisitsEveryChannelOnceInSortOrder) {
  for (const auto sort : {CatalogSort::Name, CatalogSort::Source, CatalogSort::Geography}) {
    auto whole_query = query();
    whole_query.sort = sort;
    const auto whole = ids(whole_query);
    // The fixture has 11 channels, and ppv1 is left out as pay-per-view. The whole list fits on
    // one page of 50, so it serves as the reference order for the smaller pages.
    ASSERT_EQ(whole.size(), 10u);
    for (const bool cached : {true, false}) {
      // The sizes cover different endings: 3 leaves one row for the last page, 4 leaves two, and
      // 10 fills one page exactly, which then must carry no cursor although it is full. Size 1
      // needs ten pages, within the guard of 20.
      for (std::uint64_t size : {1u, 3u, 4u, 10u}) {
        auto q = whole_query;
        q.page_size = size;
        std::vector<std::string> by_cursor;
        std::vector<std::string> by_offset;
        for (int guard = 0; guard < 20; ++guard) {
          auto page = run(q, cached);
          ASSERT_TRUE(page.has_value()) << page.error().code;
          EXPECT_EQ(page->total_count, 10);
          // The start index of a page must equal the number of rows collected before it, which
          // catches a page that skips or repeats rows at the point where they would be lost.
          EXPECT_EQ(page->start_index, by_cursor.size());
          for (const auto& row : page->rows) by_cursor.push_back(row.id);
          if (!page->after) break;
          // Reached only when another page follows, so a short page is accepted at the end of the
          // result and nowhere else.
          EXPECT_EQ(page->rows.size(), size);
          q.after = page->after;
          q.expected_catalog_revision = page->catalog_revision;
          q.expected_view_revision = page->view_revision;
        }
        // The offset pages are asked for without expected revisions, which a query without a
        // sports scope allows. With size 4 the starts are 0, 4 and 8, and the last page holds two
        // rows.
        for (std::uint64_t start = 0; start < 10; start += size) {
          auto offset = whole_query;
          offset.page_size = size;
          offset.start_index = start;
          for (const auto& id : ids(offset, cached)) by_offset.push_back(id);
        }
        EXPECT_EQ(by_cursor, whole) << "cursor, size " << size << (cached ? " cached" : "");
        EXPECT_EQ(by_offset, whole) << "offset, size " << size << (cached ? " cached" : "");
      }
    }
  }
}

// Channels written straight into the tables (past the catalog record's own limits): `count`
// channels "<prefix><i>" named "<name> <i>", and the projection rebuilt over them, or with
// `incremental` brought up to date for their ids alone.
void add_channels(const std::filesystem::path& database, std::string_view prefix, std::string_view name,
                  std::int64_t count, bool incremental = false) {
  auto connection = database::open_main_database(database, false, 2);
  ASSERT_TRUE(connection.has_value()) << connection.error().code;
  // A recursive query yields the numbers from 1 to count. Its first row is produced before any
  // test of the limit, so count must be at least 1: a count of 0 would still add one channel. The
  // text is put before both inserts because such a clause belongs to a single statement.
  const std::string numbers =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(count) + ") ";
  // This is an SQL expression, not a value: for the prefix "bulk" it gives bulk1, bulk2 and so on,
  // used both as the id and as the end of the address. Distinct ids thus mean distinct addresses,
  // and none of these channels is grouped with another. A prefix must not be used twice in one
  // database.
  const std::string id = "'" + std::string(prefix) + "'||i";
  exec(*connection, "BEGIN IMMEDIATE;" + numbers + "INSERT INTO channel(id,source_id,name,category,ordinal) SELECT " +
                        id + ",'s1','" + std::string(name) + " '||i,'General',1000+i FROM n;" + numbers +
                        "INSERT INTO channel_url(channel_id,ordinal,url) SELECT " + id +
                        ",0,'https://a.test/'||" + id + " FROM n;");
  std::vector<std::string> ids;
  for (std::int64_t i = 1; incremental && i <= count; ++i) ids.push_back(std::string(prefix) + std::to_string(i));
  // The projection is brought up to date inside the same transaction as the rows, so a reader sees
  // the new channels together with their projection or not at all. The list of ids is filled for
  // the incremental way only.
  auto rebuilt = incremental ? update_catalog_projection(*connection, ids) : rebuild_catalog_projection(*connection);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().code << " " << rebuilt.error().context.substr(0, 200);
  exec(*connection, "COMMIT");
}

// More than 100,000 rows is refused, whether the first page counts them or a later page collects
// the whole ordered result; exactly 100,000 is answered. A rebuild keys at most 100,000 channels,
// so the last rows come in one by one.
TEST_F(CatalogQueryTest, AResultPast100000RowsIsRefused) {
  auto whole = run(query(), false);
  ASSERT_TRUE(whole.has_value());
  // Channels that the plain query leaves out still take up room in a rebuild. Here 11 channels
  // give 10 rows, so hidden is 1: the bulk insert of 99,989 brings the table to 100,000 channels,
  // the most a rebuild takes, but only 99,999 listed rows. The one added incrementally makes the
  // listing exactly 100,000.
  const std::int64_t hidden = static_cast<std::int64_t>(kFixture.size()) - whole->total_count;
  add_channels(directory.database(), "bulk", "Bulk", kMaxCatalogQueryRows - static_cast<std::int64_t>(kFixture.size()));
  for (std::int64_t i = 0; i < hidden; ++i) add_channels(directory.database(), "one" + std::to_string(i), "One", 1, true);
  auto later = query();
  // An offset above 0 takes the way that collects the whole ordered result, while the plain query
  // is answered as a first page. Both must apply the same limit, so each is tried with and without
  // the cache.
  later.start_index = 1;
  for (const bool cached : {false, true}) {
    for (const auto& q : {query(), later}) {
      auto page = run(q, cached);
      ASSERT_TRUE(page.has_value()) << page.error().code;
      EXPECT_EQ(page->total_count, kMaxCatalogQueryRows);
      EXPECT_EQ(page->rows.size(), 50u);
    }
  }
  // One more listed channel gives 100,001 rows. It has a prefix of its own so that its id does not
  // meet one that was added before.
  add_channels(directory.database(), "more", "More", 1, true);
  for (const bool cached : {false, true}) {
    for (const auto& q : {query(), later}) {
      auto page = run(q, cached);
      EXPECT_EQ(page ? "ok" : page.error().code, "catalog-query-count-limit") << cached << q.start_index.has_value();
    }
  }
}

// The rows of a page are cut at 778,240 bytes, one separator byte counted per row: the row that
// would pass the budget starts the next page, and a first row past it alone is refused.
TEST_F(CatalogQueryTest, RowsAreCutAtTheirByteBudget) {
  const auto giant_query = [this] { return query(CatalogFilter::All, "Giant"); };
  add_channels(directory.database(), "giant", "Giant", 3);
  {
    auto connection = database::open_main_database(directory.database(), false, 2);
    ASSERT_TRUE(connection.has_value());
    // The provider id is set to one character before measuring, so the field and its surrounding
    // text are already part of the measured size. From then on each character added to it adds one
    // byte to the written row.
    exec(*connection, "UPDATE channel SET provider_id='p' WHERE id LIKE 'giant%'");
    ASSERT_TRUE(rebuild_catalog_projection(*connection).has_value());
  }
  // Each row's written size with the provider id "p".
  auto measured = run(giant_query(), false);
  ASSERT_TRUE(measured.has_value()) << measured.error().code;
  ASSERT_EQ(measured->rows.size(), 3u);
  std::vector<std::size_t> base;
  for (const auto& row : measured->rows) base.push_back(record::write_text(row).size() + 1);
  // Rows of the given budget shares (separator included), in name order: the provider id of each
  // is lengthened, which lengthens its written row by as many bytes.
  const auto sized = [&](const std::vector<std::size_t>& shares) {
    auto connection = database::open_main_database(directory.database(), false, 2);
    ASSERT_TRUE(connection.has_value());
    exec(*connection, "BEGIN IMMEDIATE");
    for (std::size_t i = 0; i < shares.size(); ++i) {
      // SQLite's hex() writes two zeros for each byte of the zeroblob, and the replacement turns
      // each pair into one "x". A difference of 5 therefore gives "p" followed by five letters,
      // and a difference of 0 gives "p" alone.
      exec(*connection, "UPDATE channel SET provider_id='p'||replace(hex(zeroblob(" +
                            std::to_string(shares[i] - base[i]) + ")),'00','x') WHERE id='" +
                            measured->rows[i].id + "'");
    }
    auto rebuilt = rebuild_catalog_projection(*connection);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().code;
    exec(*connection, "COMMIT");
  };
  const auto rows_of = [&]() -> std::string {
    auto page = run(giant_query(), false);
    if (!page) return page.error().code;
    return std::to_string(page->rows.size()) + (page->after ? " cut" : " whole");
  };
  EXPECT_EQ(rows_of(), "3 whole");
  // 389,120 twice is 778,240, which still fits, so two rows are returned and the third is left for
  // the next page. In the next step one byte more in the second row makes 778,241 and moves that
  // row to the next page too.
  sized({389'120, 389'120, base[2]});  // the first two exactly at the budget
  EXPECT_EQ(rows_of(), "2 cut");
  sized({389'120, 389'121, base[2]});
  EXPECT_EQ(rows_of(), "1 cut");
  // A first row that uses the whole budget by itself is still returned alone. With one byte more
  // there is no smaller page to fall back on, so the query fails instead of returning an empty
  // page with a cursor.
  sized({778'240, 389'121, base[2]});
  EXPECT_EQ(rows_of(), "1 cut");
  sized({778'241, 389'121, base[2]});
  EXPECT_EQ(rows_of(), "catalog-query-response-limit");
}

TEST_F(CatalogQueryTest, AnchorStartsOneRowBeforeItsChannel) {
  // The start is the row before the anchor, or 0 when the anchor is the first: bbc1 at index 2
  // starts the page at 1, and arte at 0 starts it at 0. With two rows to a page the anchor is
  // still on it. ppv1 exists but is not in this listing, so it is treated like an unknown id, with
  // a page from the start and no index.
  struct Case {
    std::string anchor;
    std::uint64_t start;
    std::optional<std::uint64_t> index;
  } cases[] = {{"arte", 0, 0}, {"bbc1", 1, 2}, {"zdf", 8, 9}, {"ppv1", 0, std::nullopt}, {"unknown", 0, std::nullopt}};
  for (const bool cached : {true, false}) {
    for (const auto& c : cases) {
      auto q = query();
      q.page_size = 2;
      q.anchor_id = c.anchor;
      auto page = run(q, cached);
      ASSERT_TRUE(page.has_value()) << page.error().code;
      EXPECT_EQ(page->start_index, c.start) << c.anchor;
      EXPECT_EQ(page->anchor_index, c.index) << c.anchor;
    }
  }
}

TEST_F(CatalogQueryTest, CursorsAndExpectedRevisionsGoStaleWhenTheCatalogMoves) {
  auto q = query();
  q.page_size = 3;
  auto first = run(q);
  ASSERT_TRUE(first.has_value()) << first.error().code;
  ASSERT_TRUE(first->after);
  auto next = q;
  next.after = first->after;
  next.expected_catalog_revision = first->catalog_revision;
  next.expected_view_revision = first->view_revision;
  // The unchanged request must succeed first. Otherwise the refusals below could come from the
  // cursor or the revisions themselves and not from the one change each variant makes.
  ASSERT_TRUE(run(next).has_value());

  // The cursor belongs to one query: another search, filter or sort makes it stale, hiding
  // adult channels does not.
  struct Variant {
    std::string name;
    std::function<void(CatalogPageQuery&)> change;
    std::string code;
  } variants[] = {
      {"search", [](CatalogPageQuery& v) { v.query = "b"; }, "catalog-query-cursor-stale"},
      {"filter", [](CatalogPageQuery& v) { v.filter = CatalogFilter::News; }, "catalog-query-cursor-stale"},
      {"sort", [](CatalogPageQuery& v) { v.sort = CatalogSort::Source; }, "catalog-query-cursor-stale"},
      {"favourites first", [](CatalogPageQuery& v) { v.favorites_first = true; }, "catalog-query-cursor-stale"},
      {"expected revision missing", [](CatalogPageQuery& v) { v.expected_view_revision.reset(); }, "catalog-query-cursor-stale"},
      {"upper-case sort key", [](CatalogPageQuery& v) { for (auto& ch : v.after->sort_key) ch = static_cast<char>(std::toupper(ch)); }, "catalog-query-invalid-cursor"},
      {"odd sort key", [](CatalogPageQuery& v) { v.after->sort_key += "0"; }, "catalog-query-invalid-cursor"},
      {"other row's key", [](CatalogPageQuery& v) { v.after->id = "zdf"; }, "catalog-query-invalid-cursor"},
      {"hide adult", [](CatalogPageQuery& v) { v.hide_adult = true; }, ""},
  };
  for (const auto& v : variants) {
    auto changed = next;
    v.change(changed);
    auto page = run(changed);
    if (v.code.empty()) {
      EXPECT_TRUE(page.has_value()) << v.name << ": " << page.error().code;
    } else {
      ASSERT_FALSE(page.has_value()) << v.name;
      EXPECT_EQ(page.error().code, v.code) << v.name;
    }
  }

  // One channel is added and everything else stays the same, which is enough to move both the
  // catalog and the view revision. The steps that follow renew the parts of the old request one
  // after the other, so that each check in turn is the one that refuses it.
  auto changed = kFixture;
  changed.push_back({"new", "New Channel", "General", "https://a.test/new"});
  write(changed, {"cnn", "arte"});
  auto repeated = run(next);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().code, "catalog-revision-stale");
  auto fresh = run(query());
  ASSERT_TRUE(fresh.has_value());
  // With both expected revisions up to date the request passes those checks, and the cursor from
  // the earlier catalog is what remains to be refused. A caller therefore has to start again from
  // the first page and cannot simply renew the numbers.
  next.expected_catalog_revision = fresh->catalog_revision;
  next.expected_view_revision = fresh->view_revision;
  auto old_cursor = run(next);
  ASSERT_FALSE(old_cursor.has_value());
  EXPECT_EQ(old_cursor.error().code, "catalog-query-cursor-stale");
  next.expected_catalog_revision = first->catalog_revision;
  next.expected_view_revision = first->view_revision;
  // Without a cursor, with the new catalog revision and the old view revision, just the view check
  // can fail. This shows that the view revision is compared on its own, even when the catalog
  // revision is current.
  next.after.reset();
  next.expected_catalog_revision = fresh->catalog_revision;
  auto view_moved = run(next);
  ASSERT_FALSE(view_moved.has_value());
  EXPECT_EQ(view_moved.error().code, "catalog-view-revision-stale");
}

TEST_F(CatalogQueryTest, ExactEndpointDuplicatesShowAsOneRow) {
  // Same address: one row, the lower ordinal; a favourite member makes its own group; a
  // pay-per-view member marks (and so drops) the whole group.
  write({{"one", "Same A", "General", "https://a.test/same"},
         {"two", "Same B", "General", "https://a.test/same"},
         {"fav", "Same C", "General", "https://a.test/same"},
         {"solo", "Solo", "General", "https://a.test/solo"},
         {"free", "Free", "General", "https://a.test/mixed"},
         {"paid", "Paid PPV", "General", "https://a.test/mixed"}},
        {"fav"});
  EXPECT_EQ(ids(query()), (std::vector<std::string>{"one", "fav", "solo"}));
  EXPECT_EQ(ids(query(CatalogFilter::Ppv)), (std::vector<std::string>{"free"}));
  // The second member's name matches; the group is listed under its representative.
  EXPECT_EQ(ids(query(CatalogFilter::All, "same b")), (std::vector<std::string>{"one"}));
  auto anchored = query();
  // two has no row of its own, so the anchor has to resolve to the group's representative, one,
  // which is the first row of the listing.
  anchored.anchor_id = "two";
  auto page = run(anchored);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->anchor_index, 0u);
}

// Endpoint groups of two and three members beside channels alone on their address.
const std::vector<Channel> kGroupedCatalog = {
    {"g1a", "Kappa Main", "General", "https://a.test/g1", R"({"country":"US"})"},
    {"g1b", "Kiosk Mirror", "General", "https://a.test/g1", R"({"country":"DE"})"},
    {"g1c", "Alpha Fav", "General", "https://a.test/g1"},
    {"g2a", "Movie Plex", "Movies", "https://a.test/g2", R"({"country":"FR"})"},
    {"g2b", "Beta Plex", "Movies", "https://a.test/g2"},
    {"g3a", "News Line", "News", "https://a.test/g3", R"({"country":"US","state":"US-NY"})"},
    {"g3b", "Delta News", "News", "https://a.test/g3"},
    {"g3c", "Echo News", "News", "https://a.test/g3"},
    {"g4a", "Gone First", "Sports", "https://a.test/g4"},
    {"g4b", "Stays Sport", "Sports", "https://a.test/g4", R"({"country":"UK"})"},
    {"g5a", "Fight Night", "Sports", "https://a.test/g5"},
    {"g5b", "Fight PPV", "Sports", "https://a.test/g5"},
    {"g6a", "Night Club", "XXX Adult", "https://a.test/g6"},
    {"g6b", "Club Kiosk", "General", "https://a.test/g6"},
    {"solo", "Zulu Solo", "General", "https://a.test/solo", R"({"country":"US"})", "", "s2"}};

// The cached result forms the groups of shared endpoint keys in one pass of its own and takes the
// channels alone on their key from the ungrouped statement (a first page only its head); the
// uncached path runs the grouped statement. Over groups split by a favourite, a category override
// and a guide mapping, a removed first member, a pay-per-view member and a member only the search
// finds, every filter, sort, search and flag gives the same pages both ways.
TEST_F(CatalogQueryTest, GroupsFormedInOnePassMatchTheGroupedStatement) {
  write(kGroupedCatalog, {"g1c"});
  {
    auto writer = database::testing::open_raw(directory.database());
    // These changes are written straight into the tables, past the catalog apply, so the
    // projection is not refreshed for them. The mappings name a guide source that has no row in
    // guide_source; sharing the same mapping is what keeps g3a and g3c together and apart from
    // g3b.
    exec(writer,
         "INSERT INTO channel_category_override VALUES('g2b','Cinema',0);"
         "INSERT INTO guide_mapping VALUES('s1','g3a','gs','x-news'),('s1','g3c','gs','x-news');"
         "INSERT INTO removed VALUES('g4a',0);");
  }
  const auto listed_ids = [&](const CatalogPageQuery& q) { return ids(q); };
  // What the groups make of the default query: g3a and g3c share a mapping, g3b stands alone;
  // g2b's override splits it off; g4b represents once g4a is removed; g5 is pay-per-view.
  auto by_source = query();
  // Sorting by source keeps the order of the catalog list, so the expected ids can be read off the
  // table above. These literal lists matter because the comparison further down only shows that
  // both paths agree, which they could also do on a wrong answer.
  by_source.sort = CatalogSort::Source;
  EXPECT_EQ(listed_ids(by_source),
            (std::vector<std::string>{"g1a", "g1c", "g2a", "g2b", "g3a", "g3b", "g4b", "g6a", "solo"}));
  auto ppv = by_source;
  ppv.filter = CatalogFilter::Ppv;
  EXPECT_EQ(listed_ids(ppv), (std::vector<std::string>{"g5a"}));
  auto searched = by_source;
  // The word is in the names of g1b and g6b, neither of which represents its group. The rows
  // returned are g1a and g6a, so a match of any member must bring up the whole group.
  searched.query = "kiosk";
  EXPECT_EQ(listed_ids(searched), (std::vector<std::string>{"g1a", "g6a"}));

  for (const auto filter : {CatalogFilter::All, CatalogFilter::Favorites, CatalogFilter::News, CatalogFilter::Sports,
                            CatalogFilter::Movies, CatalogFilter::Ppv}) {
    for (const auto sort : {CatalogSort::Source, CatalogSort::Name, CatalogSort::Geography}) {
      for (const std::string text : {"", "kiosk", "news", "plex", "e"}) {
        // The three bits stand for favourites first, adult hidden and the country US, so 5 means
        // favourites first within the US. With six filters, three sorts and five texts this makes
        // 720 queries, each compared in three ways; the label names the combination that failed.
        for (int flags = 0; flags < 8; ++flags) {
          auto q = query(filter, text);
          q.sort = sort;
          q.favorites_first = (flags & 1) != 0;
          q.hide_adult = (flags & 2) != 0;
          if ((flags & 4) != 0) q.geography["country"] = boost::json::string("US");
          expect_paths_agree(q, std::string(filter_name(filter)) + " " + std::string(sort_name(sort)) + " '" + text +
                                    "' flags " + std::to_string(flags));
        }
      }
    }
  }
}

// Which endpoint keys are shared is read as each query runs, so no change of a member can leave
// the cached path behind: after each change both paths agree again, and the listing moved.
TEST_F(CatalogQueryTest, SharedEndpointKeysFollowEveryChangeOfTheirMembers) {
  // The edit changes the groups in both directions. solo, until then alone and from the other
  // source, disappears behind g2a, and g1b, until then hidden behind g1a, gets a row of its own.
  auto edited = kGroupedCatalog;
  for (auto& channel : edited) {
    if (channel.id == "solo") channel.url = "https://a.test/g2";     // joins g2a's group
    if (channel.id == "g1b") channel.url = "https://a.test/g1-own";  // leaves g1a's
  }
  write(kGroupedCatalog, {"g1c"});
  // Returns a function that writes later, when its turn in the list comes, so building the table
  // changes nothing. The SQL is captured by copy because the parameter is gone by the time the
  // function runs.
  const auto raw = [this](std::string sql) {
    return [this, sql] {
      auto writer = database::testing::open_raw(directory.database());
      exec(writer, sql.c_str());
    };
  };
  struct Change {
    std::string label;
    std::function<void()> apply;
    std::vector<std::string> listed;  // the default query by source afterwards
  };
  // The changes add up: each expected list includes the effects of those before it, so an entry
  // cannot be moved or removed without recomputing the ones after it. For g4a the new category
  // first splits it from g4b, so the pay-per-view mark drops g4a alone and g4b takes its place in
  // the listing.
  const std::vector<Change> changes = {
      {"a channel edit", [&] { write(edited, {"g1c"}); }, {"g1a", "g1b", "g1c", "g2a", "g3a", "g4a", "g6a"}},
      {"a favourite", raw("INSERT INTO favorite VALUES('g2b',1);"),
       {"g1a", "g1b", "g1c", "g2a", "g2b", "g3a", "g4a", "g6a"}},
      {"a removal", raw("INSERT INTO removed VALUES('g3a',0);"),
       {"g1a", "g1b", "g1c", "g2a", "g2b", "g3b", "g4a", "g6a"}},
      {"a guide mapping", raw("INSERT INTO guide_mapping VALUES('s1','g6b','gs','x-club');"),
       {"g1a", "g1b", "g1c", "g2a", "g2b", "g3b", "g4a", "g6a", "g6b"}},
      {"a pay-per-view category", raw("INSERT INTO channel_category_override VALUES('g4a','PPV Events',0);"),
       {"g1a", "g1b", "g1c", "g2a", "g2b", "g3b", "g4b", "g6a", "g6b"}},
      // g1b is alone on its address since the edit; renamed outside the catalog apply, it is
      // known again only through its channel row.
      {"a rename to pay-per-view", raw("UPDATE channel SET name='Kiosk PPV' WHERE id='g1b';"),
       {"g1a", "g1c", "g2a", "g2b", "g3b", "g4b", "g6a", "g6b"}},
      {"a health change",
       [&] {
         // The recorded speed leaves the set of rows as it was and moves g1a from the first place
         // to the last, even in source order. The returned value is checked so that a call that
         // recorded no such state is noticed here and not as a puzzling order afterwards.
         auto writer = database::open_main_database(directory.database(), false, 2);
         ASSERT_TRUE(writer.has_value());
         auto transaction = database::Transaction::begin(*writer, "BEGIN IMMEDIATE");
         ASSERT_TRUE(transaction.has_value());
         auto slow = record_channel_speed(*writer, "g1a", 6000, 1'700'000'000'000);
         ASSERT_TRUE(slow.has_value() && *slow == std::optional<bool>(true));
         ASSERT_TRUE(transaction->commit().has_value());
       },
       {"g1c", "g2a", "g2b", "g3b", "g4b", "g6a", "g6b", "g1a"}},
  };
  auto by_source = query();
  by_source.sort = CatalogSort::Source;
  // Fixes the listing before any change, so that the first entry of the table is seen to move it.
  // It also runs through the cache, which means the changes below meet a cache that has already
  // been used.
  EXPECT_EQ(ids(by_source), (std::vector<std::string>{"g1a", "g1c", "g2a", "g3a", "g4a", "g6a", "solo"}));
  for (const auto& change : changes) {
    change.apply();
    EXPECT_EQ(ids(by_source), change.listed) << change.label;
    for (const auto filter : {CatalogFilter::All, CatalogFilter::Favorites, CatalogFilter::News, CatalogFilter::Movies,
                              CatalogFilter::Ppv}) {
      for (const auto sort : {CatalogSort::Source, CatalogSort::Name}) {
        for (const std::string text : {"", "e"}) {
          for (const bool favorites_first : {false, true}) {
            auto q = query(filter, text);
            q.sort = sort;
            q.favorites_first = favorites_first;
            expect_paths_agree(q, change.label + ": " + std::string(filter_name(filter)) + " " +
                                      std::string(sort_name(sort)) + " '" + text + "' " +
                                      (favorites_first ? "favourites first" : ""));
          }
        }
      }
    }
  }
}

TEST_F(CatalogQueryTest, RequestChecksComeFirst) {
  // Static, so that the lambdas in the table can name it without a capture. Its window of one hour
  // from time 0 is enough here, since these cases look at the request checks and not at
  // programmes.
  static const Scope kScope{"basketball", std::nullopt, false, 0, 3'600'000, sports_vocabulary().vocabulary_version};
  // An empty code marks a request that must pass, which pins the limits from both sides: a query
  // of 16,384 characters is accepted and one of 16,385 refused. The guide revision past the limit
  // is one more than the largest signed 64-bit number. The case with a bad scope and a bad
  // geography key expects the sports error, which fixes the order of those two checks.
  struct Case {
    std::string name;
    std::function<void(CatalogPageQuery&)> change;
    std::string code;
  } cases[] = {
      {"schema version", [](CatalogPageQuery& q) { q.schema_version = 2; }, "catalog-query-invalid"},
      {"page size 0", [](CatalogPageQuery& q) { q.page_size = 0; }, "catalog-query-invalid"},
      {"page size 51", [](CatalogPageQuery& q) { q.page_size = 51; }, "catalog-query-invalid"},
      {"request id with a tab", [](CatalogPageQuery& q) { q.request_id = "a\tb"; }, "catalog-query-invalid"},
      {"query too long", [](CatalogPageQuery& q) { q.query = std::string(16385, 'a'); }, "catalog-query-invalid"},
      {"start index too far", [](CatalogPageQuery& q) { q.start_index = 100001; }, "catalog-query-invalid"},
      {"start index and anchor", [](CatalogPageQuery& q) { q.start_index = 0; q.anchor_id = "x"; }, "catalog-query-invalid"},
      {"watched without history", [](CatalogPageQuery& q) { q.filter = CatalogFilter::Watched; }, "catalog-query-invalid"},
      {"history without watched", [](CatalogPageQuery& q) { q.history_ids = std::vector<std::string>{"a"}; }, "catalog-query-invalid"},
      {"guide revision without sports", [](CatalogPageQuery& q) { q.expected_guide_revision = "0"; }, "catalog-query-invalid"},
      {"guide revision with a leading zero", [](CatalogPageQuery& q) { q.sports = kScope; q.expected_guide_revision = "01"; }, "catalog-query-invalid"},
      {"guide revision past the limit", [](CatalogPageQuery& q) { q.sports = kScope; q.expected_guide_revision = "9223372036854775808"; }, "catalog-query-invalid"},
      {"sports paged by offset without a guide revision", [](CatalogPageQuery& q) { q.sports = kScope; q.start_index = 1; }, "catalog-view-revision-stale"},
      {"sports scope of another vocabulary", [](CatalogPageQuery& q) { q.sports = kScope; q.sports->vocabulary_version = "1"; }, "sports-query-invalid"},
      {"sports scope before geography", [](CatalogPageQuery& q) { q.sports = kScope; q.sports->league = "xfl"; q.geography["city"] = "X"; }, "sports-query-invalid"},
      {"sports from the first row", [](CatalogPageQuery& q) { q.sports = kScope; q.start_index = 0; }, ""},
      {"lower-case country", [](CatalogPageQuery& q) { q.geography["country"] = "us"; }, "catalog-query-invalid-geography"},
      {"one of countries", [](CatalogPageQuery& q) { q.geography["countries"] = boost::json::array{"US"}; }, "catalog-query-invalid-geography"},
      {"countries beside state", [](CatalogPageQuery& q) { q.geography["countries"] = boost::json::array{"US", "CA"}; q.geography["state"] = nullptr; }, "catalog-query-invalid-geography"},
      {"unknown key", [](CatalogPageQuery& q) { q.geography["city"] = "X"; }, "catalog-query-invalid-geography"},
      {"malformed expected revision", [](CatalogPageQuery& q) { q.expected_catalog_revision = "012"; }, "catalog-query-invalid-revision"},
      {"boundaries", [](CatalogPageQuery& q) { q.page_size = 1; q.query = std::string(16384, 'a'); q.geography["countries"] = boost::json::array{"US", "CA"}; }, ""},
  };
  for (const auto& c : cases) {
    auto q = query();
    c.change(q);
    auto page = run(q);
    if (c.code.empty()) {
      EXPECT_TRUE(page.has_value()) << c.name << ": " << page.error().code;
    } else {
      ASSERT_FALSE(page.has_value()) << c.name;
      EXPECT_EQ(page.error().code, c.code) << c.name;
    }
  }
}

TEST_F(CatalogQueryTest, CancellationStopsARunningStatement) {
  // The flag is set from the progress handler's fifth call, in the middle of the query's
  // statements: whichever notices it first, the answer is the cancellation.
  std::vector<Channel> many;
  // The search matches all 3000 names, so the statements have enough work for the progress handler
  // to be called at least five times. With a few channels the query could finish before the flag
  // is set.
  for (int i = 0; i < 3000; ++i) {
    many.push_back({"c" + std::to_string(i), "Channel " + std::to_string(i), "General",
                    "https://a.test/" + std::to_string(i)});
  }
  write(many, {});
  // Counts the progress calls for both halves of the test. In the first half it triggers the
  // cancellation and afterwards shows that the query was under way; in the second it must stay at
  // 0.
  std::atomic<int> calls{0};
  std::atomic<bool> cancelled{false};
  auto page = run(
      query(CatalogFilter::All, "channel"), true, [&] { return cancelled.load(); },
      [&] {
        if (++calls == 5) cancelled = true;
      });
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().code, "catalog-query-cancelled");
  // Without this check a query refused before its first statement would give the same error code
  // and pass as well.
  EXPECT_GE(calls.load(), 5);
  // Cancelled before it starts: nothing runs.
  calls = 0;
  // The check answers true from the beginning, and a handler that only counts shows whether a
  // statement was run far enough to report progress.
  auto early = run(query(), true, [] { return true; }, [&] { ++calls; });
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().code, "catalog-query-cancelled");
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace zorvex::catalog
