// Streaming a public provider's file through the command table: NASA and Library of Congress
// titles taken in by the discover step from loopback HTTPS stand-ins, each file inspected and
// served through the loopback proxy from its verified target only; the starts refused because
// the file changed upstream, its item no longer reads or is restricted, the media is not the size
// listed, or the media host redirects the proxy elsewhere; a Commons file refused before any
// request; a title removal stopping the session of its file; and a download of a file refused.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "archives/archive_playback_owner/playback_owner.h"
#include "archives/archive_playback_proxy/proxy_test_support.h"
#include "archives/archive_provider_commons/commons_provider.h"
#include "archives/archive_provider_commons/commons_test_support.h"
#include "archives/archive_provider_discovery/discover_test_support.h"
#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_net/provider_network.h"
#include "archives/archive_provider_probe/provider_media_test_support.h"
#include "commands/archives/archive_command_test_support.h"

namespace zorvex::archive_commands {
namespace {

namespace dt = discovery::testing;
using archives::ProviderId;
using archives::testing::loc_item_body;
using archives::testing::LocItemFacts;
using archives::testing::nasa_assets_body;
using archives::testing::nasa_record;
using archives::testing::ok;

// One provider title as the stand-ins serve it: its item, the stand-in's key of its item
// document, and where its one media file lies.
struct ProviderTitle {
  ProviderId provider;
  std::string item_id;
  std::string item_key;
  std::string media_host;
  std::string media_path;
  std::string title_ref() const { return archives::provider_item_document_key(provider, item_id); }
};

const ProviderTitle kNasa{ProviderId::nasa, "A-11", "/asset/A-11", "images-assets.nasa.gov", "/video/A-11/A-11~orig.mp4"};
const ProviderTitle kLoc{ProviderId::loc, "mbrs00068306", "/item/mbrs00068306/", "tile.loc.gov",
                         "/storage-services/service/mbrs/ntscrm/00068306/apollo.mp4"};

class ProviderPlayback : public testing::ArchiveLoopbackCommandTest {
 protected:
  ProviderPlayback()
      : ArchiveLoopbackCommandTest({"images-api.nasa.gov", "images-assets.nasa.gov", "www.loc.gov", "tile.loc.gov"}) {}
  ~ProviderPlayback() override {
    call("stop_archive_playback",
         R"({"requestId":")" + archive_commands::testing::fresh_request_id("r-end") + R"(","request":{"schemaVersion":1,"sessionGeneration":")" +
             std::to_string(archives::archive_playback_owner().generation()) + "\"}}");
  }

  void SetUp() override {
    if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    ArchiveLoopbackCommandTest::SetUp();
    if (HasFatalFailure()) return;
    // The back-off table is process-wide: a rate-limit test run before this one leaves NASA in it.
    if (auto entries = archives::ProviderRetryTable::shared().entries().lock()) **entries = {};
    // An H.264/AAC MP4 of one second.
    media_ = archives::testing::generated_media("playback.mp4", "-c:v libx264 -c:a aac -movflags +faststart -f mp4");
    ASSERT_GT(media_.size(), 1000u);
    providers.set("loc-search:1", ok(archives::testing::loc_search_body({{kLoc.item_id, "Apollo moon film"}})));
    providers.set("nasa-search:1", ok(archives::testing::nasa_search_body({nasa_record("A-11", "Apollo 11")})));
    providers.set(kNasa.item_key, ok(nasa_assets_body(kNasa.item_id)));
    providers.set(kLoc.item_key, ok(loc_item_body(loc_facts())));
  }

  // The Library of Congress item as first taken in: its one file listed with its true size.
  LocItemFacts loc_facts() const {
    return {.id = kLoc.item_id,
            .title = "Apollo moon film",
            .media_url = "https://" + kLoc.media_host + kLoc.media_path,
            .size = media_.size()};
  }

  // The media hosts answer range requests of the two files; `redirect` (when set) answers the
  // playback proxy's requests with it instead.
  void serve(const dt::ReceivedRequest& request, dt::Connection& connection) override {
    if (!request.target.starts_with("/video/") && !request.target.starts_with("/storage-services/")) {
      providers.serve(request, connection);
      return;
    }
    std::string redirect;
    {
      std::lock_guard lock(mutex_);
      media_requests_.push_back(request);
      redirect = redirect_;
    }
    if (from_proxy(request) && !redirect.empty()) {
      connection.send("HTTP/1.1 302 Found\r\nLocation: " + redirect + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if ((request.target != kNasa.media_path && request.target != kLoc.media_path) || !request.headers.contains("range")) {
      connection.send(dt::TestHttpServer::response(404, ""));
      return;
    }
    connection.send(archives::testing::media_range_reply(media_, request.headers.at("range")));
  }
  // The provider inspection sends the providers' user agent; the proxy its own.
  static bool from_proxy(const dt::ReceivedRequest& request) {
    const auto agent = request.headers.find("user-agent");
    return agent != request.headers.end() && agent->second != archives::kProviderUserAgent;
  }

  // Takes the titles the stand-ins' search pages list in through the discover step (NASA's and the
  // Library of Congress's unless a test changed the pages).
  void take_in(std::int64_t titles = 2) {
    const auto step = call("public_archive_discover_step",
                           R"({"request":{"schemaVersion":1,"requestId":"discover-1","expectedRevision":")" + revision() +
                               R"(","query":"apollo","languageMode":"all","contentType":"all","curatedOnly":false,)"
                               R"("favoritesOnly":false,"restart":true,"explicitAction":true}})");
    EXPECT_EQ(body(step).at("admitted").as_int64(), titles) << step;
  }
  // The file reference of the stored title's first file, from its file page.
  std::string first_file_of(const std::string& title_ref) {
    const auto files = body(call("archive_title_files", R"({"request":{"requestId":"files-1","schemaVersion":1,"titleRef":")" +
                                                           title_ref + R"(","expectedRevision":")" + revision() +
                                                           R"(","offset":0,"pageSize":10}})"));
    if (!files.is_object() || files.at("files").as_array().empty()) {
      ADD_FAILURE() << "no file listed for " << title_ref;
      return {};
    }
    return std::string(files.at("files").at(0).at("fileRef").as_string());
  }
  std::string file_of(const ProviderTitle& title) { return first_file_of(title.title_ref()); }

  std::string start(const std::string& file_ref) {
    return call("start_archive_playback", R"({"requestId":")" + archive_commands::testing::fresh_request_id("r-start") + R"(","request":{"schemaVersion":1,"fileRef":")" + file_ref +
                                              R"(","expectedRevision":")" + revision() + "\"}}");
  }
  static std::string session_args(const std::string& generation) {
    return R"({"requestId":")" + archive_commands::testing::fresh_request_id("r-session") + R"(","request":{"schemaVersion":1,"sessionGeneration":")" + generation + "\"}}";
  }
  // Library of Congress requests are spaced seconds apart: a test that needs none of its titles
  // has its search page answer none.
  void search_loc_for_nothing() { providers.set("loc-search:1", ok(archives::testing::loc_search_body({}))); }

  std::string remove_title(const std::string& title_ref) {
    return call("archive_remove_title", R"({"request":{"schemaVersion":1,"requestId":"rm-1","titleRef":")" +
                                            title_ref + R"(","expectedRevision":")" + revision() +
                                            R"(","explicitAction":true}})");
  }
  // Bytes 100 to 1099 through the proxy: a 206 with exactly those bytes of the media.
  void expect_range_served(const testing::StartedPlayback& session) {
    const std::string reply = archives::round_trip(session.port, session.head() + "Range: bytes=100-1099\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 206 ")) << reply.substr(0, 60);
    EXPECT_NE(reply.find("bytes 100-1099/" + std::to_string(media_.size())), std::string::npos) << reply.substr(0, 300);
    EXPECT_TRUE(reply.ends_with(media_.substr(100, 1000)));
  }

  std::vector<dt::ReceivedRequest> media_requests() {
    std::lock_guard lock(mutex_);
    return media_requests_;
  }
  void forget_media_requests() {
    std::lock_guard lock(mutex_);
    media_requests_.clear();
  }
  void redirect_proxy_to(std::string location) {
    std::lock_guard lock(mutex_);
    redirect_ = std::move(location);
  }

  archives::testing::FakeProviders providers;
  std::string media_;
  std::mutex mutex_;
  std::vector<dt::ReceivedRequest> media_requests_;
  std::string redirect_;
};

TEST_F(ProviderPlayback, TakenInFilesStreamFromTheirVerifiedTargets) {
  take_in();
  for (const auto* title : {&kNasa, &kLoc}) {
    SCOPED_TRACE(title->item_id);
    forget_media_requests();
    const auto file_ref = file_of(*title);
    if (file_ref.empty()) continue;
    const std::string started = start(file_ref);
    const auto session = testing::read_started_playback(started);
    if (!session) {
      ADD_FAILURE() << started;
      continue;
    }
    expect_range_served(*session);
    // Every media request, the inspection's and the proxy's, went to the one target.
    const auto seen = media_requests();
    EXPECT_FALSE(seen.empty());
    std::size_t proxied = 0;
    for (const auto& request : seen) {
      EXPECT_EQ(request.target, title->media_path);
      EXPECT_EQ(request.headers.at("host"), title->media_host);
      if (from_proxy(request)) ++proxied;
    }
    EXPECT_GE(proxied, 1u);

    EXPECT_EQ(call("renew_archive_playback", session_args(session->generation)),
              R"(ok: {"schemaVersion":1,"sessionGeneration":")" + session->generation +
                  R"(","renewed":true,"leaseMs":60000})");
    EXPECT_EQ(call("stop_archive_playback", session_args(session->generation)),
              R"(ok: {"schemaVersion":1,"sessionGeneration":")" + session->generation +
                  R"(","stopped":true,"cleanupPending":false})");
  }
}

TEST_F(ProviderPlayback, StartsRefusedWithoutFetchingBeyondTheirCheck) {
  // A NASA variant is named by its address: a file moved upstream is another variant.
  std::string moved = nasa_assets_body(kNasa.item_id);
  moved.replace(moved.find("/video/A-11/"), 12, "/video/A-11/moved/");
  auto loc_with = [this](auto change) {
    auto facts = loc_facts();
    change(facts);
    return loc_item_body(facts);
  };
  const std::string loc_as_taken_in = loc_item_body(loc_facts());
  // How far a refused start reaches the media host.
  enum class Reach { nothing, inspection, redirected_probe };
  const struct {
    const char* name;
    const ProviderTitle& title;
    std::string taken_in;  // the item document the discover step reads
    std::string current;   // the one the start reads again
    std::string redirect;  // where the media host sends the proxy
    Reach reach;
    std::string code;
  } cases[] = {
      {"NASA: the variant's address changed upstream", kNasa, nasa_assets_body("A-11"), moved, "", Reach::nothing,
       "public-archive-file-unavailable"},
      {"NASA: an item document that no longer reads", kNasa, nasa_assets_body("A-11"), R"({"reason":"gone"})", "",
       Reach::nothing, "archive-nasa-response-invalid"},
      // The inspection's probes pass; the proxy's start probe is sent away and goes no further.
      {"NASA: a redirect to a private address", kNasa, nasa_assets_body("A-11"), nasa_assets_body("A-11"),
       "https://10.0.0.7/video/A-11/A-11~orig.mp4", Reach::redirected_probe, "public-archive-redirect-unverified"},
      {"NASA: a redirect to another file of the host", kNasa, nasa_assets_body("A-11"), nasa_assets_body("A-11"),
       "https://images-assets.nasa.gov/video/A-11/A-11~large.mp4", Reach::redirected_probe,
       "public-archive-redirect-unverified"},
      {"LoC: the item's revision moved", kLoc, loc_as_taken_in, loc_with([](LocItemFacts& f) { f.version = 2; }), "",
       Reach::nothing, "public-archive-file-changed"},
      {"LoC: the item is now restricted", kLoc, loc_as_taken_in, loc_with([](LocItemFacts& f) { f.restricted = true; }),
       "", Reach::nothing, "public-archive-access-refused"},
      {"LoC: a redirect to another file of the host", kLoc, loc_as_taken_in, loc_as_taken_in,
       "https://tile.loc.gov/storage-services/service/mbrs/ntscrm/00068306/other.mp4", Reach::redirected_probe,
       "public-archive-redirect-unverified"},
      // The item lists a size the media host's file does not have: the first probe tells. Last, as
      // it is the one case that needs the title taken in again.
      {"LoC: the media is not the size listed", kLoc, loc_with([](LocItemFacts& f) { *f.size += 1; }),
       loc_with([](LocItemFacts& f) { *f.size += 1; }), "", Reach::inspection, "public-archive-size-changed"},
  };
  // A refused start leaves the stored item as it was: the titles are taken in again only when a
  // case needs another document stored.
  take_in();
  std::map<std::string, std::string> stored{{kNasa.item_key, nasa_assets_body("A-11")}, {kLoc.item_key, loc_as_taken_in}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    redirect_proxy_to(c.redirect);
    if (stored[c.title.item_key] != c.taken_in) {
      stored[c.title.item_key] = c.taken_in;
      for (const auto& [key, document] : stored) providers.set(key, ok(document));
      take_in();
    }
    const auto file_ref = file_of(c.title);
    if (file_ref.empty()) continue;
    providers.set(c.title.item_key, ok(c.current));
    forget_media_requests();
    const auto before = primary();
    EXPECT_EQ(start(file_ref), "error: " + c.code);
    EXPECT_EQ(primary(), before);
    std::size_t proxied = 0;
    const auto seen = media_requests();
    for (const auto& request : seen) {
      EXPECT_EQ(request.target, c.title.media_path);
      if (from_proxy(request)) ++proxied;
    }
    switch (c.reach) {
      case Reach::nothing:
        EXPECT_TRUE(seen.empty());  // refused before any media request
        break;
      case Reach::inspection:
        EXPECT_FALSE(seen.empty());
        EXPECT_EQ(proxied, 0u);
        break;
      case Reach::redirected_probe:
        EXPECT_EQ(proxied, 1u);  // the redirected probe, never its target
        break;
    }
  }
}

// The discover step never asks Commons (no operator contact for its user agent), but a stored
// Commons file can still be named: its start is refused before anything is sent.
TEST_F(ProviderPlayback, ACommonsFileIsRefusedBeforeAnyRequest) {
  auto item = archives::parse_commons_item("12345", archives::testing::commons_file_page("12345"));
  ASSERT_TRUE(item) << item.error().code;
  const auto seeded = archives::testing::seed_library(
      library, "UPDATE archive_catalog_meta_v1 SET revision=revision+1;", archives::testing::store_item(*item));
  ASSERT_TRUE(seeded) << seeded.error().code;
  const auto file_ref = first_file_of(archives::provider_item_document_key(ProviderId::commons, "12345"));
  ASSERT_FALSE(file_ref.empty());
  const auto before = primary();
  EXPECT_EQ(start(file_ref), "error: public-archive-contact-required");
  EXPECT_EQ(primary(), before);
  EXPECT_TRUE(providers.seen().empty());
  EXPECT_TRUE(media_requests().empty());
}

TEST_F(ProviderPlayback, RemovingItsTitleStopsAProviderFileSession) {
  search_loc_for_nothing();
  providers.set("nasa-search:1", ok(archives::testing::nasa_search_body(
                                     {nasa_record("A-11", "Apollo 11"), nasa_record("A-12", "Apollo 12")})));
  providers.set("/asset/A-12", ok(nasa_assets_body("A-12")));
  take_in();
  const auto file_ref = file_of(kNasa);
  ASSERT_FALSE(file_ref.empty());
  const std::string started = start(file_ref);
  const auto session = testing::read_started_playback(started);
  ASSERT_TRUE(session) << started;

  const auto other = body(remove_title(archives::provider_item_document_key(ProviderId::nasa, "A-12")));
  ASSERT_TRUE(other.is_object());
  EXPECT_EQ(other.at("removedTitles").as_int64(), 1);
  expect_range_served(*session);
  EXPECT_EQ(call("renew_archive_playback", session_args(session->generation)).substr(0, 4), "ok: ");

  const auto own = body(remove_title(kNasa.title_ref()));
  ASSERT_TRUE(own.is_object());
  EXPECT_EQ(own.at("removedTitles").as_int64(), 1);
  EXPECT_FALSE(own.at("cleanupPending").as_bool());
  EXPECT_EQ(archives::round_trip(session->port, session->head() + "Range: bytes=0-99\r\n\r\n"), "(refused)");
  EXPECT_NE(call("renew_archive_playback", session_args(session->generation)).substr(0, 4), "ok: ");
}

TEST_F(ProviderPlayback, ADownloadOfAProviderFileIsRefused) {
  search_loc_for_nothing();
  take_in(1);
  const auto file_ref = file_of(kNasa);
  ASSERT_FALSE(file_ref.empty());
  const auto before = primary();
  EXPECT_EQ(call("start_archive_download", R"({"request":{"schemaVersion":1,"fileRef":")" + file_ref +
                                               R"(","expectedRevision":")" + revision() + R"("},"requestId":"dl-1"})"),
            "error: public-archive-download-unsupported");
  EXPECT_TRUE(media_requests().empty());
  EXPECT_EQ(primary(), before);
}

}  // namespace
}  // namespace zorvex::archive_commands
