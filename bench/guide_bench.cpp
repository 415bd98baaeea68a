// The guide's storage at its caps: 100,000 guide channels and 500,000 programmes from the XMLTV
// generator beside the shared data, read once before any timing.
//
// - The replacement of a source's whole guide against bare prepared INSERTs of the very rows it
//   stores (read back from the database), each in one transaction that first deletes the
//   source's channels, paired per iteration; goal: within 2x.
// - A programme grid (100 catalog channels, six hours, a page of 100) and a programme page over
//   every mapped channel, each against the bare SQL a hand-written reader would issue on the same
//   tables and index, paired per iteration with p50, p99 and the p99 ratio; goal: p99 within 3x.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bench_size.h"
#include "bench_timing.h"
#include "xmltv_generator.h"
#include "catalog/catalog_projection.h"
#include "database/connections.h"
#include "database/migrations.h"
#include "database/query_helpers.h"
#include "database/schema.h"
#include "guide/guide_queries.h"
#include "guide/guide_replacement.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvex;
using database::Connection;
using database::Param;

// ---- The generator's XMLTV, read with the few rules its output follows -----------------------

using bench::run_xmltv_generator;

// Copies plain characters and turns each reference, from its ampersand to the next semicolon, into
// one character. Every ampersand in the text must have a closing semicolon after it. A name
// outside the five below and a numeric code of 128 or more add nothing to the result.
std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const std::size_t end = text.find(';', i);
    const std::string_view name = text.substr(i + 1, end - i - 1);
    if (name == "amp") out.push_back('&');
    else if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "quot") out.push_back('"');
    else if (name == "apos") out.push_back('\'');
    else if (!name.empty() && name[0] == '#') {
      const bool hex = name.size() > 1 && name[1] == 'x';
      // The number starts after "#" or "#x": "&#39;" gives "39" read in base 10 and "&#x27;" gives
      // "27" read in base 16, both the apostrophe, 39.
      const unsigned long code = std::stoul(std::string(name.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10);
      if (code < 0x80) out.push_back(static_cast<char>(code));  // the generator escapes only ASCII
    }
    // Leaves i on the semicolon, and the loop's own increment then steps past it.
    i = end;
  }
  return out;
}

// Returns the raw value as a view into the tag, with entities still encoded, so the tag's text
// must outlive it. A missing attribute and an empty one both come back empty, and callers treat
// the two alike.
std::string_view attribute(std::string_view tag, std::string_view name) {
  // The leading space makes the name match from its start, so that looking for "id" does not stop
  // at an attribute such as "guid".
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + key.size();
  return tag.substr(start, tag.find('"', start) - start);
}

// The element texts of `element` inside `body`, with their lang attribute.
std::vector<std::pair<std::string, std::optional<std::string>>> elements(std::string_view body,
                                                                         std::string_view element) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  // Left without the closing bracket so that attributes may follow the name. The element asked for
  // must therefore not be the beginning of another element's name in the same body.
  const std::string open = "<" + std::string(element);
  const std::string close = "</" + std::string(element) + ">";
  for (std::size_t at = body.find(open); at != std::string_view::npos; at = body.find(open, at + 1)) {
    const std::size_t tag_end = body.find('>', at);
    const std::string_view tag = body.substr(at, tag_end - at);
    const std::size_t text_end = body.find(close, tag_end);
    std::optional<std::string> lang;
    if (auto value = attribute(tag, "lang"); !value.empty()) lang = std::string(value);
    out.emplace_back(decode_entities(body.substr(tag_end + 1, text_end - tag_end - 1)), std::move(lang));
  }
  return out;
}

// "20261214000000 +0000" in milliseconds (the generator writes UTC only).
std::int64_t xmltv_time(std::string_view text) {
  // Reads n digits at a fixed offset. The fields have fixed widths, so no separators are looked
  // for, and the zone after the seconds is ignored.
  auto number = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(text.substr(at, n))); };
  const std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(number(4, 2))),
                                        std::chrono::day(static_cast<unsigned>(number(6, 2)))};
  const auto days = std::chrono::sys_days(day).time_since_epoch().count();
  // Widened to 64 bits before multiplying, because milliseconds since 1970 do not fit in 32. For
  // 14 December 2026 at 00:00 the day count is 20,801, which makes 499,224 hours, 29,953,440
  // minutes and 1,797,206,400,000 ms.
  return ((static_cast<std::int64_t>(days) * 24 + number(8, 2)) * 60 + number(10, 2)) * 60'000 +
         number(12, 2) * 1000;
}

// Cuts the text into one slice per channel, from its start tag to its closing tag, and copies what
// it keeps into strings, so the guide holds no views into the text.
void read_channels(std::string_view text, guide::ParsedGuide& guide) {
  for (std::size_t at = text.find("<channel "); at != std::string_view::npos; at = text.find("<channel ", at + 1)) {
    const std::size_t end = text.find("</channel>", at);
    const std::string_view body = text.substr(at, end - at);
    // Only the start tag is searched, so an attribute of a child element cannot be taken for the
    // channel's id. The id keeps its entities encoded, as does the channel attribute in
    // read_programs, so the two still compare equal.
    guide::ParsedChannel channel{std::string(attribute(body.substr(0, body.find('>')), "id")), {}};
    for (auto& [name, lang] : elements(body, "display-name")) channel.names.push_back(std::move(name));
    guide.channels.push_back(std::move(channel));
  }
}

// Appends programmes in text order until the guide holds `limit` of them. The count includes those
// already there, so the limit is a total and not a number to add.
void read_programs(std::string_view text, std::size_t limit, guide::ParsedGuide& guide) {
  for (std::size_t at = text.find("<programme "); at != std::string_view::npos && guide.programs.size() < limit;
       at = text.find("<programme ", at + 1)) {
    const std::size_t end = text.find("</programme>", at);
    const std::string_view body = text.substr(at, end - at);
    const std::string_view tag = body.substr(0, body.find('>'));
    guide::ParsedProgram program;
    program.channel_id = std::string(attribute(tag, "channel"));
    program.start_ms = xmltv_time(attribute(tag, "start"));
    // A programme without a stop keeps the field's default, and the bare query has a separate case
    // for stored rows whose stop is NULL.
    if (auto stop = attribute(tag, "stop"); !stop.empty()) program.stop_ms = xmltv_time(stop);
    auto titles = elements(body, "title");
    // Only the first title and the first description are kept, while all the categories are, each
    // with its language.
    program.title = titles.empty() ? std::string("Untitled") : std::move(titles[0].first);
    if (auto descriptions = elements(body, "desc"); !descriptions.empty()) {
      program.description = std::move(descriptions[0].first);
    }
    for (auto& [category, lang] : elements(body, "category")) {
      program.categories.push_back({std::move(category), std::move(lang)});
    }
    guide.programs.push_back(std::move(program));
  }
}

// ---- The database ---------------------------------------------------------------------------

constexpr int kFullChannels = 100'000;
constexpr int kFullPrograms = 500'000;
constexpr int kProgramsPerChannelDay = 25;  // fewer than the generator writes, so one day is enough

// The parsed guide shared by the fixture, the replacements and the query window. first_start is
// the start of the first programme in generator order, from which the window is measured.
struct Guide {
  guide::ParsedGuide parsed;
  std::int64_t first_start = 0;
};

// Built on the first call and kept for the whole run, so later callers get the same rows at no
// cost. The fixture calls it while it is being built, which keeps the generator outside the timed
// parts.
const Guide& generated_guide() {
  static const Guide guide = [] {
    const int channels = bench::bench_size(kFullChannels);
    // A reduced run keeps the full size's five programmes per channel: 1,000 channels get 5,000
    // programmes.
    const int programs = channels == kFullChannels ? kFullPrograms : channels * 5;
    Guide g;
    read_channels(run_xmltv_generator(channels, 0), g.parsed);
    // The generator knows about 41,000 real channels; copies under new ids make up the rest.
    for (std::size_t i = 0, known = g.parsed.channels.size(); g.parsed.channels.size() < static_cast<std::size_t>(channels); ++i) {
      // Taken by value, since the push_back below may reallocate the vector the original lives in.
      guide::ParsedChannel copy = g.parsed.channels[i % known];
      // The suffix counts passes over the known channels, which keeps copies of one channel apart.
      // With 41,000 known, i = 0 gives the first channel "~1" and i = 41,000 gives it "~2".
      copy.id += "~" + std::to_string(i / known + 1);
      g.parsed.channels.push_back(std::move(copy));
    }
    // One day of 500,000 / 25 = 20,000 channels is enough for the full size, and the limit cuts
    // off the surplus. The lower bound of 1 matters below five channels, where the division gives
    // 0.
    read_programs(run_xmltv_generator(std::max(1, programs / kProgramsPerChannelDay), 1), static_cast<std::size_t>(programs),
                  g.parsed);
    // Needs at least one programme, as front() on an empty vector is undefined.
    g.first_start = g.parsed.programs.front().start_ms;
    return g;
  }();
  return guide;
}

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Owns a database file in the temporary directory, named by process id so that runs side by side
// do not share it. The constructor stores the catalog and its mappings but no programmes: those
// arrive with the first replace_once.
class Fixture {
 public:
  Fixture() : path_(fs::temp_directory_path() / ("zorvex-guide-bench-" + std::to_string(::getpid()))) {
    std::ofstream(path_).flush();
    Connection c = open();
    must(c.execute_batch(database::schema::kVersion1).has_value() && database::migrate_schema(c).has_value(),
         "fixture schema");
    // These two rows come before map_channels, whose rows refer to 's1' and 'g' by id.
    must(c.execute_batch("INSERT INTO guide_source(id,name,location,kind,allow_http,revision) "
                         "VALUES('g','G','g.xml','file',0,0);"
                         "INSERT INTO source VALUES('s1','Local','https://example.test/list.m3u','url',0,NULL,NULL,0)")
             .has_value(),
         "fixture rows");
    // The channels have to be stored before the catalog projection is rebuilt from them.
    map_channels(c);
    must(catalog::rebuild_catalog_projection(c).has_value(), "projection");
  }
  ~Fixture() {
    fs::remove(path_);
    // SQLite's write-ahead log files sit beside the database under these suffixes. Removing a file
    // that does not exist is no error here.
    fs::remove(fs::path(path_.string() + "-wal"));
    fs::remove(fs::path(path_.string() + "-shm"));
  }
  Connection open() const {
    auto connection = database::open_main_database(path_, false, 5);
    must(connection.has_value(), "open");
    return std::move(*connection);
  }
  const std::vector<std::string>& mapped() const { return mapped_; }

 private:
  // One catalog channel per guide channel that has programmes, up to 1,000, each mapped to it.
  void map_channels(Connection& c) {
    // One transaction around up to 3,000 inserts, so the file is committed once and not per row.
    must(c.execute_batch("BEGIN").has_value(), "begin");
    std::vector<std::string> ids;
    for (const auto& program : generated_guide().parsed.programs) {
      // Compares with the last id only, which is enough because a channel's programmes stand
      // together in the generator's output.
      if (ids.empty() || ids.back() != program.channel_id) ids.push_back(program.channel_id);
      if (ids.size() == 1000) break;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string id = "c" + std::to_string(i);
      must(database::execute_with_params(
               c, "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES(?1,'s1',?2,?3,'general',?4)",
               {Param{id}, Param{ids[i]}, Param{ids[i]}, Param{static_cast<std::int64_t>(i)}})
               .has_value(),
           "channel");
      must(database::execute_with_params(c, "INSERT INTO channel_url VALUES(?1,0,?2)",
                                         {Param{id}, Param{"https://example.test/" + id + ".m3u8"}})
               .has_value(),
           "channel url");
      // This row is what the programme queries join through: catalog source and channel on one
      // side, guide source and guide channel on the other.
      must(database::execute_with_params(c, "INSERT INTO guide_mapping VALUES('s1',?1,'g',?2)",
                                         {Param{id}, Param{ids[i]}})
               .has_value(),
           "mapping");
      mapped_.push_back(id);
    }
    must(c.execute_batch("COMMIT").has_value(), "commit");
  }

  fs::path path_;
  std::vector<std::string> mapped_;
};

// The first call creates and fills the database, so the benchmarks make it before their timed
// loops. The file is removed when the program exits normally.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

double replace_once(Connection& c) {
  const auto& guide = generated_guide().parsed;
  // Read again on each call and outside the timing, so a revision changed by an earlier
  // replacement is picked up.
  const std::int64_t revision = database::query_value<std::int64_t>(c, "SELECT revision FROM guide_source WHERE id='g'").value();
  const std::atomic<bool> go{false};
  return bench::milliseconds_of([&] {
    // Takes the write lock at once. The begin and the commit are inside the timing here and in
    // bare_insert_once, so both sides pay for them.
    must(c.execute_batch("BEGIN IMMEDIATE").has_value(), "begin");
    must(guide::replace_guide_source_data(c, "g", revision, guide.channels, guide.programs, 1, go).has_value(),
         "replace");
    must(c.execute_batch("COMMIT").has_value(), "commit");
  });
}

// The stored rows of the source, as the bare inserts write them again.
struct StoredRows {
  std::vector<std::vector<database::Value>> channels, names, programs;
};

// Copies the whole result into memory, so the bare inserts later spend no time reading. A failed
// step throws through value().
std::vector<std::vector<database::Value>> read_rows(Connection& c, std::string_view sql) {
  auto statement = c.prepare(sql);
  must(statement.has_value(), "prepare rows");
  std::vector<std::vector<database::Value>> rows;
  while (statement->step().value()) {
    std::vector<database::Value> row;
    for (int i = 0; i < statement->column_count(); ++i) row.push_back(statement->column_value(i).value());
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Param> as_params(const std::vector<database::Value>& row) {
  std::vector<Param> params;
  for (const auto& value : row) {
    std::visit([&](const auto& v) {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, std::string>) {
        // Text is passed as a view of the row's own string, so the row must stay alive until the
        // statement has run.
        params.emplace_back(std::string_view(v));
      } else {
        params.emplace_back(v);
      }
    }, value);
  }
  return params;
}

// Writes the stored rows back as they are, with no parsing or normalising. The values are bound by
// position, so the column order of the SELECTs that filled `rows` must match these INSERTs.
double bare_insert_once(Connection& c, const StoredRows& rows) {
  return bench::milliseconds_of([&] {
    must(c.execute_batch("BEGIN IMMEDIATE").has_value(), "begin");
    must(database::execute_with_params(c, "DELETE FROM guide_channel WHERE guide_source_id=?1", {Param{"g"}}).has_value(),
         "delete");
    // Prepared once for all rows and inside the timing, so the cost per row is binding and
    // stepping only.
    auto channel = c.prepare("INSERT INTO guide_channel VALUES(?1,?2,?3,?4)");
    auto name = c.prepare("INSERT INTO guide_channel_name VALUES(?1,?2,?3,?4,?5)");
    auto program = c.prepare(
        "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,description,"
        "search_text,categories_json,categories_key) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
    must(channel && name && program, "prepare");
    for (const auto& row : rows.channels) must(database::run_prepared(*channel, as_params(row)).has_value(), "channel");
    for (const auto& row : rows.names) must(database::run_prepared(*name, as_params(row)).has_value(), "name");
    for (const auto& row : rows.programs) must(database::run_prepared(*program, as_params(row)).has_value(), "program");
    must(c.execute_batch("COMMIT").has_value(), "commit");
  });
}

void BM_ReplaceSourceGuide(benchmark::State& state) {
  Connection c = fixture().open();
  replace_once(c);  // the rows the bare inserts write
  StoredRows rows{read_rows(c, "SELECT * FROM guide_channel WHERE guide_source_id='g'"),
                  read_rows(c, "SELECT * FROM guide_channel_name WHERE guide_source_id='g'"),
                  read_rows(c, "SELECT guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,description,"
                               "search_text,categories_json,categories_key FROM guide_program "
                               "WHERE guide_source_id='g' ORDER BY ordinal")};
  std::vector<double> real, bare;
  // The two sides alternate on one connection, and each leaves a full guide behind, so both begin
  // by deleting the same number of rows.
  for (auto _ : state) {
    real.push_back(replace_once(c));
    bare.push_back(bare_insert_once(c, rows));
    // Only the real replacement counts as the benchmark's time, and the library expects seconds:
    // 2,500 ms is passed as 2.5.
    state.SetIterationTime(real.back() / 1000.0);
  }
  const double real_p50 = bench::percentile(real, 0.5);
  const double bare_p50 = bench::percentile(bare, 0.5);
  state.counters["channels"] = static_cast<double>(rows.channels.size());
  state.counters["programs"] = static_cast<double>(rows.programs.size());
  state.counters["real_p50_ms"] = real_p50;
  state.counters["bare_p50_ms"] = bare_p50;
  state.counters["p50_ratio"] = real_p50 / bare_p50;
  replace_once(c);  // the queries read the replacement's rows
}

// ---- Programme queries ----------------------------------------------------------------------

guide::ProgramQuery program_query(bool grid) {
  guide::ProgramQuery query;
  query.guide_source_id = "g";
  // Three hours in, so that programmes already running at the window's start can overlap it. If
  // the first programme starts at 00:00, the window is 03:00 to 09:00.
  query.window_start_ms = generated_guide().first_start + 3 * 3'600'000;
  query.window_end_ms = query.window_start_ms + 6 * 3'600'000;
  query.page_size = 100;
  if (grid) {
    const auto& mapped = fixture().mapped();
    // A reduced run may map fewer than 100 channels, and the grid then takes all of them. Without
    // the grid the list stays empty, which stands for every mapped channel.
    query.app_channel_ids.assign(mapped.begin(), mapped.begin() + std::min<std::ptrdiff_t>(100, std::ssize(mapped)));
  }
  return query;
}

// What a hand-written reader asks of the same tables: the overlapping programmes of the mapped
// channels in page order, one row more than the page.
std::string bare_program_sql(const guide::ProgramQuery& query) {
  // The window excludes both its edges: a programme that stops exactly at ?2 or starts exactly at
  // ?3 is left out. One without a stop counts only if it starts inside the window.
  std::string sql =
      "SELECT m.catalog_source_id,m.app_channel_id,p.guide_source_id,p.channel_id,p.start_ms,p.stop_ms,p.title,"
      "p.description,p.ordinal,p.categories_json,p.categories_key FROM guide_program p JOIN guide_mapping m ON "
      "m.guide_source_id=p.guide_source_id AND m.xmltv_channel_id=p.channel_id JOIN channel c ON "
      "c.id=m.app_channel_id AND c.source_id=m.catalog_source_id WHERE p.guide_source_id=?1 AND p.start_ms<?3 AND "
      "((p.stop_ms IS NOT NULL AND p.stop_ms>?2) OR (p.stop_ms IS NULL AND p.start_ms>=?2))";
  if (!query.app_channel_ids.empty()) {
    sql += " AND m.app_channel_id IN(";
    for (std::size_t i = 0; i < query.app_channel_ids.size(); ++i) {
      // Parameters 1 to 3 are the source and the window, so the ids begin at ?4, and 100 of them
      // reach ?103. run_bare must bind in this same order.
      sql += (i ? ",?" : "?") + std::to_string(i + 4);
    }
    sql += ")";
  }
  // 101 is the page size of 100 and one more row, written out here, so it has to change together
  // with page_size in program_query.
  return sql + " ORDER BY p.start_ms,p.guide_source_id,p.ordinal,m.app_channel_id LIMIT 101";
}

std::size_t run_bare(Connection& c, const std::string& sql, const guide::ProgramQuery& query) {
  auto statement = c.prepare(sql);
  must(statement.has_value(), "bare prepare");
  std::vector<Param> params{Param{query.guide_source_id}, Param{query.window_start_ms}, Param{query.window_end_ms}};
  for (const auto& id : query.app_channel_ids) params.emplace_back(std::string_view(id));
  must(statement->bind_all(params).has_value(), "bare bind");
  std::size_t rows = 0;
  while (statement->step().value()) {
    // Reads every column, so the bare side also pays for fetching the values and not just for
    // finding the rows.
    for (int i = 0; i < statement->column_count(); ++i) benchmark::DoNotOptimize(statement->column_value(i));
    ++rows;
  }
  return rows;
}

// Builds the query and its bare SQL once, then has run_paired time both. Each side opens its own
// connection inside the timing, so neither profits from statements or pages cached by the other's
// connection. The rows counter comes from the real query's last page.
void run_program_bench(benchmark::State& state, bool grid) {
  const guide::ProgramQuery query = program_query(grid);
  const std::string bare_sql = bare_program_sql(query);
  const std::function<bool()> go = [] { return false; };
  std::size_t rows = 0;
  bench::run_paired(
      state,
      [&] {
        return bench::milliseconds_of([&] {
          Connection c = fixture().open();
          auto page = guide::query_guide_programs(c, query, go);
          must(page.has_value(), "program page");
          rows = page->programs.size();
        });
      },
      [&] {
        return bench::milliseconds_of([&] {
          Connection c = fixture().open();
          benchmark::DoNotOptimize(run_bare(c, bare_sql, query));
        });
      });
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ProgramGrid(benchmark::State& state) { run_program_bench(state, true); }
void BM_ProgramPageAllChannels(benchmark::State& state) { run_program_bench(state, false); }

}  // namespace

// Registered first because the two query benchmarks read the rows it leaves in the shared
// database.
BENCHMARK(BM_ReplaceSourceGuide)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
// With 200 iterations about two samples lie above the p99, so a few slow runs can move it.
BENCHMARK(BM_ProgramGrid)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK(BM_ProgramPageAllChannels)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK_MAIN();
