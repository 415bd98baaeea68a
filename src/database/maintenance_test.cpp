/*
 * Exercises maintenance against real SQLite files in scratch directories: the retention run, the
 * writer lock around it, compaction, the logical digest and the small helpers. Retention tests
 * start from make_ready, which leaves no free page, and delete rows when compaction should have
 * work, because nothing_to_delete reports an empty plan and free pages then decide between a skip
 * and an exclusive run. Contention comes from a second connection or thread. Digest tests build
 * databases from given statements and compare the resulting digests or error codes.
 */
#include "database/maintenance.h"

#include <gtest/gtest.h>

#include <thread>

#include "database/bootstrap.h"
#include "database/connections.h"
#include "database/migrations.h"
#include "database/test_support.h"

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
  // The summary stands for one changed source with two programs before and two after, so a report
  // whose programs_after is 2 shows that the plan's summary was carried through.
  return {[](Connection&) -> Result<RetentionPlanOutcome> { return RetentionPlanOutcome{false, {1, 2, 2, 0, 0}}; },
          [](Connection&, const std::atomic<bool>&, const InterruptCheck&) -> Result<RetentionSummary> {
            // With `deletes` false the run must not reach this step. ADD_FAILURE marks the test as
            // failed but does not leave the function, so a value still has to be returned.
            ADD_FAILURE() << "nothing was planned";
            return RetentionSummary{};
          }};
}

const InterruptCheck kAdmitted = [] { return Result<void>{}; };

TEST(GuideRetentionMaintenance, NoFreePagesAndNoWorkIsSkippedWithoutTheExclusiveLock) {
  ScratchDirectory directory;
  make_ready(directory, 100);
  Connection reader = open_raw(directory.database());
  // BEGIN alone takes no lock; the SELECT takes the shared lock and the open transaction keeps it
  // for the rest of the test.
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
    // The inner scope closes this connection before the run, which needs the file to itself.
    // Deleting ordinals above 500 puts the emptied pages on SQLite's free list, and the file does
    // not shrink until it is compacted.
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
  // A fresh connection shows what is really in the file: 500 of the 3000 rows are left, and the
  // integrity check covers the version's own tables as well.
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
  // A flag that is already set gives "canceled", the code for a run that never began, and not
  // "sqlite-maintenance-cancelled".
  std::atomic<bool> cancel{true};
  EXPECT_EQ(run_guide_retention_maintenance(directory.storage(), nothing_to_delete(), cancel, kAdmitted)
                .error()
                .code,
            "canceled");
  cancel = false;
  // The free pages from the delete matter here: without them the run would be skipped, as in the
  // first test, and would never meet the reader's shared lock.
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
    // The thread writes `waited` and the test reads it after join(), which orders the two
    // accesses. The lock stays held by this thread throughout, so the waiter can end just by
    // seeing the flag.
    std::thread waiting([&] {
      waited = locked_storage_maintenance(writer, directory.storage(), nothing_to_delete(), cancel,
                                          kAdmitted);
    });
    while (writers_waiting() == 0) std::this_thread::yield();
    cancel = true;  // seen at the next polling attempt, before the lock is ever taken
    waiting.join();
    EXPECT_EQ(waited.error().code, "canceled");
  }
  // The flag is asked before every attempt, so leaving it set would give "canceled" again and hide
  // the lock's own error.
  cancel = false;
  // Throwing while the guard is alive makes its destructor run during unwinding, which leaves the
  // lock poisoned; the next attempt must report that instead of going on.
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
  // The maintenance connection: the writer's settings, held exclusively.
  auto opened = open_main_database(directory.database(), false, 2);
  ASSERT_TRUE(opened.has_value());
  Connection connection = std::move(*opened);
  // read_storage_pragmas accepts no other locking mode. The DELETE is the first write after the
  // switch, so it also makes SQLite take the file lock, which exclusive mode then keeps.
  exec(connection, "PRAGMA locking_mode=EXCLUSIVE;DELETE FROM removed WHERE ordinal>500");
  std::atomic<bool> cancel{false};
  // A deadline of zero has passed by the first progress callback, 1000 instructions in, so the 500
  // remaining rows are enough work to be interrupted. Running out of time is a deferral and says
  // nothing bad about the database, hence no fatal verification.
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
    return *logical_database_digest(connection, {});
  };
  // The table has no key, so its rows are summed as a multiset and insertion order drops out.
  // Column `a` has no declared type and so no affinity: '2' stays text, and `retyped` must differ
  // from the integer 2.
  const auto forward = digest_of("INSERT INTO t VALUES(1,'x');INSERT INTO t VALUES(2,x'00');");
  const auto backward = digest_of("INSERT INTO t VALUES(2,x'00');INSERT INTO t VALUES(1,'x');");
  const auto changed = digest_of("INSERT INTO t VALUES(1,'x');INSERT INTO t VALUES(2,x'01');");
  const auto retyped = digest_of("INSERT INTO t VALUES(1,'x');INSERT INTO t VALUES('2',x'00');");
  EXPECT_EQ(forward, backward);
  EXPECT_NE(forward, changed);
  EXPECT_NE(forward, retyped);
}

// Two databases built from the same statements with the rows inserted in opposite orders.
struct DigestPair {
  Result<LogicalDigest> forward, backward;
};
// Returns the Result unopened, so callers can test error codes as well as digests. Each call works
// on a new database file.
Result<LogicalDigest> digest_of_statements(const std::string& schema, const std::vector<std::string>& rows) {
  ScratchDirectory directory;
  Connection connection = open_raw(directory.database());
  exec(connection, schema);
  for (const auto& row : rows) exec(connection, row);
  return logical_database_digest(connection, {});
}
DigestPair digests_both_ways(const std::string& schema, std::vector<std::string> rows) {
  DigestPair pair;
  pair.forward = digest_of_statements(schema, rows);
  std::reverse(rows.begin(), rows.end());
  pair.backward = digest_of_statements(schema, rows);
  return pair;
}

TEST(LogicalDigest, PhysicalOrderDoesNotMatterForAnyKindOfKey) {
  // The nullable text key has its own case because SQLite lets such a primary key hold several
  // NULLs, so the key does not give a full order.
  const struct {
    const char* name;
    const char* schema;
  } cases[] = {
      {"no key", "CREATE TABLE t(a,b);"},
      {"integer key (read ordered)", "CREATE TABLE t(a Integer PRIMARY KEY,b);"},
      {"nullable text key (read unordered)", "CREATE TABLE t(a TEXT PRIMARY KEY,b);"},
      {"composite not-null key", "CREATE TABLE t(a NOT NULL,b NOT NULL,PRIMARY KEY(b,a));"},
      {"without rowid", "CREATE TABLE t(a TEXT NOT NULL PRIMARY KEY,b) WITHOUT ROWID;"},
      {"fts5", "CREATE VIRTUAL TABLE t USING fts5(a,b);"},
  };
  const std::vector<std::string> rows = {"INSERT INTO t(a,b) VALUES(1,'x');",
                                         "INSERT INTO t(a,b) VALUES(2,x'00');",
                                         "INSERT INTO t(a,b) VALUES(3,2.5);"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pair = digests_both_ways(c.schema, rows);
    ASSERT_TRUE(pair.forward.has_value()) << pair.forward.error().code;
    ASSERT_TRUE(pair.backward.has_value());
    // The inserts name no rowid, so FTS5 numbers rows as they arrive: the row (1,'x') gets rowid 1
    // in the forward database and 3 in the backward one.
    if (std::string_view(c.name) == "fts5") {
      EXPECT_NE(*pair.forward, *pair.backward);  // FTS5 rows are read by rowid, which differ
    } else {
      EXPECT_EQ(*pair.forward, *pair.backward);
    }
  }
}

TEST(LogicalDigest, EmptyTablesCountAndLimitsAndVirtualTablesAreChecked) {
  const auto none = digest_of_statements("", {});
  const auto empty_t = digest_of_statements("CREATE TABLE t(a);", {});
  const auto empty_u = digest_of_statements("CREATE TABLE u(a);", {});
  ASSERT_TRUE(none && empty_t && empty_u);
  // Tables without rows still count through their schema rows, so both adding a table and renaming
  // it change the digest.
  EXPECT_NE(*none, *empty_t);
  EXPECT_NE(*empty_t, *empty_u);

  // The tables are made in one transaction: the file is synced once, not once a table.
  const auto tables = [](int count) {
    std::string schema = "BEGIN;";
    for (int i = 0; i < count; ++i) schema += "CREATE TABLE t" + std::to_string(i) + "(a);";
    return schema + "COMMIT;";
  };
  // Each table adds one schema row, so 1025 is the first count over the limit and 1024 is still
  // accepted.
  EXPECT_EQ(digest_of_statements(tables(1025), {}).error().code, "sqlite-maintenance-schema-limit");
  EXPECT_TRUE(digest_of_statements(tables(1024), {}).has_value());

  ScratchDirectory directory;
  Connection connection = open_raw(directory.database());
  exec(connection,
       "CREATE TABLE t(a);PRAGMA writable_schema=ON;"
       "INSERT INTO sqlite_schema VALUES('table','v','v',0,'CREATE VIRTUAL TABLE v USING other(a)');"
       "PRAGMA writable_schema=OFF;");
  // The row was written straight into sqlite_schema, because CREATE VIRTUAL TABLE would fail for a
  // module that is not registered. The first connection still has its earlier schema in memory; a
  // new one parses the changed table.
  Connection reopened = open_raw(directory.database());
  EXPECT_EQ(logical_database_digest(reopened, {}).error().code,
            "sqlite-maintenance-virtual-table-unsupported");
}

TEST(LogicalDigest, TheInterruptionCheckEndsIt) {
  ScratchDirectory directory;
  Connection connection = open_raw(directory.database());
  exec(connection, "CREATE TABLE t(a);INSERT INTO t VALUES(1);");
  int calls = 0;
  auto digest = logical_database_digest(connection, [&]() -> Result<void> {
    // The first two calls pass and the third fails, so the digest has to ask at least three times
    // on this one-row database and hand back the check's own code.
    if (++calls == 3) return fail("canceled");
    return {};
  });
  EXPECT_EQ(digest.error().code, "canceled");
}

TEST(MaintenanceMode, PageLimitsAndTheModeRule) {
  const struct {
    std::int64_t page_size;
    const char* expected;
  } sizes[] = {{4096, "262144"}, {512, "2097152"}, {65536, "16384"}, {1000, "sqlite-page-size-invalid"},
               {256, "sqlite-page-size-invalid"}, {131072, "sqlite-page-size-invalid"}};
  for (const auto& c : sizes) {
    const auto pages = max_pages_for_page_size(c.page_size);
    EXPECT_EQ(pages ? std::to_string(*pages) : pages.error().code, c.expected) << c.page_size;
  }
  ScratchDirectory directory;
  make_ready(directory, 0);
  const struct {
    const char* name;
    const char* pragmas;
    const char* expected;
  } modes[] = {
      {"maintenance mode", "PRAGMA locking_mode=EXCLUSIVE;", "ok"},
      {"locking mode normal", "", "sqlite-maintenance-mode-invalid"},
      {"journal mode wal", "PRAGMA locking_mode=EXCLUSIVE;PRAGMA journal_mode=WAL;", "sqlite-maintenance-mode-invalid"},
      {"synchronous normal", "PRAGMA locking_mode=EXCLUSIVE;PRAGMA synchronous=NORMAL;", "sqlite-maintenance-mode-invalid"},
      {"another page cap", "PRAGMA locking_mode=EXCLUSIVE;PRAGMA max_page_count=1000;", "sqlite-maintenance-mode-invalid"},
  };
  for (const auto& c : modes) {
    SCOPED_TRACE(c.name);
    // Each case departs from the accepted first one in a single setting. Locking mode, synchronous
    // and the page cap belong to the connection, so a new one per case drops them.
    auto connection = open_main_database(directory.database(), false, 2);
    ASSERT_TRUE(connection.has_value());
    exec(*connection, c.pragmas);
    const auto pragmas = read_storage_pragmas(*connection);
    EXPECT_EQ(pragmas ? std::string("ok") : pragmas.error().code, c.expected);
    // WAL mode is recorded in the database file and would outlast the connection, so it is undone
    // before the next case.
    exec(*connection, "PRAGMA journal_mode=DELETE;");
  }
}

TEST(MaintenancePhases, WriteStartAndEndLines) {
  ::testing::internal::CaptureStderr();
  // The inner call runs first, writes the start line and returns the timer. The elapsed number
  // varies, so the test compares just the text up to it.
  log_maintenance_elapsed(log_maintenance_phase(1));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lines.starts_with("[Zorv maintenance] phase=vacuum event=start\n"
                                "[Zorv maintenance] phase=vacuum event=end elapsed_ms="))
      << lines;
}

TEST(MaintenanceErrorCode, MapsByKindAndFlags) {
  const struct {
    int code;
    bool cancel, deadline;
    // These are SQLite's result codes: 5 busy, 6 locked, 9 interrupted, 13 full, 1 general error.
    // With both flags set the cancel wins, and a flag has no effect on a failure that is not an
    // interrupt.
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
