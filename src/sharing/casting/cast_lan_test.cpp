// Cast discovery against real receivers on a private network that each test process makes for
// itself: the process moves into a network namespace of its own (nothing it sends leaves it),
// and a veth pair joins it to a second namespace where the receivers run: Debian's gmediarender
// (its GStreamer sinks set to fakesink), a receiver announced by python3-zeroconf, and hostile
// mDNS and SSDP peers. Needs root for the namespaces; without it every test is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "discovery/test_http_server.h"
#include "sharing/casting/cast_discovery.h"
#include "sharing/casting/cast_lan_test_support.h"
#include "sharing/casting/cast_relay_test_support.h"
#include "sharing/casting/cast_sessions.h"
#include "sharing/casting/chromecast_client.h"
#include "sharing/casting/network_scope.h"
#include "sharing/mdns/dns_message.h"
#include "shell/await_in_test.h"
#include "shell/runtime.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zorvex::sharing::casting {
namespace {

bool g_private_network = false;

using testing::kLanHostilePeer;
using testing::kLanPeer;
using testing::kRendererUdn;
using testing::run_async;

void run(const std::string& command) { ASSERT_TRUE(testing::run_shell(command)) << command; }

class CastLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_private_network) GTEST_SKIP() << "needs root for a private network namespace";
    network_ = std::make_unique<testing::CastLanNetwork>(link());
    ASSERT_TRUE(network_->ok());
  }
  virtual testing::LanLink link() const { return testing::LanLink::ipv4; }

  testing::LanPeer& start(std::vector<std::string> argv) {
    auto* peer = network_->start(std::move(argv));
    EXPECT_NE(peer, nullptr) << "a peer did not start";
    return *peer;
  }
  void start_renderer() { ASSERT_NE(network_->start_renderer(), nullptr); }
  testing::LanPeer& start_announced(const std::string& id, const std::string& model) {
    auto* peer = network_->start_announced(ZORVEX_CAST_LAN_PEERS, "Test-Cast-1", id, model, "Test Cast");
    EXPECT_NE(peer, nullptr) << "the announcer did not start";
    return *peer;
  }

  Result<std::vector<ReceiverRecord>> discover(const std::string& request_id, DiscoveryProgress progress = {}) {
    return run_async(run_cast_discover(manager_, request_id, {}, std::move(progress)));
  }

  std::unique_ptr<testing::CastLanNetwork> network_;
  std::shared_ptr<CastingManager> manager_ = std::make_shared<CastingManager>();
};

const ReceiverRecord* find_record(const std::vector<ReceiverRecord>& records, std::string_view protocol) {
  for (const auto& record : records) {
    if (record.protocol == protocol && record.name.starts_with("Test")) return &record;
  }
  return nullptr;
}

TEST_F(CastLan, DiscoveryListsTheRealRendererAndTheAnnouncedReceiverDespiteHostilePeers) {
  start_renderer();
  start_announced("abc123", "Test Model");
  start({"/usr/bin/python3", ZORVEX_CAST_LAN_PEERS, "hostile-mdns", kLanHostilePeer});
  start({"/usr/bin/python3", ZORVEX_CAST_LAN_PEERS, "hostile-ssdp", kLanHostilePeer, "10.77.0.99"});
  const auto started = std::chrono::steady_clock::now();
  const auto records = discover("0b7e5c1a-2f4d-4e6b-9a8c-1d2e3f405162");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(records) << records.error().code;
  // The good receivers, the hostile peers' one sound receiver each among them; every other
  // hostile answer and description was dropped.
  ASSERT_EQ(records->size(), 4u) << write_receiver_records(*records);
  std::set<std::string> names;
  for (const auto& record : *records) names.insert(record.name);
  EXPECT_EQ(names, (std::set<std::string>{"Test Renderer", "Test Cast", "Sturdy", "Sturdy Renderer"}));
  const auto* renderer = find_record(*records, "dlna");
  ASSERT_NE(renderer, nullptr);
  EXPECT_EQ(renderer->name, "Test Renderer");
  EXPECT_EQ(renderer->protocol_receiver_id, kRendererUdn);
  EXPECT_EQ(renderer->identity_status, "protocol-reported");
  const auto* cast = find_record(*records, "chromecast");
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->name, "Test Cast");
  EXPECT_EQ(cast->protocol_receiver_id, "abc123");
  EXPECT_EQ(cast->model, "Test Model");
  EXPECT_LT(took, std::chrono::seconds(9));
  const auto warnings = manager_->warnings.lock();
  ASSERT_TRUE(warnings);
  EXPECT_TRUE((*warnings)->empty());
}

TEST_F(CastLan, ScopeGenerationMovesWithTheNetworkAndAfterAFailedRead) {
  const auto first = current_cast_network_scope(*manager_);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->generation, 0u);
  EXPECT_EQ(first->observation, "interfaces-and-routes");
  EXPECT_EQ(current_cast_network_scope(*manager_), first);
  run("ip addr add 10.77.0.9/24 dev zvx0");
  const auto second = current_cast_network_scope(*manager_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 1u);
  EXPECT_NE(second->scope_id, first->scope_id);
  run("ip addr flush dev zvx0");
  EXPECT_EQ(current_cast_network_scope(*manager_).error().code, "cast-network-no-lan-interface");
  run("ip addr add 10.77.0.9/24 dev zvx0 && ip addr add 10.77.0.1/24 dev zvx0");
  const auto third = current_cast_network_scope(*manager_);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->generation, 2u);
}

// Validation of each kind of receiver, and what a network change or a new identity does to it.
TEST_F(CastLan, ReceiversValidateUntilTheirIdentityOrTheNetworkChanges) {
  start_renderer();
  auto& announced = start_announced("abc123", "Test Model");
  manager_->known_receiver_check = [](boost::asio::ip::tcp::endpoint) -> boost::asio::awaitable<Result<void>> {
    co_return Result<void>{};
  };
  const auto known = run_async(register_cast_receiver(manager_, kLanPeer, "Typed TV", manager_->known_receiver_check));
  ASSERT_TRUE(known) << known.error().code;
  EXPECT_EQ(cast_receiver_record(*known), R"({"id":")" + known->id +
                                              R"(","name":"Typed TV","protocol":"chromecast",)"
                                              R"("identityStatus":"unverified","cryptographicallyAttested":false})");
  const auto records = discover("first");
  ASSERT_TRUE(records) << records.error().code;
  ASSERT_EQ(records->size(), 3u) << write_receiver_records(*records);
  EXPECT_EQ(records->back().id, known->id);  // known receivers come after the discovered ones
  const auto scope = current_cast_network_scope(*manager_);
  ASSERT_TRUE(scope);
  auto validate = [&](const std::string& id, bool allow) {
    return run_async(validate_cast_receiver(manager_, id, *scope, allow));
  };
  const auto typed = validate(known->id, false);
  ASSERT_TRUE(typed) << typed.error().code;
  EXPECT_EQ(typed->identity_recheck, "unavailable");
  EXPECT_FALSE(typed->issued_handle);
  const auto typed_allowed = validate(known->id, true);
  ASSERT_TRUE(typed_allowed);
  EXPECT_TRUE(typed_allowed->issued_handle);
  for (const char* protocol : {"chromecast", "dlna"}) {
    const auto matched = validate(find_record(*records, protocol)->id, false);
    ASSERT_TRUE(matched) << protocol << ": " << matched.error().code;
    EXPECT_EQ(matched->identity_recheck, "matched") << protocol;
    ASSERT_TRUE(matched->issued_handle) << protocol;
    EXPECT_EQ(matched->network, *scope);
  }
  // Another receiver id at the same instance and address.
  announced.stop();
  start_announced("ffff99", "Test Model");
  const auto changed = validate(find_record(*records, "chromecast")->id, true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "cast-receiver-identity-changed");
  // A new generation: the old scope and the old handles are refused.
  run("ip addr add 10.77.0.8/24 dev zvx0");
  const auto stale = validate(find_record(*records, "dlna")->id, true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "cast-network-changed");
  auto issued = manager_->issued.lock();
  ASSERT_TRUE(issued);
  const auto now_scope = current_cast_network_scope(*manager_);
  ASSERT_TRUE(now_scope);
  for (const auto& [handle, entry] : **issued) {
    EXPECT_EQ(check_issued_receiver(entry, *now_scope).error().code, "cast-network-changed");
  }
}

// A TXT answer for `instance` with the given strings ("id=...", "md=...").
std::vector<std::uint8_t> txt_answer(const std::string& instance, const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> message{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::string_view rest = instance;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const auto label = rest.substr(0, dot);
    message.push_back(static_cast<std::uint8_t>(label.size()));
    message.insert(message.end(), label.begin(), label.end());
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  message.push_back(0);
  std::vector<std::uint8_t> data;
  for (const auto& text : strings) {
    data.push_back(static_cast<std::uint8_t>(text.size()));
    data.insert(data.end(), text.begin(), text.end());
  }
  message.insert(message.end(), {0, mdns::kTypeTxt, 0, 1, 0, 0, 0, 120, 0, static_cast<std::uint8_t>(data.size())});
  message.insert(message.end(), data.begin(), data.end());
  return message;
}

TEST_F(CastLan, IdentityProbeBelievesOnlyTheReceiversOwnAddressAndPort) {
  namespace ip = boost::asio::ip;
  const std::string instance = "tv-1._googlecast._tcp.local";
  struct Case {
    const char* what;
    std::uint16_t from_port;
    std::vector<std::string> strings;
    std::optional<std::string> expected_model;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"another port", 5354, {"id=other"}, std::nullopt, "unavailable"},
      {"same id", 5353, {"id=tv-id", "md=M"}, std::string("M"), "matched"},
      {"same id, no model expected", 5353, {"id=tv-id"}, std::nullopt, "matched"},
      {"same id, no model sent", 5353, {"id=tv-id"}, std::string("M"), "unavailable"},
      {"another model", 5353, {"id=tv-id", "md=N"}, std::string("M"), "cast-receiver-identity-changed"},
      {"another id", 5353, {"id=other", "md=M"}, std::string("M"), "cast-receiver-identity-changed"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    ip::udp::socket probe(io, {ip::make_address("127.0.0.1"), 0});
    ip::udp::socket receiver(io, {ip::make_address("127.0.0.1"), c.from_port});
    receiver.send_to(boost::asio::buffer(txt_answer(instance, c.strings)), probe.local_endpoint());
    auto future = boost::asio::co_spawn(
        io,
        probe_cast_identity(probe, {ip::make_address("127.0.0.1"), 5353}, instance, "tv-id", c.expected_model,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(300)),
        boost::asio::use_future);
    io.run();
    const auto outcome = future.get();
    EXPECT_EQ(outcome ? *outcome : outcome.error().code, c.outcome) << c.what;
  }
}

// A cancel by id, or the casting shutdown at the application's close, ends the running
// discovery at once, and its sockets and its command slot go with it.
TEST_F(CastLan, CancelOrShutdownEndsARunningDiscoveryAndReleasesItsSockets) {
  start_announced("abc123", "Test Model");
  for (const bool by_shutdown : {false, true}) {
    manager_ = std::make_shared<CastingManager>();
    std::thread end([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (by_shutdown) {
        run_async(shutdown_cast_sessions(manager_));  // returns once no cast command is left
      } else {
        EXPECT_TRUE(cancel_cast_discovery(*manager_, "to-cancel"));
      }
    });
    const auto started = std::chrono::steady_clock::now();
    const auto records = discover("to-cancel");
    end.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << by_shutdown;
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().code, "cast-discovery-canceled") << by_shutdown;
    EXPECT_EQ(manager_->commands->in_flight(), 0u);
    // Port 5353 binds again without address reuse: the discovery's listener is closed.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
    boost::system::error_code error;
    socket.bind({boost::asio::ip::address_v4::any(), kMdnsPort}, error);
    EXPECT_FALSE(error) << error.message();
  }
}

TEST_F(CastLan, WithPort5353TakenTheAnswersStillComeToTheSendingSockets) {
  start_announced("abc123", "Test Model");
  boost::asio::io_context io;
  boost::asio::ip::udp::socket holder(io, boost::asio::ip::udp::v4());
  holder.bind({boost::asio::ip::address_v4::any(), kMdnsPort});  // no address reuse: ours cannot join
  const auto result = run_async(run_mdns_discovery());
  EXPECT_EQ(result.warnings, std::vector<std::string>{"cast-discovery-multicast-bind"});
  ASSERT_EQ(result.candidates.size(), 1u);
  EXPECT_EQ(result.candidates[0].receiver_id, "abc123");
  EXPECT_EQ(result.candidates[0].address, boost::asio::ip::make_address(kLanPeer));
  EXPECT_EQ(result.candidates[0].port, 8009);
}


// Receivers reached over IPv6: the cast, its relay and the receiver's fetches go over unique-local
// addresses. The upstream is a loopback server behind a public test name; the receiver's side
// plays through the relay with ffmpeg, an independent HLS player.
class CastLanIpv6Cast : public CastLan {
 protected:
  void SetUp() override {
    CastLan::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    services_->runtime = &runtime_;
    services_->network = sharing::testing::routed_access(upstream_.port());
    services_->receiver_origin = "https://receiver.test";
    manager_->playback = services_;
  }
  void TearDown() override {
    if (manager_->playback) zorvex::testing::await_in_test(shutdown_cast_sessions(manager_));
  }

  // Validates the record (its identity cannot be rechecked over IPv6: acknowledged), casts the
  // channel to it through the relay, lets the receiver's side play the channel to its end through
  // the relay, polls and stops. `receiver` is the receiver program's output.
  void cast_and_play(const std::string& record_id, testing::LanPeer& receiver) {
    const auto scope = current_cast_network_scope(*manager_);
    ASSERT_TRUE(scope) << scope.error().code;
    const auto validated = run_async(validate_cast_receiver(manager_, record_id, *scope, true));
    ASSERT_TRUE(validated) << validated.error().code;
    ASSERT_TRUE(validated->issued_handle);
    const auto started = zorvex::testing::await_in_test(run_cast_start(
        manager_, CastStartRequest{.device_id = *validated->issued_handle,
                                   .session_id = "hall",
                                   .selection = {"channel-1", "Channel One",
                                                 sharing::testing::upstream_url("/live/index.m3u8"), "application/x-mpegURL"},
                                   .allow_http = true,
                                   .allow_http_receiver = true}));
    ASSERT_TRUE(started) << started.error().code;
    EXPECT_EQ(started->state, "playing");
    const auto load = receiver.next_line("LOAD ");
    ASSERT_TRUE(load);
    const std::string relayed = load->substr(5);
    // The relay listens on this machine's unique-local address facing the receiver.
    ASSERT_TRUE(std::regex_match(relayed, std::regex(R"(http://\[fd77::1\]:[0-9]+/media/[0-9a-f]{64})"))) << relayed;

    // The playlist, rewritten into the relay, and every segment it names, fetched by the player
    // through the relay (no Range on the playlist, which the relay refuses; the relay's
    // addresses carry no file extension).
    EXPECT_TRUE(network_->run_on_peer_side("timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -seekable 0 "
                                           "-allowed_segment_extensions ALL -extension_picky 0 -i " + relayed +
                                           " -map 0 -c copy -f null -"));
    std::set<std::string> relayed_segments;
    for (const auto& request : upstream_.requests()) {
      if (request.target.ends_with(".ts")) relayed_segments.insert(request.target);
    }
    EXPECT_EQ(relayed_segments, segments());

    const auto polled = zorvex::testing::await_in_test(cast_session_status(manager_, "hall"));
    ASSERT_TRUE(polled) << polled.error().code;
    EXPECT_EQ(polled->state, "playing");
    const auto stopped = zorvex::testing::await_in_test(stop_cast_session(manager_, "hall"));
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(*stopped);
    EXPECT_TRUE(receiver.next_line("STOP "));
    EXPECT_FALSE(network_->run_on_peer_side("timeout 10 curl -sf -g --max-time 5 -o /dev/null " + relayed))
        << "the relay still answers after the stop";
  }

  // The upstream paths of the channel's segments.
  std::set<std::string> segments() const {
    std::set<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(media_)) {
      if (entry.path().extension() == ".ts") paths.insert("/live/" + entry.path().filename().string());
    }
    return paths;
  }

  const std::filesystem::path& media_ = sharing::testing::hls_fixture();
  discovery::testing::TestHttpServer upstream_{sharing::testing::serve_directory(media_)};
  shell::Runtime runtime_{shell::Runtime::Options{2, 1, 4}};
  std::shared_ptr<CastPlaybackServices> services_ = std::make_shared<CastPlaybackServices>();
};

// The receivers' side reached over IPv6 alone: unique-local addresses on the link, no IPv4 and no
// link-local address on it.
class CastLanIpv6Only : public CastLanIpv6Cast {
 protected:
  testing::LanLink link() const override { return testing::LanLink::ipv6_only; }
};

// A receiver typed in by its unique-local address is checked over the Chromecast protocol, listed
// by discovery (the multicast searches, IPv4 only, have no interface to search on and say so),
// and cast to through the relay.
TEST_F(CastLanIpv6Only, AReceiverTypedInByItsUniqueLocalAddressIsListedAndCastToThroughTheRelay) {
  ASSERT_FALSE(segments().empty());
  auto& receiver = start({ZORVEX_CAST_RECEIVER_HOST, testing::kLanPeer6, "8009"});
  auto check = [](boost::asio::ip::tcp::endpoint peer) { return register_known_receiver(peer.address(), peer.port()); };
  const auto known = run_async(register_cast_receiver(manager_, testing::kLanPeer6, "Hall TV", check));
  ASSERT_TRUE(known) << known.error().code;
  const auto records = discover("ipv6-only");
  ASSERT_TRUE(records) << records.error().code;
  ASSERT_EQ(records->size(), 1u) << write_receiver_records(*records);
  EXPECT_EQ((*records)[0].id, known->id);
  EXPECT_EQ((*records)[0].name, "Hall TV");
  {
    const auto warnings = manager_->warnings.lock();
    ASSERT_TRUE(warnings);
    EXPECT_NE(std::ranges::find(**warnings, "cast-discovery-no-lan-interface"), (*warnings)->end());
  }
  cast_and_play(known->id, receiver);
}

// Both families on the link: multicast DNS runs over IPv4, and a receiver whose only address
// record is unique-local IPv6 is reached at that address.
class CastLanDual : public CastLanIpv6Cast {
 protected:
  testing::LanLink link() const override { return testing::LanLink::dual; }
};

TEST_F(CastLanDual, AReceiverAnnouncedWithOnlyAUniqueLocalAddressIsFoundAndCastToOverIpv6) {
  ASSERT_FALSE(segments().empty());
  auto& receiver = start({ZORVEX_CAST_RECEIVER_HOST, testing::kLanPeer6, "8009"});
  ASSERT_NE(network_->start_announced(ZORVEX_CAST_LAN_PEERS, "Hall-TV", "hall-1", "Test Model", "Hall TV",
                                      testing::kLanPeer, testing::kLanPeer6),
            nullptr);
  const auto records = discover("dual");
  ASSERT_TRUE(records) << records.error().code;
  ASSERT_EQ(records->size(), 1u) << write_receiver_records(*records);
  EXPECT_EQ((*records)[0].name, "Hall TV");
  EXPECT_EQ((*records)[0].protocol_receiver_id, "hall-1");
  {
    auto discovered = manager_->discovered.lock();
    ASSERT_TRUE(discovered);
    const auto found = (*discovered)->find((*records)[0].id);
    ASSERT_NE(found, (*discovered)->end());
    EXPECT_EQ(receiver_endpoint_key(found->second.receiver), "cast:[fd77::2]:8009");
  }
  cast_and_play((*records)[0].id, receiver);
}

// What the scope and the relay refuse among IPv6 receivers: a link-local or loopback receiver
// never gets a relay, typed in or not.
TEST_F(CastLanIpv6Only, LinkLocalAndLoopbackIpv6ReceiversAreRefused) {
  for (const char* address : {"fe80::2", "::1"}) {
    auto check = [](boost::asio::ip::tcp::endpoint) -> boost::asio::awaitable<Result<void>> { co_return Result<void>{}; };
    const auto typed = run_async(register_cast_receiver(manager_, address, "TV", check));
    ASSERT_FALSE(typed) << address;
    EXPECT_EQ(typed.error().code, "cast-known-receiver-invalid") << address;
    const auto relay = bind_cast_relay(runtime_, *discovery::parse_ip_literal(address), "http://stream.test/live/index.m3u8",
                                       true, true, lan::stateless_relay_fetch());
    ASSERT_FALSE(relay) << address;
    EXPECT_EQ(relay.error().code, "cast-relay-receiver-refused") << address;
  }
}

}  // namespace
}  // namespace zorvex::sharing::casting

int main(int argc, char** argv) {
  // Before any thread exists, so that the whole process lives in the private network.
  zorvex::sharing::casting::g_private_network = zorvex::sharing::casting::testing::enter_private_network();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
