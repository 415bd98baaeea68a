// A child process writes to the download store (a bookmark per write, every eighth write a
// completed download instead) and reports each number once its write returned; it is killed with
// SIGKILL at random moments, 50 times, so kills land in the write transaction, in the backup
// rewrites before and after it and in the repair an open makes. After every kill the store must
// open, both files must pass their deep checks and agree, and every reported write must be there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "archives/archive_download_store/download_store_test_support.h"

namespace zorvex::archives::archive_download_store {
namespace {

using namespace testing;

bool is_entry_write(int n) { return n % 8 == 0; }

Result<void> write_one(const fs::path& directory, int n) {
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

[[noreturn]] void write_until_killed(const fs::path& directory, int first, int report_fd) {
  for (int n = first;; ++n) {
    auto opened = open_download_store_with_backup(directory, false, {});
    if (!opened || !opened->has_value()) _exit(2);
    if (!write_one(directory, n)) _exit(3);
    if (::write(report_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(4);
  }
}

void expect_reported_writes(const DownloadStoreState& state, const std::set<int>& reported) {
  std::set<std::string> entries;
  std::set<std::string> bookmarks;
  for (const auto& entry : state.entries) entries.insert(entry.download_ref);
  for (const auto& bookmark : state.bookmarks) bookmarks.insert(bookmark.identity);
  for (const int n : reported) {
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
  std::set<int> reported;
  int next = 1;
  int repairs = 0;

  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      write_until_killed(directory, next, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Every other round waits for one reported write first, so that writes are seen on a loaded
    // machine; the others may kill before it.
    if (round % 2 == 1) {
      int first = 0;
      if (::read(pipe_fds[0], &first, sizeof first) == static_cast<ssize_t>(sizeof first)) {
        reported.insert(first);
        next = std::max(next, first + 1);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
    int number = 0;
    while (::read(pipe_fds[0], &number, sizeof number) == static_cast<ssize_t>(sizeof number)) {
      reported.insert(number);
      next = std::max(next, number + 1);
    }
    ::close(pipe_fds[0]);
    next += 100;  // a write the child made but could not report must not be repeated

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
