// Cast receiver relay throughput: a receiver playing one HLS channel through the relay (the
// playlist, rewritten into the relay, then every segment it names, each fetched whole from
// upstream and then written to the receiver) against the same playlist and segments fetched
// straight from the same upstream, in the same run, interleaved round by round.
//
// Two upstreams:
// - Loopback: as fast as this machine goes (64 segments of about 1 MiB). A relay that must hold
//   a whole resource before it answers (its Content-Length leads the head) takes one upstream
//   transfer plus one transfer to the receiver per segment, one after the other, so relay /
//   direct is bounded near 0.5 when both legs cost the same (the leg to the receiver, written
//   from memory in one call, may cost somewhat less than the upstream's, which lifts the bound a
//   little); the figure says how close to that bound the relay's own costs leave it.
// - Paced: what a user meets, an internet upstream sending at 50 Mbit/s and a 20 Mbit/s channel
//   (three 2-second segments of 5,000,000 bytes). Goal: relay / direct at least 0.8, and the
//   relay's realtime factor (seconds of channel delivered per second) at least 1.
//
// Reported per benchmark: direct_mb_per_s, relay_mb_per_s, relay_to_direct (the ratio of
// those), relay_realtime_factor. Size: ZORVEX_BENCH_SIZE transport stream packets per segment
// (bench_size.h) for both upstreams.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_size.h"
#include "discovery/http_client.h"
#include "discovery/test_http_server.h"
#include "sharing/casting/cast_receiver_relay.h"
#include "sharing/casting/cast_relay_test_support.h"
#include "shell/await_in_test.h"
#include "shell/runtime.h"

namespace {

using namespace zorvex;
using discovery::testing::Connection;
using discovery::testing::ReceivedRequest;
using discovery::testing::TestHttpServer;
using Clock = std::chrono::steady_clock;

constexpr double kChannelBitsPerSecond = 20e6;

struct Channel {
  int segments = 0;
  std::size_t packets = 0;
  std::optional<double> upstream_bits_per_second;  // absent: unpaced
};

Channel loopback_channel() { return {64, static_cast<std::size_t>(bench::bench_size(5600)), std::nullopt}; }
Channel paced_channel() { return {3, static_cast<std::size_t>(bench::bench_size(26596)), 50e6}; }

// Sends `bytes` no faster than `bits_per_second`: each 16 KiB piece leaves no earlier than the
// rate allows for everything before it.
void send_paced(Connection& connection, std::string_view bytes, double bits_per_second) {
  constexpr std::size_t kPiece = 16384;
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes.size();) {
    const auto piece = std::min(kPiece, bytes.size() - sent);
    if (!connection.send(bytes.substr(sent, piece))) return;
    sent += piece;
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(sent) * 8.0 / bits_per_second));
    std::this_thread::sleep_until(due);
  }
}

// The channel's upstream: "/live/index.m3u8" naming "segN.ts", every segment the same bytes. Each
// answer is made once and written whole (unpaced, in one call).
class Upstream {
 public:
  explicit Upstream(Channel channel) : channel_(channel) {
    const std::string segment = discovery::testing::ts_packets(channel.packets, false);
    segment_bytes_ = segment.size();
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < channel.segments; ++i) playlist += "#EXTINF:2.0,\nseg" + std::to_string(i) + ".ts\n";
    playlist_answer_ = TestHttpServer::response(200, playlist, "Content-Type: application/vnd.apple.mpegurl\r\n");
    segment_answer_ = TestHttpServer::response(200, segment, "Content-Type: video/mp2t\r\n");
  }

  std::uint16_t port() const { return server_.port(); }
  std::string direct_url() const { return server_.url("/live/index.m3u8"); }
  std::size_t segment_bytes() const { return segment_bytes_; }

 private:
  void answer(const ReceivedRequest& request, Connection& connection) const {
    const std::string& answer = request.target.ends_with(".m3u8") ? playlist_answer_ : segment_answer_;
    if (channel_.upstream_bits_per_second) {
      send_paced(connection, answer, *channel_.upstream_bits_per_second);
    } else {
      connection.send(answer);
    }
  }

  Channel channel_;
  std::size_t segment_bytes_ = 0;
  std::string playlist_answer_;
  std::string segment_answer_;
  TestHttpServer server_{[this](const ReceivedRequest& request, Connection& c) { answer(request, c); }};
};

discovery::HttpClient receiver_client() {
  return discovery::HttpClient(discovery::HttpClientSettings{.allow_http = true, .refuse_redirects = true});
}

// One GET read to its end; the body when kept, else only its length counted.
std::size_t fetch(const discovery::HttpClient& client, const std::string& address, std::string* keep = nullptr) {
  auto response = client.get(*discovery::parse_url(address), {});
  if (!response || response->status() != 200) return 0;
  std::size_t bytes = 0;
  while (auto chunk = response->read_chunk()) {
    if (!*chunk) break;
    bytes += (*chunk)->size();
    if (keep) *keep += **chunk;
  }
  return bytes;
}

// What a player does with a media playlist: fetch it, then every segment line in order, each
// resolved against the playlist's address. The segment bytes received.
std::size_t play_channel(const discovery::HttpClient& client, const std::string& playlist_address) {
  std::string playlist;
  if (fetch(client, playlist_address, &playlist) == 0) return 0;
  const auto base = *discovery::parse_url(playlist_address);
  std::size_t bytes = 0;
  for (std::size_t at = 0; at < playlist.size();) {
    auto end = playlist.find('\n', at);
    if (end == std::string::npos) end = playlist.size();
    const std::string line = playlist.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    const auto segment = discovery::parse_url(line, base);
    if (segment) bytes += fetch(client, segment->href());
  }
  return bytes;
}

// A relay started the way a cast session starts one: the stateless fetch, the playlist as its
// first source, serving the one receiver address.
class Relay {
 public:
  explicit Relay(const Upstream& upstream) {
    auto listener = sharing::casting::bind_loopback_cast_relay_listener(runtime_);
    const std::string base = "http://" + listener->local_address();
    auto source = discovery::parse_url(sharing::testing::upstream_url("/live/index.m3u8"));
    handle_.emplace(*sharing::casting::register_cast_relay_source(
        runtime_, std::move(*listener), base, discovery::IpAddress::v4(0x7F000001), *source, true,
        sharing::lan::stateless_relay_fetch(sharing::testing::routed_access(upstream.port()))));
  }
  ~Relay() { (void)zorvex::testing::await_in_test(sharing::casting::shutdown_cast_relay(*handle_)); }

  std::string address() const { return handle_->media_address(); }
  void keep_alive() { (void)sharing::casting::check_cast_relay_state(*handle_); }

 private:
  shell::Runtime runtime_{shell::Runtime::Options{2, 1, 4}};
  std::optional<sharing::casting::CastRelayHandle> handle_;
};

double seconds_of(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

void run_channel(benchmark::State& state, const Channel& channel) {
  Upstream upstream(channel);
  Relay relay(upstream);
  const auto client = receiver_client();
  const std::size_t expected = static_cast<std::size_t>(channel.segments) * upstream.segment_bytes();
  double direct_seconds = 0, relay_seconds = 0;
  std::size_t direct_bytes = 0, relay_bytes = 0;
  std::int64_t round = 0;
  auto timed = [](auto&& work, double& seconds) {
    const auto start = Clock::now();
    const std::size_t bytes = work();
    seconds += seconds_of(Clock::now() - start);
    return bytes;
  };
  auto direct = [&] { return timed([&] { return play_channel(client, upstream.direct_url()); }, direct_seconds); };
  auto relayed = [&] { return timed([&] { return play_channel(client, relay.address()); }, relay_seconds); };
  for (auto _ : state) {
    // Alternate which goes first, so neither always meets a warm (or cold) machine.
    const std::size_t first = round % 2 == 0 ? direct() : relayed();
    const std::size_t second = round % 2 == 0 ? relayed() : direct();
    direct_bytes += round % 2 == 0 ? first : second;
    relay_bytes += round % 2 == 0 ? second : first;
    if (first != expected || second != expected) state.SkipWithError("a channel came back short");
    relay.keep_alive();
    ++round;
  }
  const double direct_rate = static_cast<double>(direct_bytes) / direct_seconds;
  const double relay_rate = static_cast<double>(relay_bytes) / relay_seconds;
  state.counters["direct_mb_per_s"] = direct_rate / 1e6;
  state.counters["relay_mb_per_s"] = relay_rate / 1e6;
  state.counters["relay_to_direct"] = relay_rate / direct_rate;
  // Seconds of the 20 Mbit/s channel the relay delivered per second.
  state.counters["relay_realtime_factor"] = relay_rate * 8.0 / kChannelBitsPerSecond;
}

void BM_LoopbackChannel(benchmark::State& state) { run_channel(state, loopback_channel()); }
void BM_PacedChannel(benchmark::State& state) { run_channel(state, paced_channel()); }

// At full size the loopback rounds run for at least 5 s (they are short and the machine shared);
// the smoke run at a tiny size takes what the command line asks.
bool full_size() { return bench::bench_size(-1) == -1; }

BENCHMARK(BM_LoopbackChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(full_size() ? 5.0 : 0.001);
BENCHMARK(BM_PacedChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
