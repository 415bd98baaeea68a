// The catalog rows of a large catalog (100,000 channels of one address each) after a one-channel
// change: the full sync compares every row and writes one, the compact scope proves the rest
// unchanged and writes the scoped channel only. Each iteration runs inside a transaction that is
// rolled back, so every run starts from the same rows. Goal: both well under the cost of
// rewriting the catalog (the "rewrite" case upserts every channel row).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_catalog.h"
#include "catalog/catalog_rows.h"
#include "database/schema.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace zorvex::database;
using namespace zorvex::catalog;

const std::string kChanged = "channel-" + std::to_string(zorvex::bench::kBenchChannels / 2);

class Fixture {
 public:
  Fixture() : before_(zorvex::bench::make_bench_catalog()), after_(zorvex::bench::make_bench_catalog(kChanged)) {
    path_ = fs::temp_directory_path() / ("zorvex-rows-bench-" + std::to_string(::getpid()));
    std::ofstream(path_).flush();
    auto connection = Connection::open(path_, Connection::Mode::ReadWrite);
    if (!connection || !connection->execute_batch(schema::kVersion1) ||
        !connection->execute_batch(schema::kVersion3) ||
        !connection->execute_batch("PRAGMA foreign_keys=ON")) {
      throw std::runtime_error("fixture schema");
    }
    connection_.emplace(std::move(*connection));
    // One transaction: row by row in autocommit, each row's own commit and sync took minutes on a
    // busy disk before any timing began.
    if (!connection_->execute_batch("BEGIN IMMEDIATE") ||
        !sync_catalog_rows(*connection_, nullptr, before_) || !connection_->execute_batch("COMMIT")) {
      throw std::runtime_error("rows");
    }
  }
  ~Fixture() { fs::remove(path_); }

  Connection& connection() { return *connection_; }
  const json::value& before() const { return before_; }
  const json::value& after() const { return after_; }

 private:
  fs::path path_;
  std::optional<Connection> connection_;
  json::value before_;
  json::value after_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

template <class Write>
void run_rolled_back(benchmark::State& state, Write write) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.connection().execute_batch("BEGIN IMMEDIATE")) state.SkipWithError("begin");
    auto written = write(f);
    if (!written) state.SkipWithError(written.error().code.c_str());
    f.connection().rollback_if_open();
  }
}

void BM_FullSyncOneChange(benchmark::State& state) {
  run_rolled_back(
      state, [](Fixture& f) { return sync_catalog_rows(f.connection(), &f.before(), f.after()); });
}

void BM_CompactScopeOneChange(benchmark::State& state) {
  const std::vector<std::string> scope{kChanged};
  run_rolled_back(state, [&](Fixture& f) {
    return compact_catalog_scope(f.connection(), &f.before(), f.after(), scope);
  });
}

// The cost being avoided: every channel row upserted because nothing previous is known.
void BM_RewriteEveryChannel(benchmark::State& state) {
  run_rolled_back(state, [](Fixture& f) {
    const auto& channels = f.after().as_object().at("channels").as_array();
    std::vector<ChannelRowEntry> entries;
    entries.reserve(channels.size());
    for (std::size_t k = 0; k < channels.size(); ++k) {
      entries.push_back({&channels[k], static_cast<std::int64_t>(k), &channels[k], -1});
    }
    return upsert_catalog_channel(f.connection(), entries);
  });
}

BENCHMARK(BM_FullSyncOneChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactScopeOneChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteEveryChannel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
