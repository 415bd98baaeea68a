// Streaming a public provider's file through the command table: a NASA title taken in by the
// discover step from a loopback HTTPS stand-in, its file inspected and served through the
// loopback proxy from its verified target only; the starts refused because the variant changed
// upstream, its item no longer reads, or the media host redirects the proxy elsewhere; and a
// download of the file refused.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "archives/archive_playback_owner/playback_owner.h"
#include "archives/archive_playback_proxy/proxy_test_support.h"
#include "archives/archive_provider_discovery/discover_test_support.h"
#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_net/provider_network.h"
#include "commands/archives/archive_command_test_support.h"

namespace zorvex::archive_commands {
namespace {

namespace bj = boost::json;
namespace dt = discovery::testing;
using archives::testing::nasa_assets_body;
using archives::testing::nasa_record;
using archives::testing::nasa_search_body;
using archives::testing::ok;

constexpr std::string_view kMediaPath = "/video/A-11/A-11~orig.mp4";

// An H.264/AAC MP4 of one second, made by ffmpeg.
std::string make_mp4() {
  const auto path = std::filesystem::temp_directory_path() / ("provider_playback_" + std::to_string(::getpid()) + ".mp4");
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000 -t 1 -pix_fmt yuv420p -c:v libx264 -c:a aac -movflags +faststart -f mp4 '" +
      path.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

class ProviderPlayback : public testing::ArchiveLoopbackCommandTest {
 protected:
  ProviderPlayback() : ArchiveLoopbackCommandTest({"images-api.nasa.gov", "images-assets.nasa.gov", "www.loc.gov"}) {}
  ~ProviderPlayback() override {
    call("stop_archive_playback",
         R"({"requestId":"r-end","request":{"schemaVersion":1,"sessionGeneration":")" +
             std::to_string(archives::archive_playback_owner().generation()) + "\"}}");
  }

  void SetUp() override {
    if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    ArchiveLoopbackCommandTest::SetUp();
    if (HasFatalFailure()) return;
    // The back-off table is process-wide: a rate-limit test run before this one leaves NASA in it.
    if (auto entries = archives::ProviderRetryTable::shared().entries().lock()) **entries = {};
    media_ = make_mp4();
    ASSERT_GT(media_.size(), 1000u);
    providers.set("loc-search:1", ok(R"({"results":[]})"));
    providers.set("nasa-search:1", ok(nasa_search_body({nasa_record("A-11", "Apollo 11")})));
    providers.set("/asset/A-11", ok(nasa_assets_body("A-11")));
  }

  // The media host answers range requests of the one file; `redirect` (when set) answers the
  // playback proxy's requests with it instead.
  void serve(const dt::ReceivedRequest& request, dt::Connection& connection) override {
    if (!request.target.starts_with("/video/")) {
      providers.serve(request, connection);
      return;
    }
    std::string redirect;
    {
      std::lock_guard lock(mutex_);
      media_requests_.push_back(request);
      redirect = redirect_;
    }
    const auto agent = request.headers.find("user-agent");
    const bool from_proxy = agent != request.headers.end() && agent->second != archives::kProviderUserAgent;
    if (from_proxy && !redirect.empty()) {
      connection.send("HTTP/1.1 302 Found\r\nLocation: " + redirect + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (request.target != kMediaPath || !request.headers.contains("range")) {
      connection.send(dt::TestHttpServer::response(404, ""));
      return;
    }
    unsigned long long first = 0, last = 0;
    std::sscanf(request.headers.at("range").c_str(), "bytes=%llu-%llu", &first, &last);
    last = std::min<unsigned long long>(last, media_.size() - 1);
    const std::string body = media_.substr(first, last - first + 1);
    connection.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                    std::to_string(last) + "/" + std::to_string(media_.size()) +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nContent-Type: video/mp4\r\nConnection: close\r\n\r\n" + body);
  }

  // Takes the title in through the discover step; answers the file reference of its one file.
  std::string take_in() {
    const auto step = call("public_archive_discover_step",
                           R"({"request":{"schemaVersion":1,"requestId":"discover-1","expectedRevision":")" + revision() +
                               R"(","query":"apollo","languageMode":"all","contentType":"all","curatedOnly":false,)"
                               R"("favoritesOnly":false,"restart":true,"explicitAction":true}})");
    EXPECT_EQ(body(step).at("admitted").as_int64(), 1) << step;
    return file_of_title();
  }
  // The file reference of the stored title's one file, from its file page.
  std::string file_of_title() {
    const auto title = archives::provider_item_document_key(archives::ProviderId::nasa, "A-11");
    const auto files = body(call("archive_title_files", R"({"request":{"requestId":"files-1","schemaVersion":1,"titleRef":")" +
                                                           title + R"(","expectedRevision":")" + revision() +
                                                           R"(","offset":0,"pageSize":10}})"));
    if (!files.is_object() || files.at("files").as_array().size() != 1) {
      ADD_FAILURE() << "one file expected";
      return {};
    }
    return std::string(files.at("files").at(0).at("fileRef").as_string());
  }

  std::string start(const std::string& file_ref) {
    return call("start_archive_playback", R"({"requestId":"r-start","request":{"schemaVersion":1,"fileRef":")" + file_ref +
                                              R"(","expectedRevision":")" + revision() + "\"}}");
  }
  std::vector<dt::ReceivedRequest> media_requests() {
    std::lock_guard lock(mutex_);
    return media_requests_;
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

TEST_F(ProviderPlayback, ATakenInFileStreamsFromItsVerifiedTarget) {
  const auto file_ref = take_in();
  ASSERT_FALSE(file_ref.empty());
  const std::string started = start(file_ref);
  const auto session = archive_commands::testing::read_started_playback(started);
  ASSERT_TRUE(session) << started;
  const auto port = session->port;
  const std::string head = session->head();

  const std::string reply = archives::round_trip(port, head + "Range: bytes=100-1099\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 206 ")) << reply.substr(0, 60);
  EXPECT_NE(reply.find("bytes 100-1099/" + std::to_string(media_.size())), std::string::npos) << reply.substr(0, 300);
  EXPECT_TRUE(reply.ends_with(media_.substr(100, 1000)));
  // Every media request, the inspection's and the proxy's, went to the one target.
  const auto seen = media_requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& request : seen) EXPECT_EQ(request.target, kMediaPath);

  EXPECT_EQ(call("renew_archive_playback",
                 R"({"requestId":"r-renew","request":{"schemaVersion":1,"sessionGeneration":")" + session->generation + "\"}}"),
            R"(ok: {"schemaVersion":1,"sessionGeneration":")" + session->generation + R"(","renewed":true,"leaseMs":60000})");
}

TEST_F(ProviderPlayback, StartsRefusedWithoutFetchingBeyondTheirCheck) {
  // A NASA variant is named by its address: a file moved upstream is another variant.
  std::string moved = nasa_assets_body("A-11");
  moved.replace(moved.find("/video/A-11/"), 12, "/video/A-11/moved/");
  const struct {
    const char* name;
    std::string current_assets;  // what the start reads again
    std::string redirect;        // where the media host sends the proxy
    std::string code;
  } cases[] = {
      {"the variant's address changed upstream", moved, "", "public-archive-file-unavailable"},
      {"an item document that no longer reads", R"({"reason":"gone"})", "", "archive-nasa-response-invalid"},
      // The inspection's probes pass; the proxy's start probe is sent away and goes no further.
      {"a redirect to a private address", nasa_assets_body("A-11"), "https://10.0.0.7/video/A-11/A-11~orig.mp4",
       "public-archive-redirect-unverified"},
      {"a redirect to another file of the host", nasa_assets_body("A-11"),
       "https://images-assets.nasa.gov/video/A-11/A-11~large.mp4", "public-archive-redirect-unverified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    providers.set("/asset/A-11", ok(nasa_assets_body("A-11")));
    redirect_proxy_to(c.redirect);
    const auto file_ref = take_in();
    if (file_ref.empty()) continue;
    providers.set("/asset/A-11", ok(c.current_assets));
    {
      std::lock_guard lock(mutex_);
      media_requests_.clear();
    }
    const auto before = primary();
    EXPECT_EQ(start(file_ref), "error: " + c.code);
    EXPECT_EQ(primary(), before);
    std::size_t from_proxy = 0;
    const auto seen = media_requests();
    for (const auto& request : seen) {
      EXPECT_EQ(request.target, kMediaPath);
      if (request.headers.at("user-agent") != archives::kProviderUserAgent) ++from_proxy;
    }
    if (c.redirect.empty()) {
      EXPECT_TRUE(seen.empty());  // refused before any media request
    } else {
      EXPECT_EQ(from_proxy, 1u);  // the redirected probe, never its target
    }
  }
}

TEST_F(ProviderPlayback, ADownloadOfAProviderFileIsRefused) {
  const auto file_ref = take_in();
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
