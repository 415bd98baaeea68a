// The start-up repair of stored guide channel names over a guide of 100,000 channels whose names
// are all outside printable ASCII (a Cyrillic guide), already in their normal form as a current
// import stores them: what every start pays for the repair, against one plain read of the same
// rows (the least any scan of them costs) and against a guide of ASCII names, which the repair
// does not read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bench_scratch_db.h"
#include "bench_size.h"
#include "database/guide_schema.h"
#include "database/query_helpers.h"
#include "database/schema.h"

namespace {

using namespace zorvex;
using database::Connection;
using database::Param;

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void fill(Connection& c, int channels, bool cyrillic) {
  must(c.execute_batch(database::schema::kGuideVersion2).has_value() &&
           c.execute_batch(database::schema::kGuideChannelNameTable).has_value() &&
           c.execute_batch("INSERT INTO guide_source(id,name,location,kind,allow_http,revision) "
                           "VALUES('g','G','g.xml','file',0,0);BEGIN")
               .has_value(),
       "schema");
  for (int i = 0; i < channels; ++i) {
    const std::string id = "ch" + std::to_string(i);
    const std::string name = (cyrillic ? "Первый канал Россия " : "First Channel Russia ") + std::to_string(i);
    must(database::execute_with_params(c, "INSERT INTO guide_channel VALUES('g',?1,'[]','')", {Param{id}}).has_value(),
         "channel");
    must(database::execute_with_params(c, "INSERT INTO guide_channel_name VALUES('g',?1,0,?2,?3)",
                                       {Param{id}, Param{name}, Param{database::normalize_guide_channel_name(name)}})
             .has_value(),
         "name");
  }
  must(c.execute_batch("COMMIT").has_value(), "commit");
}

void run_repair(benchmark::State& state, bool cyrillic) {
  bench::ScratchDatabase scratch("zorvex-name-repair-bench", "main.db");
  Connection& c = scratch.db();
  const int channels = bench::bench_size(100'000);
  fill(c, channels, cyrillic);
  for (auto _ : state) {
    // As at start: one write transaction around the repair.
    must(c.execute_batch("BEGIN IMMEDIATE").has_value(), "begin");
    must(database::renormalize_guide_channel_names(c).has_value(), "repair");
    must(c.execute_batch("COMMIT").has_value(), "commit");
  }
  state.counters["names"] = channels;
}

void BM_RepairCyrillicNames(benchmark::State& state) { run_repair(state, true); }
void BM_RepairAsciiNames(benchmark::State& state) { run_repair(state, false); }

// The peer: every row's name and stored form read once, nothing normalised.
void BM_ReadCyrillicNames(benchmark::State& state) {
  bench::ScratchDatabase scratch("zorvex-name-read-bench", "main.db");
  Connection& c = scratch.db();
  const int channels = bench::bench_size(100'000);
  fill(c, channels, true);
  for (auto _ : state) {
    auto rows = c.prepare("SELECT guide_source_id,channel_id,ordinal,name,normalized_name FROM guide_channel_name");
    must(rows.has_value(), "prepare");
    std::size_t bytes = 0;
    for (;;) {
      auto more = rows->step();
      must(more.has_value(), "step");
      if (!*more) break;
      auto name = rows->column_text(3);
      must(name.has_value(), "name");
      bytes += name->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["names"] = channels;
}

BENCHMARK(BM_RepairCyrillicNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCyrillicNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepairAsciiNames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
