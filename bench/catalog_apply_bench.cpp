// The catalog apply of a 100,000-channel catalog (one address each) against the floor of
// writing the same rows: one transaction of prepared inserts of every row the apply leaves in
// the database (channels, addresses, projection rows, their n-gram rows and endpoint keys, taken
// from a stored apply beforehand), and, for reference, of the channel and address rows alone.
// Two applies: the whole catalog onto a database without one, and the stored catalog with one
// channel renamed (whole record, and as one compact scope). Each iteration runs in a transaction
// that is rolled back, so every run starts from the same state. Goals: full apply at most 3x the
// inserts; one changed channel at most 2% of the full apply.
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
#include "database/sqlite.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace zorvex;
using namespace zorvex::catalog;
using database::Connection;

const std::string kRenamed = "channel-" + std::to_string(zorvex::bench::kBenchChannels / 2);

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
    read_written_rows();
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

  // Every row the apply inserted, table by table in creation order; the singleton rows it only
  // updates (present in a database without a catalog too) are left out.
  struct TableRows {
    std::string create;  // empty when the table exists without the apply
    std::string insert;
    std::vector<std::vector<database::Param>> rows;
  };
  const std::vector<TableRows>& written_rows() const { return written_; }

 private:
  static std::vector<std::vector<database::Value>> read_all(Connection& c, const std::string& sql) {
    auto select = c.prepare(sql);
    if (!select) throw std::runtime_error(sql);
    std::vector<std::vector<database::Value>> rows;
    while (select->step().value_or(false)) {
      std::vector<database::Value> row;
      for (int i = 0; i < select->column_count(); ++i) row.push_back(select->column_value(i).value());
      rows.push_back(std::move(row));
    }
    return rows;
  }

  static database::Param param_of(const database::Value& value) {
    return std::visit([](const auto& v) -> database::Param {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, std::string>) {
        return std::string_view(v);
      } else {
        return v;
      }
    }, value);
  }

  void add_table(const std::string& insert, std::vector<std::vector<database::Value>> values,
                 std::string create = {}) {
    TableRows table{std::move(create), insert, {}};
    held_.push_back(std::move(values));
    for (const auto& row : held_.back()) {
      std::vector<database::Param> params;
      for (const auto& value : row) params.push_back(param_of(value));
      table.rows.push_back(std::move(params));
    }
    written_.push_back(std::move(table));
  }

  void read_written_rows() {
    for (const auto& row : read_all(*stored_,
                                    "SELECT name,sql FROM sqlite_schema WHERE type='table' AND sql NOT LIKE 'CREATE "
                                    "VIRTUAL%' AND name NOT LIKE 'catalog_trigram%' AND name NOT LIKE "
                                    "'catalog_shortgram%' AND name NOT LIKE 'sqlite_%' ORDER BY rowid")) {
      const auto& name = std::get<std::string>(row[0]);
      // A table the apply creates on its first projection (the group states) is created by the
      // floor too, in its transaction.
      const bool present = !read_all(*empty_, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name='" + name + "'")
                                .empty();
      if (present && !read_all(*empty_, "SELECT 1 FROM \"" + name + "\" LIMIT 1").empty()) continue;
      auto values = read_all(*stored_, "SELECT * FROM \"" + name + "\" ORDER BY rowid");
      if (values.empty()) continue;
      std::string insert = "INSERT INTO \"" + name + "\" VALUES(";
      for (std::size_t i = 0; i < values.front().size(); ++i) insert += i == 0 ? "?" : ",?";
      add_table(insert + ")", std::move(values), present ? std::string() : std::get<std::string>(row[1]));
    }
    // The n-gram tables keep no text: it is made here from the stored projection rows.
    std::vector<std::vector<database::Value>> trigram;
    std::vector<std::vector<database::Value>> shortgram;
    for (auto& row : read_all(*stored_, "SELECT rowid,search_text||char(10)||alias_text FROM catalog_projection ORDER BY rowid")) {
      const auto& text = std::get<std::string>(row[1]);
      shortgram.push_back({row[0], shortgram_text(text)});
      trigram.push_back(std::move(row));
    }
    add_table("INSERT INTO catalog_trigram(rowid,text) VALUES(?1,?2)", std::move(trigram));
    add_table("INSERT INTO catalog_shortgram(rowid,text) VALUES(?1,?2)", std::move(shortgram));
  }

  std::vector<std::vector<std::vector<database::Value>>> held_;
  std::vector<TableRows> written_;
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

// The floor: every row the apply writes, by prepared statements, nothing read or compared.
void BM_PreparedInserts(benchmark::State& state) {
  auto& f = fixture();
  std::string label;
  for (const auto& table : f.written_rows()) {
    label += table.insert.substr(12, table.insert.find(' ', 12) - 12) + ":" + std::to_string(table.rows.size()) + " ";
  }
  state.SetLabel(label);
  run_rolled_back(state, f.empty(), [&]() -> Result<void> {
    for (const auto& table : f.written_rows()) {
      if (!table.create.empty() && !f.empty().execute_batch(table.create)) return fail("create");
      auto insert = f.empty().prepare(table.insert);
      if (!insert) return fail("prepare");
      for (const auto& row : table.rows) {
        if (!database::run_prepared(*insert, row)) return fail("insert");
      }
    }
    return {};
  });
}

// The channel and address rows alone.
void BM_PreparedChannelInserts(benchmark::State& state) {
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
BENCHMARK(BM_PreparedChannelInserts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyWholeCatalog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyOneChannelChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyOneChannelChangedScoped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectionUpdateOneChannel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectionRebuildOneChannelChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectionRebuildFromNothing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
