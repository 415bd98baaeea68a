/*
 * Checks both source checks against local HTTP servers, often with the same server for the two,
 * because they report one situation differently: reachability fails with a JSON record of category
 * and phase, while health returns the status as a result or fails with a plain code. The deadline
 * test waits out real time limits and takes about 20 seconds.
 */
#include "discovery/source_checks.h"

#include <gtest/gtest.h>

#include "discovery/test_http_server.h"

namespace zorvex::discovery {
namespace {

using std::chrono::milliseconds;
using testing::Connection;
using testing::ReceivedRequest;
using testing::serving;
using testing::TestHttpServer;

TEST(SourceInspection, StatusOutside2xx) {
  const auto missing = serving(TestHttpServer::response(404, "gone"));
  EXPECT_EQ(inspect_source_reachability(missing.url("/"), true).error().reply(),
            R"({"category":"http","phase":"headers","status":404})");
  // The 404 that was a failure above is a successful probe here. Kind and type stay empty because
  // the body of such a response is not examined.
  const auto health = inspect_health_target(missing.url("/"), true, 20000);
  ASSERT_TRUE(health.has_value()) << health.error().reply();
  EXPECT_EQ(health->status, 404);
  EXPECT_FALSE(health->kind.has_value());
  EXPECT_FALSE(health->mime.has_value());

  const auto busy = serving(TestHttpServer::response(503, "", "Retry-After: 120\r\n"));
  EXPECT_EQ(inspect_health_target(busy.url("/"), true, 45000)->retry_after, "120");
  EXPECT_EQ(inspect_source_reachability(busy.url("/"), true).error().reply(),
            R"({"category":"http","phase":"headers","status":503,"retryAfter":"120"})");
  // The first value is one byte over the limit of 128, the second ends in bytes above 0x7E. Both
  // are dropped while the probe itself succeeds.
  for (const std::string& value : {std::string(129, '1'), std::string("12\xc3\xa9")}) {
    const auto odd = serving(TestHttpServer::response(503, "", "Retry-After: " + value + "\r\n"));
    EXPECT_FALSE(inspect_health_target(odd.url("/"), true, 20000)->retry_after.has_value());
  }
  // The health filter admits a tab inside the value.
  const auto tabbed = serving(TestHttpServer::response(503, "", "Retry-After: 1\t2\r\n"));
  EXPECT_EQ(inspect_health_target(tabbed.url("/"), true, 20000)->retry_after, "1\t2");
}

TEST(SourceInspection, DocumentKinds) {
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\na.ts\n";
  const auto hls = serving(
      TestHttpServer::response(200, playlist, "Content-Type: application/vnd.apple.mpegurl\r\n"));
  const auto inspection = inspect_source_reachability(hls.url("/"), true);
  ASSERT_TRUE(inspection.has_value()) << inspection.error().reply();
  EXPECT_EQ(inspection->kind, "hls");
  EXPECT_EQ(inspection->text, playlist);
  EXPECT_EQ(inspection->mime, "application/vnd.apple.mpegurl");

  // The literal is split because the "f" of "ftyp" is a hex digit and would be read as part of the
  // \x18 escape. The length of 4 + 8 = 12 is given because the text starts with zero bytes.
  const auto binary = serving(TestHttpServer::response(200, std::string("\0\0\0\x18"
                                                                        "ftypisom",
                                                                        12)));
  EXPECT_EQ(inspect_source_reachability(binary.url("/"), true)->kind, "media");
  EXPECT_FALSE(inspect_source_reachability(binary.url("/"), true)->text.has_value());

  // 12 + 130 = 142 bytes, over the 128 a health probe passes on. Health leaves the type out and
  // keeps the kind; reachability returns it in full.
  const std::string long_type = "video/mp2t; " + std::string(130, 'x');
  const auto typed =
      serving(TestHttpServer::response(200, "\x47", "Content-Type: " + long_type + "\r\n"));
  const auto health = inspect_health_target(typed.url("/"), true, 60000);
  ASSERT_TRUE(health.has_value()) << health.error().reply();
  EXPECT_EQ(health->kind, "media");
  EXPECT_FALSE(health->mime.has_value());
  EXPECT_EQ(inspect_source_reachability(typed.url("/"), true)->mime, long_type);
}

TEST(SourceInspection, AdmissionAndBudget) {
  const auto server = serving(TestHttpServer::response(200, "#EXTM3U\n"));
  EXPECT_EQ(inspect_source_reachability(server.url("/"), false).error().reply(),
            R"({"category":"url-policy-refused","phase":"unknown"})");
  EXPECT_EQ(inspect_health_target(server.url("/"), false, 20000).error().reply(), "url-policy-refused");
  // Budgets are particular values, not a range: 30000 is refused although it lies between 20000
  // and 45000, which are accepted.
  EXPECT_EQ(inspect_health_target(server.url("/"), true, 30000).error().reply(), "invalid-health-budget");
  EXPECT_TRUE(server.requests().empty());
}

// The deadlines are 20 s at least; both commands run into theirs against one trickling server.
TEST(SourceInspection, DeadlinesOverRequestAndBody) {
  // 300 pauses of 100 ms make 30 seconds, longer than both 20-second deadlines, and the steady
  // bytes keep the connection from falling idle. A failed send ends the handler once the client
  // has gone.
  const TestHttpServer trickle([](const ReceivedRequest&, Connection& c) {
    if (!c.send("HTTP/1.1 200 OK\r\n\r\n#EXTM3U\n")) return;
    for (int i = 0; i < 300; ++i) {
      c.pause(milliseconds(100));
      if (!c.send("#")) return;
    }
  });
  std::string reachability, health;
  // Run side by side, the two checks wait out their deadlines together, not one after the other.
  std::jthread first(
      [&] { reachability = inspect_source_reachability(trickle.url("/"), true).error().reply(); });
  std::jthread second(
      [&] { health = inspect_health_target(trickle.url("/"), true, 20000).error().reply(); });
  // Each string is written by its own thread, so both joins must come before the comparisons.
  first.join();
  second.join();
  EXPECT_EQ(reachability, R"({"category":"timeout","phase":"unknown"})");
  EXPECT_EQ(health, "timeout");
}

TEST(SourceInspection, Cancelled) {
  const TestHttpServer silent(
      [](const ReceivedRequest&, Connection& c) { c.hold(milliseconds(10000)); });
  std::stop_source stop;
  // Declared after `stop`, so the thread is joined before the stop source it uses is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    stop.request_stop();
  });
  // The caller's stop has to stay distinct from an expired deadline, which would read "timeout".
  EXPECT_EQ(inspect_health_target(silent.url("/"), true, 20000, stop.get_token()).error().reply(),
            "canceled");
}

}  // namespace
}  // namespace zorvex::discovery
