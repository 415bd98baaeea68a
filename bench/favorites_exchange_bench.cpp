// The favourites exchange's pairing-to-taken time: from the moment both devices show the pairing
// code, through both confirmations, to the receiver's list taken, for a list of ZORVEX_BENCH_SIZE
// bytes (full: the 1 MiB limit). Its peer in the same run is the bare work of the same step on
// an already open TLS 1.3 connection: the list written, read and acknowledged. The counter
// "ratio" of the exchange is its time over the peer's mean. Runs in a network namespace of its
// own (as root), where 10.79.0.1 is the receiver's private address.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_size.h"
#include "sharing/favorites/favorites_exchange.h"
#include "sharing/favorites/favorites_mdns.h"
#include "sharing/favorites/favorites_owner.h"
#include "sharing/favorites/favorites_tls.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fav = zorvex::sharing::favorites;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReceiverId = "1f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kSenderId = "2c9e6679-7425-40de-944b-e07fc1f90ae7";

double peer_mean_seconds = 0;

std::string list_of_size() {
  return std::string(static_cast<std::size_t>(zorvex::bench::bench_size(1'048'576)), 'x');
}

fav::FavoritesPhase phase_of(fav::Owner& owner, std::string_view id) { return fav::read_favorites_status(owner, id).phase; }

void wait_phase(fav::Owner& owner, std::string_view id, fav::FavoritesPhase phase) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (phase_of(owner, id) != phase && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_PairingToTaken(benchmark::State& state) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const std::string list = list_of_size();
  double total = 0;
  for (auto _ : state) {
    fav::Owner receiver_owner, sender_owner;
    auto receiver = *fav::claim_favorites_session(receiver_owner, kReceiverId);
    auto strand = asio::make_strand(io);
    auto setup = fav::open_favorites_receiver(strand, receiver);
    if (!setup) {
      state.SkipWithError(setup.error().code.c_str());
      break;
    }
    setup->responder.reset();
    const auto bound = setup->bound;
    asio::co_spawn(strand, fav::run_favorites_receiver(std::move(*setup), {}), asio::detached);
    auto sender = *fav::claim_favorites_session(sender_owner, kSenderId);
    asio::co_spawn(asio::make_strand(io), fav::run_favorites_sender(sender, bound, list, {}), asio::detached);
    wait_phase(receiver_owner, kReceiverId, fav::FavoritesPhase::Pairing);
    wait_phase(sender_owner, kSenderId, fav::FavoritesPhase::Pairing);
    const auto code = fav::read_favorites_status(receiver_owner, kReceiverId).code;
    const auto start = Clock::now();
    (void)fav::approve_favorites_code(sender_owner, kSenderId, code);
    (void)fav::approve_favorites_code(receiver_owner, kReceiverId, code);
    wait_phase(receiver_owner, kReceiverId, fav::FavoritesPhase::Received);
    const auto taken = fav::take_received_favorites(receiver_owner, kReceiverId);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!taken || taken->size() != list.size()) {
      state.SkipWithError("the list was not taken whole");
      break;
    }
    state.SetIterationTime(seconds);
    total += seconds;
    fav::stop_favorites_session(receiver_owner, std::nullopt);
    fav::stop_favorites_session(sender_owner, std::nullopt);
  }
  work.reset();
  io.stop();
  runner.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(list.size()));
  if (peer_mean_seconds > 0 && state.iterations() > 0) {
    state.counters["ratio"] = total / static_cast<double>(state.iterations()) / peer_mean_seconds;
  }
}

// The peer: the same list over an open TLS 1.3 connection, written with its length, read whole
// and acknowledged by one byte.
void BM_OpenTlsTransfer(benchmark::State& state) {
  asio::io_context io;
  auto server_tls = fav::favorites_server_config();
  auto client_tls = fav::favorites_client_config();
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("10.79.0.1"), 0));
  const std::string list = list_of_size();
  double total = 0;
  for (auto _ : state) {
    std::thread server([&] {
      tcp::socket socket(io);
      acceptor.accept(socket);
      ssl::stream<tcp::socket> stream(std::move(socket), **server_tls);
      stream.handshake(ssl::stream_base::server);
      std::string body(4 + list.size(), '\0');
      asio::read(stream, asio::buffer(body));
      const std::array<std::uint8_t, 1> ack{1};
      asio::write(stream, asio::buffer(ack));
    });
    ssl::stream<tcp::socket> stream(io, **client_tls);
    stream.lowest_layer().connect(acceptor.local_endpoint());
    stream.handshake(ssl::stream_base::client);
    const auto start = Clock::now();
    const std::string length(4, '\0');
    const std::array<asio::const_buffer, 2> message{asio::buffer(length), asio::buffer(list)};
    asio::write(stream, message);
    std::array<std::uint8_t, 1> ack{};
    asio::read(stream, asio::buffer(ack));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
    server.join();
  }
  if (state.iterations() > 0) peer_mean_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(list.size()));
}

// The peer runs first, so the exchange's ratio reads its mean from the same run.
BENCHMARK(BM_OpenTlsTransfer)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairingToTaken)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET) != 0 ||
      std::system("ip link set lo up && ip link add fvb0 type veth peer name fvb1 && "
                  "ip addr add 10.79.0.1/24 dev fvb0 && ip link set fvb1 up && ip link set fvb0 up") != 0) {
    std::fputs("favorites_exchange_bench: needs root for a network namespace of its own\n", stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
