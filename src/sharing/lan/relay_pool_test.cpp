// The relay's client pool: one client per scheme, host, port and resolved address set, the least
// recently used of eight evicted, closing final; the pooled fetch pinning each hop to the
// addresses its own host resolved to, against loopback upstreams reached through a test route;
// and bodies arriving whole and unchanged whatever pieces the upstream sends them in.
#include "sharing/lan/relay_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "discovery/test_http_server.h"

namespace zorvex::sharing::lan {
namespace {

using discovery::IpAddress;
using discovery::testing::ip;
using discovery::testing::TestHttpServer;

discovery::Url url(std::string_view text) { return *discovery::parse_url(text); }

TEST(RelayClientPool, KeysByTheSchemeHostPortAndSortedAddresses) {
  RelayClientPool pool;
  const std::vector<IpAddress> one{ip("93.184.216.34"), ip("2606:2800:220:1::1")};
  auto first = pool.client(url("https://a.example/x.m3u8"), one);
  ASSERT_TRUE(first) << first.error().code;
  struct Case {
    const char* what;
    const char* address;
    std::vector<IpAddress> addresses;
    bool same;
  };
  const Case cases[] = {
      {"another path, the addresses reordered and repeated", "https://a.example/y.ts",
       {ip("2606:2800:220:1::1"), ip("93.184.216.34"), ip("93.184.216.34")}, true},
      {"the default port written out", "https://a.example:443/y.ts", one, true},
      {"another host on the same addresses", "https://b.example/x.m3u8", one, false},
      {"the host's answer changed", "https://a.example/x.m3u8", {ip("93.184.216.35"), ip("2606:2800:220:1::1")}, false},
      {"one address fewer", "https://a.example/x.m3u8", {ip("93.184.216.34")}, false},
      {"another port", "https://a.example:8443/x.m3u8", one, false},
      {"plain http", "http://a.example/x.m3u8", one, false},
  };
  for (const auto& c : cases) {
    auto client = pool.client(url(c.address), c.addresses);
    ASSERT_TRUE(client) << c.what;
    EXPECT_EQ(client->get() == first->get(), c.same) << c.what;
  }
}

TEST(RelayClientPool, EvictsTheLeastRecentlyUsedOfEight) {
  RelayClientPool pool;
  const auto acquire = [&pool](std::size_t host) {
    auto client = pool.client(url("https://h" + std::to_string(host) + ".example/"), std::vector{ip("93.184.216.34")});
    EXPECT_TRUE(client);
    return client ? *client : nullptr;
  };
  std::vector<std::shared_ptr<const discovery::HttpClient>> held;
  for (std::size_t host = 0; host < 8; ++host) held.push_back(acquire(host));
  for (std::size_t host = 0; host < 8; ++host) EXPECT_EQ(acquire(host), held[host]) << "eight fit: " << host;
  // Host 0 used last: the ninth key evicts host 1, the least recently used.
  EXPECT_EQ(acquire(0), held[0]);
  const auto ninth = acquire(8);
  EXPECT_EQ(acquire(0), held[0]);
  EXPECT_NE(acquire(1), held[1]) << "host 1 was evicted and built again";
  // Building host 1 again evicted host 2; the ninth is still there.
  EXPECT_EQ(acquire(8), ninth);
  EXPECT_NE(acquire(2), held[2]);
}

TEST(RelayClientPool, RefusesAddressesWithoutHostOrPortAndEverythingOnceClosed) {
  RelayClientPool pool;
  const std::vector addresses{ip("93.184.216.34")};
  EXPECT_EQ(pool.client(url("mailto:someone@a.example"), addresses).error().code, "upstream-host-refused");
  EXPECT_EQ(pool.client(url("foo://a.example/x"), addresses).error().code, "upstream-port-refused");
  ASSERT_TRUE(pool.client(url("https://a.example/"), addresses));
  pool.close();
  pool.close();
  EXPECT_EQ(pool.client(url("https://a.example/"), addresses).error().code, "upstream-session-closed");
}

// Names answered from a table the test may change between fetches.
class ChangingResolver final : public discovery::HostResolver {
 public:
  void set(const std::string& host, std::vector<IpAddress> addresses) {
    std::lock_guard lock(mutex_);
    answers_[host] = std::move(addresses);
  }
  Result<std::vector<IpAddress>> resolve(std::string_view host) const override {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find(std::string(host));
    if (found == answers_.end()) return fail("dns-failure");
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<IpAddress>> answers_;
};

// Keep-alive upstreams answering `body`; a request for "/hop" is sent on to `next`.
TestHttpServer upstream(std::string body, std::string next = {}) {
  return TestHttpServer([body = std::move(body), next = std::move(next)](const discovery::testing::ReceivedRequest& request,
                                                                        discovery::testing::Connection& connection) {
    connection.keep_open();
    if (request.target == "/hop" && !next.empty()) {
      connection.send("HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: " + next + "\r\n\r\n");
    } else {
      connection.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body);
    }
  });
}

TEST(RelayClientPool, EachHopConnectsOnlyToTheAddressesItsHostResolvedTo) {
  TestHttpServer first = upstream("first", "http://b.test/segment.ts");
  TestHttpServer second = upstream("second");
  // 93.184.216.34 is the first upstream, 93.184.216.35 the second.
  const std::map<IpAddress, std::uint16_t, decltype([](const IpAddress& a, const IpAddress& b) { return a.bytes < b.bytes; })>
      ports{{ip("93.184.216.34"), first.port()}, {ip("93.184.216.35"), second.port()}};
  auto resolver = std::make_shared<ChangingResolver>();
  resolver->set("a.test", {ip("93.184.216.34")});
  resolver->set("b.test", {ip("93.184.216.35")});
  auto pool = std::make_shared<RelayClientPool>(discovery::NetworkAccess{
      .resolver = resolver,
      .route = [ports](const discovery::SocketTarget& checked) {
        return discovery::SocketTarget{ip("127.0.0.1"), ports.at(checked.address)};
      }});
  const auto fetch = pooled_relay_fetch(pool);
  const auto body = [&fetch](std::string_view address) {
    auto fetched = fetch(url(address), std::nullopt, true, {});
    return fetched ? fetched->body : fetched.error().code;
  };

  EXPECT_EQ(body("http://a.test/segment.ts"), "first");
  EXPECT_EQ(body("http://a.test/segment.ts"), "first");
  EXPECT_EQ(first.accepted_connections(), 1u) << "the second request reused the connection";
  ASSERT_FALSE(first.requests().empty());
  EXPECT_FALSE(first.requests().front().headers.contains("user-agent")) << "pooled clients send no user agent";
  EXPECT_EQ(first.requests().front().headers.at("accept"), "*/*");
  // The name now answers the second upstream's address: its kept connection to the first one
  // must not carry the request.
  resolver->set("a.test", {ip("93.184.216.35")});
  EXPECT_EQ(body("http://a.test/segment.ts"), "second");
  EXPECT_EQ(first.requests().size(), 2u);

  // A redirect to another host is resolved and pinned on its own.
  resolver->set("a.test", {ip("93.184.216.34")});
  auto redirected = fetch(url("http://a.test/hop"), std::nullopt, true, {});
  ASSERT_TRUE(redirected) << redirected.error().code;
  EXPECT_EQ(redirected->body, "second");
  EXPECT_EQ(redirected->final_url.href(), "http://b.test/segment.ts");
  // A host answering a private address is never contacted, and neither is a refused redirect.
  resolver->set("a.test", {ip("10.0.0.7")});
  EXPECT_EQ(body("http://a.test/segment.ts"), "upstream-address-refused");
  EXPECT_EQ(body("http://c.test/segment.ts"), "upstream-dns-failed");
  EXPECT_EQ(fetch(url("http://a.test/x"), std::nullopt, false, {}).error().code, "upstream-http-approval-required");
  EXPECT_EQ(first.requests().size(), 3u);
}


// Bytes that differ from position to position, so a piece lost, repeated or moved shows.
std::string numbered_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

// How an upstream sends one body: with or without a Content-Length (then chunked), and in
// pieces of `piece` bytes with a pause between them (0: in one write).
struct BodyShape {
  const char* what;
  std::string body;
  bool declared;
  std::size_t piece;
  bool playlist;
};

TestHttpServer shaped_upstream(const BodyShape& shape) {
  return TestHttpServer([shape](const discovery::testing::ReceivedRequest&, discovery::testing::Connection& connection) {
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    head += shape.declared ? "Content-Length: " + std::to_string(shape.body.size()) + "\r\n"
                           : std::string("Transfer-Encoding: chunked\r\n");
    connection.send(head + "\r\n");
    const std::size_t piece = shape.piece == 0 ? shape.body.size() : shape.piece;
    for (std::size_t at = 0; at < shape.body.size(); at += piece) {
      const std::string_view part = std::string_view(shape.body).substr(at, piece);
      if (shape.declared) {
        connection.send(part);
      } else {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        connection.send(std::string(size) + std::string(part) + "\r\n");
      }
      if (shape.piece != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!shape.declared) connection.send("0\r\n\r\n");
  });
}

TEST(RelayFetch, BodiesArriveWholeAndUnchangedWhateverPiecesTheyComeIn) {
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n";
  const BodyShape shapes[] = {
      {"2 MiB and some, declared, one write", numbered_bytes((2 << 20) + 7), true, 0, false},
      {"2 MiB and some, chunked, one write", numbered_bytes((2 << 20) + 7), false, 0, false},
      {"300 KB in 70,000-byte pieces, declared", numbered_bytes(300000), true, 70000, false},
      {"300 KB in 70,000-byte pieces, chunked", numbered_bytes(300000), false, 70000, false},
      {"5 bytes, shorter than the sniffed start", "abcde", true, 0, false},
      {"a playlist whose start comes 3 bytes at a time", playlist, true, 3, true},
      {"an empty body", "", true, 0, false},
  };
  for (const auto& shape : shapes) {
    TestHttpServer server = shaped_upstream(shape);
    const discovery::NetworkAccess access{
        .resolver = std::make_shared<discovery::testing::TableResolver>(
            std::map<std::string, std::vector<IpAddress>>{{"stream.test", {ip("93.184.216.34")}}}),
        .route = discovery::testing::loopback_route(server.port())};
    // The whole resource, as the cast relay fetches it.
    auto whole = stateless_relay_fetch(access)(url("http://stream.test/a"), std::nullopt, true, {});
    ASSERT_TRUE(whole) << shape.what << ": " << whole.error().code;
    EXPECT_EQ(whole->body.size(), shape.body.size()) << shape.what;
    EXPECT_TRUE(whole->body == shape.body) << shape.what;
    // The pieces, as the LAN relay streams them: none over 64 KiB, together the body.
    auto client = std::make_shared<const discovery::HttpClient>(make_relay_client(true, false, access));
    auto opened = fetch_relay_response(client, url("http://stream.test/a"), std::nullopt,
                                       std::chrono::steady_clock::now() + std::chrono::seconds(20), {});
    ASSERT_TRUE(opened) << shape.what << ": " << opened.error().code;
    EXPECT_EQ(opened->is_playlist, shape.playlist) << shape.what;
    std::string streamed;
    while (true) {
      auto piece = read_relay_body(*opened, {});
      ASSERT_TRUE(piece) << shape.what << ": " << piece.error().code;
      if (!*piece) break;
      EXPECT_FALSE((*piece)->empty()) << shape.what;
      EXPECT_LE((*piece)->size(), discovery::kHttpChunkLimit) << shape.what;
      streamed += **piece;
    }
    EXPECT_TRUE(streamed == shape.body) << shape.what;
  }
}

}  // namespace
}  // namespace zorvex::sharing::lan
