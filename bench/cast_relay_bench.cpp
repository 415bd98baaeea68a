// Cast receiver relay throughput: a renderer fetching the segments of one stream through the
// relay (each fetched whole from upstream, then written to the renderer) against a direct fetch
// of the same segments from the same loopback upstream, in the same run. Goal: the relay at
// least 0.8x the direct rate. Bytes per second are reported as counters; the ratio is
// relay / direct of those.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_size.h"
#include "discovery/http_client.h"
#include "discovery/test_http_server.h"
#include "sharing/casting/cast_receiver_relay.h"
#include "sharing/casting/cast_relay_test_support.h"
#include "shell/await_in_test.h"
#include "shell/runtime.h"

namespace {

using namespace zorvex;
using discovery::testing::TestHttpServer;

// Segments of 188-byte packets, like a live stream's (full size: 64 segments of about 1 MiB).
struct Upstream {
  int segments = bench::bench_size(64) >= 64 ? 64 : 4;
  std::string segment = discovery::testing::ts_packets(static_cast<std::size_t>(bench::bench_size(5600)), false);
  TestHttpServer server{[this](const discovery::testing::ReceivedRequest&, discovery::testing::Connection& c) {
    c.send(TestHttpServer::response(200, segment, "Content-Type: video/mp2t\r\n"));
  }};
};

std::size_t fetch_all(const discovery::HttpClient& client, const std::string& address) {
  auto response = client.get(*discovery::parse_url(address), {});
  if (!response || response->status() != 200) return 0;
  std::size_t bytes = 0;
  while (auto chunk = response->read_chunk()) {
    if (!*chunk) break;
    bytes += (*chunk)->size();
  }
  return bytes;
}

discovery::HttpClient plain_client() {
  return discovery::HttpClient(discovery::HttpClientSettings{.allow_http = true, .refuse_redirects = true});
}

void BM_DirectSegments(benchmark::State& state) {
  Upstream upstream;
  const auto client = plain_client();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < upstream.segments; ++i) bytes += fetch_all(client, upstream.server.url("/seg" + std::to_string(i) + ".ts"));
  }
  state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}

void BM_RelaySegments(benchmark::State& state) {
  Upstream upstream;
  shell::Runtime runtime{shell::Runtime::Options{2, 1, 4}};
  auto listener = sharing::casting::bind_loopback_cast_relay_listener(runtime);
  const std::string base = "http://" + listener->local_address();
  auto source = discovery::parse_url(sharing::testing::upstream_url("/seg0.ts"));
  auto relay = sharing::casting::register_cast_relay_source(
      runtime, std::move(*listener), base, discovery::IpAddress::v4(0x7F000001), *source, true,
      sharing::lan::stateless_relay_fetch(sharing::testing::routed_access(upstream.server.port())));
  // One admitted path per segment, as a rewritten playlist admits them.
  std::vector<std::string> paths;
  {
    auto guard = relay->state()->lock();
    for (int i = 0; i < upstream.segments; ++i) {
      auto segment = discovery::parse_url(sharing::testing::upstream_url("/seg" + std::to_string(i) + ".ts"));
      paths.push_back(base + *sharing::casting::admit_cast_relay_resource(**guard, *segment));
    }
  }
  const auto client = plain_client();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& path : paths) bytes += fetch_all(client, path);
    (void)sharing::casting::check_cast_relay_state(*relay);
  }
  state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  (void)zorvex::testing::await_in_test(sharing::casting::shutdown_cast_relay(*relay));
}

BENCHMARK(BM_DirectSegments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelaySegments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
