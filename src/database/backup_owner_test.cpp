#include "database/backup_owner.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "database/backup_gate.h"
#include "database/backup_verifier.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_writer_lock.h"
#include "database/test_support.h"

namespace zorvex::database {
namespace {

using testing::ScratchDirectory;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ReadyCell {
  ScratchDirectory directory;
  std::shared_ptr<StorageCell> cell = std::make_shared<StorageCell>();
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);

  explicit ReadyCell(int rows = 0) {
    testing::make_ready_database(directory, rows);
    EXPECT_TRUE(install_storage_state(*cell, 1, StorageState::with(directory.storage()), *closing));
  }
  BackupOwnerContext context(std::function<Result<std::shared_ptr<void>>()> enter = {}) {
    if (!enter) enter = [] { return Result<std::shared_ptr<void>>(std::make_shared<int>(0)); };
    return {cell, closing, std::move(enter)};
  }
};

// Waits (bounded) until the owner has made `count` passes.
bool wait_for_passes(const BackupOwner& owner, std::uint64_t count) {
  for (int i = 0; i < 5000 && owner.passes() < count; ++i) std::this_thread::sleep_for(1ms);
  return owner.passes() >= count;
}

TEST(BackupOwnerThread, BacksUpAnIdleWrittenDatabaseAfterACycleAndStopsOnRequest) {
  ReadyCell ready;
  fs::remove(ready.directory.backup());
  database_dirty() = true;
  last_write_ms() = 0;  // written long ago
  viewing_active() = false;
  BackupOwner owner(ready.context(), {1ms, 3});
  ASSERT_TRUE(wait_for_passes(owner, 1));
  owner.stop();
  EXPECT_TRUE(fs::exists(ready.directory.backup()));
  EXPECT_FALSE(database_dirty().load());
  const auto passes = owner.passes();
  owner.stop();  // a second stop is harmless
  EXPECT_EQ(owner.passes(), passes);
}

TEST(BackupOwnerThread, StopWakesASleepingOwnerAtOnce) {
  ReadyCell ready;
  // A tick of an hour: only the stop request can end this owner's sleep, so a stop that did
  // not wake it would hang here.
  BackupOwner owner(ready.context(), {std::chrono::hours(1), 300});
  ASSERT_TRUE(owner.running());
  owner.stop();
  EXPECT_EQ(owner.passes(), 0u);
}

TEST(BackupOwnerThread, EndsWhenClosingOrWhenNoOperationMayBegin) {
  {
    ReadyCell ready;
    ready.closing->store(true);
    BackupOwner owner(ready.context(), {1ms, 1});
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(owner.passes(), 0u);
  }
  {
    ReadyCell ready;
    std::atomic<int> attempts{0};
    BackupOwner owner(ready.context([&]() -> Result<std::shared_ptr<void>> {
                        ++attempts;
                        return fail("application-closing");
                      }),
                      {1ms, 1});
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(attempts.load(), 1);  // the thread ended after the refusal
    EXPECT_EQ(owner.passes(), 0u);
  }
}

// A per-operation read, as every read action does it: storage read lock, read-only connection
// with the 2 s busy time-out, one query, close.
Result<std::int64_t> read_rows(StorageCell& cell) {
  auto guard = cell.read_lock();
  if (!guard) return std::unexpected(guard.error());
  auto connection = open_main_database((*guard)->state.ready->root.database(), true, kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  auto count = query_value<std::int64_t>(*connection, "SELECT count(*) FROM removed");
  if (!count) return fail("read-failed", count.error().message);
  return *count;
}

// Runs one read on another thread while the backup is in the middle of its copy. A reader that
// had to wait for the backup would run into its busy time-out and fail with "sqlite-busy".
struct ReaderDuringBackup {
  StorageCell& cell;
  std::optional<Result<std::int64_t>> result;
  void read_once() {
    if (result) return;
    auto reader = std::async(std::launch::async, [&] { return read_rows(cell); });
    result = reader.get();
  }
};

TEST(BackupReaders, AReaderRunsWhileThePeriodicCopyHoldsItsSnapshot) {
  ReadyCell ready(3000);
  ReaderDuringBackup reader{*ready.cell};
  auto guard = ready.cell->read_lock();  // the owner's pass holds this for the whole backup
  ASSERT_TRUE(guard.has_value());
  auto taken = vacuum_into_backup(ready.directory.path(), [&] {
    reader.read_once();  // called from the copy's progress handler, and then during the checks
    return false;
  });
  ASSERT_TRUE(taken.has_value()) << taken.error().code;
  ASSERT_TRUE(reader.result.has_value()) << "the copy never asked";
  ASSERT_TRUE(reader.result->has_value()) << reader.result->error().code;
  EXPECT_EQ(**reader.result, 3000);
}

TEST(BackupReaders, AReaderRunsWhileTheWriteGuardingCopyRuns) {
  ReadyCell ready(3000);
  fs::remove(ready.directory.backup());
  ReaderDuringBackup reader{*ready.cell};
  auto writer = open_main_database(ready.directory.database(), false, kBusySeconds);
  ASSERT_TRUE(writer.has_value());
  int asked = 0;
  auto taken = backup_and_verify_database(ready.directory.path(), *writer, [&]() -> Result<void> {
    if (++asked == 3) reader.read_once();  // between two copy steps, inside the copy's snapshot
    return {};
  });
  ASSERT_TRUE(taken.has_value()) << taken.error().code;
  ASSERT_TRUE(reader.result.has_value());
  ASSERT_TRUE(reader.result->has_value()) << reader.result->error().code;
  EXPECT_EQ(**reader.result, 3000);
}

}  // namespace
}  // namespace zorvex::database
