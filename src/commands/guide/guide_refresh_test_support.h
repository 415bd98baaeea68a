// The refresh and retention command tests' guide: an XMLTV document generated around the wall
// clock, served by a loopback server that sends validators, answers a matching conditional
// request with 304, and can fail or stall on demand.
#pragma once


#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include "discovery/gzip_test_support.h"
#include "discovery/test_http_server.h"

namespace zorvex::guide_commands::testing {

inline constexpr std::int64_t kGuideHour = 3'600'000;

// "YYYYMMDDhhmmss +0000" of Unix milliseconds.
inline std::string xmltv_time(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S +0000", &utc);
  return text;
}

// Channels c1..c<channels>, each with half-hour programmes from `from_ms` on.
inline std::string generated_guide(int channels, int programs_each, std::int64_t from_ms) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
  for (int c = 1; c <= channels; ++c) {
    xml += "<channel id=\"c" + std::to_string(c) + "\"><display-name>Channel " + std::to_string(c) +
           "</display-name></channel>\n";
  }
  for (int c = 1; c <= channels; ++c) {
    for (int p = 0; p < programs_each; ++p) {
      const std::int64_t start = from_ms + p * kGuideHour / 2;
      xml += "<programme start=\"" + xmltv_time(start) + "\" stop=\"" + xmltv_time(start + kGuideHour / 2) +
             "\" channel=\"c" + std::to_string(c) + "\"><title>Show " + std::to_string(p) +
             "</title><desc>Episode of channel " + std::to_string(c) + "</desc></programme>\n";
    }
  }
  return xml + "</tv>\n";
}

inline std::string gzipped(std::string_view text) { return discovery::testing::gzip_text(text); }

inline constexpr std::string_view kGuideEtag = "\"guide-v1\"";
inline constexpr std::string_view kGuideLastModified = "Sat, 19 Dec 2026 06:00:00 GMT";

// Serves `body` at any path with an ETag and a Last-Modified; 304 when the request carries the
// ETag. `mode` switches to a 500 or to a body that stalls after its first half.
class GuideServer {
 public:
  enum class Mode { Serve, Fail, Stall, Late };  // Late: the answer after 300 ms
  std::atomic<Mode> mode{Mode::Serve};
  std::atomic<int> bodies_sent{0};  // whole documents
  std::atomic<bool> stalled{false};  // a stalled body is being held

  explicit GuideServer(std::string body, std::string_view encoding = "")
      : body_(std::move(body)), encoding_(encoding), server_([this](const auto& request, auto& connection) {
          answer(request, connection);
        }) {}

  std::string url(std::string_view path = "/guide.xml") const { return server_.url(path); }
  std::vector<discovery::testing::ReceivedRequest> requests() const { return server_.requests(); }
  void wait_for_request() const {
    for (int i = 0; i < 500 && server_.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whether the last request was conditional.
  bool last_was_conditional() const {
    const auto seen = requests();
    return !seen.empty() && seen.back().headers.contains("if-none-match");
  }

 private:
  void answer(const discovery::testing::ReceivedRequest& request, discovery::testing::Connection& connection) {
    const std::string validators =
        "ETag: " + std::string(kGuideEtag) + "\r\nLast-Modified: " + std::string(kGuideLastModified) + "\r\n";
    const std::string encoding = encoding_.empty() ? "" : "Content-Encoding: " + encoding_ + "\r\n";
    switch (mode.load()) {
      case Mode::Fail: connection.send(discovery::testing::TestHttpServer::response(500, "down")); return;
      case Mode::Stall: {
        const std::string full = discovery::testing::TestHttpServer::response(200, body_, validators + encoding);
        connection.send(std::string_view(full).substr(0, full.size() - body_.size() / 2));
        stalled = true;
        connection.hold(std::chrono::seconds(20));
        return;
      }
      case Mode::Late: connection.pause(std::chrono::milliseconds(300)); break;
      case Mode::Serve: break;
    }
    const auto match = request.headers.find("if-none-match");
    if (match != request.headers.end() && match->second == kGuideEtag) {
      connection.send("HTTP/1.1 304 Not Modified\r\nConnection: close\r\n" + validators + "\r\n");
      return;
    }
    connection.send(discovery::testing::TestHttpServer::response(200, body_, validators + encoding));
    ++bodies_sent;
  }

  std::string body_;
  std::string encoding_;
  discovery::testing::TestHttpServer server_;
};

}  // namespace zorvex::guide_commands::testing
