// A child process writes to the download store (a bookmark per write, every eighth write a
// completed download instead) and reports each number once its write returned; it is killed with
// SIGKILL at random moments, 50 times, so kills land in the write transaction, in the backup
// rewrites before and after it and in the repair an open makes. After every kill the store must
// open, both files must pass their deep checks and agree, and every reported write must be there.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "archives/archive_download_store/download_store_test_support.h"
#include "database/crash_test_support.h"

namespace zorvex::archives::archive_download_store {
namespace {

using namespace testing;

bool is_entry_write(std::int64_t n) { return n % 8 == 0; }

Result<void> write_one(const fs::path& directory, std::int64_t number) {
  const int n = static_cast<int>(number);
  if (is_entry_write(n)) {
    const auto source = source_for(n);
    const auto finished = finished_for(n, source);
    write_bytes(directory / finished.managed_name, "xxxx");
    auto completed = complete_download_entry(directory, source, finished, {});
    if (!completed) return std::unexpected(completed.error());
    return {};
  }
  auto written = rewrite_state(directory, [n](DownloadStoreState& state) {
    state.bookmarks.push_back(bookmark_for(n));
    state.bookmark_revision += 1;
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

void write_until_killed(const fs::path& directory, std::int64_t first, int report_fd) {
  for (std::int64_t n = first;; ++n) {
    auto opened = open_download_store_with_backup(directory, false, {});
    if (!opened || !opened->has_value()) _exit(2);
    if (!write_one(directory, n)) _exit(3);
    database::testing::report_write_done(report_fd, n);
  }
}

void expect_reported_writes(const DownloadStoreState& state, const std::set<std::int64_t>& reported) {
  std::set<std::string> entries;
  std::set<std::string> bookmarks;
  for (const auto& entry : state.entries) entries.insert(entry.download_ref);
  for (const auto& bookmark : state.bookmarks) bookmarks.insert(bookmark.identity);
  for (const std::int64_t number : reported) {
    const int n = static_cast<int>(number);
    if (is_entry_write(n)) {
      ASSERT_TRUE(entries.contains(download_ref(n))) << "lost download " << n;
    } else {
      ASSERT_TRUE(bookmarks.contains(bookmark_for(n).identity)) << "lost bookmark " << n;
    }
  }
}

TEST(DownloadStoreCrash, KilledWritersLoseNoReportedWriteAndLeaveASoundPair) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(2'000, 60'000);
  std::set<std::int64_t> reported;
  std::int64_t next = 1;
  int repairs = 0;

  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    database::testing::run_kill_round([&](std::int64_t first, int fd) { write_until_killed(directory, first, fd); },
                                      round % 2 == 1, std::chrono::microseconds(delay_us(random)), 100, next, reported);
    if (HasFatalFailure()) return;

    auto opened = open_download_store_with_backup(directory, false, {});
    ASSERT_TRUE(opened.has_value()) << opened.error().code << " " << opened.error().context;
    ASSERT_TRUE(opened->has_value());
    if ((*opened)->repair != StoreRepair::None) ++repairs;
    auto primary = read_store_file(directory / kDownloadStoreFile);
    auto backup = read_store_file(directory / kDownloadBackupFile);
    ASSERT_TRUE(primary.has_value()) << primary.error().code;
    ASSERT_TRUE(backup.has_value()) << backup.error().code;
    ASSERT_EQ(*primary, *backup);
    expect_reported_writes(*primary, reported);
  }
  EXPECT_GE(reported.size(), 25u);
  RecordProperty("reported", static_cast<int>(reported.size()));
  RecordProperty("repairs", repairs);
}

}  // namespace
}  // namespace zorvex::archives::archive_download_store
