// Guide files made at test time for the preview and upload command tests: XMLTV text of a given
// size, its gzip form, and a loopback server that serves one guide (optionally stalling before
// the body).
#pragma once


#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "commands/guide/guide_command_test_support.h"
#include "discovery/gzip_test_support.h"
#include "discovery/test_http_server.h"

namespace zorvex::guide_commands::testing {

// XMLTV instants of 2026-12-19 from hour `hour` (may pass 23: the next days).
inline std::string xmltv_time(int hour) {
  char text[32];
  std::snprintf(text, sizeof text, "202612%02d%02d0000 +0000", 19 + hour / 24, hour % 24);
  return text;
}

struct GuideShape {
  int channels = 2;
  int programs_per_channel = 3;
  bool stops = true;
  std::string title_padding;  // makes programmes larger, for big guides
};

// Channel ids "ch0".."chN"; programme k of a channel starts at hour k and lasts one hour.
inline std::string xmltv_guide(const GuideShape& shape) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
  for (int c = 0; c < shape.channels; ++c) {
    text += "<channel id=\"ch" + std::to_string(c) + "\"><display-name>Channel " + std::to_string(c) +
            "</display-name></channel>\n";
  }
  for (int c = 0; c < shape.channels; ++c) {
    for (int p = 0; p < shape.programs_per_channel; ++p) {
      text += "<programme channel=\"ch" + std::to_string(c) + "\" start=\"" + xmltv_time(p % 160) + "\"";
      if (shape.stops) text += " stop=\"" + xmltv_time(p % 160 + 1) + "\"";
      text += "><title>Show " + std::to_string(p) + shape.title_padding + "</title></programme>\n";
    }
  }
  return text + "</tv>\n";
}

using discovery::testing::gzip_text;

// Serves `body` at every path; with a stall, sends the headers and then waits (until the client
// hangs up or the stall ends) before the body.
class GuideFileServer {
 public:
  explicit GuideFileServer(std::string body, std::chrono::milliseconds stall = std::chrono::milliseconds(0),
                           std::optional<discovery::testing::TlsIdentity> tls = std::nullopt)
      : body_(std::move(body)),
        stall_(stall),
        server_([this](const discovery::testing::ReceivedRequest&, discovery::testing::Connection& connection) {
          if (stall_.count() == 0) {
            connection.send(discovery::testing::TestHttpServer::response(200, body_));
            return;
          }
          connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                          "\r\nConnection: close\r\n\r\n");
          connection.hold(stall_);
          connection.send(body_);
        },
        std::move(tls)) {}
  std::string url(std::string_view path = "/guide.xml") const { return server_.url(path); }
  std::size_t requests() const { return server_.requests().size(); }
  std::uint16_t port() const { return server_.port(); }

 private:
  std::string body_;
  std::chrono::milliseconds stall_;
  discovery::testing::TestHttpServer server_;
};

}  // namespace zorvex::guide_commands::testing
