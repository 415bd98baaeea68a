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
#include "catalog/health_storage.h"
#include "catalog/pair_capture.h"
#include "catalog/record_validation.h"
#include "common/hex.h"
#include "common/json/writer.h"
#include "common/sha256.h"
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

// ---- consecutive windows against what the previous window kept ------------------------------

// The health record of the check of a channel's first address.
bj::object health_of(const bj::object& channel, std::uint64_t observed_at) {
  const auto& url = channel.at("urls").as_array().at(0);
  const bj::array target{"health-target-v1", "s", "url", kSource.at("location"), false, channel.at("id"), 0, url};
  return {{"schemaVersion", 1},
          {"channelId", channel.at("id")},
          {"sourceId", "s"},
          {"checkedUrlOrdinal", 0},
          {"targetFingerprint", lower_hex(sha256(json::json_value_to_text(target)))},
          {"platform", "linux"},
          {"observerProfile", "probe"},
          {"observedAt", observed_at},
          {"verdict", "Reachable"},
          {"evidence", bj::object{{"kind", "recognized-media-response"}}},
          {"origin", "local"}};
}

// One chunk: channels put in (new or replacing), with health records for some of them.
struct ChunkPlan {
  std::vector<bj::object> channels;
  std::vector<bj::object> health;
};

// Every table a window commit writes, as text, row by row.
std::string stored_rows(const std::filesystem::path& database) {
  auto connection = database::testing::open_raw(database);
  std::string dump;
  for (const std::string table : {"source", "channel", "channel_url", "channel_health", "metadata", "favorite",
                                  "removed", "preference", "catalog_projection", "catalog_projection_meta"}) {
    auto statement = connection.prepare("SELECT * FROM " + table + " ORDER BY rowid");
    if (!statement) {
      dump += table + ": absent\n";
      continue;
    }
    dump += table + ":\n";
    while (*statement->step()) {
      for (int i = 0; i < statement->column_count(); ++i) {
        const auto value = *statement->column_value(i);
        std::visit(
            [&](const auto& v) {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, std::nullptr_t>) {
                dump += "NULL";
              } else if constexpr (std::is_same_v<V, std::string>) {
                dump += "'" + v + "'";
              } else if constexpr (std::is_arithmetic_v<V>) {
                dump += std::to_string(v);
              } else {
                dump += lower_hex(v.bytes);
              }
            },
            value);
        dump += '|';
      }
      dump += '\n';
    }
  }
  return dump;
}

// A publication's windows in order, each committed right after the previous one, which keeps its
// connection and records for the next, must answer and store exactly what the same windows do
// each on its own (another data directory committed in between drops what was kept): replaced,
// unchanged and added channels, health that a changed address drops, health of a channel outside
// the window, a refused window, a write behind the commits' back, chained chunks.
TEST(ScanWindowCommit, ConsecutiveWindowsStoreWhatWindowsOnTheirOwnStore) {
  constexpr int kStored = 20;
  const auto moved = [](int i) {
    auto moved_channel = channel(i);
    moved_channel["urls"] = bj::array{"https://example.test/moved/" + std::to_string(i) + ".m3u8"};
    return moved_channel;
  };
  auto refused = channel(90);
  refused["logo"] = "https://example.test/logo.png";
  const auto imported = [](bj::object record) {
    record["origin"] = "imported";
    return record;
  };
  // Each step: its chunks, or a write behind the commits' back (no chunks).
  const std::vector<std::vector<ChunkPlan>> steps{
      {{{channel(20), channel(21), channel(22)}, {health_of(channel(20), 10), health_of(channel(21), 10)}}},
      {{{channel(23), moved(21), channel(2)}, {health_of(channel(23), 20), health_of(channel(3), 20)}}},
      {{{channel(2), channel(24)}, {health_of(channel(24), 30), health_of(channel(20), 5)}}},
      {},
      {{{channel(25), channel(26)}, {health_of(channel(26), 40), health_of(channel(20), 50)}},
       {{moved(25), channel(27)}, {health_of(moved(25), 60)}}},
      // Two chunks bring a record of the same key at the same time: only document order says
      // which one is stored (the first; a record replaces only an older one).
      {{{channel(28)}, {imported(health_of(channel(28), 80))}}, {{channel(29)}, {health_of(channel(28), 80)}}},
      {{{refused}, {}}},
      {{{moved(23)}, {health_of(channel(5), 70)}}},
  };

  const auto publish = [&](StoredCatalog& stored, StoredCatalog* elsewhere, int& elsewhere_count) {
    std::vector<std::string> answers;
    int count = kStored + 0;
    std::vector<std::string> ids;
    for (int i = 0; i < kStored; ++i) ids.push_back("c" + std::to_string(i));
    for (const auto& step : steps) {
      if (step.empty()) {
        auto raw = database::testing::open_raw(stored.directory.database());
        EXPECT_TRUE(raw.execute_batch("UPDATE channel SET name='Renamed' WHERE id='c0';"
                                      "UPDATE channel_url SET url='https://example.test/elsewhere/3.m3u8' "
                                      "WHERE channel_id='c3';")
                        .has_value());
        continue;
      }
      if (elsewhere != nullptr) {
        auto other = commit_scan_window_revisions(elsewhere->storage, elsewhere->window(elsewhere_count, 1), {});
        EXPECT_TRUE(other.has_value()) << other.error().code;
        elsewhere->catalog_revision = other->catalog_revision;
        elsewhere->health_revision = other->health_revision;
        ++elsewhere_count;
      }
      Window window = stored.window(count, 0);
      window.chunks.clear();
      for (const auto& plan : step) {
        Chunk chunk;
        chunk.catalog_patch.base_source_count = 1;
        chunk.catalog_patch.final_source_count = 1;
        chunk.catalog_patch.base_channel_count = static_cast<std::uint32_t>(count);
        for (const auto& put : plan.channels) {
          chunk.catalog_patch.channels.push_back(put);
          const std::string id(put.at("id").as_string());
          if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
        chunk.catalog_patch.final_channel_count = static_cast<std::uint32_t>(ids.size());
        count = static_cast<int>(ids.size());
        for (const auto& record : plan.health) chunk.incoming_health.push_back(record);
        window.chunks.push_back(std::move(chunk));
      }
      auto committed = commit_scan_window_revisions(stored.storage, window, {});
      if (committed) {
        stored.catalog_revision = committed->catalog_revision;
        stored.health_revision = committed->health_revision;
        answers.push_back(committed->catalog_revision + "/" + committed->health_revision);
      } else {
        // A refused window adds nothing.
        answers.push_back(committed.error().code);
        for (const auto& plan : step) count -= static_cast<int>(plan.channels.size());
        ids.resize(static_cast<std::size_t>(count));
      }
      answers.push_back(stored_rows(stored.directory.database()));
    }
    return answers;
  };

  StoredCatalog consecutive(kStored);
  int unused = 0;
  const auto consecutive_answers = publish(consecutive, nullptr, unused);
  StoredCatalog alone(kStored);
  StoredCatalog elsewhere(3);
  int elsewhere_count = 3;
  const auto alone_answers = publish(alone, &elsewhere, elsewhere_count);

  EXPECT_EQ(consecutive_answers, alone_answers);
  // Each window's answer, then what it stored.
  ASSERT_EQ(consecutive_answers.size(), 14u);
  EXPECT_EQ(consecutive_answers[10], "scan-batch-invalid");
  for (auto* stored : {&consecutive, &alone}) {
    auto connection = database::testing::open_raw(stored->directory.database());
    auto texts = catalog::read_record_texts(connection);
    ASSERT_TRUE(texts.has_value());
    // The write behind the commits' back is what the next window found.
    EXPECT_NE(texts->catalog_text->find("Renamed"), std::string::npos);
    EXPECT_NE(texts->catalog_text->find("elsewhere/3"), std::string::npos);
    auto health = catalog::read_stored_health_text(connection);
    ASSERT_TRUE(health.has_value() && health->has_value());
    // 20 (its later record), 24, 26, 25 (moved), 28, 5: the records of 21, 23 and 3 went with their
    // changed addresses.
    const auto records = catalog::parse_health_document(**health);
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(records->size(), 6u) << **health;
    // 28's record is the first chunk's.
    const auto c28 = std::ranges::find(*records, std::string("c28"), &catalog::HealthRecord::channel_id);
    ASSERT_NE(c28, records->end());
    EXPECT_EQ(c28->origin, "imported");
  }
}

}  // namespace
}  // namespace zorvex::scan::scan_commit
