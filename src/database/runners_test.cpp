// The generic runners with an action handed in (the writer-lock runners), against this schema's
// own tables.
#include <gtest/gtest.h>

#include "database/bootstrap.h"
#include "database/runners.h"
#include "database/test_support.h"
#include "database/writer_runners.h"

namespace zorvex::database {
namespace {

using testing::ScratchDirectory;
namespace fs = std::filesystem;


std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

// One counter runs through the whole test: only the first write may reach the action, so it must
// stay at 1 through every later refusal.
TEST(WriterLockRunners, BackupGatesTheActionAndTwoPhaseAnswersWithoutWriting) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  fs::remove(directory.backup());
  int actions_run = 0;
  const WriteAction<int> action = [&](Connection& c) -> Result<int> {
    ++actions_run;
    // The id is the table's primary key, so a second run on this database would fail with "write"
    // instead of inserting again.
    if (!c.execute_batch("INSERT INTO removed VALUES('w',0)")) return fail("write");
    return 1;
  };
  ASSERT_TRUE(run_plain_write<int>(directory.storage(), action).has_value());
  EXPECT_TRUE(fs::exists(directory.backup()));

  fs::remove(directory.backup());
  // A directory with something in it now sits at the backup path, so the backup step fails before
  // the action is reached.
  fs::create_directories(directory.backup() / "x");  // the backup cannot be replaced
  EXPECT_EQ(code_of(run_plain_write<int>(directory.storage(), action)), "sqlite-backup-failed");
  EXPECT_EQ(actions_run, 1);
  fs::remove_all(directory.backup());

  // The first phase already decides on 7, so neither the backup nor the action may run.
  auto answered = run_two_phase_write<int>(
      directory.storage(), {}, [](Connection&) -> Result<ReadDecision<int>> { return ReadDecision<int>{7}; },
      action);
  EXPECT_EQ(*answered, 7);
  EXPECT_FALSE(fs::exists(directory.backup()));
  EXPECT_EQ(actions_run, 1);

  // Closing after the backup: the admission check stops the write.
  std::atomic<bool> closing{false};
  // The flag flips only once the backup file exists, which proves that admission is asked again
  // after the backup and before the action.
  auto admission = [&]() -> Result<void> {
    if (fs::exists(directory.backup())) closing = true;
    return ensure_not_closing(closing);
  };
  EXPECT_EQ(code_of(run_admitted_write<int>(directory.storage(), admission, action)),
            "application-closing");
  EXPECT_EQ(actions_run, 1);

  StorageWriterLock writer;
  try {
    auto guard = writer.lock();
    // Leaving by exception while the guard is held makes the next use of this lock fail, as
    // asserted below.
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(code_of(locked<int>(writer, [&] { return run_plain_write<int>(directory.storage(), action); })),
            "storage-writer-lock");
  EXPECT_EQ(actions_run, 1);
}

}  // namespace
}  // namespace zorvex::database
