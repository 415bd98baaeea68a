/*
 * Runs the provider media inspection against a loopback server, so the rereading of the item and
 * the range probes go through real requests. SetUp builds the stored item directly from an asset
 * list, without a request. Each test then sets the media, its type or the asset list that serve
 * answers with, and calls the inspection. The served state is shared between the test and the
 * server's callback, so both reach it under one mutex. The media is generated with ffmpeg, and
 * without that tool the tests are skipped.
 */
#include "archives/archive_playability/provider_item_recheck.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <map>
#include <mutex>

#include "archives/archive_provider_catalog/provider_catalog_test_support.h"
#include "archives/archive_provider_discovery/discover_test_support.h"
#include "archives/archive_provider_net/provider_network_test_support.h"
#include "archives/archive_provider_probe/provider_media_test_support.h"

namespace zorvex::archives {
namespace {

namespace dt = discovery::testing;
using namespace std::chrono_literals;

std::string code_in(const auto& result) { return result ? "ok" : result.error().code; }

// A NASA video item whose asset list and media file are served from the loopback server; the
// media answers range requests as the provider's file host does.
class ProviderMediaInspection : public testing::ProviderLoopbackTest {
 protected:
  // The skip comes first because it returns from SetUp and keeps the test body from running with a
  // half-built fixture.
  void SetUp() override {
    if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    respond_ = [this](const dt::ReceivedRequest& request, dt::Connection& connection) { serve(request, connection); };
    assets_ = testing::nasa_assets_body("A-11");
    // The stored item is what the discover step read from the same answers.
    auto stored = reread_provider_item(testing::nasa_item("A-11"), boost::json::parse(assets_));
    // A failed read must stop here, since the next line dereferences the result.
    ASSERT_TRUE(stored) << stored.error().code;
    item_ = std::move(*stored);
    // The tests take variants[0] as the file to inspect, so the asset list must yield exactly one
    // variant.
    ASSERT_EQ(item_.variants.size(), 1u);
  }

  static std::string generate(const std::string& name, const std::string& arguments) {
    return testing::generated_media(name, arguments);
  }

  // Copies the served state under the lock and answers from the copies, so no reply is sent while
  // the mutex is held. Every request is counted, the asset list's as well as the media's and those
  // answered with 404.
  void serve(const dt::ReceivedRequest& request, dt::Connection& connection) {
    std::string media, type, assets;
    {
      std::lock_guard lock(mutex_);
      media = media_;
      type = media_type_;
      assets = assets_;
      ++requests_;
    }
    if (request.target == "/asset/A-11") {
      connection.send(dt::TestHttpServer::response(200, assets));
      return;
    }
    // A media request without a range header gets 404 too, so an inspection that asked for the
    // whole file would fail the test.
    if (request.target != "/video/A-11/A-11~orig.mp4" || !request.headers.contains("range")) {
      connection.send(dt::TestHttpServer::response(404, ""));
      return;
    }
    connection.send(testing::media_range_reply(media, request.headers.at("range"), type));
  }

  // Takes both values by copy and moves them in under the lock; the next media request sees the
  // bytes and the type together.
  void serve_media(std::string bytes, std::string type = "video/mp4") {
    std::lock_guard lock(mutex_);
    media_ = std::move(bytes);
    media_type_ = std::move(type);
  }
  Result<VerifiedProviderMedia> inspect() { return inspect_provider_media_file(item_, item_.variants[0], call(10s)); }

  ProviderItem item_;
  std::mutex mutex_;
  std::string media_;
  std::string media_type_ = "video/mp4";
  std::string assets_;
  int requests_ = 0;
};

// The two MP4 cases differ only in where "moov" lies: with faststart it precedes the media data,
// without it the walk has to get past that data first. The size is compared with the whole file
// although only ranges are served.
TEST_F(ProviderMediaInspection, PlayableFilesAreVerifiedWithTheirCodecs) {
  const struct {
    const char* name;
    std::string arguments;
    std::string type;
    std::string video;
    std::string audio;
  } cases[] = {
      {"mp4 moov first", "-c:v libx264 -c:a aac -movflags +faststart -f mp4", "video/mp4", "h264", "aac"},
      {"mp4 moov last", "-c:v libx264 -c:a aac -f mp4", "video/mp4", "h264", "aac"},
      {"webm", "-c:v libvpx-vp9 -b:v 100k -c:a libopus -f webm", "video/webm", "vp9", "opus"},
  };
  for (const auto& c : cases) {
    const auto bytes = generate("playable", c.arguments);
    serve_media(bytes, c.type);
    const auto verified = inspect();
    ASSERT_TRUE(verified) << c.name << ": " << verified.error().code;
    EXPECT_EQ(verified->address, "https://images-assets.nasa.gov/video/A-11/A-11~orig.mp4") << c.name;
    EXPECT_EQ(verified->media_type, c.type) << c.name;
    EXPECT_EQ(verified->codecs.video_codec, c.video) << c.name;
    EXPECT_EQ(verified->codecs.audio_codec, c.audio) << c.name;
    EXPECT_EQ(verified->size, bytes.size()) << c.name;
    EXPECT_EQ(verified->provider, ProviderId::nasa) << c.name;
  }
}

TEST_F(ProviderMediaInspection, RefusedMediaAndChangedItems) {
  const auto playable = generate("playable", "-c:v libx264 -c:a aac -movflags +faststart -f mp4");
  std::string only_large = testing::nasa_assets_body("A-11");
  // The replaced text "~orig.mp4" is 9 characters long. The list then names only a "~large.mp4"
  // file, so the stored variant has no counterpart in it.
  only_large.replace(only_large.find("~orig.mp4"), 9, "~large.mp4");
  // The members after code have defaults, so a case states only what it changes. The run of 8000
  // 'x' bytes is longer than the first probe, which ends at byte 4095, so that case fails on
  // content and not on a short file.
  const struct {
    const char* name;
    std::string media;
    std::string code;
    std::string media_type = "video/mp4";
    std::string assets = testing::nasa_assets_body("A-11");
    std::optional<std::string> stored_size = {};
  } cases[] = {
      {"MPEG-4 Part 2 video", generate("part2", "-c:v mpeg4 -c:a aac -f mp4"),
       "public-archive-video-codec-unsupported"},
      {"MP3 audio beside H.264", generate("mp3", "-c:v libx264 -c:a libmp3lame -f mp4"),
       "public-archive-audio-codec-unsupported"},
      {"neither ftyp nor a WebM type", std::string(8000, 'x'), "public-archive-container-unverified"},
      // NASA lists no sizes: a size stored for the variant is one the provider no longer gives.
      {"a stored size the item no longer lists", playable, "public-archive-file-changed", "video/mp4",
       testing::nasa_assets_body("A-11"), "12"},
      {"the variant is gone", playable, "public-archive-file-unavailable", "video/mp4", only_large},
  };
  for (const auto& c : cases) {
    serve_media(c.media, c.media_type);
    {
      // The list is set for every case, so a changed one does not carry over to the next.
      std::lock_guard lock(mutex_);
      assets_ = c.assets;
    }
    // The size is put on a copy; item_ stays as SetUp read it for all cases.
    auto variant = item_.variants[0];
    variant.size_bytes = c.stored_size;
    EXPECT_EQ(code_in(inspect_provider_media_file(item_, variant, call(10s))), c.code) << c.name;
  }
}

// With a call of 0 ms the deadline has passed before the first step. The request count of 0 shows
// that the timeout comes before any network use, the asset list included.
TEST_F(ProviderMediaInspection, TheDeadlineEndsTheWalk) {
  serve_media(generate("late", "-c:v libx264 -c:a aac -f mp4"));
  EXPECT_EQ(code_in(inspect_provider_media_file(item_, item_.variants[0], call(0ms))), "public-archive-timeout");
  EXPECT_EQ(requests_, 0);
}

}  // namespace
}  // namespace zorvex::archives
