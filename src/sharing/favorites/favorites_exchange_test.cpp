// The favourites exchange on a real network: every test runs in a network namespace of its own
// (one per test process, as CTest runs them), with a veth pair whose one end holds 10.77.0.1, so the
// receiver's LAN probe, its listener, its mDNS advertisement and the peers all stay inside it.
// Hostile peers are plain OpenSSL clients and servers driven from a thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <sched.h>

#include <array>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "sharing/favorites/favorites_exchange.h"
#include "sharing/favorites/favorites_mdns.h"
#include "sharing/favorites/favorites_owner.h"
#include "sharing/favorites/favorites_tls.h"
#include "sharing/mdns/dns_response.h"

namespace zorvex::sharing::favorites {

void PrintTo(const FavoritesPeer& peer, std::ostream* out) { *out << peer.name << " at " << peer.address; }

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kReceiverId = "1f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kSenderId = "2c9e6679-7425-40de-944b-e07fc1f90ae7";

// The namespace is made once per process: unsharing needs no other thread to exist yet.
bool enter_test_network() {
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up && ip link add fav0 type veth peer name fav1 && "
                       "ip addr add 10.77.0.1/24 dev fav0 && ip addr add 198.51.100.7/32 dev fav1 && "
                       "ip link set fav1 up && ip link set fav0 up") == 0;
  }();
  return entered;
}

std::string phase_text(Owner& owner, std::string_view id) { return write_favorites_status(read_favorites_status(owner, id)); }

class FavoritesNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter_test_network()) GTEST_SKIP() << "needs root for a network namespace of its own";
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    stop_favorites_session(receiver_owner, std::nullopt);
    stop_favorites_session(sender_owner, std::nullopt);
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // A receiving session as favorites_receive opens it; answers the address it listens on.
  tcp::endpoint start_receiver(ExchangeLimits limits = fast(), bool advertise = false) {
    auto session = claim_favorites_session(receiver_owner, kReceiverId);
    EXPECT_TRUE(session);
    auto strand = asio::make_strand(io_);
    auto setup = open_favorites_receiver(strand, *session);
    EXPECT_TRUE(setup) << (setup ? "" : setup.error().code);
    if (!advertise) setup->responder.reset();
    const auto bound = setup->bound;
    asio::co_spawn(strand, run_favorites_receiver(std::move(*setup), limits), asio::detached);
    return bound;
  }

  void start_sender(tcp::endpoint receiver, std::string payload, ExchangeLimits limits = fast()) {
    auto session = claim_favorites_session(sender_owner, kSenderId);
    ASSERT_TRUE(session);
    asio::co_spawn(asio::make_strand(io_), run_favorites_sender(*session, receiver, std::move(payload), limits),
                   asio::detached);
  }

  static ExchangeLimits fast() {
    ExchangeLimits limits;
    limits.session = 20s;
    limits.handshake = 400ms;
    limits.poll = 5ms;
    return limits;
  }

  // Waits up to `limit` for the session's status text to satisfy `done`; answers the last text.
  static std::string wait_for(Owner& owner, std::string_view id, const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string text = phase_text(owner, id);
    while (!done(text) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      text = phase_text(owner, id);
    }
    return text;
  }
  static std::function<bool(const std::string&)> phase(std::string_view name) {
    return [name = std::string(name)](const std::string& text) {
      return text.starts_with(R"({"phase":")" + name + R"(")");
    };
  }
  static std::string code_of(const std::string& pairing) { return pairing.substr(pairing.size() - 10, 8); }

  Owner receiver_owner;
  Owner sender_owner;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// A TLS client of our own making, standing in for a sender that misbehaves.
class RawSender {
 public:
  explicit RawSender(std::string_view alpn = kFavoritesAlpn) : tls_(ssl::context::tls_client), stream_(io_, tls_) {
    std::string wire(1, static_cast<char>(alpn.size()));
    wire.append(alpn);
    // The stream's SSL object already exists: the protocol list goes on it, not the context.
    SSL_set_alpn_protos(stream_.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
    stream_.set_verify_mode(ssl::verify_none);
  }
  // Connects and completes the handshake; answers the pairing code of this side's session.
  std::string connect(tcp::endpoint to) {
    stream_.lowest_layer().connect(to);
    stream_.handshake(ssl::stream_base::client);
    return pairing_code_from_exporter(stream_.native_handle()).value_or("");
  }
  void send(std::string_view bytes) { asio::write(stream_, asio::buffer(bytes)); }
  int read_byte() {
    std::array<std::uint8_t, 1> byte{};
    boost::system::error_code error;
    asio::read(stream_, asio::buffer(byte), error);
    return error ? -1 : byte[0];
  }
  void close() {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }
  tcp::socket& socket() { return stream_.next_layer(); }

 private:
  asio::io_context io_;
  ssl::context tls_;
  ssl::stream<tcp::socket> stream_;
};

std::string length_prefix(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

TEST(FavoritesPairingCode, IsTheExportedValueModuloTenToTheEighthInEightDigits) {
  struct Case {
    std::uint64_t value;
    std::string code;
  };
  const Case cases[] = {{42, "00000042"},
                        {0, "00000000"},
                        {99'999'999, "99999999"},
                        {100'000'042, "00000042"},
                        {18'446'744'073'709'551'615ULL, "09551615"}};
  for (const Case& c : cases) EXPECT_EQ(pairing_code_from_value(c.value), c.code) << c.value;
}

TEST_F(FavoritesNetwork, BothUsersConfirmThenTheReceiverHoldsTheSendersList) {
  const auto receiver = start_receiver();
  EXPECT_EQ(receiver.address().to_string(), "10.77.0.1");
  EXPECT_EQ(phase_text(receiver_owner, kReceiverId), R"({"phase":"waiting"})");
  const std::string list = R"({"format":"zorv-free-tv-favorites","version":1,"channels":[{"name":"Café Ö"}]})";
  start_sender(receiver, list);
  const auto receiver_pairing = wait_for(receiver_owner, kReceiverId, phase("pairing"));
  const auto sender_pairing = wait_for(sender_owner, kSenderId, phase("pairing"));
  ASSERT_TRUE(phase("pairing")(receiver_pairing)) << receiver_pairing;
  ASSERT_TRUE(phase("pairing")(sender_pairing)) << sender_pairing;
  EXPECT_EQ(receiver_pairing, sender_pairing);  // the same code on both devices

  // The sender's user confirms first: it waits, transferring, for the receiver's byte.
  ASSERT_TRUE(approve_favorites_code(sender_owner, kSenderId, code_of(sender_pairing)));
  EXPECT_EQ(wait_for(sender_owner, kSenderId, phase("transferring")), R"({"phase":"transferring"})");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(phase_text(sender_owner, kSenderId), R"({"phase":"transferring"})");
  EXPECT_FALSE(take_received_favorites(receiver_owner, kReceiverId));
  // A second approval after the move to "transferring" is refused.
  EXPECT_EQ(approve_favorites_code(sender_owner, kSenderId, code_of(sender_pairing)).error().code,
            "favorites-disconnected");

  ASSERT_TRUE(approve_favorites_code(receiver_owner, kReceiverId, code_of(receiver_pairing)));
  EXPECT_EQ(wait_for(receiver_owner, kReceiverId, phase("received")), R"({"phase":"received"})");
  EXPECT_EQ(wait_for(sender_owner, kSenderId, phase("sent")), R"({"phase":"sent"})");
  EXPECT_EQ(take_received_favorites(receiver_owner, kReceiverId), list);
  EXPECT_FALSE(take_received_favorites(receiver_owner, kReceiverId));
}

TEST_F(FavoritesNetwork, AWrongConfirmationTakesNothing) {
  const auto receiver = start_receiver();
  start_sender(receiver, "[1,2,3]");
  const auto pairing = wait_for(receiver_owner, kReceiverId, phase("pairing"));
  ASSERT_TRUE(phase("pairing")(pairing)) << pairing;
  const std::string wrong = code_of(pairing) == "00000000" ? "00000001" : "00000000";
  EXPECT_EQ(approve_favorites_code(receiver_owner, kReceiverId, wrong).error().code, "favorites-disconnected");
  ASSERT_TRUE(approve_favorites_code(sender_owner, kSenderId, code_of(pairing)));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(phase("pairing")(phase_text(receiver_owner, kReceiverId)));
  EXPECT_FALSE(take_received_favorites(receiver_owner, kReceiverId));
  // The receiver's user gives up: its session ends, the sender's fails, nothing was stored.
  stop_favorites_session(receiver_owner, kReceiverId);
  EXPECT_EQ(wait_for(sender_owner, kSenderId, phase("failed")), R"({"phase":"failed","reason":"favorites-disconnected"})");
}

// A relay that holds TLS to each side separately shows each user a different code.
TEST_F(FavoritesNetwork, AManInTheMiddleGetsADifferentCodeOnEachSide) {
  const auto receiver = start_receiver();
  asio::io_context io;
  tcp::acceptor relay(io, tcp::endpoint(receiver.address(), 0));
  auto server_tls = favorites_server_config();
  ASSERT_TRUE(server_tls);
  std::thread middle([&] {
    tcp::socket accepted(io);
    relay.accept(accepted);
    ssl::stream<tcp::socket> toward_sender(std::move(accepted), **server_tls);
    boost::system::error_code error;
    toward_sender.handshake(ssl::stream_base::server, error);
    RawSender toward_receiver;
    toward_receiver.connect(receiver);
    std::this_thread::sleep_for(500ms);
  });
  start_sender(relay.local_endpoint(), "[]");
  const auto at_receiver = wait_for(receiver_owner, kReceiverId, phase("pairing"));
  const auto at_sender = wait_for(sender_owner, kSenderId, phase("pairing"));
  middle.join();
  ASSERT_TRUE(phase("pairing")(at_receiver)) << at_receiver;
  ASSERT_TRUE(phase("pairing")(at_sender)) << at_sender;
  EXPECT_NE(code_of(at_receiver), code_of(at_sender));
}

// Connections that never become a sender are closed and the receiver keeps waiting: another
// application protocol, a client that never speaks TLS. The next real sender still gets in, and
// after it nobody else can connect.
TEST_F(FavoritesNetwork, TurnedAwayConnectionsLeaveTheReceiverWaiting) {
  const auto receiver = start_receiver();
  {
    RawSender other("zorv-favorites/2");
    EXPECT_ANY_THROW(other.connect(receiver));
  }
  asio::io_context io;
  // A peer on a public-looking address (inside this namespace only) is closed at once.
  tcp::socket outsider(io);
  outsider.open(tcp::v4());
  outsider.bind(tcp::endpoint(asio::ip::make_address_v4("198.51.100.7"), 0));
  outsider.connect(receiver);
  std::array<char, 1> none{};
  boost::system::error_code dropped;
  const auto connected = std::chrono::steady_clock::now();
  outsider.read_some(asio::buffer(none), dropped);
  EXPECT_TRUE(dropped);
  EXPECT_LT(std::chrono::steady_clock::now() - connected, 300ms);
  tcp::socket stall(io);
  stall.connect(receiver);
  std::array<char, 1> byte{};
  boost::system::error_code closed;
  const auto before = std::chrono::steady_clock::now();
  stall.read_some(asio::buffer(byte), closed);  // the receiver drops it after its handshake limit
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_EQ(phase_text(receiver_owner, kReceiverId), R"({"phase":"waiting"})");

  RawSender good;
  EXPECT_EQ(good.connect(receiver).size(), 8u);
  EXPECT_TRUE(phase("pairing")(wait_for(receiver_owner, kReceiverId, phase("pairing"))));
  tcp::socket late(io);
  boost::system::error_code refused;
  late.connect(receiver, refused);
  EXPECT_TRUE(refused);  // the listener closed after the one good handshake
}

// After pairing, a sender that breaks the framing ends the receiver's session with its code,
// and nothing is stored.
TEST_F(FavoritesNetwork, HostileSendersEndTheSessionBoundedAndStoreNothing) {
  struct Case {
    std::string name;
    bool before_approval;  // sends its bytes before the receiver's user approved
    std::string bytes;
    bool close_after;
    std::string reason;
  };
  const Case cases[] = {
      {"speaks before the confirmation", true, length_prefix(2) + "[]", false, "favorites-disconnected"},
      {"announces an empty list", false, length_prefix(0), false, "favorites-list-too-large"},
      {"announces one byte over the limit", false, length_prefix(1'048'577), false, "favorites-list-too-large"},
      {"announces a huge length", false, "\xff\xff\xff\xff", false, "favorites-list-too-large"},
      {"truncates the length", false, std::string("\0\0", 2), true, "favorites-disconnected"},
      {"truncates the list", false, length_prefix(10) + "[1,2", true, "favorites-disconnected"},
      {"sends invalid UTF-8", false, length_prefix(4) + "[\xC3\x28]", false, "favorites-invalid-list"},
      {"sends an overlong encoding", false, length_prefix(2) + "\xC0\xAF", false, "favorites-invalid-list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto receiver = start_receiver();
    RawSender hostile;
    const auto code = hostile.connect(receiver);
    ASSERT_TRUE(phase("pairing")(wait_for(receiver_owner, kReceiverId, phase("pairing"))));
    if (c.before_approval) {
      hostile.send(c.bytes);
      std::this_thread::sleep_for(50ms);
      (void)approve_favorites_code(receiver_owner, kReceiverId, code);
    } else {
      ASSERT_TRUE(approve_favorites_code(receiver_owner, kReceiverId, code));
      EXPECT_EQ(hostile.read_byte(), 1);
      hostile.send(c.bytes);
    }
    if (c.close_after) hostile.close();
    EXPECT_EQ(wait_for(receiver_owner, kReceiverId, phase("failed")),
              R"({"phase":"failed","reason":")" + c.reason + R"("})");
    EXPECT_FALSE(take_received_favorites(receiver_owner, kReceiverId));
    EXPECT_FALSE(**find_favorites_session(receiver_owner, kReceiverId)->received.lock());
    stop_favorites_session(receiver_owner, kReceiverId);
  }
}

// A sender that pairs and then says nothing holds the receiver only until the session's limit.
TEST_F(FavoritesNetwork, AStalledSenderEndsAtTheSessionLimit) {
  auto limits = fast();
  limits.session = 600ms;
  const auto receiver = start_receiver(limits);
  RawSender stalled;
  const auto code = stalled.connect(receiver);
  ASSERT_TRUE(phase("pairing")(wait_for(receiver_owner, kReceiverId, phase("pairing"))));
  ASSERT_TRUE(approve_favorites_code(receiver_owner, kReceiverId, code));
  EXPECT_EQ(stalled.read_byte(), 1);
  EXPECT_EQ(wait_for(receiver_owner, kReceiverId, phase("failed")),
            R"({"phase":"failed","reason":"favorites-session-expired"})");
  EXPECT_FALSE(take_received_favorites(receiver_owner, kReceiverId));
  EXPECT_EQ(stalled.read_byte(), -1);  // the connection was dropped with the session
}

// A receiver that stalls the pairing, or answers with another byte, fails the sender; so does
// an address where nothing listens.
TEST_F(FavoritesNetwork, TheSenderFailsAgainstABrokenReceiver) {
  asio::io_context io;
  tcp::acceptor hostile(io, tcp::endpoint(asio::ip::make_address_v4("10.77.0.1"), 0));
  auto tls = favorites_server_config();
  ASSERT_TRUE(tls);
  std::thread peer([&] {
    tcp::socket accepted(io);
    hostile.accept(accepted);
    ssl::stream<tcp::socket> stream(std::move(accepted), **tls);
    stream.handshake(ssl::stream_base::server);
    const std::array<std::uint8_t, 1> wrong{0x02};
    asio::write(stream, asio::buffer(wrong));
    std::this_thread::sleep_for(300ms);
  });
  start_sender(hostile.local_endpoint(), "[]");
  const auto pairing = wait_for(sender_owner, kSenderId, phase("pairing"));
  ASSERT_TRUE(phase("pairing")(pairing)) << pairing;
  EXPECT_EQ(wait_for(sender_owner, kSenderId, phase("failed")), R"({"phase":"failed","reason":"favorites-disconnected"})");
  peer.join();
  stop_favorites_session(sender_owner, kSenderId);

  hostile.close();  // nothing listens there now
  start_sender(tcp::endpoint(asio::ip::make_address_v4("10.77.0.1"), 9), "[]");
  EXPECT_EQ(wait_for(sender_owner, kSenderId, phase("failed")), R"({"phase":"failed","reason":"favorites-disconnected"})");
}

TEST_F(FavoritesNetwork, ASessionNobodyContactsExpiresAndAStopLeavesTheStatusAlone) {
  auto limits = fast();
  limits.session = 300ms;
  start_receiver(limits);
  EXPECT_EQ(wait_for(receiver_owner, kReceiverId, phase("failed")),
            R"({"phase":"failed","reason":"favorites-session-expired"})");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(phase_text(receiver_owner, kReceiverId), R"({"phase":"failed","reason":"favorites-session-expired"})");
  stop_favorites_session(receiver_owner, kReceiverId);

  // Stopped while waiting: the task ends and writes no final status on the session it held.
  auto session = claim_favorites_session(receiver_owner, kReceiverId);
  ASSERT_TRUE(session);
  auto setup = open_favorites_receiver(asio::make_strand(asio::system_executor()), *session);
  ASSERT_TRUE(setup);
  std::promise<void> ended;
  asio::io_context io;
  asio::co_spawn(io, run_favorites_receiver(std::move(*setup), fast()), [&](std::exception_ptr) { ended.set_value(); });
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(50ms);
  stop_favorites_session(receiver_owner, kReceiverId);
  EXPECT_EQ(ended.get_future().wait_for(2s), std::future_status::ready);
  runner.join();
  EXPECT_EQ(write_favorites_status(**(*session)->status.lock()), R"({"phase":"waiting"})");
}

// The network watch: the listening address leaving the machine fails the session.
TEST_F(FavoritesNetwork, LosingTheListeningAddressFailsTheSession) {
  auto limits = fast();
  limits.network_watch = 200ms;
  start_receiver(limits);
  ASSERT_EQ(std::system("ip addr del 10.77.0.1/24 dev fav0"), 0);
  EXPECT_EQ(wait_for(receiver_owner, kReceiverId, phase("failed"), 3s),
            R"({"phase":"failed","reason":"favorites-network-unavailable"})");
}

// Reads the JSON lines a zeroconf peer printed.
std::string run_zeroconf(const std::string& arguments) {
  const std::string command = "/usr/bin/python3 " ZORVEX_FAVORITES_ZEROCONF " " + arguments;
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 512> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    ::pclose(pipe);
  }
  return output;
}

TEST_F(FavoritesNetwork, AnIndependentMdnsBrowserFindsTheAdvertisedReceiver) {
  const auto receiver = start_receiver(fast(), true);
  const auto found = run_zeroconf("browse 2");
  EXPECT_EQ(found, R"({"name": "Zorv Linux 1f8fad5b", "addresses": ["10.77.0.1"], "port": )" +
                       std::to_string(receiver.port()) + R"(, "server": "zorv-favs-1f8fad5b.local."})" + "\n");
  // A typed address works alike for an advertised receiver.
  RawSender typed;
  EXPECT_EQ(typed.connect(receiver).size(), 8u);
}

// Receivers announced by an independent responder: only the one on a private address that is not
// this machine's is listed; its withdrawal at the end of the browse window is not awaited.
TEST_F(FavoritesNetwork, DiscoveryListsOnlyPrivateReceiversOfOtherMachines) {
  FILE* peer = ::popen("/usr/bin/python3 " ZORVEX_FAVORITES_ZEROCONF
                       " register 6 'Living Room=10.77.0.9:4100' 'Public=8.8.8.8:4100' 'This Machine=10.77.0.1:4100'",
                       "r");
  ASSERT_NE(peer, nullptr);
  std::array<char, 64> line{};
  ASSERT_NE(std::fgets(line.data(), line.size(), peer), nullptr);  // "registered"
  asio::io_context io;
  auto browsed = asio::co_spawn(io, browse_favorites_peers(3s), asio::use_future);
  io.run();
  const auto peers = browsed.get();
  ::pclose(peer);
  ASSERT_TRUE(peers) << peers.error().code;
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0], (FavoritesPeer{"Living Room", "10.77.0.9:4100"}));
}

// Crafted answers, fed to the browse's rules without a socket.
std::vector<std::uint8_t> announcement(const std::string& instance, const std::string& address, std::uint16_t port,
                                       std::uint32_t ttl = 120) {
  const std::string full = instance + "." + std::string(kFavoritesService);
  const std::string host = "h-" + std::to_string(std::hash<std::string>{}(instance) % 100000) + ".local";
  std::vector<mdns::DnsAnswer> answers{
      {std::string(kFavoritesService), mdns::kTypePtr, false, ttl, mdns::encode_name_data(full)},
      {full, mdns::kTypeSrv, true, ttl, mdns::encode_srv_data(port, host)}};
  const auto parsed = asio::ip::make_address(address);
  if (parsed.is_v4()) {
    answers.push_back({host, mdns::kTypeA, true, ttl, mdns::encode_a_data(parsed.to_v4().to_bytes())});
  } else {
    const auto bytes = parsed.to_v6().to_bytes();
    answers.push_back({host, mdns::kTypeAaaa, true, ttl, {bytes.begin(), bytes.end()}});
  }
  return mdns::encode_dns_response(0, answers);
}

TEST(FavoritesBrowse, AdmitsOnlyWellFormedPrivateAnnouncements) {
  FavoritesBrowse browse({asio::ip::make_address("10.1.0.1")});
  browse.take(announcement("Kitchen", "10.1.0.5", 4000));
  browse.take(announcement("Kitchen", "10.1.0.6", 4001));  // the later announcement wins
  browse.take(announcement("Public", "8.8.8.8", 4000));
  browse.take(announcement("Only Six", "fd00::5", 4000));
  browse.take(announcement("Ourselves", "10.1.0.1", 4000));
  browse.take(announcement("Port Zero", "10.1.0.7", 0));
  browse.take(announcement("Bell\x07", "10.1.0.8", 4000));
  browse.take(announcement("C1 \xC2\x85 control", "10.1.0.8", 4000));
  browse.take(announcement(std::string(63, 'n'), "10.1.0.9", 4000));
  browse.take(announcement("Gone", "192.168.4.4", 4000));
  browse.take(announcement("Gone", "192.168.4.4", 4000, 0));  // withdrawn
  EXPECT_EQ(browse.peers(), (std::vector<FavoritesPeer>{{"Kitchen", "10.1.0.6:4001"},
                                                        {std::string(63, 'n'), "10.1.0.9:4000"}}));
}

// Found by the browse's fuzz target: a name differing only in letter case is the same instance.
TEST(FavoritesBrowse, AnInstanceAnnouncedInAnotherCaseReplacesItsEntry) {
  FavoritesBrowse browse({});
  browse.take(announcement("KiTchen", "172.16.0.5", 4000));
  browse.take(announcement("Kitchen", "172.16.0.6", 4001));
  EXPECT_EQ(browse.peers(), (std::vector<FavoritesPeer>{{"Kitchen", "172.16.0.6:4001"}}));
  browse.take(announcement("KITCHEN", "172.16.0.6", 4001, 0));  // withdrawn in a third case
  EXPECT_TRUE(browse.peers().empty());
}

// A flood of answers that never resolve to a receiver: the tables keep to their bound, and what
// was already listed stays listed.
TEST(FavoritesBrowse, AFloodOfAnswersKeepsTheTablesBounded) {
  FavoritesBrowse browse({});
  browse.take(announcement("Kitchen", "10.2.0.5", 4000));
  for (std::size_t i = 0; i < kMaxTrackedNames + 100; ++i) {
    browse.take(announcement("Flood " + std::to_string(i), "8.8.4." + std::to_string(i % 250), 4000));
  }
  EXPECT_LE(browse.tracked_names(), 3 * kMaxTrackedNames);
  EXPECT_GT(browse.tracked_names(), 2 * kMaxTrackedNames);  // filled, not emptied
  EXPECT_EQ(browse.peers(), (std::vector<FavoritesPeer>{{"Kitchen", "10.2.0.5:4000"}}));
}

TEST(FavoritesBrowse, KeepsAtMostThirtyTwoInByteOrderOfTheirNames) {
  FavoritesBrowse browse({});
  for (int i = 39; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "Receiver %02d", i);
    browse.take(announcement(name, "192.168.7." + std::to_string(i + 1), 4000));
  }
  const auto peers = browse.peers();
  ASSERT_EQ(peers.size(), 32u);
  // The first 32 announced (39 down to 8) are kept, listed in byte order.
  EXPECT_EQ(peers.front().name, "Receiver 08");
  EXPECT_EQ(peers.back().name, "Receiver 39");
}

}  // namespace
}  // namespace zorvex::sharing::favorites
