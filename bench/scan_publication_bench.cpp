// A generated playlist published through the scan window commit the way the page sends it: windows
// of up to four chained chunks of 64 channels, each channel with the health record of its check
// (up to the health document's bound, kHealthRecordCap), and no scan checkpoint (the page's
// reviewed save sends none; only an automatic scan's windows carry one),
// one window after another on a fresh data directory, each through the same storage step the
// command runs (the writer lock, the backup gate, one transaction). Then, in the same run, one
// catalog apply of the same channels at once on another fresh database, for the ratio.
//
// Reported (counters, all in one run):
//   first_window_ms, last_window_ms (goal: at most 300), and the windows at about 1k, 10k and
//   100k stored channels; last_over_first (goal: at most 2);
//   last_full_window_ms: the last window of four whole chunks (the very last one may carry fewer
//   channels);
//   parse_encode_ms: one parse and one encode of the whole stored catalog text after the
//   publication (the median of five), last_over_parse_encode and last_full_over_parse_encode
//   (goal: at most 4);
//   publication_s, full_apply_s, publication_over_full_apply (goal: at most 4);
//   idle_rss_mb (before the publication), peak_rss_mb (VmHWM during it, reset at its start),
//   after_rss_mb (VmRSS two seconds after it is over, when the commits have given back their free
//   pages; goal: peak under 400 MB, after back near idle), and
//   after_heap_in_use_mb (what the allocator still hands out then, to tell retention from use).
//
// Each window's time is printed to stderr as it is committed.
//
// Size: the first program argument that is a number, else ZORVEX_BENCH_SIZE (bench_size.h), else
// 100,000 entries. ZORVEX_BENCH_PLAYLIST names a playlist file to use instead of the generator.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archives/archive_library_store/archive_library.h"
#include "catalog/catalog_apply.h"
#include "catalog/pair_capture.h"
#include "catalog/record_validation.h"
#include "common/allocator_arenas.h"
#include "common/hex.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "database/bootstrap.h"
#include "database/connections.h"
#include "database/runners.h"
#include "bench_memory.h"
#include "bench_size.h"
#include "bench_timing.h"
#include "playlist_catalog.h"
#include "scan/scan_commit_storage.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace zorvex;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkChannels = 64;
constexpr std::size_t kWindowChunks = 4;
// The stored health document is bounded at 20 MiB and 100,000 records; records of this size
// (about 330 bytes) reach the byte bound near 63,000 channels, and a window past it fails with
// "health-too-large". The channels after this many carry no health record.
constexpr std::size_t kHealthRecordCap = 60'000;

int g_entries = bench::bench_size(100'000);

using bench::reset_peak;
using bench::status_mib;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The stored catalog text of a data directory, as the commits capture it.
std::string stored_catalog_text(const fs::path& database) {
  auto connection = database::open_main_database(database, true, database::kBusySeconds);
  if (!connection) throw std::runtime_error("open: " + connection.error().code);
  auto texts = catalog::read_record_texts(*connection);
  if (!texts || !texts->catalog_text) throw std::runtime_error("stored catalog text");
  return std::move(*texts->catalog_text);
}

// One parse and one encode of `text` as the record validation parses it and the writer encodes
// it: the median of five.
double parse_encode_ms(const std::string& text) {
  std::vector<double> samples;
  for (int i = 0; i < 5; ++i) {
    samples.push_back(bench::milliseconds_of([&] {
      auto parsed = catalog::parse_record_json(text);
      if (!parsed) throw std::runtime_error("parse: " + parsed.error().code);
      benchmark::DoNotOptimize(json::json_value_to_text(*parsed).size());
    }));
  }
  return bench::percentile(samples, 0.5);
}

// A fresh data directory with a new main database, as storage start-up leaves it, and a young
// backup so that the gate takes none during the run (it would copy a growing database once).
class DataDirectory {
 public:
  explicit DataDirectory(const std::string& name)
      : path_(fs::temp_directory_path() / ("zorvex-publication-bench-" + std::to_string(::getpid()) + "-" + name)) {
    fs::remove_all(path_);
    fs::create_directories(path_);
    archives::ArchiveLibrary library(path_);
    database::StorageLocation location;
    location.directory = path_;
    location.mode = "explicit-directory";
    location.directory_present = true;
    auto ready = database::prepare_storage_root(location, library);
    if (!ready) throw std::runtime_error("storage start-up: " + ready.error().code);
    ready_.emplace(std::move(*ready));
    std::ofstream(path_ / std::string(database::kBackupFileName)) << "young";
  }
  ~DataDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const database::ReadyStorage& storage() const { return *ready_; }
  fs::path database() const { return path_ / std::string(database::kDatabaseFileName); }

 private:
  fs::path path_;
  std::optional<database::ReadyStorage> ready_;
};

// The health record of the check of a channel's first address, as the page records it.
bj::object health_record(const bj::object& source, const bj::object& channel) {
  const auto& url = channel.at("urls").as_array().at(0);
  const bj::array target{"health-target-v1", source.at("id"), source.at("kind"), source.at("location"),
                         source.contains("allowHttp") && source.at("allowHttp").as_bool(),
                         channel.at("id"), 0, url};
  return {{"schemaVersion", 1},
          {"channelId", channel.at("id")},
          {"sourceId", source.at("id")},
          {"checkedUrlOrdinal", 0},
          {"targetFingerprint", lower_hex(sha256(json::json_value_to_text(target)))},
          {"platform", "linux"},
          {"observerProfile", "probe"},
          {"observedAt", 1000},
          {"verdict", "Reachable"},
          {"evidence", bj::object{{"kind", "recognized-media-response"}}},
          {"origin", "local"}};
}

bj::object preferences_record(const bj::array& sources) {
  return {{"schemaVersion", 1}, {"favorites", bj::array{}}, {"removedChannels", bj::array{}},
          {"volume", 0.5},      {"panelWidth", 300},        {"muted", false},
          {"sources", sources}};
}

// The windows of the whole publication: chunk k of a window carries channels [base, base+64)
// and its base and final counts chain; the first chunk of all brings the source.
std::vector<scan::scan_commit::Window> plan_windows(const bj::object& source, const bj::array& channels) {
  std::vector<scan::scan_commit::Window> windows;
  const bj::array sources{source};
  for (std::size_t base = 0; base < channels.size();) {
    scan::scan_commit::Window window;
    window.authorized_sources = sources;
    window.next_preferences = preferences_record(sources);
    for (std::size_t k = 0; k < kWindowChunks && base < channels.size(); ++k) {
      scan::scan_commit::Chunk chunk;
      const std::size_t end = std::min(base + kChunkChannels, channels.size());
      chunk.catalog_patch.base_source_count = base == 0 ? 0 : 1;
      chunk.catalog_patch.base_channel_count = static_cast<std::uint32_t>(base);
      chunk.catalog_patch.final_source_count = 1;
      chunk.catalog_patch.final_channel_count = static_cast<std::uint32_t>(end);
      if (base == 0) chunk.catalog_patch.sources = sources;
      for (std::size_t i = base; i < end; ++i) {
        chunk.catalog_patch.channels.push_back(channels[i]);
        if (i < kHealthRecordCap) chunk.incoming_health.push_back(health_record(source, channels[i].as_object()));
      }
      window.chunks.push_back(std::move(chunk));
      base = end;
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

void BM_ScanPublication(benchmark::State& state) {
  const bj::value playlist = bench::playlist_catalog(bench::generated_playlist(g_entries));
  const bj::object& source = playlist.at("sources").as_array().at(0).as_object();
  const bj::array& channels = playlist.at("channels").as_array();

  for (auto _ : state) {
    auto windows = plan_windows(source, channels);
    std::vector<double> times;
    times.reserve(windows.size());
    std::vector<std::size_t> stored;  // channels stored before each window
    double last_full_ms = 0;
    double publication_ms = 0;
    double parse_encode = 0;
    const double idle = status_mib("VmRSS");
    double peak = 0;
    {
      DataDirectory directory("windows");
      std::string catalog_revision = "0";
      std::string health_revision = "0";
      reset_peak();
      const auto start = Clock::now();
      for (auto& window : windows) {
        window.expected_catalog_revision = catalog_revision;
        window.expected_health_revision = health_revision;
        stored.push_back(window.chunks.front().catalog_patch.base_channel_count);
        const auto began = Clock::now();
        auto committed = scan::scan_commit::locked_commit_scan_window(directory.storage(), window, {});
        times.push_back(ms_since(began));
        const bool full = window.chunks.size() == kWindowChunks &&
                          window.chunks.back().catalog_patch.channels.size() == kChunkChannels;
        if (full) last_full_ms = times.back();
        std::fprintf(stderr, "window %zu at %zu stored channels: %.1f ms\n", times.size(), stored.back(),
                     times.back());
        if (!committed) {
          state.SkipWithError(("window commit: " + committed.error().code + " " + committed.error().context).c_str());
          return;
        }
        catalog_revision = committed->catalog_revision;
        health_revision = committed->health_revision;
      }
      publication_ms = ms_since(start);
      peak = status_mib("VmHWM");
      // The whole stored catalog once the publication is over (the last window found all of it but
      // its own channels).
      auto text = stored_catalog_text(directory.database());
      std::fprintf(stderr, "stored catalog: %zu bytes of %zu channels\n", text.size(), channels.size());
      parse_encode = parse_encode_ms(text);
    }
    windows.clear();
    windows.shrink_to_fit();
    // The commits give their free pages back once none has followed for a second.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double after = status_mib("VmRSS");
    const double in_use = static_cast<double>(mallinfo2().uordblks) / 1048576.0;

    // The same channels as one catalog apply, with the preferences, on a fresh database.
    double full_apply_ms = 0;
    {
      DataDirectory directory("whole");
      auto connection = database::open_main_database(directory.database(), false, database::kBusySeconds);
      if (!connection) {
        state.SkipWithError("open");
        return;
      }
      const auto start = Clock::now();
      auto records = catalog::validate_catalog_record(
          {json::json_value_to_text(playlist),
           json::json_value_to_text(preferences_record(playlist.at("sources").as_array()))});
      if (!records) {
        state.SkipWithError(("whole record: " + records.error().code).c_str());
        return;
      }
      auto applied = catalog::run_record_transaction(*connection, {true, true}, std::move(*records), std::nullopt,
                                                     {}, {}, {});
      full_apply_ms = ms_since(start);
      if (!applied) {
        state.SkipWithError(("whole apply: " + applied.error().code).c_str());
        return;
      }
    }

    // The window that began nearest each mark of stored channels.
    const auto at_stored = [&](std::size_t mark) {
      std::size_t best = 0;
      for (std::size_t i = 0; i < stored.size(); ++i) {
        const auto distance = [&](std::size_t j) { return stored[j] > mark ? stored[j] - mark : mark - stored[j]; };
        if (distance(i) < distance(best)) best = i;
      }
      return times[best];
    };
    state.counters["windows"] = static_cast<double>(times.size());
    state.counters["first_window_ms"] = times.front();
    state.counters["last_window_ms"] = times.back();
    state.counters["window_at_1k_ms"] = at_stored(1'000);
    state.counters["window_at_10k_ms"] = at_stored(10'000);
    state.counters["window_at_100k_ms"] = at_stored(100'000);
    state.counters["last_over_first"] = times.back() / times.front();
    state.counters["parse_encode_ms"] = parse_encode;
    state.counters["last_over_parse_encode"] = times.back() / parse_encode;
    state.counters["last_full_window_ms"] = last_full_ms;
    state.counters["last_full_over_parse_encode"] = last_full_ms / parse_encode;
    state.counters["publication_s"] = publication_ms / 1000;
    state.counters["full_apply_s"] = full_apply_ms / 1000;
    state.counters["publication_over_full_apply"] = publication_ms / full_apply_ms;
    state.counters["idle_rss_mb"] = idle;
    state.counters["peak_rss_mb"] = peak;
    state.counters["after_rss_mb"] = after;
    state.counters["after_heap_in_use_mb"] = in_use;
  }
}

BENCHMARK(BM_ScanPublication)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the core runs it.
  zorvex::use_one_allocator_arena();
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::isdigit(static_cast<unsigned char>(argv[i][0]))) g_entries = std::atoi(argv[i]);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
