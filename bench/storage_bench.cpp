// The cost of the storage engine's one-connection-per-operation rule: a read that opens
// "zorv.sqlite3" read-only with the usual settings, runs one indexed single-row query and closes,
// against the same query on a connection kept open; and one gated write transaction (backup
// recent, so the gate costs its metadata read). Goal: the per-operation read under 10x the
// kept-open query.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "database/bootstrap.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "archives/archive_library_store/archive_library.h"

#include "bench_size.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvex::database;

// Settled during static initialization, before the fixture is built, and used for both the rows
// inserted and the ids asked for, so the two stay in step.
const int kChannels = zorvex::bench::bench_size(10'000);
constexpr std::string_view kQuery = "SELECT name FROM channel WHERE id=?1";

// Owns one populated database directory for the whole program. The process id in the directory's
// name keeps two concurrent runs apart.
class Fixture {
 public:
  Fixture() {
    directory_ = fs::temp_directory_path() / ("zorvex-bench-" + std::to_string(::getpid()));
    // A directory left behind under a reused process id would bring old rows, and the fixed ids
    // inserted below would then meet them.
    fs::remove_all(directory_);
    fs::create_directories(directory_);
    zorvex::archives::ArchiveLibrary library(directory_);
    StorageLocation location;
    location.directory = directory_;
    auto ready = prepare_storage_root(location, library);
    if (!ready) throw std::runtime_error(ready.error().code);
    storage_ = *ready;
    // Opened writable for the inserts and local to the constructor, so it is closed before a
    // benchmark opens its own connection.
    auto connection = open_main_database(storage_.root.database(), false, 2);
    // The source row goes first because each channel row names it. The recursion starts at 1 and
    // stops at kChannels, giving ids channel-1 to channel-10000 at the default size.
    if (!connection ||
        !connection->execute_batch(
            "INSERT INTO source VALUES('s','S','x','url',0,NULL,NULL,0);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
            std::to_string(kChannels) +
            ") INSERT INTO channel(id,source_id,name,category,ordinal) "
            "SELECT 'channel-'||i,'s','Channel '||i,'news',i FROM n")) {
      throw std::runtime_error("fixture rows");
    }
  }
  ~Fixture() { fs::remove_all(directory_); }
  const ReadyStorage& storage() const { return storage_; }

 private:
  fs::path directory_;
  ReadyStorage storage_;
};

// Built on the first call, so a filtered run still gets its rows, and destroyed at program exit,
// which removes the directory.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Wraps a growing counter onto the stored ids: with 10,000 channels, 0 gives channel-1, 9,999
// gives channel-10000 and 10,000 gives channel-1 again.
std::string channel_id(std::int64_t i) { return "channel-" + std::to_string(1 + i % kChannels); }

// Shared by the per-operation and the kept-open benchmark, so building the id and running the
// query cost both the same and the difference is the connection's.
void read_one(Connection& connection, std::int64_t i, benchmark::State& state) {
  const std::string id = channel_id(i);
  auto name = query_value<std::string>(connection, kQuery, {std::string_view(id)});
  if (!name) state.SkipWithError("query failed");
  benchmark::DoNotOptimize(name);
}

void BM_PerOperationRead(benchmark::State& state) {
  const auto path = fixture().storage().root.database();
  std::int64_t i = 0;
  for (auto _ : state) {
    // Declared inside the loop so that its closing at the end of each iteration is timed too.
    auto connection = open_main_database(path, true, kBusySeconds);
    if (!connection) state.SkipWithError("open failed");
    read_one(*connection, i++, state);
  }
}
BENCHMARK(BM_PerOperationRead);

// The parts of a per-operation read, to see where its time goes.
void BM_ReadPartLinkChecks(benchmark::State& state) {
  const auto path = fixture().storage().root.database();
  for (auto _ : state) benchmark::DoNotOptimize(check_sidecar_files(path));
}
BENCHMARK(BM_ReadPartLinkChecks);

void BM_ReadPartOpenClose(benchmark::State& state) {
  const auto path = fixture().storage().root.database();
  // The temporary result dies at the end of the statement, which puts the close inside the
  // iteration.
  for (auto _ : state) benchmark::DoNotOptimize(open_main_database(path, true, kBusySeconds));
}
BENCHMARK(BM_ReadPartOpenClose);

void BM_ReadPartOpenSchemaClose(benchmark::State& state) {
  const auto path = fixture().storage().root.database();
  for (auto _ : state) {
    auto connection = open_main_database(path, true, kBusySeconds);
    // The statement is prepared but not stepped: the time beyond BM_ReadPartOpenClose is that of
    // resolving the table and compiling.
    if (!connection || !connection->prepare("SELECT 1 FROM channel")) state.SkipWithError("failed");
  }
}
BENCHMARK(BM_ReadPartOpenSchemaClose);

void BM_KeptOpenQuery(benchmark::State& state) {
  // Opened once ahead of the loop, leaving only the query in the timing.
  auto connection = open_main_database(fixture().storage().root.database(), true, kBusySeconds);
  if (!connection) state.SkipWithError("open failed");
  std::int64_t i = 0;
  for (auto _ : state) read_one(*connection, i++, state);
}
BENCHMARK(BM_KeptOpenQuery);

void BM_GatedWriteTransaction(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string id = channel_id(i++);
    auto written = run_gated_write<std::int64_t>(
        fixture().storage(), {}, kBusySeconds, [&](Connection& connection) -> zorvex::Result<std::int64_t> {
          // Adding one changes the stored value on every pass, so no iteration is an update
          // without effect, even after the ids wrap. The reads select by id and return the name,
          // so the growing ordinals leave their results alone.
          auto changed = execute_with_params(connection,
                                             "UPDATE channel SET ordinal=ordinal+1 WHERE id=?1",
                                             {std::string_view(id)});
          if (!changed) return storage_failure(changed.error());
          return *changed;
        });
    if (!written) state.SkipWithError(written.error().code.c_str());
  }
}
BENCHMARK(BM_GatedWriteTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
