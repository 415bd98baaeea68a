// Timing helpers of the benchmarks that measure an operation against a bare peer in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace zorvex::bench {

using Clock = std::chrono::steady_clock;

template <class Work>
double milliseconds_of(Work&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The nearest-rank percentile (the samples are sorted in place).
inline double percentile(std::vector<double>& samples, double fraction) {
  std::ranges::sort(samples);
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  return samples[std::max<std::size_t>(rank, 1) - 1];
}

// Each iteration times the real operation, then the bare one on the same data, so a load on the
// machine falls on both alike; the benchmark's own time is the real operation's. Each work
// answers its own elapsed milliseconds.
template <class Real, class Bare>
void run_paired(benchmark::State& state, Real&& real_work, Bare&& bare_work) {
  std::vector<double> real;
  std::vector<double> bare;
  for (auto _ : state) {
    real.push_back(real_work());
    bare.push_back(bare_work());
    state.SetIterationTime(real.back() / 1000.0);
  }
  const double real_p99 = percentile(real, 0.99);
  const double bare_p99 = percentile(bare, 0.99);
  state.counters["real_p50_ms"] = percentile(real, 0.5);
  state.counters["real_p99_ms"] = real_p99;
  state.counters["bare_p50_ms"] = percentile(bare, 0.5);
  state.counters["bare_p99_ms"] = bare_p99;
  state.counters["p99_ratio"] = real_p99 / bare_p99;
}

}  // namespace zorvex::bench
