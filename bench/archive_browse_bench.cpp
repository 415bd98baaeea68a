// The archive catalog browse at 100,000 titles against the bare SQL of the same browse, paired
// per iteration on one connection. The bare peer prepares and steps the browse statement with
// the same parameters and reads its thirteen columns; the real browse also matches every row
// against the query (reading its search document), classifies it, applies the language and
// content filters, builds the records and sorts them by relevance. Two shapes: a one-word query
// that about one title in two hundred matches (the text search of the library view), and the
// curated selection of one decade without a query.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "archives/archive_library_store/archive_browse_query.h"
#include "archives/archive_library_store/archive_library_schema.h"
#include "bench_scratch_db.h"
#include "bench_size.h"
#include "bench_timing.h"
#include "database/sqlite.h"

namespace {

using namespace zorvex;
namespace fs = std::filesystem;

constexpr int kFullTitles = 100'000;

void run(database::Connection& connection, const std::string& sql) {
  if (auto ran = connection.execute_batch(sql); !ran) throw std::runtime_error(ran.error().message + " in " + sql);
}

// A scratch catalog: titles of every year from 1900 to 2099 with a search document each
// (subjects, a language, a description), one or two eligible files, one title in fifty a
// favourite, ten curated per year of the selection.
class Catalog {
 public:
  Catalog() : scratch_("zorvex-archive-browse-bench", "archive.sqlite3") {
    run(db(), "PRAGMA foreign_keys=ON;PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF;BEGIN");
    if (!archives::create_archive_catalog_tables(db())) throw std::runtime_error("tables");
    titles = bench::bench_size(kFullTitles);
    const std::string n = std::to_string(titles);
    // Word i%200 of the vocabulary goes into title i: "lighthouse" (word 7) into one in 200.
    run(db(),
        "CREATE TEMP TABLE words(i INTEGER PRIMARY KEY,w TEXT);"
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<199) "
        "INSERT INTO words SELECT i,CASE i WHEN 7 THEN 'Lighthouse' ELSE printf('Word%03d',i) END FROM k;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + n + ") "
        "INSERT INTO archive_title_v1 SELECT printf('%064x',i),printf('item-%07d',i),"
        "printf('The %s of Harbor Town %d',(SELECT w FROM words WHERE words.i=n.i%200),i),"
        "CASE WHEN i%9=0 THEN 'tv' ELSE 'movie' END,1900+i%200,0,1,CASE WHEN i%3=0 THEN 'Public domain' END,"
        "(i*7919)%100000,1700000000000,"
        "'@zorv-search-v3:{\"title\":\"'||printf('The %s of Harbor Town %d',(SELECT w FROM words WHERE "
        "words.i=n.i%200),i)||'\",\"series\":\"\",\"subjects\":\"Feature Film\\nDrama\\nSilent film\","
        "\"collections\":\"feature_films\",\"description\":\"A story of a harbor town and its people, '"
        "||i||'.\",\"languages\":[\"'||CASE i%4 WHEN 0 THEN 'fr' WHEN 1 THEN 'English' ELSE 'en-US' END||"
        "'\"],\"provider_type\":\"movies\",\"artwork\":null}' FROM n;"
        "INSERT INTO archive_file_v1 SELECT printf('%064x',1000000000+rowid),title_ref,item_id,'film.mp4','h.264',"
        "'1000000',3600.5,NULL,'[\"ia800100.us.archive.org\"]',1700000000000,1,0,'film.mp4','Film' FROM "
        "archive_title_v1;"
        "INSERT INTO archive_file_v1 SELECT printf('%064x',2000000000+rowid),title_ref,item_id,'trailer.mp4','h.264',"
        "'1000',60,NULL,'[]',1700000000000,1,1,'trailer.mp4',NULL FROM archive_title_v1 WHERE rowid%2=0;"
        "INSERT INTO archive_preferences_v1 SELECT title_ref,item_id,title,release_year,1 FROM archive_title_v1 "
        "WHERE rowid%50=0;"
        "UPDATE archive_title_v1 SET curated=1 WHERE title_ref IN(SELECT title_ref FROM (SELECT title_ref,"
        "ROW_NUMBER() OVER(PARTITION BY release_year ORDER BY downloads DESC,item_id) AS r FROM archive_title_v1 "
        "WHERE release_year BETWEEN 1960 AND 1999) WHERE r<=10);"
        "COMMIT;ANALYZE");
  }
  database::Connection& db() { return scratch_.db(); }
  int titles = 0;

 private:
  bench::ScratchDatabase scratch_;
};

Catalog& catalog() {
  static Catalog instance;
  return instance;
}

const archives::LibraryCheck kAdmitted = [] { return Result<void>{}; };

double real_browse(const archives::BrowseRequest& request, std::size_t& rows) {
  return bench::milliseconds_of([&] {
    auto titles = archives::browse_archive_titles(catalog().db(), request, kAdmitted);
    if (!titles) throw std::runtime_error(titles.error().code);
    rows = titles->size();
  });
}

// The browse statement alone: bound, stepped to the end, every column read.
double bare_browse(const archives::BrowseRequest& request, std::size_t& rows) {
  return bench::milliseconds_of([&] {
    auto statement = catalog().db().prepare(archives::kBrowseStatement);
    if (!statement || !statement->bind_all(archives::browse_parameters(request))) {
      throw std::runtime_error("bare statement");
    }
    std::size_t cells = 0;
    rows = 0;
    while (*statement->step()) {
      ++rows;
      for (int column = 0; column < 13; ++column) {
        if (auto value = statement->column_value(column); value && std::holds_alternative<std::string>(*value)) {
          cells += std::get<std::string>(*value).size();
        }
      }
    }
    benchmark::DoNotOptimize(cells);
  });
}

void paired(benchmark::State& state, const archives::BrowseRequest& request) {
  std::size_t matched = 0;
  std::size_t scanned = 0;
  bench::run_paired(
      state, [&] { return real_browse(request, matched); }, [&] { return bare_browse(request, scanned); });
  state.counters["titles"] = catalog().titles;
  state.counters["rows_scanned"] = static_cast<double>(scanned);
  state.counters["rows_matched"] = static_cast<double>(matched);
}

void BM_ArchiveBrowseOneWordQuery(benchmark::State& state) { paired(state, {.query = "lighthouse"}); }

void BM_ArchiveBrowseCuratedDecade(benchmark::State& state) {
  paired(state, {.decade = 1970, .curated_only = true});
}

}  // namespace

BENCHMARK(BM_ArchiveBrowseOneWordQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_ArchiveBrowseCuratedDecade)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

BENCHMARK_MAIN();
