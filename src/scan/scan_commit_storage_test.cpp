#include "scan/scan_commit_storage.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "catalog/catalog_apply.h"
#include "catalog/pair_capture.h"
#include "catalog/record_validation.h"
#include "common/json/writer.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/storage_writer_lock.h"
#include "database/test_support.h"

namespace zorvex::scan::scan_commit {
namespace {

namespace bj = boost::json;

const bj::object kSource{{"id", "s"}, {"name", "Source"}, {"kind", "url"}, {"location", "https://example.test/list.m3u"}};

bj::object channel(int i) {
  return {{"id", "c" + std::to_string(i)}, {"sourceId", "s"}, {"name", "Channel " + std::to_string(i)},
          {"category", "News"}, {"urls", bj::array{"https://example.test/" + std::to_string(i) + ".m3u8"}}};
}

bj::object preferences() {
  return {{"schemaVersion", 1}, {"favorites", bj::array{}}, {"removedChannels", bj::array{}},
          {"volume", 0.5},      {"panelWidth", 300},        {"muted", false},
          {"sources", bj::array{kSource}}};
}

double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// A ready data directory whose catalog holds `count` channels of one source, with a young backup.
struct StoredCatalog {
  database::testing::ScratchDirectory directory;
  database::ReadyStorage storage;
  std::string catalog_revision;
  std::string health_revision;

  explicit StoredCatalog(int count) : storage(*archives::testing::prepare_database_in(directory.path())) {
    database::testing::touch(directory.backup(), "young");
    bj::array channels;
    for (int i = 0; i < count; ++i) channels.push_back(channel(i));
    const bj::object catalog{{"schemaVersion", 1}, {"sources", bj::array{kSource}}, {"channels", std::move(channels)}};
    auto records =
        catalog::validate_catalog_record({json::json_value_to_text(catalog), json::json_value_to_text(preferences())});
    EXPECT_TRUE(records.has_value()) << records.error().code;
    auto connection = database::testing::open_raw(directory.database());
    auto seeded =
        catalog::run_record_transaction(connection, {true, true}, std::move(*records), std::nullopt, {}, {}, {});
    EXPECT_TRUE(seeded.has_value()) << seeded.error().code;
    catalog_revision = seeded->catalog_revision;
    health_revision = seeded->health_revision;
  }

  // One chunk appending channels [count, count + added).
  Window window(int count, int added) const {
    Window window;
    Chunk chunk;
    chunk.catalog_patch.base_source_count = 1;
    chunk.catalog_patch.base_channel_count = static_cast<std::uint32_t>(count);
    chunk.catalog_patch.final_source_count = 1;
    chunk.catalog_patch.final_channel_count = static_cast<std::uint32_t>(count + added);
    for (int i = count; i < count + added; ++i) chunk.catalog_patch.channels.push_back(channel(i));
    window.chunks.push_back(std::move(chunk));
    window.authorized_sources = bj::array{kSource};
    window.next_preferences = preferences();
    window.expected_catalog_revision = catalog_revision;
    window.expected_health_revision = health_revision;
    return window;
  }
};

// Each commit builds and drops copies of the whole catalog; the pages they held must not stay
// with the process once the commit has answered (the core grew by every window's peak, for good).
TEST(ScanWindowCommit, GivesBackTheMemoryOfItsCatalogCopies) {
  constexpr int kStored = 10'000;
  StoredCatalog stored(kStored);
  auto committed = commit_scan_window_revisions(stored.storage, stored.window(kStored, 2), {});
  ASSERT_TRUE(committed.has_value()) << committed.error().code;
  EXPECT_EQ(committed->catalog_revision, std::to_string(std::stoll(stored.catalog_revision) + 1));

  // Several copies of a 10,000-channel catalog are tens of MiB. The commit gives its free pages
  // back once a second has passed without another commit; after that, what a trim still finds
  // free must be small.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double held = resident_mib();
  ::malloc_trim(0);
  const double given_back = held - resident_mib();
  EXPECT_LT(given_back, 8.0) << "held " << held << " MiB";
}

// What the allocator hands out, in all arenas and mapped blocks.
double heap_in_use_mib() {
  const auto info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1048576.0;
}

// A window commit reads the stored catalog, merges the window into a copy, encodes and reads
// that back, writes, reads the catalog again: each a whole-catalog value or text. Sampled at
// every check the commit makes (per stored record while it merges, between its phases), the
// memory in use above what was in use before must stay within a few of them at once: the merged
// copy used to stay in the stored catalog's arena until the end, the comparison of the channels
// outside the window copied each of them into the arenas it compared, and the stored text was
// held through the merge.
TEST(ScanWindowCommit, HoldsFewWholeCatalogCopiesAtOnce) {
  constexpr int kStored = 10'000;
  StoredCatalog stored(kStored);
  auto connection = database::testing::open_raw(stored.directory.database());
  auto text = catalog::read_record_texts(connection);
  ASSERT_TRUE(text.has_value() && text->catalog_text.has_value());
  const double catalog_mib = static_cast<double>(text->catalog_text->size()) / 1048576.0;
  text = catalog::CapturedPair{};
  auto window = stored.window(kStored, 2);
  ::malloc_trim(0);
  const double before = heap_in_use_mib();
  double peak = before;
  const database::InterruptCheck check = [&]() -> Result<void> {
    peak = std::max(peak, heap_in_use_mib());
    return {};
  };
  auto committed = commit_scan_window_revisions(stored.storage, window, check);
  ASSERT_TRUE(committed.has_value()) << committed.error().code;
  // Small channels make values many times their text: here the commit peaked near 28 times the
  // catalog text before, near 13 times now.
  EXPECT_LT(peak - before, 18 * catalog_mib) << "catalog text " << catalog_mib << " MiB";
}

// Pool threads take turns running commits; each keeps the pages of its own allocator arena, so
// commits run by several threads left several whole-catalog working sets with the process.
// Every locked commit runs its step on the one storage writer thread instead.
TEST(ScanWindowCommit, RunsOnTheStorageWriterThreadWhicheverThreadAsks) {
  constexpr int kStored = 100;
  StoredCatalog stored(kStored);
  std::vector<std::thread::id> steps;
  const database::InterruptCheck check = [&]() -> Result<void> {
    steps.push_back(std::this_thread::get_id());
    return {};
  };
  int count = kStored;
  for (int caller = 0; caller < 2; ++caller) {
    std::thread([&] {
      auto committed = locked_commit_scan_window(stored.storage, stored.window(count, 1), check);
      ASSERT_TRUE(committed.has_value()) << committed.error().code;
      stored.catalog_revision = committed->catalog_revision;
      stored.health_revision = committed->health_revision;
      ++count;
    }).join();
  }
  ASSERT_FALSE(steps.empty());
  const auto writer = database::storage_writer_thread().thread_id();
  for (const auto& id : steps) EXPECT_EQ(id, writer);
}

}  // namespace
}  // namespace zorvex::scan::scan_commit
