// The account channel query at 10,000 channels against the bare SQL of the same page, paired
// per iteration on one connection. The bare peer runs the page's own statements (the filtered
// count and the ordered LIMIT/OFFSET page over the shared row definition, functions registered
// once beforehand) and reads the columns; the real query also checks the request, reads the
// account, media and preferences revisions in its transaction, counts the catalog, installs its
// interruption check, keys the list cache and checks and writes every row. Two paths: a new
// query (counted and paged with LIMIT/OFFSET) and a later page of a known one (the cached id
// list, single-row lookups), each against the bare page at the same start.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "accounts/account_channel_filter.h"
#include "accounts/account_channel_query.h"
#include "accounts/account_media_store.h"
#include "bench_scratch_db.h"
#include "bench_size.h"
#include "bench_timing.h"
#include "catalog/catalog_sql_functions.h"
#include "database/query_helpers.h"

namespace {

using namespace zorvex;
namespace fs = std::filesystem;

constexpr int kFullChannels = 10000;
const std::string kAccount(32, 'a');

void run(database::Connection& connection, const std::string& sql) {
  if (auto ran = connection.execute_batch(sql); !ran) throw std::runtime_error(ran.error().message);
}

// A scratch database with one account and its catalog: names and categories of several
// countries, one channel in twenty a favourite, one in fifty removed.
class Catalog {
 public:
  Catalog() : scratch_("zorvex-account-query-bench", "zorv.sqlite3") {
    run(db(), "PRAGMA foreign_keys=ON");
    if (!accounts::ensure_account_tables(db())) throw std::runtime_error("tables");
    const std::string n = std::to_string(bench::bench_size(kFullChannels));
    const std::string page(32, '6');
    run(db(), "INSERT INTO account_vault_versions_v1 VALUES('" + kAccount + "',1,1);"
              "INSERT INTO account_vault_meta_v1 VALUES('" + kAccount + "','P','xtream','https://p.test',0,1,'" +
              std::string(32, 'b') + "');"
              "INSERT INTO account_media_catalog_v1 VALUES('" + kAccount + "',1,'" + std::string(32, 'b') + "','" +
              std::string(32, '5') + "',1);"
              "INSERT INTO account_media_page_v1 VALUES('" + page + "','" + kAccount + "','" + std::string(32, '5') +
              "',0,100);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + n + ") "
              "INSERT INTO account_vault_references_v1 SELECT printf('c%031d',i),'" + kAccount + "',1,'media' FROM n;"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + n + ") "
              "INSERT INTO account_media_entry_v1 SELECT '" + kAccount + "',printf('account-" + kAccount +
              "-%064d',i),printf('Channel %d %s',i,substr('NorthEastSouthWest',1+(i%4)*4,5)),"
              "CASE i%5 WHEN 0 THEN 'DE | Sport' WHEN 1 THEN 'FR: News' WHEN 2 THEN 'UK | Movies' WHEN 3 THEN 'Kids' "
              "ELSE 'US | Music' END,printf('p%d',i),printf('epg.%d',i),printf('c%031d',i),'" + page + "' FROM n;"
              "INSERT INTO account_preferences_meta_v1 VALUES('" + kAccount + "',1);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + n + ") "
              "INSERT INTO account_channel_preferences_v1 SELECT '" + kAccount + "',printf('account-" + kAccount +
              "-%064d',i),i%20=0,i%50=0,NULL FROM n WHERE i%20=0 OR i%50=0;");
    if (!accounts::ensure_account_media_indexes(db())) throw std::runtime_error("indexes");
    channels = std::stoi(n);
  }
  database::Connection& db() { return scratch_.db(); }
  int channels = 0;

 private:
  bench::ScratchDatabase scratch_;
};

Catalog& catalog() {
  static Catalog instance;
  return instance;
}

accounts::Query page_query(std::uint64_t start) {
  accounts::Query query;
  query.schema_version = 1;
  query.account_id = kAccount;
  query.expected_account_revision = "1";
  query.sort = accounts::AccountChannelSort::Name;
  query.page_size = 64;
  if (start > 0) {
    query.start_index = start;
    query.expected_media_revision = "1";
    query.expected_preferences_revision = "1";
  }
  return query;
}

const accounts::AdmissionCheck kAdmitted = [] { return Result<void>{}; };

double real_page(const accounts::Query& query, accounts::AccountQueryPath expected) {
  accounts::AccountQueryPath path{};
  std::size_t rows = 0;
  const double elapsed = bench::milliseconds_of([&] {
    auto page = accounts::run_account_channel_query(catalog().db(), query, kAdmitted, &path);
    if (!page) throw std::runtime_error(page.error().code);
    rows = page->items.size();
  });
  if (path != expected) throw std::runtime_error("unexpected query path");
  benchmark::DoNotOptimize(rows);
  return elapsed;
}

// The page's statements alone, prepared once: the filtered count, then the page in the query's
// order (favourites first, then by name).
class BarePage {
 public:
  BarePage() {
    database::Connection& db = catalog().db();
    if (!accounts::register_account_query_functions(db) || !catalog::register_watch_functions(db, {})) {
      throw std::runtime_error("functions");
    }
    auto filter = accounts::account_channel_filter_sql(db);
    if (!filter) throw std::runtime_error(filter.error().code);
    const std::string where = filter->from_where + filter->conditions;
    count_sql_ = "SELECT COUNT(*)" + where;
    page_sql_ = "SELECT e.channel_id,e.name," + std::string(filter->category_expr) +
                ",e.provider_id,e.epg_id,e.stream_ref," + std::string(filter->favorite_expr) + ",e.category" + where +
                " ORDER BY " + std::string(filter->favorite_expr) +
                " DESC,e.name COLLATE NOCASE,e.channel_id LIMIT 64 OFFSET ?5";
  }
  double run(std::uint64_t start) const {
    std::size_t cells = 0;
    std::int64_t total = 0;
    const double elapsed = bench::milliseconds_of([&] {
      database::Connection& db = catalog().db();
      auto count = database::query_value<std::int64_t>(db, count_sql_, params({}));
      if (!count) throw std::runtime_error(count.error().message);
      total = *count;
      auto statement = db.prepare(page_sql_);
      if (!statement || !statement->bind_all(params({database::Param(static_cast<std::int64_t>(start))}))) {
        throw std::runtime_error("bare statement");
      }
      while (*statement->step()) {
        for (int column = 0; column < 8; ++column) {
          if (!statement->column_is_null(column)) cells += statement->column_text(column)->size();
        }
      }
    });
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(cells);
    return elapsed;
  }

 private:
  static std::vector<database::Param> params(std::vector<database::Param> extra) {
    std::vector<database::Param> all{database::Param(std::string_view(kAccount)), database::Param(std::string_view("")),
                                     database::Param(nullptr), database::Param(std::string_view("all"))};
    for (auto& p : extra) all.push_back(std::move(p));
    return all;
  }
  std::string count_sql_;
  std::string page_sql_;
};

const BarePage& bare() {
  static const BarePage page;
  return page;
}

// Another query's key in the cache, so that the measured one counts and pages directly.
void evict() {
  accounts::Query other = page_query(0);
  other.filter = accounts::AccountChannelFilterKind::News;
  if (!accounts::run_account_channel_query(catalog().db(), other, kAdmitted)) throw std::runtime_error("evict");
}

void BM_AccountChannelQueryFirstPage(benchmark::State& state) {
  const accounts::Query query = page_query(0);
  bench::run_paired(
      state,
      [&] {
        evict();
        return real_page(query, accounts::AccountQueryPath::Direct);
      },
      [&] { return bare().run(0); });
  state.counters["channels"] = catalog().channels;
}

void BM_AccountChannelQueryLaterPage(benchmark::State& state) {
  std::mt19937 random(7);
  std::uint64_t start = 0;
  const auto pages = static_cast<std::uint64_t>(std::max(1, catalog().channels / 64));
  // The list is built once, by the second request of the key.
  evict();
  (void)real_page(page_query(0), accounts::AccountQueryPath::Direct);
  (void)real_page(page_query(64), accounts::AccountQueryPath::ListBuilt);
  bench::run_paired(
      state,
      [&] {
        start = (random() % pages) * 64;
        return real_page(page_query(start), accounts::AccountQueryPath::ListCached);
      },
      [&] { return bare().run(start); });
  state.counters["channels"] = catalog().channels;
}

}  // namespace

BENCHMARK(BM_AccountChannelQueryFirstPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_AccountChannelQueryLaterPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

BENCHMARK_MAIN();
