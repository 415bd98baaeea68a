/*
 * These tests run against real files in a directory of their own. They check both the target's
 * contents and the full list of names left behind, so a forgotten temporary file fails them as
 * surely as wrong bytes do. Replacement, links, failures, name recognition and the ownership rules
 * of TemporaryFile are covered in turn.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace zorvex {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time in separate processes out
    // of each other's directory.
    directory_ = fs::temp_directory_path() / ("zorvex-atomic-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Sorted because directory iteration has no fixed order. Names with a leading dot are included,
  // which is how leftover temporary files show up.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory_)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path directory_;
};

TEST_F(AtomicFileTest, ReplacesTheContentsAndLeavesNoTemporaryFile) {
  const fs::path target = directory_ / "directory.json";
  ASSERT_TRUE(replace_file_atomically(target, "first").has_value());
  // The explicit length of 12 (6 + 1 + 5) keeps the NUL byte in the string; without it the text
  // would end after "second".
  ASSERT_TRUE(replace_file_atomically(target, std::string("second\0bytes", 12)).has_value());
  EXPECT_EQ(read(target), std::string("second\0bytes", 12));
  EXPECT_EQ(names(), std::vector<std::string>{"directory.json"});
}

TEST_F(AtomicFileTest, ReplacesALinkRatherThanWritingThroughIt) {
  const fs::path elsewhere = directory_ / "elsewhere.txt";
  std::ofstream(elsewhere) << "kept";
  const fs::path target = directory_ / "export.txt";
  fs::create_symlink(elsewhere, target);
  // Rename replaces the directory entry itself, so the link becomes a regular file and the file it
  // pointed to keeps its contents.
  ASSERT_TRUE(replace_file_atomically(target, "new").has_value());
  EXPECT_EQ(read(elsewhere), "kept");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read(target), "new");
}

TEST_F(AtomicFileTest, AFailureReportsItsCodeAndKeepsTheOldFile) {
  // The parent directory doesn't exist, so the failure comes from creating the temporary file,
  // before any rename.
  const fs::path missing_directory = directory_ / "absent" / "file.json";
  const auto result = replace_file_atomically(missing_directory, "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "file-write-failed");

  // The target is a directory: the rename fails, the directory stays, no temporary is left.
  fs::create_directories(directory_ / "taken");
  std::ofstream(directory_ / "taken" / "inside") << "x";
  const auto over_directory = replace_file_atomically(directory_ / "taken", "x");
  ASSERT_FALSE(over_directory.has_value());
  EXPECT_TRUE(fs::is_directory(directory_ / "taken"));
  // The temporary file was created beside "taken", so this listing would show it if the failed
  // rename had left it there.
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

TEST(TemporaryFileName, OnlyDotTmpAndSixLettersOrDigits) {
  const struct {
    const char* name;
    // The expected answer. The false cases cover a name one character short, one too long, a
    // hyphen, a missing dot, an upper-case prefix and a byte outside ASCII.
    bool temporary;
  } cases[] = {{".tmpAb3xY9", true},  {".tmp000000", true},  {".tmpAb3xY", false},
               {".tmpAb3xY90", false}, {".tmpAb3-Y9", false}, {"tmpAb3xY9x", false},
               {".TMPAb3xY9", false},  {".tmpAb3xY\xc3", false}};
  for (const auto& c : cases) EXPECT_EQ(is_temporary_file_name(c.name), c.temporary) << c.name;
}

TEST_F(AtomicFileTest, TemporaryFileIsDeletedUnlessMoved) {
  {
    // The inner scope destroys the file without a move, so the directory must be empty right after
    // it.
    auto dropped = TemporaryFile::create(directory_);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_TRUE(is_temporary_file_name(dropped->path().filename().string()));
    ASSERT_TRUE(dropped->write("abandoned").has_value());
  }
  EXPECT_TRUE(names().empty());
  auto kept = TemporaryFile::create(directory_);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->write("kept").has_value());
  ASSERT_TRUE(kept->sync().has_value());
  ASSERT_TRUE(kept->move_over(directory_ / "target").has_value());
  // Creation in a missing directory reports an error, and the listing below shows that it added
  // nothing.
  EXPECT_FALSE(TemporaryFile::create(directory_ / "absent").has_value());
  EXPECT_EQ(read(directory_ / "target"), "kept");
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

// The no-replace move keeps an existing target and its own file; a prefixed name is made.
TEST_F(AtomicFileTest, MoveToNewNeverReplaces) {
  auto first = TemporaryFile::create(directory_, ".pending-");
  ASSERT_TRUE(first.has_value());
  // The prefix has 9 characters and the random part 6, which makes 15.
  EXPECT_EQ(first->path().filename().string().size(), 15u);
  EXPECT_TRUE(first->path().filename().string().starts_with(".pending-"));
  ASSERT_TRUE(first->write("one").has_value());
  ASSERT_TRUE(first->move_to_new(directory_ / "target").has_value());
  {
    // This scope ends before the final listing, so the refused file has been deleted by its
    // destructor and only "target" remains.
    auto second = TemporaryFile::create(directory_, ".pending-");
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->write("two").has_value());
    EXPECT_EQ(second->move_to_new(directory_ / "target").error().code, "file-write-failed");
  }
  EXPECT_EQ(read(directory_ / "target"), "one");
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

}  // namespace
}  // namespace zorvex
