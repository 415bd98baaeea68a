// Fixtures of the archive playback tests: patterned media bytes, one raw request to a loopback
// proxy, and the archive's site and two of its nodes played by one loopback HTTPS server that
// answers byte ranges of a file (or whatever a test sets).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "archives/archive_playback_proxy/upstream_fetch.h"
#include "discovery/test_http_server.h"

namespace zorvex::archives {

inline std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// One raw request from `from` (127.0.0.1 unless stated) and everything the proxy wrote back
// until it closed the connection (or 10 s passed without a byte).
inline std::string round_trip(std::uint16_t port, std::string_view request, const char* from = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return "(refused)";
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  for (;;) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

namespace dt = discovery::testing;

// The archive's site and two of its nodes, played by one loopback HTTPS server.
class ArchiveUpstreamFixture {
 protected:
  static constexpr std::string_view kNode = "ia800204.us.archive.org";

  ArchiveUpstreamFixture()
      : identity_(dt::make_self_signed_identity({"archive.org", std::string(kNode), "ia600100.us.archive.org"})),
        upstream_([this](const dt::ReceivedRequest& request, dt::Connection& connection) { respond_(request, connection); },
                  identity_) {}

  // Every host resolves to `address` and every connection reaches the loopback server.
  ArchiveUpstreamAccess upstream_access(shell::Runtime& runtime, std::string_view address = "93.184.216.34") {
    ArchiveUpstreamAccess network;
    network.runtime = &runtime;
    const auto resolved = dt::ip(address);
    network.network.lookup = [resolved](const std::string&) -> Result<std::vector<discovery::IpAddress>> {
      return std::vector{resolved};
    };
    network.network.route = dt::loopback_route(upstream_.port());
    network.network.trusted_certificates_pem = identity_.certificate_pem;
    return network;
  }

  // Answers ranges of `bytes` at the download path, with `content_range_size` as the total.
  void answer_ranges(std::string bytes, std::uint64_t content_range_size, std::string_view path = "/download/abc/a.mp4",
                     std::string_view type = "video/mp4") {
    respond_ = [bytes, content_range_size, path = std::string(path), type = std::string(type)](
                   const dt::ReceivedRequest& request, dt::Connection& connection) {
      if (request.target != path) return void(connection.send(dt::TestHttpServer::response(404, "")));
      const auto range = request.headers.find("range");
      if (range == request.headers.end()) {
        return void(connection.send(dt::TestHttpServer::response(200, bytes, "Content-Type: " + type + "\r\n")));
      }
      const auto spec = range->second.substr(6);
      const auto start = std::stoull(spec.substr(0, spec.find('-')));
      const auto end = std::stoull(spec.substr(spec.find('-') + 1));
      connection.send(dt::TestHttpServer::response(
          206, bytes.substr(start, end - start + 1),
          "Content-Type: " + type + "\r\nContent-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) +
              "/" + std::to_string(content_range_size) + "\r\n"));
    };
  }

  dt::TlsIdentity identity_;
  std::function<void(const dt::ReceivedRequest&, dt::Connection&)> respond_;
  dt::TestHttpServer upstream_;
};

}  // namespace zorvex::archives
