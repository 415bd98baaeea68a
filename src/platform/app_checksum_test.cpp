/*
 * Runs the checksum over real files in a temporary directory, comparing digest and size, then
 * checks links and the error codes for paths that cannot be read.
 */
#include "platform/app_checksum.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/hex.h"
#include "common/sha256.h"

namespace zorvex::platform {
namespace {

namespace fs = std::filesystem;

TEST(AppChecksum, HashesTheWholeFileAndReportsItsSize) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path directory = fs::temp_directory_path() / ("zorvex-checksum-" + std::to_string(::getpid()));
  fs::create_directories(directory);
  // Longer than one block, so the digest covers the bytes after the first block too.
  std::string long_text(262144 + 3, 'a');
  // The changed byte is the last of the 3 in the second block, so a digest that skipped or misread
  // the tail would differ.
  long_text.back() = 'z';
  struct Case {
    std::string name;
    std::string contents;
    std::string sha256;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"long", long_text, lower_hex(sha256(long_text))},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto file = directory / row.name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(file, std::ios::binary) << row.contents;
    const auto checksum = app_checksum(file);
    ASSERT_TRUE(checksum) << checksum.error().code;
    EXPECT_EQ(checksum->sha256, row.sha256);
    EXPECT_EQ(checksum->bytes, row.contents.size());
  }
  // A link is followed to the file it names.
  fs::create_symlink(directory / "abc", directory / "link");
  const auto linked = app_checksum(directory / "link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->bytes, 3u);
  EXPECT_EQ(linked->sha256, cases[1].sha256);

  // A missing file, a directory and an empty path each have no file size, so app_checksum fails
  // before hashing.
  for (const fs::path& unreadable : {directory / "missing", directory, fs::path()}) {
    SCOPED_TRACE(unreadable.string());
    EXPECT_EQ(app_checksum(unreadable).error().code, "identity-file-unavailable");
  }
  EXPECT_EQ(hash_update_file(directory / "missing").error().code, "update-file-missing");
  EXPECT_EQ(hash_update_file(directory).error().code, "update-file-missing");
  fs::remove_all(directory);
}

}  // namespace
}  // namespace zorvex::platform
