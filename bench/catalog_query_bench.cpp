// The paged catalog query on the 100,000-channel benchmark catalog with a search that matches
// 11,111 channels ("channel 1"): the first page and a deep page (index 11,000), each with a cold
// result cache (a new cache every iteration: the whole ordered result is read) and a warm one
// (the slot filled before timing: a lookup, the checks and the page's rows), and without a cache
// (count and window by SQL). Endpoint grouping is on, as in a current database. The catalog is written once through the real record transaction,
// so the projection rows are the real refresh's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_catalog.h"
#include "catalog/catalog_apply.h"
#include "catalog/catalog_query.h"
#include "catalog/record_validation.h"
#include "common/json/writer.h"
#include "database/connections.h"
#include "database/migrations.h"
#include "database/schema.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvex;
using namespace zorvex::catalog;
using database::Connection;

class Fixture {
 public:
  Fixture() : path_(fs::temp_directory_path() / ("zorvex-query-bench-" + std::to_string(::getpid()))) {
    std::ofstream(path_).flush();
    auto connection = database::open_main_database(path_, false, 2);
    if (!connection || !connection->execute_batch(database::schema::kVersion1) ||
        !database::migrate_schema(*connection)) {
      throw std::runtime_error("fixture schema");
    }
    auto parsed = validate_catalog_record({json::json_value_to_text(bench::make_bench_catalog()), std::nullopt});
    if (!parsed) throw std::runtime_error(parsed.error().code);
    ParsedRecordPair records;
    records.catalog = std::move(parsed->catalog);
    if (!run_record_transaction(*connection, {true, false}, std::move(records), std::nullopt, {}, {}, {})) {
      throw std::runtime_error("stored catalog");
    }
  }
  ~Fixture() { fs::remove(path_); }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

CatalogPageQuery search_page(std::optional<std::uint64_t> start) {
  CatalogPageQuery query;
  query.schema_version = 1;
  query.request_id = "bench";
  query.query = "channel 1";
  query.sort = CatalogSort::Name;
  query.page_size = 50;
  query.start_index = start;
  return query;
}

enum class Cache { Cold, Warm, None };

void run_page(benchmark::State& state, std::optional<std::uint64_t> start, Cache mode) {
  auto connection = Connection::open(fixture().path(), Connection::Mode::ReadOnly);
  if (!connection) throw std::runtime_error("open");
  const auto query = search_page(start);
  CatalogQueryCache warm;
  if (mode == Cache::Warm && !run_catalog_query(*connection, query, {&warm, fixture().path(), {}, {}, {}})) {
    throw std::runtime_error("warm-up");
  }
  for (auto _ : state) {
    CatalogQueryCache cold;
    CatalogQueryCache* cache = mode == Cache::Cold ? &cold : mode == Cache::Warm ? &warm : nullptr;
    auto page = run_catalog_query(*connection, query, {cache, fixture().path(), {}, {}, {}});
    if (!page || page->total_count != 11111 || page->rows.size() != 50) throw std::runtime_error("page");
    benchmark::DoNotOptimize(page);
  }
}

void BM_FirstPageCold(benchmark::State& state) { run_page(state, std::nullopt, Cache::Cold); }
void BM_FirstPageWarm(benchmark::State& state) { run_page(state, std::nullopt, Cache::Warm); }
void BM_FirstPageUncached(benchmark::State& state) { run_page(state, std::nullopt, Cache::None); }
void BM_DeepPageCold(benchmark::State& state) { run_page(state, 11000, Cache::Cold); }
void BM_DeepPageWarm(benchmark::State& state) { run_page(state, 11000, Cache::Warm); }
void BM_DeepPageUncached(benchmark::State& state) { run_page(state, 11000, Cache::None); }

}  // namespace

BENCHMARK(BM_FirstPageCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageUncached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPageCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPageWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPageUncached)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
