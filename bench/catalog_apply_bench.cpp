// The catalog apply of a 100,000-channel catalog (one address each) against the floor of
// writing the same rows: one transaction of prepared inserts. Two applies: the whole catalog
// onto a database without one, and the stored catalog with one channel renamed (whole record,
// and as one compact scope). Each iteration runs in a transaction that is rolled back, so every
// run starts from the same state. Goals: full apply at most 3x the inserts; one changed channel
// at most 2% of the full apply.
//
// The projection refresh alone, on the stored catalog with one channel renamed in its rows: the
// incremental update of that channel, the full rebuild (every stamp compared, one row rewritten)
// and the rebuild from nothing (every row, n-gram row and endpoint key written).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_catalog.h"
#include "catalog/catalog_apply.h"
#include "catalog/catalog_projection.h"
#include "catalog/record_validation.h"
#include "common/json/writer.h"
#include "database/connections.h"
#include "database/migrations.h"
#include "database/query_helpers.h"
#include "database/schema.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace zorvex;
using namespace zorvex::catalog;
using database::Connection;

const std::string kRenamed = "channel-50000";

json::value validated(const json::value& catalog) {
  auto parsed = validate_catalog_record({zorvex::json::json_value_to_text(catalog), std::nullopt});
  if (!parsed) throw std::runtime_error(parsed.error().code);
  return std::move(*parsed->catalog);
}

Connection new_database(const fs::path& path) {
  std::ofstream(path).flush();
  auto connection = database::open_main_database(path, false, 2);
  if (!connection || !connection->execute_batch(database::schema::kVersion1) ||
      !database::migrate_schema(*connection)) {
    throw std::runtime_error("fixture schema");
  }
  return std::move(*connection);
}

class Fixture {
 public:
  Fixture() : whole_(validated(zorvex::bench::make_bench_catalog())), renamed_(validated(zorvex::bench::make_bench_catalog(kRenamed))) {
    const auto stem = fs::temp_directory_path() / ("zorvex-apply-bench-" + std::to_string(::getpid()));
    empty_path_ = stem.string() + "-empty";
    stored_path_ = stem.string() + "-stored";
    empty_.emplace(new_database(empty_path_));
    stored_.emplace(new_database(stored_path_));
    ParsedRecordPair records;
    records.catalog = whole_;
    if (!run_record_transaction(*stored_, {true, false}, std::move(records), std::nullopt, {}, {}, {})) {
      throw std::runtime_error("stored catalog");
    }
  }
  ~Fixture() {
    empty_.reset();
    stored_.reset();
    fs::remove(empty_path_);
    fs::remove(stored_path_);
  }

  Connection& empty() { return *empty_; }
  Connection& stored() { return *stored_; }
  const json::value& whole() const { return whole_; }
  const json::value& renamed() const { return renamed_; }

 private:
  fs::path empty_path_;
  fs::path stored_path_;
  std::optional<Connection> empty_;
  std::optional<Connection> stored_;
  json::value whole_;
  json::value renamed_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

template <class Write>
void run_rolled_back(benchmark::State& state, Connection& connection, Write write) {
  for (auto _ : state) {
    if (!connection.execute_batch("BEGIN IMMEDIATE")) state.SkipWithError("begin");
    auto written = write();
    if (!written) state.SkipWithError(written.error().code.c_str());
    connection.rollback_if_open();
  }
}

Result<CommitRevisions> apply(Connection& connection, const json::value& catalog,
                              std::optional<std::vector<std::vector<std::string>>> scopes = std::nullopt) {
  ApplyRequest request;
  request.catalog_record = catalog;
  request.scopes = std::move(scopes);
  return apply_catalog_transaction(connection, {true, false}, std::nullopt, {}, {}, std::move(request), {});
}

// The floor: the same rows by prepared statements, nothing read or compared.
void BM_PreparedInserts(benchmark::State& state) {
  auto& f = fixture();
  run_rolled_back(state, f.empty(), [&]() -> Result<void> {
    auto source = f.empty().prepare("INSERT INTO source VALUES('s','S','https://s.test/l.m3u','url',0,NULL,NULL,0)");
    auto channel = f.empty().prepare("INSERT INTO channel VALUES(?1,'s',NULL,?2,'news',?3,NULL,NULL,NULL,NULL)");
    auto url = f.empty().prepare("INSERT INTO channel_url VALUES(?1,0,?2)");
    if (!source || !channel || !url || !database::run_prepared(*source, {})) return fail("prepare");
    std::int64_t ordinal = 0;
    for (const auto& c : f.whole().at("channels").as_array()) {
      const auto& o = c.as_object();
      const std::string_view id = o.at("id").as_string();
      if (!database::run_prepared(*channel, {id, std::string_view(o.at("name").as_string()), ordinal++}) ||
          !database::run_prepared(*url, {id, std::string_view(o.at("urls").at(0).as_string())})) {
        return fail("insert");
      }
    }
    return {};
  });
}

void BM_ApplyWholeCatalog(benchmark::State& state) {
  auto& f = fixture();
  run_rolled_back(state, f.empty(), [&] { return apply(f.empty(), f.whole()); });
}

void BM_ApplyOneChannelChanged(benchmark::State& state) {
  auto& f = fixture();
  run_rolled_back(state, f.stored(), [&] { return apply(f.stored(), f.renamed()); });
}

void BM_ApplyOneChannelChangedScoped(benchmark::State& state) {
  auto& f = fixture();
  run_rolled_back(state, f.stored(), [&] {
    return apply(f.stored(), f.renamed(), std::vector<std::vector<std::string>>{{kRenamed}});
  });
}

// The stored catalog's row of the renamed channel changed, then the projection refreshed.
template <class Refresh>
void run_projection_refresh(benchmark::State& state, std::string_view prepare, Refresh refresh) {
  auto& f = fixture();
  const std::string sql = "UPDATE channel SET name='Renamed' WHERE id='" + kRenamed + "';" + std::string(prepare);
  run_rolled_back(state, f.stored(), [&]() -> Result<void> {
    if (!f.stored().execute_batch(sql)) return fail("prepare");
    return refresh(f.stored());
  });
}

void BM_ProjectionUpdateOneChannel(benchmark::State& state) {
  const std::vector<std::string> ids{kRenamed};
  run_projection_refresh(state, "", [&](Connection& c) { return update_catalog_projection(c, ids); });
}

void BM_ProjectionRebuildOneChannelChanged(benchmark::State& state) {
  run_projection_refresh(state, "", [](Connection& c) { return rebuild_catalog_projection(c); });
}

void BM_ProjectionRebuildFromNothing(benchmark::State& state) {
  run_projection_refresh(state,
                         "DELETE FROM catalog_trigram;DELETE FROM catalog_shortgram;DELETE FROM catalog_projection;"
                         "DELETE FROM catalog_endpoint_projection_v1;",
                         [](Connection& c) { return rebuild_catalog_projection(c); });
}

BENCHMARK(BM_PreparedInserts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyWholeCatalog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyOneChannelChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyOneChannelChangedScoped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectionUpdateOneChannel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectionRebuildOneChannelChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectionRebuildFromNothing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
