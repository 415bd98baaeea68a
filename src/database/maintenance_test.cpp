#include "database/maintenance.h"

#include <gtest/gtest.h>

#include <thread>

#include "database/bootstrap.h"
#include "database/migrations.h"
#include "database/test_support.h"
#include "zorvtra/archive_library_store/archive_library.h"

namespace zorvex::database {
namespace {

using testing::count_of;
using testing::exec;
using testing::open_raw;
using testing::ScratchDirectory;
using Status = Compaction::Status;


// Without the free pages that the tables dropped by the migrations left behind.
void make_ready(const ScratchDirectory& directory, int rows) {
  testing::make_ready_database(directory, rows);
  Connection connection = open_raw(directory.database());
  exec(connection, "VACUUM;");
}

GuideRetentionSteps nothing_to_delete() {
  return {[](Connection&) -> Result<RetentionPlanOutcome> { return RetentionPlanOutcome{false, {1, 2, 2, 0, 0}}; },
          [](Connection&, const std::atomic<bool>&, const InterruptCheck&) -> Result<RetentionSummary> {
            ADD_FAILURE() << "nothing was planned";
            return RetentionSummary{};
          }};
}

const InterruptCheck kAdmitted = [] { return Result<void>{}; };

TEST(GuideRetentionMaintenance, NoFreePagesAndNoWorkIsSkippedWithoutTheExclusiveLock) {
  ScratchDirectory directory;
  make_ready(directory, 100);
  Connection reader = open_raw(directory.database());
  exec(reader, "BEGIN;SELECT count(*) FROM removed;");  // would block an exclusive probe
  std::atomic<bool> cancel{false};
  auto report = run_guide_retention_maintenance(directory.storage(), nothing_to_delete(), cancel, kAdmitted);
  ASSERT_TRUE(report.has_value()) << report.error().code;
  EXPECT_EQ(report->compaction.status, Status::Skipped);
  EXPECT_EQ(report->compaction.pages->free_pages, 0u);
  EXPECT_EQ(report->value.programs_after, 2u);
  EXPECT_FALSE(report->fatal_verification.has_value());
}

TEST(GuideRetentionMaintenance, FreePagesAreCompactedAndVerified) {
  ScratchDirectory directory;
  make_ready(directory, 3000);
  {
    Connection connection = open_raw(directory.database());
    exec(connection, "DELETE FROM removed WHERE ordinal>500");
  }
  std::atomic<bool> cancel{false};
  auto report = run_guide_retention_maintenance(directory.storage(), nothing_to_delete(), cancel, kAdmitted);
  ASSERT_TRUE(report.has_value()) << report.error().code;
  ASSERT_EQ(report->compaction.status, Status::Compacted) << report->compaction.reason;
  EXPECT_GT(report->compaction.before->free_pages, 0u);
  EXPECT_EQ(report->compaction.after->free_pages, 0u);
  EXPECT_LT(report->compaction.after->file_bytes, report->compaction.before->file_bytes);
  EXPECT_FALSE(report->fatal_verification.has_value());
  Connection connection = open_raw(directory.database());
  EXPECT_EQ(count_of(connection, "SELECT count(*) FROM removed"), 500);
  EXPECT_TRUE(check_database_integrity(connection).has_value());
}

TEST(GuideRetentionMaintenance, CancelBeforeStartAndABusyProbe) {
  ScratchDirectory directory;
  make_ready(directory, 3000);
  {
    Connection connection = open_raw(directory.database());
    exec(connection, "DELETE FROM removed WHERE ordinal>500");
  }
  std::atomic<bool> cancel{true};
  EXPECT_EQ(run_guide_retention_maintenance(directory.storage(), nothing_to_delete(), cancel, kAdmitted)
                .error()
                .code,
            "canceled");
  cancel = false;
  Connection reader = open_raw(directory.database());
  exec(reader, "BEGIN;SELECT count(*) FROM removed;");
  EXPECT_EQ(run_guide_retention_maintenance(directory.storage(), nothing_to_delete(), cancel, kAdmitted)
                .error()
                .code,
            "sqlite-maintenance-busy");
}

TEST(LockedStorageMaintenance, CancelWhileWaitingAndAPoisonedLock) {
  ScratchDirectory directory;
  make_ready(directory, 10);
  StorageWriterLock writer;
  std::atomic<bool> cancel{false};
  {
    auto held = writer.lock();
    Result<MaintenanceReport> waited = fail("unset");
    std::thread waiting([&] {
      waited = locked_storage_maintenance(writer, directory.storage(), nothing_to_delete(), cancel,
                                          kAdmitted);
    });
    while (writer.demand() == 0) std::this_thread::yield();
    cancel = true;  // seen at the next polling attempt, before the lock is ever taken
    waiting.join();
    EXPECT_EQ(waited.error().code, "canceled");
  }
  cancel = false;
  try {
    auto guard = writer.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(locked_storage_maintenance(writer, directory.storage(), nothing_to_delete(), cancel,
                                       kAdmitted)
                .error()
                .code,
            "storage-writer-lock");
}

TEST(VacuumDatabase, ADeadlineInTheDigestDefersAndAnOpenTransactionIsFatal) {
  ScratchDirectory directory;
  make_ready(directory, 3000);
  Connection connection = open_raw(directory.database());
  exec(connection, "DELETE FROM removed WHERE ordinal>500");
  std::atomic<bool> cancel{false};
  auto report = vacuum_database(connection, {}, directory.database(), cancel, {},
                                std::chrono::nanoseconds(0));
  EXPECT_EQ(report.compaction.status, Status::Deferred);
  EXPECT_EQ(report.compaction.reason, "sqlite-maintenance-deadline");
  EXPECT_FALSE(report.fatal_verification.has_value());
  exec(connection, "BEGIN");
  report = vacuum_database(connection, {}, directory.database(), cancel, {});
  EXPECT_EQ(report.fatal_verification, "sqlite-maintenance-open-transaction");
  EXPECT_EQ(report.compaction.reason, "sqlite-maintenance-not-started");
}

TEST(LogicalDigest, IgnoresStorageOrderButNotContents) {
  auto digest_of = [](const std::string& inserts) {
    ScratchDirectory directory;
    Connection connection = open_raw(directory.database());
    exec(connection, "CREATE TABLE t(a, b);" + inserts);
    return *inspect_storage_schema(connection, {});
  };
  const auto forward = digest_of("INSERT INTO t VALUES(1,'x');INSERT INTO t VALUES(2,x'00');");
  const auto backward = digest_of("INSERT INTO t VALUES(2,x'00');INSERT INTO t VALUES(1,'x');");
  const auto changed = digest_of("INSERT INTO t VALUES(1,'x');INSERT INTO t VALUES(2,x'01');");
  const auto retyped = digest_of("INSERT INTO t VALUES(1,'x');INSERT INTO t VALUES('2',x'00');");
  EXPECT_EQ(forward, backward);
  EXPECT_NE(forward, changed);
  EXPECT_NE(forward, retyped);
}

TEST(MaintenanceErrorCode, MapsByKindAndFlags) {
  const struct {
    int code;
    bool cancel, deadline;
    const char* expected;
  } cases[] = {{5, false, false, "sqlite-maintenance-busy"},
               {6, false, false, "sqlite-maintenance-busy"},
               {9, true, true, "sqlite-maintenance-cancelled"},
               {9, false, true, "sqlite-maintenance-deadline"},
               {13, false, false, "sqlite-storage-full"},
               {1, true, false, "sqlite-maintenance-failed"}};
  for (const auto& c : cases) {
    EXPECT_EQ(maintenance_error_code({SqliteFailure::Kind::Storage, c.code}, c.cancel, c.deadline),
              c.expected)
        << c.code;
  }
}

}  // namespace
}  // namespace zorvex::database
