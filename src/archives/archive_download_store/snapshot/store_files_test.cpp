/*
 * Exercises the opening, repair and refusal of the file pair on real files in scratch directories.
 * Most tests build a healthy store with the support helpers, then damage, delete or swap one of
 * the files behind the store's back and open the directory again. They judge the outcome by the
 * error code, the reported repair, the states read back or the raw bytes. One table of damages
 * drives both the test in which one copy survives and the test in which neither does. The last
 * test stops a single file write at each of its checks in turn.
 */
#include "archives/archive_download_store/snapshot/store_files.h"

#include <gtest/gtest.h>

#include <functional>

#include "archives/archive_download_store/download_store_test_support.h"
#include "common/atomic_file.h"

namespace zorvex::archives::archive_download_store {
namespace {

using namespace testing;

// Names are matched by the common helper and also by the bare prefix, so a leftover with an
// unexpected ending is still found.
std::vector<std::string> temporary_files(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const auto name = entry.path().filename().string();
    if (is_temporary_file_name(name) || name.starts_with(".tmp")) names.push_back(name);
  }
  return names;
}

// Folds the three outcomes of an open into one string. The call is not a mere query: it repairs
// what it can, so "ready" may mean that a file has just been rewritten.
std::string open_code(const fs::path& directory) {
  auto opened = open_download_store_with_backup(directory, false, {});
  if (!opened) return opened.error().code;
  return opened->has_value() ? "ready" : "absent";
}

// A store with two downloads and a bookmark, both files equal.
fs::path filled_store(const ScratchDirectory& scratch) {
  const auto directory = make_store(scratch);
  add_download(directory, 1);
  add_download(directory, 2);
  // Two downloads and one bookmark change bring the counters to revision 2 and bookmark revision
  // 1, the starting point the revision test counts from.
  EXPECT_TRUE(rewrite_state(directory, [](DownloadStoreState& s) {
    s.bookmarks.push_back(bookmark_for(1));
    s.bookmark_revision += 1;
  }));
  return directory;
}

// Ways a file gets damaged. Each keeps the file where it was, or removes it.
using Damage = std::function<void(const fs::path&)>;
// The header at the start survives while later content is lost, so the damage has to be found by
// opening or reading the database.
void truncate_to_half(const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }
void truncate_to_nothing(const fs::path& file) { fs::resize_file(file, 0); }
void flip_header(const fs::path& file) {
  std::string bytes = read_bytes(file);
  // Inverting the bits changes each of the 16 bytes whatever it held, so no part of the header
  // still matches.
  for (int i = 0; i < 16; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(~bytes[static_cast<std::size_t>(i)]);
  write_bytes(file, bytes);
}
// Flips a byte inside a stored record: only the digest can tell.
void flip_record(const fs::path& file) {
  std::string bytes = read_bytes(file);
  // Offset 5 in "Film 2" is the digit, so the record becomes "Film 3" with its length unchanged
  // and the database structure stays valid.
  const auto at = bytes.find("Film 2");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 5] = '3';
  write_bytes(file, bytes);
}
void remove_file(const fs::path& file) { fs::remove(file); }

// Each row is one way to lose a file, with a name for the failure trace. "deleted" leaves an
// absent file, the others a damaged one; a new row joins both tests that loop over the table.
const struct {
  const char* name;
  Damage damage;
} kDamages[] = {
    {"deleted", remove_file},
    {"truncated to half", truncate_to_half},
    {"truncated to nothing", truncate_to_nothing},
    {"header flipped", flip_header},
    {"record byte flipped", flip_record},
};

TEST(DownloadStoreFiles, NoDirectoryAndNoCreationIsAbsentAndCreatesNothing) {
  ScratchDirectory scratch;
  const auto directory = scratch.path() / kDownloadStoreDirectory;
  EXPECT_EQ(open_code(directory), "absent");
  EXPECT_FALSE(fs::exists(directory));
  // An existing but empty directory takes another path than a missing one: both files are
  // classified as absent, and without creation that too must write nothing.
  fs::create_directory(directory);
  EXPECT_EQ(open_code(directory), "absent");
  EXPECT_TRUE(fs::is_empty(directory));
}

TEST(DownloadStoreFiles, CreationMakesBothFilesEqualAndLeavesNoTemporaryFile) {
  ScratchDirectory scratch;
  const auto directory = scratch.path() / kDownloadStoreDirectory;
  int checks = 0;
  auto opened = open_download_store_with_backup(directory, true, [&]() -> Result<void> {
    ++checks;
    return {};
  });
  ASSERT_TRUE(opened.has_value()) << opened.error().code;
  ASSERT_TRUE(opened->has_value());
  EXPECT_TRUE((*opened)->created);
  // The check is asked at least four times: before the creation, at the start of the backup's
  // write, before its move, and at the end of the open. The test asks for more than one, so the
  // exact number may change.
  EXPECT_GT(checks, 1);
  auto primary = read_store_file(directory / kDownloadStoreFile);
  auto backup = read_store_file(directory / kDownloadBackupFile);
  ASSERT_TRUE(primary && backup);
  EXPECT_EQ(*primary, *backup);
  EXPECT_EQ(primary->revision, 0);
  EXPECT_TRUE(temporary_files(directory).empty());

  // Opening again finds the pair in step and writes nothing.
  auto again = open_download_store_with_backup(directory, true, {});
  ASSERT_TRUE(again && again->has_value());
  EXPECT_FALSE((*again)->created);
  EXPECT_EQ((*again)->repair, StoreRepair::None);
}

TEST(DownloadStoreFiles, CreationNeedsTheParentDirectory) {
  ScratchDirectory scratch;
  // Two levels are missing here, and the open creates just the last one.
  auto opened = open_download_store_with_backup(scratch.path() / "missing" / kDownloadStoreDirectory, true, {});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, "archive-download-storage-failed");
  // A plain file under the directory's name exists, so nothing is created and the open fails on
  // the type of the path.
  write_bytes(scratch.path() / "plain", "x");
  auto file = open_download_store_with_backup(scratch.path() / "plain", true, {});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().code, "archive-download-storage-failed");
}

// Each copy damaged in each way in turn: the open rebuilds it from the other, says which, and the
// store reads as before.
TEST(DownloadStoreFiles, ADamagedCopyIsRebuiltFromTheOther) {
  // Two files and five damages make ten cases, each with a fresh store so that no repair carries
  // over.
  for (const auto damaged_backup : {false, true}) {
    for (const auto& damage : kDamages) {
      SCOPED_TRACE(std::string(damaged_backup ? "backup " : "primary ") + damage.name);
      ScratchDirectory scratch;
      const auto directory = filled_store(scratch);
      // Read before the damage, this state is what both files must hold afterwards, whichever of
      // them was hit.
      auto before = read_store_file(directory / kDownloadStoreFile);
      ASSERT_TRUE(before.has_value());
      damage.damage(directory / (damaged_backup ? kDownloadBackupFile : kDownloadStoreFile));

      auto opened = open_download_store_with_backup(directory, false, {});
      ASSERT_TRUE(opened.has_value()) << opened.error().code;
      ASSERT_TRUE(opened->has_value());
      // The reported direction names the surviving file as the source, and a deleted copy is
      // reported just like a damaged one.
      EXPECT_EQ((*opened)->repair, damaged_backup ? StoreRepair::BackupFromPrimary : StoreRepair::PrimaryFromBackup);
      for (const auto* name : {&kDownloadStoreFile, &kDownloadBackupFile}) {
        auto state = read_store_file(directory / *name);
        ASSERT_TRUE(state.has_value()) << *name << " " << state.error().code;
        EXPECT_EQ(*state, *before) << *name;
      }
      EXPECT_TRUE(temporary_files(directory).empty());
    }
  }
}

TEST(DownloadStoreFiles, BothCopiesDamagedIsRefusedAndBothAreKept) {
  for (const auto& primary_damage : kDamages) {
    for (const auto& backup_damage : kDamages) {
      const std::string name = std::string(primary_damage.name) + " / " + backup_damage.name;
      SCOPED_TRACE(name);
      ScratchDirectory scratch;
      const auto directory = filled_store(scratch);
      primary_damage.damage(directory / kDownloadStoreFile);
      backup_damage.damage(directory / kDownloadBackupFile);
      // Existence is recorded apart from the bytes, because a file cut to nothing and a deleted
      // one both give an empty string.
      const bool primary_there = fs::exists(directory / kDownloadStoreFile);
      const bool backup_there = fs::exists(directory / kDownloadBackupFile);
      const std::string primary = primary_there ? read_bytes(directory / kDownloadStoreFile) : "";
      const std::string backup = backup_there ? read_bytes(directory / kDownloadBackupFile) : "";
      // With both files deleted the directory is simply without a store, which is no refusal. That
      // leaves 24 of the 25 combinations to test.
      if (!primary_there && !backup_there) continue;

      // Creation must not help either: a new store is made when both files are absent, never over
      // the remains of a damaged one.
      for (const bool create : {false, true}) {
        auto opened = open_download_store_with_backup(directory, create, {});
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().code, "archive-download-repair-required");
      }
      EXPECT_EQ(fs::exists(directory / kDownloadStoreFile), primary_there);
      EXPECT_EQ(fs::exists(directory / kDownloadBackupFile), backup_there);
      if (primary_there) {
        // Raw bytes are compared because neither file can be read as a store any more.
        EXPECT_EQ(read_bytes(directory / kDownloadStoreFile), primary);
      }
      if (backup_there) {
        EXPECT_EQ(read_bytes(directory / kDownloadBackupFile), backup);
      }
    }
  }
}

TEST(DownloadStoreFiles, ALeftOverJournalBesideALostPrimaryIsRefused) {
  ScratchDirectory scratch;
  const auto directory = filled_store(scratch);
  fs::remove(directory / kDownloadStoreFile);
  // An empty journal is enough, since its presence alone decides. Without it, the same deletion is
  // the "deleted" case above and the backup is put back.
  write_bytes(directory / (std::string(kDownloadStoreFile) + "-journal"), "");
  EXPECT_EQ(open_code(directory), "archive-download-repair-required");
  EXPECT_FALSE(fs::exists(directory / kDownloadStoreFile));
}

TEST(DownloadStoreFiles, ASideFileNeedsTheSqliteHeader) {
  ScratchDirectory scratch;
  const auto directory = filled_store(scratch);
  flip_header(directory / kDownloadStoreFile);
  // The refusal comes from the classification itself: the side file makes the header count, and
  // the flipped one does not match.
  write_bytes(directory / (std::string(kDownloadStoreFile) + "-wal"), "");
  EXPECT_EQ(open_code(directory), "archive-download-repair-required");

  // Without the side file the same primary is only damaged, and the backup replaces it.
  fs::remove(directory / (std::string(kDownloadStoreFile) + "-wal"));
  // The file is classified before the open below, because that open replaces it and would leave no
  // damage to look at.
  auto classified = check_download_store_header(directory, directory / kDownloadStoreFile);
  ASSERT_TRUE(classified.has_value()) << classified.error().code;
  EXPECT_EQ(classified->kind, StoreFileClass::Kind::Damaged);
  EXPECT_EQ(classified->damage->code, "archive-download-integrity-failed");
  EXPECT_EQ(open_code(directory), "ready");
}

TEST(DownloadStoreFiles, AnOverSizedPrimaryIsReplacedFromTheBackup) {
  ScratchDirectory scratch;
  const auto directory = filled_store(scratch);
  // Growing a file this way appends zero bytes. The old content stays whole at the front, and one
  // byte over the limit is enough to make it damaged.
  fs::resize_file(directory / kDownloadStoreFile, kMaxStoreFileBytes + 1);
  auto classified = check_download_store_header(directory, directory / kDownloadStoreFile);
  ASSERT_TRUE(classified.has_value());
  EXPECT_EQ(classified->damage->code, "archive-download-metadata-limit");
  EXPECT_EQ(open_code(directory), "ready");
  // The size shows that the file was really replaced and not merely passed over.
  EXPECT_LT(fs::file_size(directory / kDownloadStoreFile), kMaxStoreFileBytes);
}

// Revision pairs: the copy that is ahead in both counters wins; one ahead in each is refused.
TEST(DownloadStoreFiles, TheCopyAheadInBothRevisionsWins) {
  ScratchDirectory scratch;
  const auto directory = filled_store(scratch);  // revision 2, bookmark revision 1
  const fs::path primary = directory / kDownloadStoreFile;
  const fs::path backup = directory / kDownloadBackupFile;
  const fs::path saved = scratch.path() / "at-2-1";
  // This copy at (2, 1) is put back below to set either file behind the other.
  fs::copy_file(primary, saved);
  ASSERT_TRUE(add_download(directory, 3).changed);  // revision 3, bookmark revision 1

  // Primary ahead in the entry revision: the backup follows.
  fs::copy_file(saved, backup, fs::copy_options::overwrite_existing);
  auto opened = open_download_store_with_backup(directory, false, {});
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ((*opened)->repair, StoreRepair::BackupFromPrimary);
  EXPECT_EQ(read_store_file(backup)->revision, 3);

  // Backup ahead: the primary follows.
  fs::copy_file(saved, primary, fs::copy_options::overwrite_existing);
  opened = open_download_store_with_backup(directory, false, {});
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ((*opened)->repair, StoreRepair::PrimaryFromBackup);
  EXPECT_EQ(read_store_file(primary)->revision, 3);

  // Each ahead in one counter: (3, 1) against (2, 2).
  const fs::path at_3_1 = scratch.path() / "at-3-1";
  // The second repair brought the primary back to (3, 1), which is kept for the last step.
  fs::copy_file(primary, at_3_1);
  // Both files go back to (2, 1) first, so that the bookmark change starts from an equal pair and
  // ends at (2, 2).
  fs::copy_file(saved, primary, fs::copy_options::overwrite_existing);
  fs::copy_file(saved, backup, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(rewrite_state(directory, [](DownloadStoreState& s) {
    s.bookmarks.push_back(bookmark_for(2));
    s.bookmark_revision += 1;
  }));
  // The primary stays at (2, 2) and the backup becomes (3, 1): each holds a change the other
  // lacks, so picking either would lose one.
  fs::copy_file(at_3_1, backup, fs::copy_options::overwrite_existing);
  EXPECT_EQ(open_code(directory), "archive-download-repair-required");
}

TEST(DownloadStoreFiles, EqualRevisionsMustHoldEqualContent) {
  ScratchDirectory scratch;
  const auto directory = filled_store(scratch);
  const fs::path saved = scratch.path() / "before";
  fs::copy_file(directory / kDownloadStoreFile, saved);
  // The same revisions with another entry: a write of the same counters by another history.
  ASSERT_TRUE(rewrite_state(directory, [](DownloadStoreState& s) { s.entries.at(0).tombstoned = true; }));
  // The backup returns to the earlier content while the primary keeps the changed entry. The
  // change touched neither counter, so only the comparison of the full states can tell them apart.
  fs::copy_file(saved, directory / kDownloadBackupFile, fs::copy_options::overwrite_existing);
  EXPECT_EQ(open_code(directory), "archive-download-repair-required");
}

TEST(DownloadStoreFiles, AnotherNamespaceIsRefusedWhateverTheRevisions) {
  ScratchDirectory first;
  ScratchDirectory second;
  const auto directory = filled_store(first);
  const auto other = make_store(second);  // revision 0, behind
  // By counters alone the primary at (2, 1) would win over (0, 0) and overwrite the foreign file.
  // The refusal shows that the namespace is compared first.
  fs::copy_file(other / kDownloadStoreFile, directory / kDownloadBackupFile, fs::copy_options::overwrite_existing);
  EXPECT_EQ(open_code(directory), "archive-download-repair-required");
}

TEST(DownloadStoreFiles, AFailedFileWriteLeavesTheTargetAndNoTemporaryFile) {
  ScratchDirectory scratch;
  const auto directory = filled_store(scratch);
  const fs::path backup = directory / kDownloadBackupFile;
  const std::string old_backup = read_bytes(backup);
  auto source = open_download_store(directory / kDownloadStoreFile, false);
  ASSERT_TRUE(source.has_value());
  // Refuse at every call in turn until the write goes through.
  for (int refuse_at = 1; refuse_at < 50; ++refuse_at) {
    int calls = 0;
    auto written = write_download_store_file(
        *source, backup, [&]() -> Result<void> { return ++calls == refuse_at ? fail("canceled") : Result<void>{}; });
    if (written) break;
    EXPECT_EQ(written.error().code, "canceled");
    // The old bytes must survive each refusal, which holds as long as no check runs after the move
    // over the target.
    EXPECT_EQ(read_bytes(backup), old_backup);
    EXPECT_TRUE(temporary_files(directory).empty());
  }
}

}  // namespace
}  // namespace zorvex::archives::archive_download_store
