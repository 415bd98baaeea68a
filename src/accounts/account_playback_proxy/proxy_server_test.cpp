// The progressive account playback proxy against a scripted upstream: a body passed through piece
// by piece while the upstream is still producing it, the refusals and their 502 replies, peers
// and connection limits, the lease and the shutdown.
#include "accounts/account_playback_proxy/proxy_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include "sharing/casting/cast_relay_test_support.h"
#include "shell/await_in_test.h"
#include "shell/runtime.h"

namespace zorvex::accounts {
namespace {

using sharing::testing::RawConnection;
using sharing::testing::relay_exchange;

// An upstream whose answer head is fixed and whose body pieces the test hands over one by one;
// a read waits for the next piece (absent: the end) or for the proxy to stop the transfer.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(ProxyUpstreamResponse head) : head_(std::move(head)) {}

  void push(std::optional<std::string> piece) {
    std::lock_guard lock(mutex_);
    pieces_.push_back(std::move(piece));
    changed_.notify_all();
  }
  std::vector<std::optional<std::string>> ranges() {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

  ProxyUpstreamOpen open() {
    return [this](const std::string&, const std::optional<std::string>& range,
                  std::stop_token stop) -> Result<ProxyUpstreamResponse> {
      {
        std::lock_guard lock(mutex_);
        ranges_.push_back(range);
      }
      ProxyUpstreamResponse response = head_;
      response.next_chunk = [this, stop]() -> Result<std::optional<std::string>> {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [this] { return !pieces_.empty(); })) return fail("account-proxy-network-failed");
        auto piece = std::move(pieces_.front());
        pieces_.pop_front();
        return piece;
      };
      return response;
    };
  }

 private:
  ProxyUpstreamResponse head_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::optional<std::string>> pieces_;
  std::vector<std::optional<std::string>> ranges_;
};

ProxyUpstreamResponse answer(std::uint16_t status, std::optional<std::string> type,
                             std::optional<std::uint64_t> length = std::nullopt) {
  return ProxyUpstreamResponse{.status = status, .content_type = std::move(type), .content_length = length};
}

// The first bytes of an MP4 file, padded to `size`.
std::string mp4_piece(std::size_t size, char fill) {
  std::string piece("\0\0\0\x20" "ftypisom", 12);
  piece.resize(size, fill);
  return piece;
}

struct Proxy {
  shell::Runtime runtime{shell::Runtime::Options{2, 1, 4}};
  std::optional<AccountProxyHandle> handle;
  sharing::testing::RelayAddress address;

  explicit Proxy(ProxyUpstreamOpen upstream) {
    auto started = account_playback_proxy_listen(
        runtime, {.primary_url = "https://stream.test/movie.mp4",
                  .upstream = std::move(upstream),
                  .own_origin = [](std::string_view origin) { return origin == "zorvex://app"; }});
    EXPECT_TRUE(started) << started.error().code;
    if (!started) return;
    handle.emplace(std::move(*started));
    address = sharing::testing::split_relay_address(handle->media_address());
  }
  Result<void> shutdown() { return zorvex::testing::await_in_test(shutdown_account_proxy(*handle)); }
  ~Proxy() {
    if (handle) (void)shutdown();
  }
  std::string request(std::string_view method = "GET", std::string_view headers = "") const {
    return sharing::testing::browser_request(address, headers, method);
  }
};

TEST(AccountProxyServer, MediaAddressIsTheLoopbackWithTwoRandomTokens) {
  ScriptedUpstream upstream(answer(200, "video/mp4"));
  Proxy first(upstream.open());
  Proxy second(upstream.open());
  const std::regex form(R"(http://127\.0\.0\.1:[0-9]+/account/[0-9a-f]{64}/media/[0-9a-f]{64})");
  EXPECT_TRUE(std::regex_match(first.handle->media_address(), form)) << first.handle->media_address();
  EXPECT_NE(first.address.path, second.address.path);
  EXPECT_NE(first.address.path.substr(9, 64), first.address.path.substr(first.address.path.size() - 64));
}

TEST(AccountProxyServer, StreamsEachUpstreamPieceBeforeTheNextExists) {
  ScriptedUpstream upstream(answer(200, "video/mp4"));
  Proxy proxy(upstream.open());
  const std::string first = mp4_piece(600, 'a');
  const std::string second(70000, 'b');  // more than one written piece
  upstream.push(first);
  RawConnection client(proxy.address.port);
  client.send(proxy.request());
  // The head and the first piece arrive while the upstream has nothing more to give.
  const std::string start = client.read_until(first.substr(590) + "\r\n");
  ASSERT_TRUE(start.starts_with("HTTP/1.1 200 Response\r\nContent-Type: video/mp4\r\n")) << start.substr(0, 200);
  EXPECT_NE(start.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(start.find("\r\n\r\n258\r\n" + first + "\r\n"), std::string::npos);
  upstream.push(second);
  const std::string middle = client.read_until("1170\r\n" + std::string(4464, 'b') + "\r\n");
  // Pieces of at most 64 KiB: 65,536 and then the remaining 4,464 bytes.
  EXPECT_TRUE(middle.starts_with("10000\r\n" + second.substr(0, 65536) + "\r\n1170\r\n")) << middle.substr(0, 20);
  upstream.push(std::nullopt);
  const auto rest = client.read_all();
  EXPECT_EQ(rest.text, "0\r\n\r\n");
  EXPECT_EQ(upstream.ranges(), std::vector<std::optional<std::string>>{std::nullopt});
}

TEST(AccountProxyServer, RangeHeadAndOptionsRequests) {
  ScriptedUpstream upstream(answer(206, "application/json", 600));
  Proxy proxy(upstream.open());
  const std::string body = mp4_piece(600, 'r');
  upstream.push(body);
  upstream.push(std::nullopt);
  auto head = relay_exchange(proxy.address.port, proxy.request("HEAD", "Range: bytes=0-599\r\n"));
  EXPECT_EQ(head.status_line(), "HTTP/1.1 206 Response");
  // Sniffed from the bytes: the upstream's type is not one a player takes.
  EXPECT_EQ(head.header("Content-Type"), "video/mp4");
  EXPECT_EQ(head.header("Content-Length"), "600");
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(upstream.ranges(), std::vector<std::optional<std::string>>{"bytes=0-599"});

  auto options = relay_exchange(proxy.address.port, proxy.request("OPTIONS", "Origin: zorvex://app\r\n"));
  EXPECT_EQ(options.status_line(), "HTTP/1.1 204 Response");
  EXPECT_EQ(options.header("Access-Control-Allow-Origin"), "zorvex://app");
  EXPECT_EQ(options.body(), "");
}

TEST(AccountProxyServer, FailuresBeforeTheResponseAre502WithTheirCode) {
  struct Case {
    ProxyUpstreamResponse head;
    std::vector<std::optional<std::string>> body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {answer(404, "text/html"), {}, "account-proxy-upstream-404"},
      {answer(204, std::nullopt), {}, "account-proxy-upstream-refused"},
      {answer(200, "video/mp4"), {std::nullopt}, "account-proxy-content-empty"},
      {answer(200, "text/html"), {"\xEF\xBB\xBF\r\n<!DOCTYPE HTML><html>", std::nullopt}, "account-proxy-content-page"},
      {answer(200, "application/json"), {"just some words", std::nullopt}, "account-proxy-content-not-video"},
      {answer(200, "audio/mpeg", 33554433), {std::string(600, 'm')}, "account-proxy-body-limit"},
      {answer(200, "video/mp4"), {"#EXTM3U\n#EXTINF:1,\nsegment.ts\n", std::nullopt}, "account-proxy-content-refused"},
      {ProxyUpstreamResponse{.status = 206, .content_type = "video/mp4", .content_range = "bytes 9-1/10"},
       {},
       "account-proxy-range-refused"},
  };
  for (const auto& c : cases) {
    ScriptedUpstream upstream(c.head);
    for (const auto& piece : c.body) upstream.push(piece);
    Proxy proxy(upstream.open());
    const auto reply = relay_exchange(proxy.address.port, proxy.request());
    EXPECT_EQ(reply.text, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n"
                          "Cache-Control: no-store\r\nX-Zorv-Proxy-Error: " + c.code + "\r\n\r\n")
        << c.code;
  }
}

TEST(AccountProxyServer, HostileRequestsNeverReachTheUpstream) {
  ScriptedUpstream upstream(answer(200, "video/mp4"));
  Proxy proxy(upstream.open());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(proxy.address.port) + "\r\n";
  const std::string session = proxy.address.path.substr(0, proxy.address.path.rfind('/') + 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET " + session + std::string(64, '0') + " HTTP/1.1\r\n" + host + "\r\n", "account-proxy-resource-refused"},
      {"GET /account/" + std::string(64, '0') + proxy.address.path.substr(73) + " HTTP/1.1\r\n" + host + "\r\n",
       "account-proxy-resource-refused"},
      {"GET " + session + "../../../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", "account-proxy-resource-refused"},
      {"GET " + proxy.address.path + " HTTP/1.1\r\nHost: localhost\r\n\r\n", "account-proxy-host-refused"},
      {"POST " + proxy.address.path + " HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi",
       "account-proxy-request-refused"},
      {proxy.request() + proxy.request(), "account-proxy-request-refused"},
      {proxy.request("GET", "Origin: http://evil.test\r\n"), "account-proxy-origin-refused"},
  };
  for (const auto& [request, code] : cases) {
    const auto reply = relay_exchange(proxy.address.port, request);
    EXPECT_EQ(reply.status_line(), "HTTP/1.1 502 Bad Gateway") << request.substr(0, 90);
    EXPECT_EQ(reply.header("X-Zorv-Proxy-Error"), code) << request.substr(0, 90);
  }
  // Another loopback address is another peer: closed without a byte.
  const auto other_peer = relay_exchange(proxy.address.port, proxy.request(), "127.0.0.2");
  EXPECT_TRUE(other_peer.connected);
  EXPECT_EQ(other_peer.text, "");
  EXPECT_TRUE(upstream.ranges().empty());
}

TEST(AccountProxyServer, FifthConnectionIsClosedUnanswered) {
  ScriptedUpstream upstream(answer(200, "video/mp4"));
  Proxy proxy(upstream.open());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawConnection>(proxy.address.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto fifth = relay_exchange(proxy.address.port, proxy.request());
  EXPECT_TRUE(fifth.connected);
  EXPECT_EQ(fifth.text, "");
  // The silent four are refused once their 3 s for the request head have passed.
  EXPECT_EQ(held.front()->read_all().header("X-Zorv-Proxy-Error"), "account-proxy-request-refused");
}

TEST(AccountProxyServer, RenewAndShutdown) {
  ScriptedUpstream upstream(answer(200, "video/mp4"));
  Proxy proxy(upstream.open());
  EXPECT_TRUE(renew_account_proxy(*proxy.handle));
  EXPECT_EQ(account_proxy_media_address(*proxy.handle), proxy.handle->media_address());
  // A shutdown ends a transfer that is waiting on the upstream.
  upstream.push(mp4_piece(600, 's'));
  RawConnection streaming(proxy.address.port);
  streaming.send(proxy.request());
  EXPECT_NE(streaming.read_until(std::string(10, 's')).find("200 Response"), std::string::npos);
  EXPECT_TRUE(proxy.shutdown());
  EXPECT_TRUE(proxy.shutdown());
  streaming.read_all();
  EXPECT_FALSE(RawConnection(proxy.address.port).connected());
  EXPECT_EQ(renew_account_proxy(*proxy.handle).error().code, "account-proxy-expired");
  EXPECT_EQ(account_proxy_media_address(*proxy.handle), std::nullopt);
}

}  // namespace
}  // namespace zorvex::accounts
