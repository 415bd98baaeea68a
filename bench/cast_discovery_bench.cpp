// Cast discovery time on the test network: how long after the start the first receiver and the
// full list (every announced receiver and the renderer) are known, against the 9-second bound
// of a discovery. The receivers run in a private network namespace the program makes for
// itself: python3-zeroconf announcers and Debian's gmediarender (root only; without it the
// benchmark reports that it was skipped). Full size: 8 announced receivers; with
// ZORVEX_BENCH_SIZE set (the CTest smoke run) one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "sharing/casting/cast_discovery.h"
#include "sharing/casting/cast_lan_test_support.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace casting = zorvex::sharing::casting;
using Clock = std::chrono::steady_clock;

bool g_private_network = false;
constexpr double kBoundMs = 9000.0;

void BM_CastDiscoveryFirstAndFull(benchmark::State& state) {
  if (!g_private_network) {
    state.SkipWithError("needs root for a private network namespace");
    return;
  }
  // The smoke run (any ZORVEX_BENCH_SIZE) announces one receiver.
  const int announced = std::getenv("ZORVEX_BENCH_SIZE") == nullptr ? 8 : 1;
  casting::testing::CastLanNetwork network;
  if (!network.ok() || !network.start_renderer()) {
    state.SkipWithError("the test network or its renderer did not start");
    return;
  }
  for (int i = 0; i < announced; ++i) {
    const std::string n = std::to_string(i);
    if (!network.start_announced(ZORVEX_CAST_LAN_PEERS, "Bench-" + n, "bench" + n, "Bench Model", "Bench " + n)) {
      state.SkipWithError("an announcer did not start");
      return;
    }
  }
  const std::size_t expected = static_cast<std::size_t>(announced) + 1;
  double first_ms = 0;
  double full_ms = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    std::optional<Clock::time_point> first;
    std::optional<Clock::time_point> full;
    std::size_t chromecasts = 0;
    std::size_t renderers = 0;
    auto seen = [&] {
      const auto now = Clock::now();
      if (!first && chromecasts + renderers > 0) first = now;
      if (!full && chromecasts + renderers >= expected) full = now;
    };
    casting::DiscoveryProgress progress;
    progress.chromecast = [&](std::size_t count) {
      chromecasts = count;
      seen();
    };
    progress.dlna = [&](const casting::DlnaDescription&) {
      ++renderers;
      seen();
    };
    const auto result = casting::testing::run_async(casting::discover_cast_receivers(progress));
    benchmark::DoNotOptimize(result.mdns.candidates.size());
    if (!full) {
      state.SkipWithError("the full list was never seen");
      return;
    }
    first_ms = std::chrono::duration<double, std::milli>(*first - started).count();
    full_ms = std::chrono::duration<double, std::milli>(*full - started).count();
    state.SetIterationTime(full_ms / 1000.0);
  }
  state.counters["receivers"] = static_cast<double>(expected);
  state.counters["first_ms"] = first_ms;
  state.counters["full_ms"] = full_ms;
  state.counters["first_vs_9s"] = first_ms / kBoundMs;  // goal: at most 1 s, a ratio of 0.11
  state.counters["full_vs_9s"] = full_ms / kBoundMs;
}
BENCHMARK(BM_CastDiscoveryFirstAndFull)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that the whole process lives in the private network.
  g_private_network = casting::testing::enter_private_network();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
