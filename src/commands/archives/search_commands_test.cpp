// The Internet Archive search end to end through the command table: a ready data directory with
// its archive library, the archive's search and metadata services played by a loopback HTTPS
// server reached through the test-only reroute hook, and the library read before and after each
// call.
#include "commands/archives/search_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "archives/archive_item_files/fake_archive_item.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_provider_catalog/provider_catalog_test_support.h"
#include "archives/archive_provider_discovery/provider_search.h"
#include "commands/archives/archive_command_test_support.h"
#include "discovery/test_http_server.h"
#include "lib/command_table_test_support.h"
#include "shell/fake_app.h"

namespace zorvex::archive_commands {
namespace {

namespace bj = boost::json;
namespace dt = discovery::testing;
using namespace std::chrono_literals;

std::string ok(const std::string& body) { return dt::TestHttpServer::response(200, body); }

// A whole item document as the metadata service answers it; `files` playable files.
std::string item_document(const std::string& id, const std::string& title, std::optional<int> year, int files = 1,
                          std::size_t padding = 0) {
  bj::object metadata{{"identifier", id}, {"mediatype", "movies"}, {"title", title}, {"type", "movie"}};
  // Without a year the member is left out altogether, which is how a test makes an undated item.
  if (year) metadata["year"] = std::to_string(*year);
  bj::array list;
  for (int i = 0; i < files; ++i) {
    // Names count up from zero, as in "toy_train_0.mp4". With files set to 0 the list stays empty,
    // which gives an item that has nothing to play.
    list.push_back(bj::object{{"name", id + "_" + std::to_string(i) + ".mp4"}, {"format", "h.264"}, {"size", "1000"},
                              {"length", "60"}});
  }
  bj::object document{{"server", "ia800204.us.archive.org"},
                      {"files_count", files},
                      {"metadata", std::move(metadata)},
                      {"files", std::move(list)}};
  if (padding > 0) document["padding"] = std::string(padding, 'p');  // a member the reader passes over
  return bj::serialize(document);
}

// The total is given apart from the ids, so a test can announce 25 results while sending seven and
// so make the search expect a second page. Downloads fall by one per id, which keeps the ids in
// order of popularity.
std::string search_body(std::uint64_t found, const std::vector<std::string>& ids) {
  bj::array docs;
  std::int64_t downloads = 1000;
  for (const auto& id : ids) docs.push_back(bj::object{{"identifier", id}, {"downloads", downloads--}});
  return bj::serialize(
      bj::object{{"responseHeader", bj::object{{"status", 0}}},
                 {"response", bj::object{{"numFound", found}, {"start", 0}, {"docs", std::move(docs)}}}});
}

// Answers by key: "search:<page>" for the advanced search, else the request's path; anything
// else is 404. A held key answers only once released (or, with `hang`, closes its connection
// then without an answer).
class FakeArchive {
 public:
  // Replaces an earlier answer for the same key, so a test can change what the archive says about
  // an item between two steps.
  void set(const std::string& key, std::string response) {
    std::lock_guard lock(mutex_);
    responses_[key] = std::move(response);
  }
  // One item also served in parts and file pages.
  void set_item(archives::testing::FakeArchiveItem item) {
    std::lock_guard lock(mutex_);
    item_ = std::move(item);
  }
  // The hold has to be set before the request arrives, because serve looks it up once, on arrival.
  void hold(const std::string& key, bool hang = false) {
    std::lock_guard lock(mutex_);
    held_[key] = hang;
  }
  // Lets go of all held keys at once; requests for them that arrive later are answered without a
  // wait.
  void release() {
    std::lock_guard lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Gives up after 20 seconds without reporting a failure, so the assertions that follow have to
  // notice a request that never came.
  void wait_until_seen(const std::string& key) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return std::ranges::find(seen_, key) != seen_.end(); });
  }

  // The key is recorded and announced before any waiting, so wait_until_seen returns while the
  // request is still being held. The answer is looked up after the hold ends, so one set in the
  // meantime is the one sent.
  void serve(const dt::ReceivedRequest& request, dt::Connection& connection) {
    const auto key = key_of(request.target);
    std::string response = dt::TestHttpServer::response(404, "{}");
    std::unique_lock lock(mutex_);
    seen_.push_back(key);
    changed_.notify_all();
    if (auto held = held_.find(key); held != held_.end()) {
      // Copied before the wait, because release() clears the map and leaves the iterator invalid.
      const bool hang = held->second;
      changed_.wait_for(lock, 20s, [&] { return !held_.contains(key); });
      if (hang) return;  // the connection closes without an answer
    }
    if (auto found = responses_.find(key); found != responses_.end()) response = found->second;
    // The item gets the full target with its query string, and its answer wins over one stored
    // under the same path.
    if (auto part = item_ ? item_->answer(request.target) : std::nullopt) response = *part;
    // Sending without the lock keeps a slow connection from blocking the other handlers and the
    // test's own calls.
    lock.unlock();
    connection.send(response);
  }

 private:
  // For "/advancedsearch.php?q=a&page=2&rows=20", at is 23, the value starts at 29 and the next
  // "&" is at 30, so one character is taken and the key is "search:2". When page is the last
  // parameter, find gives npos and substr stops at the end of the target. Other targets lose their
  // query string.
  static std::string key_of(const std::string& target) {
    if (target.rfind("/advancedsearch.php?", 0) == 0) {
      const auto at = target.find("&page=");
      return "search:" + target.substr(at + 6, target.find('&', at + 6) - at - 6);
    }
    return target.substr(0, target.find('?'));
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::string> responses_;
  std::map<std::string, bool> held_;
  std::optional<archives::testing::FakeArchiveItem> item_;
  // Requests stand in order of arrival and repeats are kept, so tests can check both how many were
  // made and which came first.
  std::vector<std::string> seen_;
};

class SearchCommands : public ::testing::Test {
 protected:
  // The certificate names archive.org because the commands go on asking for that host while the
  // route leads them to the loopback port.
  SearchCommands()
      : identity_(dt::make_self_signed_identity({"archive.org"})),
        server_([this](const dt::ReceivedRequest& request, dt::Connection& connection) { archive.serve(request, connection); },
                identity_) {}

  void SetUp() override {
    testing::make_ready_archive_app(app, state, scratch.path(), library);
    if (HasFatalFailure()) return;
    // Built here and not in the constructor, since it needs the server's port and a path in the
    // scratch directory for the certificate.
    route_.emplace(server_.port(), identity_.certificate_pem, scratch.path() / "archive-ca.pem");
  }
  void TearDown() override {
    // A test that stops early may leave a key held; without this its handler would sit in serve
    // for up to 20 seconds.
    archive.release();
  }

  // A query step; `extra` adds members to the request.
  static std::string step(const std::string& revision, int page, const std::string& extra = "",
                          const std::string& id = "search-1") {
    // The extra text is pasted in front of the closing braces, so it has to bring its own leading
    // comma.
    return R"({"request":{"schemaVersion":1,"requestId":")" + id + R"(","expectedRevision":")" + revision +
           R"(","page":)" + std::to_string(page) + R"(,"query":"train","explicitAction":true)" + extra + "}}";
  }
  static std::string progress(const std::string& members = R"("query":"train")") {
    return R"({"request":{"schemaVersion":1,"requestId":"progress-1",)" + members + "}}";
  }
  std::string call(const std::string& name, const std::string& arguments) {
    return zorvex::testing::outcome_on(app, name, arguments);
  }
  bj::value body(const std::string& name, const std::string& arguments) {
    const auto outcome = call(name, arguments);
    EXPECT_EQ(outcome.rfind("ok: ", 0), 0u) << outcome;
    return outcome.rfind("ok: ", 0) == 0 ? bj::parse(outcome.substr(4)) : bj::value();
  }
  // Dispatches without waiting for the outcome. The caller keeps the recorded call alive until it
  // has read the reply.
  std::unique_ptr<shell::testing::RecordedCall> start(const std::string& name, const std::string& arguments) {
    auto recorded = std::make_unique<shell::testing::RecordedCall>("main", name, arguments);
    dispatch_command(app, recorded->call);
    return recorded;
  }
  std::string revision() { return std::to_string(archives::testing::catalog_revision(library)); }
  // A step that commits raises the revision by exactly one, and the tests compute the expected
  // value with this.
  std::string next(const std::string& revision) { return std::to_string(std::stoll(revision) + 1); }
  // Tests compare these bytes before and after a refused call, which would also show a write that
  // left the revision alone.
  std::string primary() { return testing::library_primary_bytes(scratch.path()); }
  // Goes through the catalog command and not the store, so it shows what a user of the library
  // would see. The titles are sorted here, so the assertions do not depend on the catalog's order.
  // One page of 50 is enough for these tests.
  std::vector<std::string> catalog_titles() {
    const auto page = body("archive_query_catalog",
                           R"({"request":{"schemaVersion":1,"requestId":"page-1","query":"","offset":0,"pageSize":50}})");
    std::vector<std::string> titles;
    for (const auto& item : page.at("items").as_array()) titles.emplace_back(item.at("title").as_string());
    std::ranges::sort(titles);
    return titles;
  }
  void serve_items(const std::vector<std::tuple<std::string, std::string, std::optional<int>>>& items) {
    for (const auto& [id, title, year] : items) archive.set("/metadata/" + id, ok(item_document(id, title, year)));
  }

  // The order of the members matters: the server is built from the identity and its handler uses
  // the archive, so both are declared before it and destroyed after it. The route comes after the
  // server and the scratch directory and is gone before either of them.
  dt::TlsIdentity identity_;
  FakeArchive archive;
  dt::TestHttpServer server_;
  database::testing::ScratchDirectory scratch;
  std::optional<testing::ArchiveLoopbackRoute> route_;
  shell::testing::FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  archives::ArchiveLibraryHandle library;
};

TEST_F(SearchCommands, SearchWalksTwoPagesIntoTheLibrary) {
  // Page 1 of 25 results: three trains with files, a ship that does not match, a train without a
  // playable file, a restricted one, and an item the archive reports deleted.
  archive.set("search:1", ok(search_body(25, {"night_train", "freight_train", "midnight_ship", "gone_train",
                                              "silent_train", "toy_train", "locked_train"})));
  // Locked Train has a matching title and a playable file, so the restriction added to its
  // metadata is the one reason to turn it away.
  auto locked = bj::parse(item_document("locked_train", "Locked Train", 1950));
  locked.at("metadata").as_object()["access-restricted-item"] = true;
  archive.set("/metadata/locked_train", ok(bj::serialize(locked)));
  serve_items({{"night_train", "Night Train", 1950},
               {"freight_train", "Freight Train", 1951},
               {"midnight_ship", "Midnight Ship", 1952},
               {"toy_train", "Toy Train", 1953}});
  archive.set("/metadata/silent_train", ok(item_document("silent_train", "Silent Train", 1954, 0)));
  archive.set("/metadata/gone_train", ok(R"({"error":"Item is dark","errcode":104})"));
  const auto start_revision = revision();

  const auto first = call("archive_discover_step", step(start_revision, 1));
  const auto after_first = next(start_revision);
  // Of the seven examined, three are admitted and three are unavailable: the dark, the restricted
  // and the file-less train. The ship is in neither count, as it does not match the query.
  // confirmedDead is 0 because the dark item had never been stored. With 20 results to a page, 25
  // results leave a page 2.
  EXPECT_EQ(first, "ok: " R"({"schemaVersion":1,"committed":true,"revision":")" + after_first +
                       R"(","year":null,"page":1,"nextPage":2,"examined":7,"admitted":3,"excludedUnknownYear":0,)"
                       R"("unavailable":3,"transientFailures":0,"confirmedDead":0,"titleCount":3,)"
                       R"("capacityReached":false,"retryAfterMs":null,)"
                       R"("rankingPolicy":"archive-popularity-playable-v1","pendingFilePages":[]})");
  EXPECT_EQ(catalog_titles(), (std::vector<std::string>{"Freight Train", "Night Train", "Toy Train"}));
  const auto seen = archive.seen();
  // One search and seven item documents: the ship is fetched too, because the match is decided on
  // its document. Just the first entry has a fixed place, so the order of the items is not
  // checked.
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0], "search:1");

  // The progress now waits for page 2.
  EXPECT_EQ(call("archive_discovery_progress", progress()),
            "ok: " R"({"schemaVersion":1,"revision":")" + after_first +
                R"(","year":null,"nextPage":2,"complete":false,"capacityReached":false,"retryAfterMs":null,"titleCount":3})");

  // Page 2: the freight train is gone at the archive now (its one file goes with it), a last
  // train is new, and the search is complete.
  archive.set("search:2", ok(search_body(25, {"last_train", "freight_train"})));
  serve_items({{"last_train", "Last Train", 1955}});
  archive.set("/metadata/freight_train", ok(R"({"error":"Item is dark","errcode":104})"));
  const auto second = body("archive_discover_step", step(after_first, 2));
  const auto after_second = next(after_first);
  EXPECT_EQ(second.at("revision").as_string(), after_second);
  EXPECT_EQ(second.at("page").as_int64(), 2);
  EXPECT_TRUE(second.at("nextPage").is_null());
  EXPECT_EQ(second.at("examined").as_int64(), 2);
  EXPECT_EQ(second.at("admitted").as_int64(), 1);
  // The same dark answer that counted as unavailable on page 1 counts as dead here, because the
  // freight train is in the library. The title count stays at 3: one added, one removed.
  EXPECT_EQ(second.at("confirmedDead").as_int64(), 1);
  EXPECT_EQ(second.at("titleCount").as_int64(), 3);
  EXPECT_EQ(catalog_titles(), (std::vector<std::string>{"Last Train", "Night Train", "Toy Train"}));
  // A finished search is stored with nextPage 21, one past the last allowed page, while the step
  // itself answered null.
  EXPECT_EQ(call("archive_discovery_progress", progress()),
            "ok: " R"({"schemaVersion":1,"revision":")" + after_second +
                R"(","year":null,"nextPage":21,"complete":true,"capacityReached":false,"retryAfterMs":null,"titleCount":3})");

  // Repeats are refused before any request: the old revision, then a stored page, then a page
  // of another search (a decade changes the query key).
  const auto bytes = primary();
  // Counting the requests up to here lets the test show that the three refusals below send none.
  const auto asked = archive.seen().size();
  EXPECT_EQ(call("archive_discover_step", step(after_first, 2)), "error: archive-revision-stale");
  EXPECT_EQ(call("archive_discover_step", step(after_second, 2)), "error: archive-progress-stale");
  EXPECT_EQ(call("archive_discover_step", step(after_second, 2, R"(,"decade":1960)")), "error: archive-progress-stale");
  EXPECT_EQ(archive.seen().size(), asked);
  EXPECT_EQ(primary(), bytes);
}

TEST_F(SearchCommands, AYearSweepCountsItemsOutsideTheYearAndTheViewsNewTitles) {
  archive.set("search:1", ok(search_body(3, {"reel_1960", "reel_1961", "reel_undated"})));
  // The years 1960, 1961 and none cover a match, a wrong year and a missing year.
  serve_items({{"reel_1960", "Harbour Reel", 1960}, {"reel_1961", "Dock Reel", 1961}, {"reel_undated", "Pier Reel", {}}});
  const auto view = R"(,"view":{"schemaVersion":1,"languageMode":"all","favoritesOnly":false,"curatedOnly":false})";
  const auto reply = body("archive_discover_step",
                          R"({"request":{"schemaVersion":1,"requestId":"sweep-1","expectedRevision":")" + revision() +
                              R"(","year":1960,"page":1,"query":"","explicitAction":true)" + view + "}}");
  EXPECT_EQ(reply.at("year").as_int64(), 1960);
  EXPECT_EQ(reply.at("examined").as_int64(), 3);
  EXPECT_EQ(reply.at("admitted").as_int64(), 1);
  // The count takes in the reel of 1961 as well as the undated one, so it means every item that is
  // not known to be of the swept year.
  EXPECT_EQ(reply.at("excludedUnknownYear").as_int64(), 2);
  // This view filters nothing out, so the one admitted title is also the one new match.
  EXPECT_EQ(reply.at("newVisibleMatches").as_int64(), 1);
  EXPECT_TRUE(reply.at("nextPage").is_null());
  EXPECT_EQ(catalog_titles(), std::vector<std::string>{"Harbour Reel"});
  // The progress is found again under the same pair of empty query and year 1960.
  const auto summary =
      body("archive_discovery_progress", progress(R"("query":"","year":1960)"));
  EXPECT_TRUE(summary.at("complete").as_bool());
  EXPECT_EQ(summary.at("year").as_int64(), 1960);
  // The explicit search of the same text is another search: not started.
  EXPECT_EQ(body("archive_discovery_progress", progress()).at("nextPage").as_int64(), 1);
}

TEST_F(SearchCommands, AnItemTooLargeToReadWholeIsStoredFromItsFirstFilePage) {
  archives::testing::FakeArchiveItem reel;
  // 1001 is the smallest count that is no longer read whole; the second half of the test uses 1000
  // for the other side of that limit.
  reel.add_files(1001);
  archive.set_item(reel);
  archive.set("search:1", ok(search_body(1, {reel.id})));
  const auto reply = body("archive_discover_step",
                          R"({"request":{"schemaVersion":1,"requestId":"reel-1","expectedRevision":")" + revision() +
                              R"(","page":1,"query":"reel","explicitAction":true}})");
  EXPECT_EQ(reply.at("admitted").as_int64(), 1);
  EXPECT_EQ(reply.at("transientFailures").as_int64(), 0);
  const auto& pending = reply.at("pendingFilePages").as_array();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].at("title").as_string(), "Long Reel");
  EXPECT_EQ(pending[0].at("providerFileCount").as_int64(), 1001);
  // The first page brings 64 files, so the next one starts at offset 64 and 937 of the 1001 are
  // still to come.
  EXPECT_EQ(pending[0].at("nextOffset").as_int64(), 64);
  EXPECT_EQ(pending[0].at("availableFileCount").as_int64(), 64);
  EXPECT_FALSE(pending[0].at("complete").as_bool());
  const auto seen = archive.seen();
  // The step fetches a single file page and leaves the others pending, which keeps a huge item
  // from using up the step.
  EXPECT_EQ(std::ranges::count(seen, "/metadata/long_reel_1950/files"), 1);

  // One of 1000 files is read whole: nothing is left to page.
  archives::testing::FakeArchiveItem whole;
  whole.add_files(1000);
  archive.set_item(whole);
  // The first step finished this search, since its only result was on page 1. The restart is
  // needed to run page 1 again; without it the stored progress would refuse the page.
  const auto again = body("archive_discover_step",
                          R"({"request":{"schemaVersion":1,"requestId":"reel-2","expectedRevision":")" + revision() +
                              R"(","page":1,"query":"reel","explicitAction":true,"restart":true}})");
  EXPECT_EQ(again.at("admitted").as_int64(), 1);
  EXPECT_TRUE(again.at("pendingFilePages").as_array().empty());
}

TEST_F(SearchCommands, PageTwentyIsTheLastAllowedPage) {
  const auto key = archives::archive_query_fields_key("train", std::nullopt);
  // The seeded row puts the search at page 20 directly, without walking the nineteen pages before
  // it. Year 0 stands for a search without a year, and the key has to be the one the command
  // computes for "train".
  ASSERT_EQ(archives::testing::code_of(archives::testing::seed_library(
                library, "INSERT INTO archive_progress_v1 VALUES(0,'" + key +
                             "',20,0,NULL);UPDATE archive_catalog_meta_v1 SET revision=revision+1;")),
            "ok");
  // Twenty pages of 20 cover 400 results, so with 401 one result lies beyond the last allowed
  // page. The search then ends at its capacity and not as complete.
  archive.set("search:20", ok(search_body(401, {"night_train"})));
  serve_items({{"night_train", "Night Train", 1950}});
  const auto reply = body("archive_discover_step", step(revision(), 20));
  EXPECT_TRUE(reply.at("capacityReached").as_bool());
  EXPECT_TRUE(reply.at("nextPage").is_null());
  const auto summary = body("archive_discovery_progress", progress());
  // The number 21 is also what a complete search stores, so the two flags below are what tells the
  // cases apart.
  EXPECT_EQ(summary.at("nextPage").as_int64(), 21);
  EXPECT_FALSE(summary.at("complete").as_bool());
  EXPECT_TRUE(summary.at("capacityReached").as_bool());
  EXPECT_EQ(call("archive_discover_step", step(revision(), 21)), "error: archive-discovery-invalid");
}

TEST_F(SearchCommands, ProgressIsReadWhileAStepRunsAndASecondStepWaitsItsTurn) {
  archive.set("search:1", ok(search_body(30, {"night_train"})));
  serve_items({{"night_train", "Night Train", 1950}});
  // With the item's answer held back, the first step stays inside its network phase for as long as
  // the test needs.
  archive.hold("/metadata/night_train");
  const auto start_revision = revision();
  auto running = start("archive_discover_step", step(start_revision, 1));
  archive.wait_until_seen("/metadata/night_train");

  // The progress read takes no lock of the search: it answers while the step is inside.
  EXPECT_EQ(call("archive_discovery_progress", progress()),
            "ok: " R"({"schemaVersion":1,"revision":")" + start_revision +
                R"(","year":null,"nextPage":1,"complete":false,"capacityReached":false,"retryAfterMs":null,"titleCount":0})");
  // A second step waits for the lock without asking the archive anything ...
  auto waiting = start("archive_discover_step", step(start_revision, 1, "", "search-2"));
  // The pause gives the second step time to get as far as it can; without it the checks below
  // could pass before the step had even started.
  std::this_thread::sleep_for(200ms);
  // The two requests are the first step's search and its held item.
  EXPECT_EQ(archive.seen().size(), 2u);
  EXPECT_TRUE(waiting->replies->empty());
  // A third one, cancelled while it waits, leaves the queue at once.
  auto cancelled = start("archive_discover_step", step(start_revision, 1, "", "search-3"));
  std::this_thread::sleep_for(100ms);
  // Cancelling goes by request id, which is why each of the three steps has its own.
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"search-3"})"), "ok: null");
  // The limit of 5 seconds is shorter than the 20 seconds a hold can last, and the first step is
  // still held, so the answer cannot have come from waiting its turn.
  EXPECT_EQ(zorvex::testing::outcome_of(*cancelled, 5s), "error: canceled");
  EXPECT_TRUE(running->replies->empty());

  archive.release();
  const auto first = zorvex::testing::outcome_of(*running);
  EXPECT_EQ(first.rfind("ok: ", 0), 0u) << first;
  // ... and then finds the revision it started from gone.
  EXPECT_EQ(zorvex::testing::outcome_of(*waiting), "error: archive-revision-stale");
  // Still two requests: the waiting step checked its revision before it asked the archive for
  // anything.
  EXPECT_EQ(archive.seen().size(), 2u);
  EXPECT_EQ(body("archive_discovery_progress", progress()).at("nextPage").as_int64(), 2);
}

TEST_F(SearchCommands, ACancelledStepWritesNothing) {
  archive.set("search:1", ok(search_body(2, {"night_train", "toy_train"})));
  serve_items({{"night_train", "Night Train", 1950}});
  // Held with hang, so this connection closes without an answer once released; the item never
  // reaches the cancelled step.
  archive.hold("/metadata/toy_train", true);
  const auto bytes = primary();
  const auto start_revision = revision();
  auto running = start("archive_discover_step", step(start_revision, 1, "", "search-cancel"));
  archive.wait_until_seen("/metadata/toy_train");
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"search-cancel"})"), "ok: null");
  // The outcome arrives while the item is still held, so the cancellation ends a fetch that is
  // under way.
  EXPECT_EQ(zorvex::testing::outcome_of(*running), "error: canceled");
  // Night Train may already have been read by then, yet nothing is stored: the page goes in as a
  // whole or not at all.
  EXPECT_EQ(primary(), bytes);
  EXPECT_EQ(revision(), start_revision);
  // The request id is free again and the lock released: the same page runs now.
  archive.release();
  serve_items({{"toy_train", "Toy Train", 1953}});
  // The old revision is still good because the cancelled step did not raise it, and both trains
  // are admitted this time.
  EXPECT_EQ(body("archive_discover_step", step(start_revision, 1, "", "search-cancel")).at("admitted").as_int64(), 2);
}

TEST_F(SearchCommands, RefusedSearchPagesChangeNothing) {
  std::vector<std::string> many;
  // 21 ids are one more than a result page may hold.
  for (int i = 0; i < 21; ++i) many.push_back("reel_" + std::to_string(i));
  // Each case breaks the search answer at a different level: status, transport, size, JSON, then
  // content. The cut-short answer promises 400 bytes and closes early, and the oversized one has
  // 2,200,000 characters against a limit of 2,097,152 bytes.
  const struct {
    const char* name;
    std::string response;
    std::string outcome;
  } cases[] = {
      {"rate limited", dt::TestHttpServer::response(429, "{}", "Retry-After: 120\r\n"), "archive-rate-limited"},
      {"server failing", dt::TestHttpServer::response(503, "{}"), "archive-server-unavailable"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\nConnection: close\r\n\r\n{\"response\":",
       "archive-network-unavailable"},
      {"over 2 MiB", ok(R"({"pad":")" + std::string(2'200'000, 'x') + "\"}"), "archive-response-limit"},
      {"not JSON", ok("{\"response\":"), "archive-metadata-invalid"},
      {"an error member", ok(R"({"error":"backend","response":{"numFound":0,"docs":[]}})"), "archive-search-unavailable"},
      {"no docs", ok(R"({"response":{"numFound":0}})"), "archive-search-invalid"},
      {"21 results", ok(search_body(21, many)), "archive-search-limit"},
      {"a repeated identifier", ok(search_body(2, {"reel_1", "reel_1"})), "archive-item-invalid"},
      {"a malformed identifier", ok(search_body(1, {"../reel"})), "archive-item-invalid"},
  };
  const auto bytes = primary();
  const auto rev = revision();
  for (const auto& c : cases) {
    archive.set("search:1", c.response);
    // All cases use the same revision and page, which works because a refusal stores nothing, not
    // even a retry time for the rate-limited one.
    EXPECT_EQ(call("archive_discover_step", step(rev, 1)), "error: " + c.outcome) << c.name;
  }
  EXPECT_EQ(primary(), bytes);
  EXPECT_EQ(revision(), rev);
  const auto seen = archive.seen();
  // One search request for each case also shows that a failed page is not asked for again within
  // the same step.
  EXPECT_EQ(std::ranges::count(seen, "search:1"), static_cast<long>(std::size(cases)));
  EXPECT_EQ(seen.size(), std::size(cases)) << "no item is fetched from a refused page";
}

TEST_F(SearchCommands, FailedItemsKeepThePageForARetry) {
  archive.set("search:1", ok(search_body(40, {"night_train", "busy_train", "cut_train", "huge_train"})));
  serve_items({{"night_train", "Night Train", 1950}});
  // Three kinds of failure that may pass: a rate limit, a broken connection and a document over
  // the size limit. None of them says that the item is gone, so the page is kept.
  archive.set("/metadata/busy_train", dt::TestHttpServer::response(429, "{}", "Retry-After: 30\r\n"));
  archive.set("/metadata/cut_train", "HTTP/1.1 200 OK\r\nContent-Length: 300\r\nConnection: close\r\n\r\n{\"metadata\":");
  archive.set("/metadata/huge_train", ok(R"({"pad":")" + std::string(2'200'000, 'x') + "\"}"));
  // Read before the step, so that it is a true lower bound for the retry time computed inside.
  const auto now = archives::archive_catalog_clock_ms().value_or(0);
  const auto reply = body("archive_discover_step", step(revision(), 1));
  EXPECT_EQ(reply.at("transientFailures").as_int64(), 3);
  // The item that could be read is stored at once and does not wait for the three others.
  EXPECT_EQ(reply.at("admitted").as_int64(), 1);
  EXPECT_EQ(reply.at("nextPage").as_int64(), 1) << "the same page again";
  ASSERT_TRUE(reply.at("retryAfterMs").is_int64());
  const auto retry = reply.at("retryAfterMs").as_int64();
  // The archive asked for 30 seconds, but the stored wait is at least 60.
  EXPECT_GE(retry, now + 60'000);
  EXPECT_EQ(catalog_titles(), std::vector<std::string>{"Night Train"});

  // Before the retry time the page is refused without a request; the progress tells the time.
  const auto asked = archive.seen().size();
  // Storing Night Train raised the revision, so the following calls need the new one; with the old
  // one they would be refused as stale before the retry time was looked at.
  const std::string after(reply.at("revision").as_string());
  EXPECT_EQ(call("archive_discover_step", step(after, 1)), "error: archive-retry-not-due");
  EXPECT_EQ(archive.seen().size(), asked);
  const auto summary = body("archive_discovery_progress", progress());
  EXPECT_EQ(summary.at("retryAfterMs").as_int64(), retry);
  EXPECT_EQ(summary.at("nextPage").as_int64(), 1);
  EXPECT_FALSE(summary.at("complete").as_bool());
  // A restart of page 1 is always allowed.
  serve_items({{"busy_train", "Busy Train", 1951}, {"cut_train", "Cut Train", 1952}, {"huge_train", "Huge Train", 1953}});
  const auto restarted = body("archive_discover_step", step(after, 1, R"(,"restart":true)"));
  EXPECT_EQ(restarted.at("transientFailures").as_int64(), 0);
  // 40 results make two pages, and with no failure left the search moves on to page 2.
  EXPECT_EQ(restarted.at("nextPage").as_int64(), 2);
  EXPECT_TRUE(restarted.at("retryAfterMs").is_null());
  // Night Train was stored by the first step and comes up again here, yet it counts once: 1 + 3
  // gives 4.
  EXPECT_EQ(restarted.at("titleCount").as_int64(), 4);
}

TEST_F(SearchCommands, AStepOverItsByteBudgetWritesNothing) {
  // Twelve documents of 1.9 MB each, each under the 2 MiB document limit, are more than the
  // step's 20 MiB: the third batch crosses it.
  std::vector<std::string> ids;
  // 12 times 1,900,000 is 22.8 million bytes, above the 20,971,520 of the budget, while the eight
  // documents used at the end come to 15.2 million.
  for (int i = 0; i < 12; ++i) {
    ids.push_back("big_train_" + std::to_string(i));
    archive.set("/metadata/" + ids.back(), ok(item_document(ids.back(), "Big Train", 1950, 1, 1'900'000)));
  }
  archive.set("search:1", ok(search_body(12, ids)));
  const auto bytes = primary();
  const auto rev = revision();
  EXPECT_EQ(call("archive_discover_step", step(rev, 1)), "error: archive-response-limit");
  const auto seen = archive.seen();
  // Every document was asked for once, so the limit was met while reading the last ones, after the
  // earlier batches had already come in complete.
  for (const auto& id : ids) EXPECT_EQ(std::ranges::count(seen, "/metadata/" + id), 1) << id;
  // The documents read before the limit was crossed are dropped with the rest.
  EXPECT_EQ(primary(), bytes);
  EXPECT_EQ(revision(), rev);
  // Eight of them fit one step.
  archive.set("search:1", ok(search_body(8, std::vector<std::string>(ids.begin(), ids.begin() + 8))));
  // The refused step left revision and progress as they were, so page 1 runs again with the same
  // revision and no restart.
  EXPECT_EQ(body("archive_discover_step", step(rev, 1)).at("admitted").as_int64(), 8);
}

TEST_F(SearchCommands, RefusedRequestsTouchNothing) {
  const auto rev = revision();
  const auto bytes = primary();
  // Supplies the members that a valid request needs, so that a case can choose its own page,
  // query, year and explicitAction, which step() fixes.
  const auto request = [&](const std::string& members) {
    return R"({"request":{"schemaVersion":1,"requestId":"search-1","expectedRevision":")" + rev + "\"," + members + "}}";
  };
  // The cases run from the record's shape through its values to the library's state: the revision
  // and the progress can be judged stale only once the request itself is valid.
  const struct {
    const char* name;
    std::string arguments;
    std::string outcome;  // empty: the record reader's refusal
  } cases[] = {
      {"no request", "{}", ""},
      {"a key outside the record", step(rev, 1, R"(,"provider":"ia")"), ""},
      {"a number as revision", R"({"request":{"schemaVersion":1,"requestId":"r","expectedRevision":7,"page":1,"query":"a","explicitAction":true}})", ""},
      {"page 0", step(rev, 0), "archive-discovery-invalid"},
      {"page 21", step(rev, 21), "archive-discovery-invalid"},
      {"no explicit action", request(R"("page":1,"query":"a","explicitAction":false)"), "archive-discovery-invalid"},
      {"schema version 2", R"({"request":{"schemaVersion":2,"requestId":"r","expectedRevision":")" + rev +
                               R"(","page":1,"query":"a","explicitAction":true}})", "archive-discovery-invalid"},
      {"decade 1965", step(rev, 1, R"(,"decade":1965)"), "archive-discovery-invalid"},
      {"year 1975 in decade 1980", request(R"("year":1975,"decade":1980,"page":1,"query":"","explicitAction":true)"),
       "archive-discovery-invalid"},
      {"a blank query without year", request(R"("page":1,"query":" ","explicitAction":true)"), "archive-discovery-invalid"},
      {"a view of version 2",
       step(rev, 1, R"(,"view":{"schemaVersion":2,"languageMode":"all","favoritesOnly":false,"curatedOnly":false})"),
       "archive-discovery-view-invalid"},
      {"a revision with a leading zero", step("0" + rev, 1), "archive-revision-invalid"},
      {"a revision ahead of the library", step("9223372036854775807", 1), "archive-revision-stale"},
      {"a later page of a search not started", step(rev, 2), "archive-progress-stale"},
      {"a request id past the registry's 128 bytes", step(rev, 1, "", std::string(200, 'r')), "invalid-request-id"},
  };
  for (const auto& c : cases) {
    const auto outcome = call("archive_discover_step", c.arguments);
    if (c.outcome.empty()) {
      // Only the start is compared, since the text that follows comes from the record reader and
      // differs from case to case.
      EXPECT_EQ(outcome.rfind("error: invalid args `request`", 0), 0u) << c.name << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, "error: " + c.outcome) << c.name;
    }
  }
  // Reading progress reports its own code, archive-query-invalid, for the same kind of mistake.
  // The first case is accepted and shows that a year inside its decade is fine, so the second
  // fails for the mismatch alone.
  const struct {
    const char* name;
    std::string members;
    std::string outcome;
  } progress_cases[] = {
      {"year 1995 in decade 1990", R"("query":"","year":1995,"decade":1990)", "ok"},
      {"year 1995 in decade 2000", R"("query":"","year":1995,"decade":2000)", "archive-query-invalid"},
      {"year 2005", R"("query":"a","year":2005)", "archive-query-invalid"},
      {"decade 1965", R"("query":"a","decade":1965)", "archive-query-invalid"},
      {"no year and an empty query", R"("query":"")", "archive-query-invalid"},
      {"a control in the query", R"("query":"a\u0007")", "archive-query-invalid"},
  };
  for (const auto& c : progress_cases) {
    const auto outcome = call("archive_discovery_progress", progress(c.members));
    // A success is cut down to "ok", because these cases test whether the request is accepted and
    // not what it returns.
    const std::string shown = outcome.rfind("ok: ", 0) == 0 ? "ok" : outcome;
    EXPECT_EQ(shown, c.outcome == "ok" ? c.outcome : "error: " + c.outcome) << c.name;
  }
  // Not one of the cases reached the archive, including those that were refused for a stale
  // revision or stale progress.
  EXPECT_TRUE(archive.seen().empty());
  EXPECT_EQ(primary(), bytes);
  EXPECT_EQ(revision(), rev);
}

}  // namespace
}  // namespace zorvex::archive_commands
