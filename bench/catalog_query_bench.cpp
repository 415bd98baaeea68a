// The paged catalog query on the 100,000-channel benchmark catalog with a search that matches
// 11,111 channels ("channel 1"): the first page and a deep page (index 11,000), each with a cold
// result cache (a new cache every iteration: the whole ordered result is read) and a warm one
// (the slot filled before timing: a lookup, the checks and the page's rows), and without a cache
// (count and window by SQL). Endpoint grouping is on, as in a current database. The catalog is written once through the real record transaction,
// so the projection rows are the real refresh's.
//
// Then the 100,000 channels of the playlist generator (playlist_catalog.h), each measure beside
// the bare SQL a hand-written reader would issue on the same tables and indexes, paired per
// iteration, with p50, p99 and the p99 ratio as counters: the first page in the default order,
// a search for "channel" (3,991 channels) and the news filter, each as a first request (a new
// result cache), a later page on a new connection as the command reads it, and the projection
// rebuild from empty tables against one INSERT ... SELECT.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_catalog.h"
#include "bench_timing.h"
#include "playlist_catalog.h"
#include "catalog/catalog_apply.h"
#include "catalog/catalog_projection.h"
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
  Fixture(const boost::json::value& catalog, const std::string& tag)
      : path_(fs::temp_directory_path() / ("zorvex-query-bench-" + tag + "-" + std::to_string(::getpid()))) {
    std::ofstream(path_).flush();
    auto connection = database::open_main_database(path_, false, 2);
    if (!connection || !connection->execute_batch(database::schema::kVersion1) ||
        !database::migrate_schema(*connection)) {
      throw std::runtime_error("fixture schema");
    }
    auto parsed = validate_catalog_record({json::json_value_to_text(catalog), std::nullopt});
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
  static Fixture instance(bench::make_bench_catalog(), "synthetic");
  return instance;
}

// The channels whose name "Channel <i>" matches "channel 1": every i that starts with the digit 1
// (11,111 of 100,000); the deep page starts 111 before their end (index 11,000).
std::uint64_t leading_one_count(int channels) {
  std::uint64_t count = 0;
  for (int i = 0; i < channels; ++i) if (std::to_string(i).front() == '1') ++count;
  return count;
}
const std::uint64_t kSearchMatches = leading_one_count(bench::kBenchChannels);
const std::uint64_t kDeepStart = kSearchMatches > 111 ? kSearchMatches - 111 : 0;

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
    const auto rows = std::min<std::uint64_t>(50, kSearchMatches - start.value_or(0));
    if (!page || static_cast<std::uint64_t>(page->total_count) != kSearchMatches || page->rows.size() != rows) throw std::runtime_error("page");
    benchmark::DoNotOptimize(page);
  }
}

void BM_FirstPageCold(benchmark::State& state) { run_page(state, std::nullopt, Cache::Cold); }
void BM_FirstPageWarm(benchmark::State& state) { run_page(state, std::nullopt, Cache::Warm); }
void BM_FirstPageUncached(benchmark::State& state) { run_page(state, std::nullopt, Cache::None); }
void BM_DeepPageCold(benchmark::State& state) { run_page(state, kDeepStart, Cache::Cold); }
void BM_DeepPageWarm(benchmark::State& state) { run_page(state, kDeepStart, Cache::Warm); }
void BM_DeepPageUncached(benchmark::State& state) { run_page(state, kDeepStart, Cache::None); }


// --- The generated playlist's catalog against the bare SQL a hand-written reader would issue.

Fixture& playlist_fixture() {
  static Fixture instance(bench::playlist_catalog(bench::generated_playlist(bench::kBenchChannels)), "playlist");
  return instance;
}

using bench::milliseconds_of;
using bench::run_paired;

constexpr std::string_view kBareNotRemoved = "NOT EXISTS(SELECT 1 FROM removed r WHERE r.id=p.channel_id)";

// The count and the first 50 rows (the page's channel columns) in the projection's source order,
// under one read transaction, with statements prepared once.
class BareReader {
 public:
  BareReader(Connection& c, const std::string& predicate)
      : c_(c),
        count_(prepared(c, "SELECT count(*) FROM catalog_projection p WHERE " + predicate)),
        page_(prepared(c,
                       "SELECT c.id,c.source_id,c.provider_id,c.name,c.category,c.country,c.region,c.state FROM "
                       "catalog_projection p JOIN channel c ON c.id=p.channel_id WHERE " +
                           predicate + " ORDER BY p.source_key LIMIT 50")) {}

  std::int64_t total() const { return total_; }
  std::size_t rows() const { return rows_.size(); }

  void read() {
    if (!c_.execute_batch("BEGIN DEFERRED") || !count_.reset() || !count_.step()) throw std::runtime_error("bare count");
    total_ = count_.column_int(0).value_or(-1);
    rows_.clear();
    if (!page_.reset()) throw std::runtime_error("bare page");
    while (true) {
      auto more = page_.step();
      if (!more) throw std::runtime_error("bare page");
      if (!*more) break;
      auto& row = rows_.emplace_back();
      for (int i = 0; i < 8; ++i) row.push_back(page_.column_value(i).value_or(nullptr));
    }
    if (!c_.execute_batch("COMMIT")) throw std::runtime_error("bare commit");
  }

 private:
  static database::Statement prepared(Connection& c, const std::string& sql) {
    auto statement = c.prepare(sql);
    if (!statement) throw std::runtime_error("bare prepare: " + sql);
    return std::move(*statement);
  }

  Connection& c_;
  database::Statement count_;
  database::Statement page_;
  std::int64_t total_ = 0;
  std::vector<std::vector<database::Value>> rows_;
};

// A first page of 50 rows, or of every match when fewer match (the smoke run's tiny catalog).
bool full_page(const BareReader& reader) {
  return reader.rows() == static_cast<std::size_t>(std::min<std::int64_t>(50, reader.total()));
}

// Where each request's connection comes from: one kept for the whole run; a new one per request
// (its own page cache and schema start empty), the bare reader then also opening and preparing
// per request; or the command's read pool, against the bare reader's kept connection.
enum class Connections { Kept, PerRequest, Pooled };

// The first page in the default (source) order, with a new result cache each time: a first
// request of the running program, which reads the whole ordered result and keeps it.
void run_playlist_page(benchmark::State& state, std::string text, CatalogFilter filter,
                       std::string_view bare_predicate, Connections connections = Connections::Kept) {
  const auto& path = playlist_fixture().path();
  const auto open_checked = [&path] {
    auto opened = database::open_database_checked(path, std::chrono::seconds(2));
    if (!opened) throw std::runtime_error("open");
    return std::move(*opened);
  };
  std::optional<Connection> kept;
  std::optional<Connection> bare_kept;
  std::optional<BareReader> bare;
  const std::string predicate = std::string(kBareNotRemoved) + std::string(bare_predicate);
  database::ReadConnectionPool pool(2);
  if (connections == Connections::Kept) kept.emplace(open_checked());
  if (connections != Connections::PerRequest) {
    bare_kept.emplace(open_checked());
    bare.emplace(*bare_kept, predicate);
  }
  CatalogPageQuery query;
  query.schema_version = 1;
  query.request_id = "bench";
  query.query = std::move(text);
  query.filter = filter;
  query.page_size = 50;
  std::int64_t real_total = 0;
  std::int64_t bare_total = 0;
  run_paired(
      state,
      [&] {
        return milliseconds_of([&] {
          std::optional<database::ReadConnectionPool::Lease> lease;
          if (connections == Connections::PerRequest) lease.emplace(open_checked(), std::nullopt);
          if (connections == Connections::Pooled) {
            auto taken = pool.take(path, std::chrono::seconds(2));
            if (!taken) throw std::runtime_error("take");
            lease.emplace(std::move(*taken));
          }
          CatalogQueryCache cold;
          auto page = run_catalog_query(kept ? *kept : lease->connection, query, {&cold, path, {}, {}, {}});
          if (!page) throw std::runtime_error("page: " + page.error().code);
          if (connections == Connections::Pooled) pool.give_back(path, std::move(*lease));
          if (page->rows.size() != static_cast<std::size_t>(std::min<std::int64_t>(50, page->total_count))) {
            throw std::runtime_error("page rows");
          }
          real_total = page->total_count;
        });
      },
      [&] {
        return milliseconds_of([&] {
          if (bare) {
            bare->read();
            if (!full_page(*bare)) throw std::runtime_error("bare rows");
            bare_total = bare->total();
            return;
          }
          auto fresh = open_checked();
          BareReader reader(fresh, predicate);
          reader.read();
          if (!full_page(reader)) throw std::runtime_error("bare rows");
          bare_total = reader.total();
        });
      });
  state.counters["real_total"] = static_cast<double>(real_total);
  state.counters["bare_total"] = static_cast<double>(bare_total);
}

// The real search's candidates: the rows holding the first trigram, then the substring.
constexpr std::string_view kBareSearch =
    " AND p.rowid IN(SELECT rowid FROM catalog_trigram WHERE catalog_trigram MATCH '\"cha\"') AND "
    "instr(p.search_text,'channel')>0";
constexpr std::string_view kBareNews = " AND instr(p.category_key,'news')>0";

void BM_PlaylistFirstPage(benchmark::State& state) { run_playlist_page(state, "", CatalogFilter::All, ""); }
void BM_PlaylistSearch(benchmark::State& state) {
  run_playlist_page(state, "channel", CatalogFilter::All, kBareSearch);
}
void BM_PlaylistNews(benchmark::State& state) { run_playlist_page(state, "", CatalogFilter::News, kBareNews); }
void BM_PlaylistFirstPageNewConnection(benchmark::State& state) {
  run_playlist_page(state, "", CatalogFilter::All, "", Connections::PerRequest);
}
void BM_PlaylistSearchNewConnection(benchmark::State& state) {
  run_playlist_page(state, "channel", CatalogFilter::All, kBareSearch, Connections::PerRequest);
}
void BM_PlaylistNewsNewConnection(benchmark::State& state) {
  run_playlist_page(state, "", CatalogFilter::News, kBareNews, Connections::PerRequest);
}
void BM_PlaylistFirstPagePooled(benchmark::State& state) {
  run_playlist_page(state, "", CatalogFilter::All, "", Connections::Pooled);
}
void BM_PlaylistSearchPooled(benchmark::State& state) {
  run_playlist_page(state, "channel", CatalogFilter::All, kBareSearch, Connections::Pooled);
}
void BM_PlaylistNewsPooled(benchmark::State& state) {
  run_playlist_page(state, "", CatalogFilter::News, kBareNews, Connections::Pooled);
}

// A later page of a warm result: a new read-only connection per page (so its page cache starts
// empty), or one from the command's read pool; the checks, a cache hit and the page's rows.
void run_next_pages(benchmark::State& state, Connections connections) {
  const auto& path = playlist_fixture().path();
  CatalogPageQuery query;
  query.schema_version = 1;
  query.request_id = "bench";
  query.page_size = 50;
  CatalogQueryCache warm;
  database::ReadConnectionPool pool(2);
  const auto page_at = [&](std::uint64_t start) {
    auto lease = [&]() -> Result<database::ReadConnectionPool::Lease> {
      if (connections == Connections::Pooled) return pool.take(path, std::chrono::seconds(2));
      auto opened = database::open_database_checked(path, std::chrono::seconds(2));
      if (!opened) return std::unexpected(opened.error());
      return database::ReadConnectionPool::Lease{std::move(*opened), std::nullopt};
    }();
    if (!lease) throw std::runtime_error("open");
    query.start_index = start;
    auto page = run_catalog_query(lease->connection, query, {&warm, path, {}, {}, {}});
    if (!page || page->rows.size() != 50) throw std::runtime_error("page");
    pool.give_back(path, std::move(*lease));
    return page;
  };
  page_at(0);
  std::uint64_t start = 50;
  for (auto _ : state) {
    benchmark::DoNotOptimize(page_at(start));
    // Round again from the second page before the last full one.
    start = start + 100 > static_cast<std::uint64_t>(bench::kBenchChannels) ? 50 : start + 50;
  }
}

// The page that keeps a channel in view (the list's anchor, as the channel list asks after every
// saved window of a large save) beside the same page asked by its index, both from a warm result
// on one connection: the anchor costs finding the channel's group, not numbering the catalog.
void BM_PlaylistAnchoredPage(benchmark::State& state) {
  const auto& path = playlist_fixture().path();
  auto connection = database::open_database_checked(path, std::chrono::seconds(2));
  if (!connection) throw std::runtime_error("open");
  CatalogQueryCache warm;
  CatalogPageQuery query;
  query.schema_version = 1;
  query.request_id = "bench";
  query.page_size = 50;
  const auto page = [&](const CatalogPageQuery& asked) {
    auto found = run_catalog_query(*connection, asked, {&warm, path, {}, {}, {}});
    if (!found || found->rows.size() != 50) throw std::runtime_error("page");
    return found;
  };
  query.start_index = static_cast<std::uint64_t>(bench::kBenchChannels / 2);
  const auto middle = page(query);
  CatalogPageQuery anchored = query;
  anchored.start_index.reset();
  anchored.anchor_id = middle->rows[1].id;
  if (page(anchored)->start_index != *query.start_index) throw std::runtime_error("anchored page");
  run_paired(state, [&] { return milliseconds_of([&] { benchmark::DoNotOptimize(page(anchored)); }); },
             [&] { return milliseconds_of([&] { benchmark::DoNotOptimize(page(query)); }); });
}

void BM_PlaylistNextPageNewConnection(benchmark::State& state) { run_next_pages(state, Connections::PerRequest); }
void BM_PlaylistNextPagePooled(benchmark::State& state) { run_next_pages(state, Connections::Pooled); }

// Every projection row computed from nothing: the tables emptied, the work timed, then rolled
// back so each iteration starts alike.
template <class Work>
double timed_from_empty_projection(Connection& c, Work&& work) {
  if (!c.execute_batch("BEGIN IMMEDIATE; DELETE FROM catalog_projection; INSERT INTO "
                       "catalog_trigram(catalog_trigram) VALUES('delete-all'); INSERT INTO "
                       "catalog_shortgram(catalog_shortgram) VALUES('delete-all');")) {
    throw std::runtime_error("empty projection");
  }
  const double elapsed = milliseconds_of(work);
  c.rollback_if_open();
  return elapsed;
}

// The bare rebuild fills the same columns and indexes in one statement with what SQL computes
// itself: lower() for the folding, the ordinal's 8 bytes, plain UTF-8 keys, an empty alias text
// and a zero stamp; the n-gram tables and the endpoint keys stay empty.
std::string bare_rebuild_sql(Connection& c) {
  auto category = effective_category_expression(c);
  if (!category) throw std::runtime_error("category expression");
  const std::string name_key = "lower(c.name)||char(0)||c.name||char(0)||c.source_id||char(0)||c.id";
  return "INSERT INTO catalog_projection(channel_id,search_text,alias_text,provider_key,category_key,source_key,"
         "name_key,geography_key,stamp) SELECT c.id,lower(c.name||' '||c.category||' '||" + *category +
         "||' '||coalesce(c.provider_id,'')||' '||coalesce(c.country,'')||' '||coalesce(c.region,'')||' '||"
         "coalesce(c.state,'')),'',lower(coalesce(c.provider_id,'')),lower(" + *category +
         "),unhex(printf('%016x',c.ordinal)),CAST(" + name_key +
         " AS BLOB),CAST(coalesce(c.country,'')||char(0)||coalesce(c.region,'')||char(0)||coalesce(c.state,'')||"
         "char(0)||" + name_key + " AS BLOB),zeroblob(32) FROM channel c ORDER BY c.ordinal";
}

void BM_PlaylistProjectionRebuild(benchmark::State& state) {
  auto connection = database::open_main_database(playlist_fixture().path(), false, 2);
  if (!connection) throw std::runtime_error("open");
  Connection& c = *connection;
  const std::string bare_sql = bare_rebuild_sql(c);
  run_paired(
      state,
      [&] {
        return timed_from_empty_projection(c, [&] {
          if (!rebuild_catalog_projection(c)) throw std::runtime_error("rebuild");
        });
      },
      [&] {
        return timed_from_empty_projection(c, [&] {
          if (!c.execute_batch(bare_sql) || c.changes() != bench::kBenchChannels) {
            throw std::runtime_error("bare rebuild");
          }
        });
      });
}

}  // namespace

BENCHMARK(BM_FirstPageCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageUncached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPageCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPageWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPageUncached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaylistFirstPage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_PlaylistSearch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_PlaylistNews)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_PlaylistFirstPageNewConnection)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_PlaylistSearchNewConnection)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_PlaylistNewsNewConnection)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_PlaylistFirstPagePooled)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_PlaylistSearchPooled)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_PlaylistNewsPooled)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_PlaylistAnchoredPage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_PlaylistNextPageNewConnection)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_PlaylistNextPagePooled)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_PlaylistProjectionRebuild)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
