// The record pair: validation of a full-size catalog record (100,000 channels), and a write and
// read-back of a 10,000-channel pair through the record store on a real data directory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "database/bootstrap.h"
#include "catalog/record_store.h"
#include "archives/archive_library_store/archive_library.h"

#include "bench_size.h"

namespace {

using namespace zorvex::database;
using namespace zorvex::catalog;
namespace fs = std::filesystem;

// Used in both the catalog and the preferences, so their source lists agree. It must stay defined
// above kPreferences, because globals in one file are initialized in order of definition.
const std::string kSources =
    R"([{"id":"s","name":"Source","location":"https://example.test/list.m3u","kind":"url"}])";

// Joins the JSON by hand, with a comma before each channel except the first, so 0 channels still
// gives a valid empty array. Each channel's sourceId is the "s" declared in kSources.
std::string catalog_of(int channels) {
  std::string text = R"({"schemaVersion":1,"sources":)" + kSources + R"(,"channels":[)";
  for (int i = 0; i < channels; ++i) {
    if (i) text += ',';
    const std::string n = std::to_string(i);
    text += R"({"id":"channel-)" + n + R"(","sourceId":"s","name":"Channel )" + n +
            R"(","category":"News","urls":["https://example.test/)" + n + R"(.m3u8"]})";
  }
  return text + "]}";
}

// The favorite channel-1 exists in the catalog only when it has at least two channels.
const std::string kPreferences = R"({"schemaVersion":1,"favorites":["channel-1"],"volume":0.5,)"
                                 R"("panelWidth":300,"muted":false,"sources":)" + kSources + "}";

void BM_ValidateFullCatalog(benchmark::State& state) {
  const RecordPair pair{catalog_of(zorvex::bench::bench_size(100000)), kPreferences};
  for (auto _ : state) benchmark::DoNotOptimize(validate_catalog_record(pair));
  // Counts the catalog text only; the preferences in the pair are left out of the throughput.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pair.catalog->size()));
}
BENCHMARK(BM_ValidateFullCatalog)->Unit(benchmark::kMillisecond);

void BM_WriteAndReadPair(benchmark::State& state) {
  // The process id in the name keeps concurrent runs out of each other's directory.
  const fs::path directory = fs::temp_directory_path() / ("zorvex-record-bench-" + std::to_string(::getpid()));
  zorvex::archives::ArchiveLibrary library(directory);
  StorageLocation location;
  location.directory = directory;
  // Must succeed before the loop, since both the write and the read-back work through the root it
  // returns.
  auto ready = prepare_storage_root(location, library);
  if (!ready) {
    state.SkipWithError(ready.error().code.c_str());
    return;
  }
  RecordPairWrite<CheckpointMutation> request;
  request.pair = {catalog_of(zorvex::bench::bench_size(10000)), kPreferences};
  // Every iteration writes the same pair to the same root, so writes after the first meet an
  // already stored pair.
  for (auto _ : state) {
    auto written = locked_write_record_pair(*ready, request, {});
    auto read = verify_stored_pair(*ready);
    if (!written || !read) state.SkipWithError("record store failed");
  }
  fs::remove_all(directory);
}
BENCHMARK(BM_WriteAndReadPair)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
