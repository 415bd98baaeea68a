// The download directory as files: its preparation and capacity, the space rule, publication
// without replacing anything, and the removal of a published file.
#include "archives/archive_download_transfer/download_files.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "archives/archive_download_transfer/download_sweep.h"
#include "database/test_support.h"

namespace zorvex::archives {
namespace {

namespace fs = std::filesystem;
using database::testing::ScratchDirectory;

// Folds a Result of whatever type into one string, so a success and a failure code are compared by
// the same EXPECT_EQ and a mismatch prints the actual code.
std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

void write_file(const fs::path& path, std::string_view bytes) {
  // The stream is a temporary, so it is flushed and closed when this statement ends; callers may
  // then set the file's time without a later flush changing it.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to compare with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// Builds what a finished transfer hands to publication: a real temporary file in the directory,
// still open, holding the bytes. The digest is not computed from them, so a caller must not expect
// it to match the content.
TransferredFile transferred_in(const fs::path& directory, std::string_view bytes) {
  auto file = create_download_temp_file(directory);
  EXPECT_TRUE(file.has_value());
  EXPECT_EQ(::write(file->fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  TransferredFile transferred;
  transferred.file = std::move(*file);
  transferred.sha256 = std::string(64, 'd');
  transferred.size = bytes.size();
  return transferred;
}

TEST(DownloadFiles, TheDirectoryIsPreparedOnlyUnderItsExactName) {
  ScratchDirectory scratch;
  const fs::path directory = scratch.path() / "archive-downloads-v1";
  auto prepared = prepare_download_directory(directory);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().code;  // created when missing
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(prepared->is_absolute());
  // The spelling differs only in its capitals and is still refused, so the name comparison is
  // case-sensitive.
  EXPECT_EQ(code_of(prepare_download_directory(scratch.path() / "Archive-Downloads-V1")),
            "archive-download-path-refused");
  // The link sits in a directory of its own because the real one already holds the name in the
  // scratch directory. Its name is right and its target is a real directory, so only its being a
  // link can cause the refusal.
  fs::create_directory(scratch.path() / "elsewhere");
  fs::create_directory(scratch.path() / "linked");
  fs::create_directory_symlink(scratch.path() / "elsewhere", scratch.path() / "linked" / "archive-downloads-v1");
  EXPECT_EQ(code_of(prepare_download_directory(scratch.path() / "linked" / "archive-downloads-v1")),
            "archive-download-path-refused");
  // Only the last level is created: with the parent missing too, preparation fails instead of
  // creating both.
  EXPECT_EQ(code_of(prepare_download_directory(scratch.path() / "missing" / "archive-downloads-v1")),
            "archive-download-path-unavailable");
}

TEST(DownloadFiles, AtMost512EntriesAllowANewTransfer) {
  ScratchDirectory scratch;
  const fs::path directory = scratch.path() / "archive-downloads-v1";
  fs::create_directory(directory);
  // The capacity counts entries of whatever name, not just videos: this file and the 511 written
  // by the loop make exactly 512, which still passes. The 513th entry, "one-more", tips it over.
  write_file(directory / "downloads.sqlite3", "");
  for (int i = 1; i < 512; ++i) write_file(directory / (std::to_string(i) + ".mp4"), "");
  EXPECT_EQ(code_of(prepare_download_directory(directory)), "ok");
  write_file(directory / "one-more", "");
  EXPECT_EQ(code_of(prepare_download_directory(directory)), "archive-download-directory-capacity");
}

TEST(DownloadFiles, StaleTemporaryFilesGoAndEverythingElseStays) {
  ScratchDirectory scratch;
  const fs::path directory = scratch.path() / "archive-downloads-v1";
  fs::create_directory(directory);
  // Asking for the instant here fixes it for the process before the new file is written below. If
  // it were first taken later, that file would already be older than the instant and count as
  // stale. The hour's distance keeps the old files clearly on the other side.
  const auto before_run = download_sweep_instant() - std::chrono::hours(1);
  // The second name has an X where the prefix has its hyphen, so it must survive although it is
  // just as old as the first.
  for (const char* name : {".download-abc123", ".downloadXabc123", "0123.mp4"}) {
    write_file(directory / name, "x");
    fs::last_write_time(directory / name, before_run);
  }
  // A directory is kept even though its name carries the temporary prefix.
  fs::create_directory(directory / ".download-dir123");
  // Written during this run: well after the instant, as file times are coarser than the clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write_file(directory / ".download-new123", "x");
  ASSERT_EQ(code_of(prepare_download_directory(directory)), "ok");
  EXPECT_EQ(names_in(directory),
            (std::vector<std::string>{".download-dir123", ".download-new123", ".downloadXabc123", "0123.mp4"}));
}

TEST(DownloadFiles, TheSpaceRuleKeepsAReserve) {
  constexpr std::uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
  struct Case {
    std::uint64_t size, free_bytes;
    std::string code;
  };
  // The reserve is the larger of 256 MiB and a twentieth of the size. For 1 GiB a twentieth is
  // about 51 MiB, so 256 MiB applies; for 20 GiB it is 1 GiB, so 21 GiB must be free. Each limit
  // is tried exactly and one byte short, and the size limit of 64 GiB is itself still allowed.
  const std::vector<Case> cases{
      {GiB, GiB + 256 * MiB, "ok"},
      {GiB, GiB + 256 * MiB - 1, "archive-download-space-insufficient"},
      {20 * GiB, 21 * GiB, "ok"},
      {20 * GiB, 21 * GiB - 1, "archive-download-space-insufficient"},
      {64 * GiB, UINT64_MAX, "ok"},
      {64 * GiB + 1, UINT64_MAX, "archive-download-size-invalid"},
      {0, UINT64_MAX, "archive-download-size-invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(check_download_space(c.size, c.free_bytes)), c.code) << c.size;
  ScratchDirectory scratch;
  // The amount depends on the machine, so only success is checked.
  EXPECT_EQ(code_of(download_free_space(scratch.path())), "ok");
  EXPECT_EQ(code_of(download_free_space(scratch.path() / "missing")), "archive-download-space-unavailable");
}

TEST(DownloadFiles, PublicationMovesWithoutReplacingAndNeverLeavesItsTemporaryFile) {
  ScratchDirectory scratch;
  const fs::path directory = scratch.path() / "archive-downloads-v1";
  fs::create_directory(directory);
  const std::string ref(64, 'a');

  // An empty check is allowed and means that nothing can stop the publication.
  auto published = publish_download_file(transferred_in(directory, "media"), ref, {});
  ASSERT_TRUE(published.has_value()) << published.error().code;
  EXPECT_EQ(published->published_name, ref + ".mp4");
  EXPECT_EQ(published->size, 5u);
  EXPECT_EQ(names_in(directory), (std::vector<std::string>{ref + ".mp4"}));

  // The name is taken: refused, the existing file keeps its bytes, the temporary file is gone.
  EXPECT_EQ(code_of(publish_download_file(transferred_in(directory, "other"), ref, {})),
            "archive-download-publish-failed");
  EXPECT_EQ(names_in(directory), (std::vector<std::string>{ref + ".mp4"}));
  std::ifstream kept(directory / (ref + ".mp4"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "media");

  // The reference must be lower case: 64 capital hex digits have the right length and are still
  // refused.
  std::string upper(64, 'A');
  EXPECT_EQ(code_of(publish_download_file(transferred_in(directory, "x"), upper, {})),
            "archive-download-reference-invalid");
  const DownloadContinueCheck canceled = []() -> Result<void> { return fail("canceled"); };
  EXPECT_EQ(code_of(publish_download_file(transferred_in(directory, "x"), std::string(64, 'b'), canceled)), "canceled");
  // Covers the three failures above at once: the taken name, the invalid reference and the
  // canceled check must each have removed their own temporary file.
  EXPECT_EQ(names_in(directory), (std::vector<std::string>{ref + ".mp4"}));
}

TEST(DownloadFiles, RemovingAPublishedFile) {
  ScratchDirectory scratch;
  const fs::path directory = scratch.path() / "archive-downloads-v1";
  fs::create_directory(directory);
  const std::string ref(64, 'e');
  write_file(directory / (ref + ".mp4"), "x");
  EXPECT_EQ(code_of(remove_download_path(directory, ref, ref + ".mp4")), "ok");
  EXPECT_FALSE(fs::exists(directory / (ref + ".mp4")));
  EXPECT_EQ(code_of(remove_download_path(directory, ref, ref + ".mp4")), "ok");  // already gone
  // From here on the refusals: a directory under a valid published name is not removed.
  const std::string dir_ref(64, 'd');
  fs::create_directory(directory / (dir_ref + ".mp4"));
  EXPECT_EQ(code_of(remove_download_path(directory, dir_ref, dir_ref + ".mp4")), "archive-download-path-refused");
  const std::string upper(64, 'E');
  // No such file exists, yet the answer is a refusal and not the success of a file already gone,
  // so the reference is judged before the file's absence.
  EXPECT_EQ(code_of(remove_download_path(directory, upper, upper + ".mp4")), "archive-download-path-refused");
  EXPECT_EQ(code_of(remove_download_path(directory, ref, "other.mp4")), "archive-download-path-refused");
  const std::string link_ref(64, 'c');
  // The target does not exist. A check that followed the link would take the file for already gone
  // and answer success; the refusal shows that the link itself is examined.
  fs::create_symlink(directory / "target", directory / (link_ref + ".mp4"));
  EXPECT_EQ(code_of(remove_download_path(directory, link_ref, link_ref + ".mp4")), "archive-download-path-refused");
}

}  // namespace
}  // namespace zorvex::archives
