// Tests only: a raw client for the relay (exact bytes out, the whole answer in, from a chosen
// local address), an HLS stream made with ffmpeg at test time and served by a loopback upstream,
// and the network access that routes the public test host onto that upstream.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/test_http_server.h"

namespace zorvex::sharing::testing {

// The upstream host of the tests: a name that resolves to a public address, routed to loopback.
inline constexpr std::string_view kUpstreamHost = "stream.test";

inline discovery::NetworkAccess routed_access(std::uint16_t upstream_port) {
  using discovery::testing::ip;
  return discovery::NetworkAccess{
      .resolver = std::make_shared<discovery::testing::TableResolver>(
          std::map<std::string, std::vector<discovery::IpAddress>>{{std::string(kUpstreamHost), {ip("93.184.216.34")}}}),
      .route = discovery::testing::loopback_route(upstream_port)};
}

inline std::string upstream_url(std::string_view path) { return "http://" + std::string(kUpstreamHost) + std::string(path); }

struct RawReply {
  bool connected = false;
  std::string text;  // everything the relay wrote before closing; empty when it answered nothing

  std::string status_line() const { return text.substr(0, text.find("\r\n")); }
  std::string body() const {
    const auto end = text.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : text.substr(end + 4);
  }
  std::optional<std::string> header(std::string_view name) const {
    const std::string head = text.substr(0, text.find("\r\n\r\n"));
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with(std::string(name) + ": ")) return line.substr(name.size() + 2);
    }
    return std::nullopt;
  }
};

// An open connection to the relay, from `local_ip`.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const char* local_ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, local_ip, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&relay), sizeof relay) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  // Reads until the relay closes (or 30 s pass).
  RawReply read_all() {
    RawReply reply{connected_, std::exchange(pending_, {})};
    char buffer[65536];
    while (connected_) {
      const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      reply.text.append(buffer, static_cast<std::size_t>(got));
    }
    return reply;
  }
  // Reads until everything read so far contains `marker` (or the relay closes, or 30 s pass)
  // and answers all of it; later reads continue after it.
  std::string read_until(std::string_view marker) {
    char buffer[65536];
    while (connected_ && pending_.find(marker) == std::string::npos) {
      const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
    return std::exchange(pending_, {});
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// One HTTP/1.1 chunk of `piece`.
inline std::string chunk_of(std::string_view piece) {
  std::ostringstream length;
  length << std::hex << piece.size();
  return length.str() + "\r\n" + std::string(piece) + "\r\n";
}

// The body of a chunked reply put back together; empty when the framing is broken or (with
// `until_end`) the closing chunk is missing. Without `until_end`, the complete chunks so far.
inline std::string dechunked(std::string_view body, bool until_end = true) {
  std::string out;
  while (true) {
    const auto line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return until_end ? std::string() : out;
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + line_end, size, 16);
    if (error != std::errc() || end != body.data() + line_end) return {};
    if (body.size() < line_end + 2 + size + 2) return until_end ? std::string() : out;
    if (size == 0) return out;
    out.append(body.substr(line_end + 2, size));
    body.remove_prefix(line_end + 2 + size + 2);
  }
}

inline RawReply relay_exchange(std::uint16_t port, std::string_view request, const char* local_ip = "127.0.0.1") {
  RawConnection connection(port, local_ip);
  connection.send(request);
  return connection.read_all();
}

inline std::string get_request(std::string_view path, std::string_view extra_headers = "",
                               std::string_view method = "GET") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra_headers) + "\r\n";
}

// The port and path of a relay address "http://127.0.0.1:PORT/media/TOKEN".
struct RelayAddress {
  std::uint16_t port = 0;
  std::string path;
};
inline RelayAddress split_relay_address(std::string_view address) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!address.starts_with(kPrefix)) return {};
  address.remove_prefix(kPrefix.size());
  const auto slash = address.find('/');
  return {static_cast<std::uint16_t>(std::stoi(std::string(address.substr(0, slash)))),
          std::string(address.substr(slash))};
}

// A request for `address` with the Host header a browser sends for it ("127.0.0.1:PORT").
inline std::string browser_request(const RelayAddress& address, std::string_view extra_headers = "",
                                   std::string_view method = "GET") {
  return std::string(method) + " " + address.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(address.port) +
         "\r\n" + std::string(extra_headers) + "\r\n";
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A directory removed with everything in it when the test program ends.
struct ScratchMedia {
  std::filesystem::path path;
  ~ScratchMedia() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// An H.264/AAC HLS stream of three one-second MPEG-TS segments, made once per test program in
// a fresh directory.
inline const std::filesystem::path& hls_fixture() {
  static const ScratchMedia media{[] {
    auto dir = std::filesystem::temp_directory_path() / ("zorvex-relay-hls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x90:rate=25:duration=3 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -c:v libx264 -preset ultrafast "
        "-pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac -ac 2 -f hls -hls_time 1 "
        "-hls_list_size 0 -hls_segment_filename '" + (dir / "seg%03d.ts").string() + "' '" +
        (dir / "index.m3u8").string() + "'";
    if (std::system(command.c_str()) != 0) std::filesystem::remove_all(dir);
    return dir;
  }()};
  return media.path;
}

// Serves the files of `directory` under "/live/", 404 for anything else.
inline discovery::testing::TestHttpServer::Handler serve_directory(std::filesystem::path directory) {
  return [directory](const discovery::testing::ReceivedRequest& request, discovery::testing::Connection& c) {
    const std::string prefix = "/live/";
    const std::string name = request.target.starts_with(prefix) ? request.target.substr(prefix.size()) : "";
    const auto path = directory / name;
    if (name.empty() || name.find('/') != std::string::npos || !std::filesystem::is_regular_file(path)) {
      c.send(discovery::testing::TestHttpServer::response(404, "missing"));
      return;
    }
    const std::string type = name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t";
    c.send(discovery::testing::TestHttpServer::response(200, read_file(path), "Content-Type: " + type + "\r\n"));
  };
}

}  // namespace zorvex::sharing::testing
