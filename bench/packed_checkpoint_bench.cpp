// The packed scan checkpoint of 100,000 candidates: writing it through the bounded size writer
// and reading it back (parse, then the full packed validation without a catalog context, as the
// checkpoint store's job review does), against Boost.JSON's serialize and parse of the same
// bytes. Throughput is in bytes of checkpoint text per second. The reading is broken down into
// the parse alone and the review digest alone.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <string>

#include "common/json/writer.h"
#include "common/record.h"
#include "common/sha256.h"
#include "scan/checkpoint_test_support.h"
#include "scan/checkpoint_writers.h"
#include "scan/packed_checkpoint.h"

#include "bench_size.h"

namespace {

using namespace zorvex;
using namespace zorvex::scan;

const testing::Sample& sample() {
  static const testing::Sample value = testing::packed_sample(
      {.candidates = static_cast<std::size_t>(zorvex::bench::bench_size(100000)),
       .categories = 40,
       .observed = static_cast<std::size_t>(zorvex::bench::bench_size(100000) / 2),
       .published = 0});
  return value;
}

const std::string& text() {
  static const std::string value = json::json_value_to_text(sample().document);
  return value;
}

void count_text_bytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text().size()));
}

void BM_PackedEncode(benchmark::State& state) {
  for (auto _ : state) {
    CheckpointSizeWriter writer;
    if (!write_checkpoint_json(writer, sample().document)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(writer.text().data());
  }
  count_text_bytes(state);
}

void BM_PackedDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = record::read_text<boost::json::value>(text());
    auto checked = validate_packed_checkpoint(std::move(*parsed), CheckpointContext{},
                                              testing::kNowMs, {});
    if (!checked) state.SkipWithError(checked.error().code.c_str());
    benchmark::DoNotOptimize(checked);
  }
  count_text_bytes(state);
}

void BM_ReadTextOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = record::read_text<boost::json::value>(text());
    benchmark::DoNotOptimize(parsed);
  }
  count_text_bytes(state);
}

void BM_DigestOnly(benchmark::State& state) {
  const boost::json::value parsed = boost::json::parse(text());
  for (auto _ : state) {
    auto digest = packed_review_digest(parsed, {});
    benchmark::DoNotOptimize(digest);
  }
  count_text_bytes(state);
}

// SHA-256 alone over a text as long as the review digest's input (the candidates, the category
// table and a few review members in compact form): the floor under BM_DigestOnly.
void BM_Sha256OfDigestInput(benchmark::State& state) {
  const auto& review = sample().document.at("review").as_object();
  const boost::json::array input{"zorv-scan-reference-v3", sample().document.at("categoryTable"),
                                 review.at("candidates")};
  const std::string bytes = json::json_value_to_text(input);
  for (auto _ : state) {
    auto digest = sha256(bytes);
    benchmark::DoNotOptimize(digest);
  }
  state.counters["input_bytes"] = static_cast<double>(bytes.size());
  count_text_bytes(state);
}

void BM_BoostJsonSerialize(benchmark::State& state) {
  const boost::json::value value = boost::json::parse(text());
  for (auto _ : state) {
    std::string out = boost::json::serialize(value);
    benchmark::DoNotOptimize(out.data());
  }
  count_text_bytes(state);
}

void BM_BoostJsonParse(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::value value = boost::json::parse(text());
    benchmark::DoNotOptimize(value);
  }
  count_text_bytes(state);
}

}  // namespace

BENCHMARK(BM_PackedEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackedDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTextOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256OfDigestInput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) {
  (void)text();  // builds the 100,000-candidate sample outside the timed loops
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
