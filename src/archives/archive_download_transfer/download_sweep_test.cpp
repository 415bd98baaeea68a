/*
 * Checks the sweep on real files in a scratch directory, with file times set by hand so that no
 * test has to wait. The first test covers which entries are removed and which directories are
 * refused; the second covers the answers that make the sweep thread retry or end.
 */
#include "archives/archive_download_transfer/download_sweep.h"

#include <gtest/gtest.h>

#include <fstream>

#include "database/test_support.h"

namespace zorvex::archives {
namespace {

namespace fs = std::filesystem;
using database::testing::ScratchDirectory;

void write_file(const fs::path& path, std::size_t size, fs::file_time_type written) {
  std::ofstream(path) << std::string(size, 'x');
  // Set after the stream has closed, because writing would move the time forward again.
  fs::last_write_time(path, written);
}

TEST(DownloadSweep, RemovesOnlyOldTemporaryFilesOfTheDownloadDirectory) {
  ScratchDirectory scratch;
  const fs::path directory = scratch.path() / "archive-downloads-v1";
  fs::create_directories(directory);
  const auto now = fs::file_time_type::clock::now();
  const auto old = now - std::chrono::hours(1);
  write_file(directory / ".download-abc", 10, old);          // stale: removed
  // An hour ahead leaves no doubt about the order, however coarse the file system's times are.
  write_file(directory / ".download-new", 5, now + std::chrono::hours(1));  // written after the sweep began
  write_file(directory / ".download-", 7, old);              // the bare prefix is a temporary name too
  write_file(directory / "download-old", 4, old);             // no leading dot: not ours
  write_file(directory / (std::string(64, 'a') + ".mp4"), 3, old);  // a published download
  fs::create_directory(directory / ".download-dir");
  // A link with a temporary name must stay, even though its target is an old file that is itself
  // removed.
  fs::create_symlink(directory / ".download-abc", directory / ".download-link");

  const auto result = remove_stale_download_temp_files(directory, now);
  EXPECT_EQ(result.removed, 2u);
  // 10 bytes of ".download-abc" plus 7 of the bare ".download-"; the sizes differ so that a wrong
  // pick shows in the sum.
  EXPECT_EQ(result.bytes, 17u);
  EXPECT_FALSE(fs::exists(directory / ".download-abc"));
  EXPECT_FALSE(fs::exists(directory / ".download-"));
  for (const char* kept : {".download-new", "download-old", ".download-dir"}) {
    EXPECT_TRUE(fs::exists(directory / kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(directory / (std::string(64, 'a') + ".mp4")));
  EXPECT_TRUE(fs::is_symlink(directory / ".download-link"));

  // Another directory name, or a link in place of the directory, is never swept.
  const fs::path other = scratch.path() / "elsewhere";
  fs::create_directories(other);
  write_file(other / ".download-old", 1, old);
  // The file inside is old and has a temporary name, so only the directory's name protects it.
  EXPECT_EQ(sweep_download_directory(other).removed, 0u);
  EXPECT_TRUE(fs::exists(other / ".download-old"));
  // The link's target has been swept by now, and the link is still refused instead of counted as
  // missing.
  EXPECT_EQ(check_download_path_kind(directory / ".download-link", PathKind::File).error().code,
            "archive-download-path-refused");
  EXPECT_EQ(check_download_path_kind(directory / "missing", PathKind::File).error().code,
            "archive-download-path-unavailable");
}

TEST(DownloadSweep, AnAttemptWaitsForStorageAndEndsWhenClosing) {
  const SweepHandles handles{std::make_shared<database::StorageCell>(),
                             std::make_shared<std::atomic<bool>>(false), std::make_shared<shell::OperationTracker>()};
  EXPECT_FALSE(sweep_archive_downloads_once(handles));  // storage still initialising: try again
  EXPECT_EQ(handles.operations->in_flight(), 0u);       // the attempt's operation has ended
  handles.closing->store(true);
  // Storage is still not ready, so this true can only come from the closing flag, which is looked
  // at first.
  EXPECT_TRUE(sweep_archive_downloads_once(handles));
}

}  // namespace
}  // namespace zorvex::archives
