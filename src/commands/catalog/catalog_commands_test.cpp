/*
 * Drives the catalog commands by name through the real command table and compares the text each
 * call replies with. The first test needs only a registered application state; the rest build a
 * StorageFixture, which owns a scratch database and waits for each reply before the next call.
 * Storage starts out unverified, so a test first sends read_scan_health, and only then do the
 * storage-backed calls it makes get past "storage-not-ready". Revisions taken from one reply are
 * spliced into the arguments of the next, which makes the order of calls within a test part of
 * what it checks.
 */
#include "commands/catalog/catalog_commands.h"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "catalog/catalog_query.h"
#include "catalog/query_cancellation.h"
#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"
#include "lib/command_table_test_support.h"
#include "shell/request_registry.h"

namespace zorvex::catalog_commands {
namespace {

using command_frame::NativeState;

using shell::testing::FakeApp;
using zorvex::testing::answer_on;

// The request is registered directly in the state's registry and then cancelled through the
// command, which shows that both sides work on the same registry. The empty id is refused, and the
// count at the end confirms that a refused call does not add to cancelAccepted.
TEST(CatalogCommands, QueryCancellationCommandsUseTheRequestRegistryAndCount) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  // The cancellation counters do not belong to this test's app, so other tests in the process may
  // already have raised them. The test therefore compares with a starting value rather than with
  // 1.
  const auto before = catalog::snapshot_query_cancellations(catalog::query_cancellation_registry()).cancel_accepted;
  auto registration = *register_request_id(**state->requests.lock(), "page-1");
  EXPECT_EQ(answer_on(app, "cancel_catalog_query", R"({"requestId":"page-1"})"), "null");
  EXPECT_TRUE(shell::is_request_canceled(registration));
  EXPECT_EQ(answer_on(app, "cancel_catalog_query", R"({"requestId":""})"), "invalid-request-id");
  const std::string snapshot = answer_on(app, "query_cancellation_snapshot");
  EXPECT_EQ(snapshot.rfind(R"({"received":)", 0), 0u) << snapshot;
  // The comma after the number closes the match: with a starting count of 0 the test looks for 1
  // followed by a comma, which a count of 10 would not satisfy.
  EXPECT_NE(snapshot.find(R"("cancelAccepted":)" + std::to_string(before + 1) + ","), std::string::npos) << snapshot;
}

}  // namespace
}  // namespace zorvex::catalog_commands

namespace zorvex::catalog_commands {
namespace {

using namespace std::chrono_literals;

// Ready storage as start-up leaves it, commands through the real table.
struct StorageFixture {
  // Declared first so that it is destroyed last: the app and the state go before the directory
  // that holds their database files.
  database::testing::ScratchDirectory scratch;
  shell::testing::FakeApp app;
  std::shared_ptr<NativeState> state = std::make_shared<NativeState>();

  // The fixture database holds channel c1 with one address; the state is installed as start-up
  // would, and without a start-up gate the wait for start-up ends at once.
  StorageFixture() {
    auto ready = archives::testing::prepare_database_in(scratch.path());
    EXPECT_TRUE(ready.has_value());
    app.manage(state);
    app.manage(std::make_shared<command_frame::StorageRootState>());
    // The lock lasts until the constructor returns, so both fields are set before a command can
    // look at the storage.
    auto cell = state->storage->write_lock();
    (**cell).state = database::StorageState::with(*ready);
    (**cell).startup_pending = false;
  }
  // The catalog revision the stored health was built on, as read_scan_health answers it.
  std::string catalog_revision(const std::string& scan_health) {
    // 19 is the length of the searched text: 15 letters, two quotes, the colon and the opening
    // quote of the value. The reply must contain the key; an error code passed in here gives no
    // usable position.
    const auto at = scan_health.find(R"("catalogRevision":")") + 19;
    return scan_health.substr(at, scan_health.find('"', at) - at);
  }
  // Sends one command and returns its first reply as text, so answers and error codes are compared
  // in the same way. Blocking jobs reply from another thread, hence the wait of up to 20 seconds;
  // a lost reply becomes the text "no reply" and shows up in the failed comparison instead of
  // hanging the test.
  std::string call(std::string name, std::string_view args = "{}") {
    shell::testing::RecordedCall recorded("main", std::move(name), args);
    dispatch_command(app, recorded.call);
    if (!recorded.wait_for_reply(20s)) return "no reply";
    return recorded.replies->front().text;
  }
};

// Checks the refusal before verification, the empty view after it, then a table of writes and
// refusals, and last what the accepted writes left behind.
TEST(ChannelCheckCommands, RecordAndReadBackThroughTheTable) {
  StorageFixture f;
  // The writers wait for storage that a read has verified.
  EXPECT_EQ(f.call("read_channel_checks", R"({"requestId":"r"})"), "storage-not-ready");
  // This read is needed for its effect as well as its answer: it verifies the storage, and the
  // same read_channel_checks call that was refused above succeeds below.
  EXPECT_EQ(f.call("read_scan_health").rfind(R"({"health":null,"catalogRevision":")", 0), 0u);
  const std::string empty = f.call("read_channel_checks", R"({"requestId":"r"})");
  EXPECT_EQ(empty.rfind(R"({"schemaVersion":1,"nowMs":)", 0), 0u) << empty;
  EXPECT_NE(empty.find(R"("checks":[],"slowChannels":[]})"), std::string::npos) << empty;
  struct Case {
    const char* command;
    std::string args;
    std::string reply;  // a prefix of the reply
  };
  // One second before now, in milliseconds, which lies inside the 48 hours that sinceMs may reach
  // back. It is computed at run time because a fixed number would drop out of that window.
  const std::string since = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      1000);
  // The cases share one database and run in order. The first sends an observation as an object and
  // one as an array; only c1 is in the catalog, so "recorded" is 1 and not 2. A start of 6000 ms
  // marks c1 slow, an unknown channel gets null, and 120001 is out of range while 1.5 already
  // fails as an argument. With slowPass null the reply closes right after "recorded", which shows
  // that "marked" is left out. The last three sinceMs values are too old, negative and in the
  // future.
  const std::vector<Case> cases = {
      {"record_channel_checks",
       R"({"request":{"schemaVersion":1,"observations":[{"channelId":"c1","verdict":"TimedOut"},)"
       R"(["x","Reachable",null]]},"requestId":"r"})",
       R"({"schemaVersion":1,"recorded":1})"},
      {"record_channel_checks", R"({"request":{"schemaVersion":1,"observations":[]},"requestId":"r"})",
       "channel-check-invalid"},
      {"record_channel_checks", R"({"request":{"schemaVersion":1,"observations":[],"x":1},"requestId":"r"})",
       "invalid args `request`"},
      {"record_channel_checks", R"({"request":{"schemaVersion":1,"observations":[["c1","Reachable",null]]}})",
       "invalid args `requestId`"},
      {"record_channel_start", R"({"channelId":"c1","startMs":6000,"requestId":"r"})",
       R"({"schemaVersion":1,"slow":true})"},
      {"record_channel_start", R"({"channelId":"gone","startMs":6000,"requestId":"r"})",
       R"({"schemaVersion":1,"slow":null})"},
      {"record_channel_start", R"({"channelId":"c1","startMs":120001,"requestId":"r"})", "channel-check-invalid"},
      {"record_channel_start", R"({"channelId":"c1","startMs":1.5,"requestId":"r"})", "invalid args `startMs`"},
      {"record_scan_channel_checks", R"({"sinceMs":)" + since + R"(,"slowPass":true,"requestId":"r"})",
       R"({"schemaVersion":1,"recorded":0,"marked":0})"},
      {"record_scan_channel_checks", R"({"sinceMs":)" + since + R"(,"slowPass":null,"requestId":"r"})",
       R"({"schemaVersion":1,"recorded":0})"},
      {"record_scan_channel_checks", R"({"sinceMs":0,"requestId":"r"})", "channel-check-invalid"},
      {"record_scan_channel_checks", R"({"sinceMs":-1,"requestId":"r"})", "channel-check-invalid"},
      {"record_scan_channel_checks", R"({"sinceMs":9007199254740991,"requestId":"r"})", "channel-check-invalid"},
  };
  for (const auto& c : cases) {
    const std::string reply = f.call(c.command, c.args);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It is enough for the argument errors, whose text goes on after the quoted name.
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.command << " " << c.args << " -> " << reply;
  }
  // The view must still show the TimedOut verdict from the first case and the slow mark from the
  // 6000 ms start. The later scan passes, one with slowPass true and one with null, ran in between
  // and must not have cleared that mark.
  const std::string view = f.call("read_channel_checks", R"({"requestId":"r"})");
  EXPECT_NE(view.find(R"("checks":[{"channelId":"c1",)"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("verdict":"TimedOut","notResponding":false}],"slowChannels":["c1"]})"), std::string::npos)
      << view;
}

// Follows the health revision from "0", meaning nothing stored yet, to "1" after one write, and
// checks that the catalog revision stays the same throughout.
TEST(HealthCommands, WriteThenReadBackWithRevisions) {
  StorageFixture f;
  // Storage is still unverified here, yet the reply names the missing key: arguments are read
  // before the storage is asked.
  EXPECT_EQ(f.call("write_health", R"({"health":"{}","expectedCatalogRevision":"0"})"),
            "invalid args `expectedHealthRevision` for command `write_health`: command write_health missing required "
            "key expectedHealthRevision");
  const std::string revision = f.catalog_revision(f.call("read_scan_health"));
  // The health document travels as text inside a JSON string, so its quotes are escaped. The same
  // escaped form can be reused below because the read answers the document as text too.
  const std::string empty = R"({\"records\":[],\"schemaVersion\":1})";
  const std::string args = R"({"health":")" + empty + R"(","expectedCatalogRevision":")" + revision +
                           R"(","expectedHealthRevision":"0","requestId":"h"})";
  EXPECT_EQ(f.call("write_health", args),
            R"({"committed":true,"catalogRevision":")" + revision + R"(","healthRevision":"1"})");
  // Built on the same revisions again: the first write moved the health revision on.
  EXPECT_EQ(f.call("write_health", args), "health-revision-stale");
  // The refused second write must leave no trace: the document is the one first written and the
  // health revision is still "1", not "2".
  EXPECT_EQ(f.call("read_scan_health"),
            R"({"health":")" + empty + R"(","catalogRevision":")" + revision + R"(","healthRevision":"1"})");
}

}  // namespace
}  // namespace zorvex::catalog_commands

namespace zorvex::catalog_commands {
namespace {

// The fence the page reads before an edit: one row of the catalog with its revisions.
boost::json::object first_page(StorageFixture& f) {
  const std::string page = f.call(
      "query_catalog_page",
      R"({"query":{"schemaVersion":1,"requestId":"fence","query":"","filter":"all","sort":"source","pageSize":1}})");
  // Parsing with an error code instead of an exception turns an error reply such as
  // "storage-not-ready" into a test failure that prints the text. The caller then gets an empty
  // object and can stop at its own assertion.
  boost::system::error_code error;
  auto parsed = boost::json::parse(page, error);
  EXPECT_FALSE(error) << page;
  return parsed.is_object() ? parsed.as_object() : boost::json::object{};
}

// Builds the arguments with the request id in both places it must appear; inner_request_id is
// given only to make the two differ. The action is spliced in as raw JSON, which also lets a
// caller append further request members after it, as the case with moreChannelIds does.
std::string group_call(const std::string& request_id, const boost::json::object& fence, std::string_view action,
                       const std::string& inner_request_id = "") {
  return R"({"requestId":")" + request_id + R"(","request":{"schemaVersion":1,"requestId":")" +
         (inner_request_id.empty() ? request_id : inner_request_id) +
         R"(","channelId":"c1","expectedCatalogRevision":")" + std::string(fence.at("catalogRevision").as_string()) +
         R"(","expectedViewRevision":")" + std::string(fence.at("viewRevision").as_string()) + R"(","action":)" +
         std::string(action) + "}}";
}

TEST(GroupMutationCommand, FavouriteThroughTheTableIsSeenByTheNextPage) {
  StorageFixture f;
  // Made-up revisions are enough here, since the command refuses before storage is verified and
  // never gets to compare them.
  const boost::json::object unverified{{"catalogRevision", "0"}, {"viewRevision", "0"}};
  EXPECT_EQ(f.call("mutate_catalog_group", group_call("g0", unverified, R"({"kind":"remove"})")), "storage-not-ready");
  ASSERT_EQ(f.call("read_scan_health").rfind(R"({"health":null,)", 0), 0u);
  // The pair written through the table, so that the projection the page reads is current.
  const std::string source = R"({\"id\":\"s1\",\"name\":\"Local\",\"location\":\"https://example.test/list.m3u\",\"kind\":\"url\"})";
  // Catalog and preferences are whole JSON documents passed as strings, hence the escaped quotes,
  // and both list the same source. c1 starts out as a favourite so that the later change to false
  // is visible.
  const std::string written = f.call(
      "write_record_pair",
      R"({"requestId":"w","catalog":"{\"schemaVersion\":1,\"sources\":[)" + source +
          R"(],\"channels\":[{\"id\":\"c1\",\"sourceId\":\"s1\",\"name\":\"News One\",\"category\":\"news\",)"
          R"(\"urls\":[\"https://example.test/c1.m3u8\"]}]}","preferences":"{\"schemaVersion\":1,\"favorites\":[\"c1\"],)"
          R"(\"volume\":0.5,\"panelWidth\":300,\"muted\":false,\"sources\":[)" + source + R"(]}"})");
  ASSERT_EQ(written.rfind(R"({"committed":true,)", 0), 0u) << written;
  const auto fence = first_page(f);
  ASSERT_TRUE(fence.contains("rows"));
  ASSERT_EQ(fence.at("rows").as_array().size(), 1u);
  ASSERT_EQ(fence.at("rows").as_array()[0].at("favorite"), true);
  const std::string catalog(fence.at("catalogRevision").as_string());
  // Revisions are texts on the wire; this one is turned into a number because the test expects
  // exactly one step, for example "7" becoming "8".
  const auto view = std::stoll(std::string(fence.at("viewRevision").as_string()));
  // Order matters. The first four cases are refused and must leave the fence valid, or the fifth
  // could not commit with it. The fifth moves the view revision on by one, and that is why the
  // sixth, with the same fence, is stale. Ids g1 and G1 count as different, and the trailing blank
  // in "News " makes the category invalid.
  struct Case {
    std::string name;
    std::string args;
    std::string reply;  // a prefix of the reply
  } cases[] = {
      {"request ids differ in case", group_call("g1", fence, R"({"kind":"remove"})", "G1"),
       "catalog-group-invalid-request"},
      {"unknown action kind", group_call("g2", fence, R"({"kind":"Favorite","value":false})"),
       "invalid args `request` for command `mutate_catalog_group`: unknown variant `Favorite`"},
      {"padded category", group_call("g3", fence, R"({"kind":"category","value":"News "})"),
       "catalog-group-invalid-category"},
      {"more ids with a favourite",
       group_call("g4", fence, R"({"kind":"favorite","value":false},"moreChannelIds":["c1"])"),
       "catalog-group-invalid"},
      {"unfavourite", group_call("g5", fence, R"({"kind":"favorite","value":false})"),
       R"({"schemaVersion":1,"committed":true,"catalogRevision":")" + catalog + R"(","viewRevision":")" +
           std::to_string(view + 1) + R"(","affectedCount":1})"},
      {"the same fence again", group_call("g6", fence, R"({"kind":"favorite","value":true})"),
       "catalog-group-revision-stale"},
  };
  for (const auto& c : cases) {
    const std::string reply = f.call("mutate_catalog_group", c.args);
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.name << " -> " << reply;
  }
  // A fresh page confirms the total effect of the six calls: one step of the view revision and the
  // favourite removed. The catalog revision is unchanged, since a favourite does not alter the
  // catalog itself.
  const auto after = first_page(f);
  EXPECT_EQ(after.at("rows").as_array()[0].at("favorite"), false);
  EXPECT_EQ(std::string(after.at("viewRevision").as_string()), std::to_string(view + 1));
  EXPECT_EQ(std::string(after.at("catalogRevision").as_string()), catalog);
}

}  // namespace
}  // namespace zorvex::catalog_commands

namespace zorvex::catalog_commands {
namespace {

boost::json::object parsed_object(const std::string& text) {
  boost::system::error_code error;
  auto parsed = boost::json::parse(text, error);
  EXPECT_FALSE(error) << text;
  return !error && parsed.is_object() ? parsed.as_object() : boost::json::object{};
}

std::string text_of(const boost::json::value& value) { return std::string(value.as_string()); }

// A sports page through the real command: the channels the scope finds by their own texts or by
// the guide, their order, and how the scope and the guide revision set the query key and the
// cache slot apart.
TEST(CatalogPageCommand, ASportsScopeListsItsChannelsAtTheGuideRevision) {
  StorageFixture f;
  ASSERT_EQ(f.call("read_scan_health").rfind(R"({"health":null,)", 0), 0u);
  const std::string source = R"({\"id\":\"s1\",\"name\":\"Local\",\"location\":\"https://example.test/list.m3u\",\"kind\":\"url\"})";
  // The channels are joined as escaped JSON because they end up inside the catalog string. All
  // four share the category "General", so the category cannot tell them apart; only names and
  // guide entries can.
  std::string channels;
  const std::pair<std::string, std::string> list[] = {
      {"c1", "NBA TV"}, {"c2", "ESPN"}, {"c3", "BBC One"}, {"c4", "ORF"}};
  for (const auto& [id, name] : list) {
    if (!channels.empty()) channels += ",";
    channels += R"({\"id\":\")" + id + R"(\",\"sourceId\":\"s1\",\"name\":\")" + name +
                R"(\",\"category\":\"General\",\"urls\":[\"https://example.test/)" + id + R"(.m3u8\"]})";
  }
  const std::string written =
      f.call("write_record_pair", R"({"requestId":"w","catalog":"{\"schemaVersion\":1,\"sources\":[)" + source +
                                      R"(],\"channels\":[)" + channels +
                                      R"(]}","preferences":"{\"schemaVersion\":1,\"favorites\":[],)"
                                      R"(\"volume\":0.5,\"panelWidth\":300,\"muted\":false,\"sources\":[)" +
                                      source + R"(]}"})");
  ASSERT_EQ(written.rfind(R"({"committed":true,)", 0), 0u) << written;
  {
    // Guide rows are written straight to the database file, and the block closes this connection
    // before the next command runs. Each programme lasts 30 minutes and starts exactly where the
    // one-hour window of the scope below starts. c1 gets no guide entry and has to be found by its
    // name, while c3 is mapped to a news programme and must stay out.
    auto writer = database::testing::open_raw(f.scratch.path() / std::string(database::kDatabaseFileName));
    database::testing::exec(
        writer,
        "UPDATE guide_meta SET revision=3;"
        "INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms,published_revision) VALUES"
        "('gsp','G','https://example.test/g.xml','url',0,1,0,1);"
        "INSERT INTO guide_channel VALUES('gsp','x2','[]',''),('gsp','x3','[]',''),('gsp','x4','[]','');"
        "INSERT INTO guide_mapping VALUES('s1','c2','gsp','x2'),('s1','c3','gsp','x3'),('s1','c4','gsp','x4');"
        "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) VALUES"
        "('gsp',1,'x2',1700000000000,1700001800000,'NBA: Lakers at Celtics',''),"
        "('gsp',2,'x3',1700000000000,1700001800000,'Evening News',''),"
        "('gsp',3,'x4',1700000000000,1700001800000,'NBA PPV: Finals','');");
  }
  // The extra text lands inside the query object after "sort", so it must begin with a comma.
  // Request ids differ from call to call.
  const auto page_call = [&](const std::string& request_id, const std::string& extra) {
    return f.call("query_catalog_page", R"({"query":{"schemaVersion":1,"requestId":")" + request_id +
                                            R"(","query":"","filter":"all","sort":"name")" + extra + "}}");
  };
  const std::string scope =
      R"(,"sports":{"sport":"basketball","league":null,"includePpv":true,"windowStartMs":1700000000000,)"
      R"("windowEndMs":1700003600000,"vocabularyVersion":"2026-11-07.1"})";

  const auto whole = parsed_object(page_call("p1", scope + R"(,"pageSize":50)"));
  ASSERT_TRUE(whole.contains("rows")) << whole;
  EXPECT_EQ(text_of(whole.at("guideRevision")), "3");
  std::vector<std::pair<std::string, bool>> rows;
  for (const auto& row : whole.at("rows").as_array()) {
    rows.emplace_back(text_of(row.at("id")), row.at("ppv").as_bool());
  }
  // Sorted by name: ESPN (c2), NBA TV (c1), ORF (c4). BBC One would come first if the scope let it
  // in. c4 has the ppv flag from its programme title "NBA PPV: Finals".
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, bool>>{{"c2", false}, {"c1", false}, {"c4", true}}));

  // The same query without a scope serves as the counterpart: it has no guide revision in its
  // answer, and its cursor and cache key are compared with those of the scoped query below.
  const auto plain = parsed_object(page_call("p2", R"(,"pageSize":1)"));
  ASSERT_TRUE(plain.contains("after")) << plain;
  EXPECT_FALSE(plain.contains("guideRevision"));
  // A first page answers from the result's head; a page further on keeps the whole result.
  const auto kept_slot = [&](const std::string& request_id, const std::string& extra) {
    const auto page = parsed_object(page_call(request_id, extra + R"(,"startIndex":1)"));
    EXPECT_TRUE(page.contains("rows")) << page;
    // The cache has one slot shared by the process, so the key must be read right after the page
    // call that filled it. It is returned by value and thus copied while the lock is still held.
    return (*catalog::shared_catalog_query_cache().slot.lock())->key;
  };
  const std::string plain_slot = kept_slot("p2k", R"(,"pageSize":1)");
  const auto first = parsed_object(page_call("p3", scope + R"(,"expectedGuideRevision":"3","pageSize":1)"));
  ASSERT_TRUE(first.contains("after") && first.at("after").is_object()) << first;
  const std::string sports_slot = kept_slot("p3k", scope + R"(,"expectedGuideRevision":"3","pageSize":1)");
  EXPECT_NE(sports_slot, plain_slot);
  // A reference into `first`, which has to stay alive as long as the cursor is used.
  const auto& cursor = first.at("after").as_object();
  EXPECT_NE(text_of(cursor.at("queryKey")), text_of(plain.at("after").at("queryKey")));
  // The continuation sends the cursor back as it came, together with the catalog and view
  // revisions of the page it was taken from. The row after ESPN is then NBA TV, c1.
  const std::string next = ",\"after\":" + boost::json::serialize(cursor) + R"(,"expectedCatalogRevision":")" +
                           text_of(first.at("catalogRevision")) + R"(","expectedViewRevision":")" +
                           text_of(first.at("viewRevision")) + "\"";
  EXPECT_EQ(text_of(parsed_object(page_call("p4", scope + R"(,"expectedGuideRevision":"3","pageSize":1)" + next))
                        .at("rows")
                        .as_array()[0]
                        .at("id")),
            "c1");

  {
    // Only the guide revision moves, so the refusals that follow cannot come from a changed
    // catalog or view revision.
    auto writer = database::testing::open_raw(f.scratch.path() / std::string(database::kDatabaseFileName));
    database::testing::exec(writer, "UPDATE guide_meta SET revision=4");
  }
  // In order: an expected guide revision that is now old; the current revision 4 with a cursor
  // made at 3; a scoped page further on that names no guide revision; another vocabulary version;
  // and an unknown member in the scope, which already fails while the arguments are read.
  const std::pair<std::string, std::string> refused[] = {
      {scope + R"(,"expectedGuideRevision":"3","pageSize":1)", "catalog-view-revision-stale"},
      {scope + R"(,"expectedGuideRevision":"4","pageSize":1)" + next, "catalog-query-cursor-stale"},
      {scope + R"(,"startIndex":1,"pageSize":1)", "catalog-view-revision-stale"},
      {R"(,"sports":{"windowStartMs":0,"windowEndMs":1,"vocabularyVersion":"2020-01-01.1"},"pageSize":1)",
       "sports-query-invalid"},
      {R"(,"sports":{"windowStartMs":0,"windowEndMs":1,"vocabularyVersion":"2026-11-07.1","team":"x"},"pageSize":1)",
       "invalid args `query`"},
  };
  int request = 10;
  for (const auto& [extra, reply] : refused) {
    const std::string answer = page_call("p" + std::to_string(++request), extra);
    EXPECT_EQ(answer.rfind(reply, 0), 0u) << extra << " -> " << answer;
  }
  // Naming the current guide revision makes the scope work again. The new query key and the new
  // cache key show that results built at revision 3 cannot be taken for results at revision 4.
  const auto moved = parsed_object(page_call("p20", scope + R"(,"expectedGuideRevision":"4","pageSize":1)"));
  ASSERT_TRUE(moved.contains("guideRevision")) << moved;
  EXPECT_EQ(text_of(moved.at("guideRevision")), "4");
  EXPECT_NE(text_of(moved.at("after").at("queryKey")), text_of(cursor.at("queryKey")));
  EXPECT_NE(kept_slot("p20k", scope + R"(,"expectedGuideRevision":"4","pageSize":1)"), sports_slot);
}

}  // namespace
}  // namespace zorvex::catalog_commands
