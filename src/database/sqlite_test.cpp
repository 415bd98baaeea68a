// The SQLite layer, the connection openers and the single-row helpers.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "database/test_support.h"

namespace zorvex::database {
namespace {

using testing::exec;
using testing::open_raw;
using testing::ScratchDirectory;
namespace fs = std::filesystem;
using Kind = SqliteFailure::Kind;

// Row 7 holds a well-formed value of each type and a NULL in the untyped column n. Row 8 holds the
// single byte ff as text, which is not valid UTF-8. The directory is declared before the
// connection, so it is built first and the connection is closed before the directory goes.
class QueryHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    exec(connection_,
         "CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n);"
         "INSERT INTO t VALUES(7, 1.5, 'text', x'00ff', NULL);"
         "INSERT INTO t VALUES(8, 2.5, CAST(x'ff' AS TEXT), NULL, NULL);");
  }
  ScratchDirectory directory_;
  Connection connection_ = open_raw(directory_.database());
};

TEST_F(QueryHelpers, TypedColumnsAndTheirFailureKinds) {
  // The template arguments fix the type asked of each column in order. Only the optional one
  // accepts the NULL of n; the same column read as a plain integer is a failure in the table
  // below.
  auto row = query_row<std::int64_t, std::string, Value, std::optional<std::int64_t>>(
      connection_, "SELECT i,s,b,n FROM t WHERE i=?1", {std::int64_t{7}});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(std::get<0>(*row), 7);
  EXPECT_EQ(std::get<1>(*row), "text");
  EXPECT_EQ(std::get<2>(*row), Value(Blob{{0x00, 0xff}}));
  EXPECT_FALSE(std::get<3>(*row).has_value());

  // Each case makes one kind of failure. The mismatch case names ?1 and ?2 but binds one value,
  // and the case with two statements is refused although its first statement alone would be valid.
  const struct {
    const char* sql;
    std::vector<Param> params;
    Kind kind;
  } cases[] = {
      {"SELECT i FROM t WHERE i=99", {}, Kind::NoRow},
      {"SELECT r FROM t", {}, Kind::InvalidColumnType},
      {"SELECT n FROM t", {}, Kind::InvalidColumnType},
      {"SELECT s FROM t WHERE i=8", {}, Kind::InvalidUtf8},
      {"SELECT i FROM t WHERE i=?1 AND s=?2", {std::int64_t{7}}, Kind::ParameterCountMismatch},
      {"SELECT i FROM t; SELECT 1", {}, Kind::MultipleStatements},
      {"SELECT nope FROM t", {}, Kind::Storage},
  };
  for (const auto& c : cases) {
    auto value = query_value<std::int64_t>(connection_, c.sql, c.params);
    // Only a read as std::string can meet the UTF-8 check, so this case runs its own query and
    // skips the integer assertions below.
    if (std::string_view(c.sql).starts_with("SELECT s")) {
      auto text = query_value<std::string>(connection_, c.sql, c.params);
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().kind, c.kind) << c.sql;
      continue;
    }
    ASSERT_FALSE(value.has_value()) << c.sql;
    EXPECT_EQ(value.error().kind, c.kind) << c.sql;
  }
  // An empty text parameter stays text, never NULL.
  EXPECT_EQ(*query_value<std::string>(connection_, "SELECT typeof(?1)", {std::string_view("")}),
            "text");
}

TEST_F(QueryHelpers, ExecuteWithParamsCountsRowsAndRefusesRowsAndMismatches) {
  // Without a WHERE clause the update touches both rows of the fixture, hence 2.
  EXPECT_EQ(*execute_with_params(connection_, "UPDATE t SET n=?1", {std::int64_t{1}}), 2);
  EXPECT_EQ(execute_with_params(connection_, "SELECT i FROM t", {}).error().kind,
            Kind::RowsReturned);
  EXPECT_EQ(execute_with_params(connection_, "UPDATE t SET n=?1 WHERE i=?2", {std::int64_t{5}})
                .error()
                .kind,
            Kind::ParameterCountMismatch);
  // The mismatched update must not have run with ?2 left unbound. Both rows still hold the 1 from
  // the first update, so none has n=5.
  EXPECT_EQ(*query_value<std::int64_t>(connection_, "SELECT count(*) FROM t WHERE n=5"), 0);
  EXPECT_EQ(execute_with_params(connection_, "DELETE FROM t; DELETE FROM t", {}).error().kind,
            Kind::MultipleStatements);
  // Both rows are still there, so the text with two statements was refused before its first DELETE
  // ran.
  EXPECT_EQ(*query_value<std::int64_t>(connection_, "SELECT count(*) FROM t"), 2);
}

TEST_F(QueryHelpers, CommitAndFinishLeavesNoTransactionOpen) {
  exec(connection_, "BEGIN IMMEDIATE;INSERT INTO t(i) VALUES(9)");
  EXPECT_TRUE(commit_and_finish(connection_).has_value());
  // Autocommit is on exactly when no transaction is open, which makes it the test for a finished
  // transaction.
  EXPECT_TRUE(connection_.autocommit());
  // A deferred foreign key violation makes the commit fail; it is rolled back.
  exec(connection_,
       "CREATE TABLE p(id PRIMARY KEY);CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY "
       "DEFERRED);PRAGMA foreign_keys=ON;BEGIN;INSERT INTO c VALUES('missing')");
  EXPECT_FALSE(commit_and_finish(connection_).has_value());
  EXPECT_TRUE(connection_.autocommit());
  EXPECT_EQ(*query_value<std::int64_t>(connection_, "SELECT count(*) FROM c"), 0);
}

TEST_F(QueryHelpers, AbsentValuesAndMissingRowsAreTold) {
  // Aggregates over no rows reach the caller as absent or null values, not as failures.
  auto span = query_row<std::optional<std::int64_t>, std::optional<std::int64_t>>(
      connection_, "SELECT min(i),max(i) FROM t WHERE s=?1", {std::string_view("none")});
  // An aggregate without GROUP BY gives one row even when nothing matches, so the row is present
  // and both of its columns are NULL.
  ASSERT_TRUE(span.has_value());
  EXPECT_FALSE(std::get<0>(*span).has_value());
  EXPECT_FALSE(std::get<1>(*span).has_value());
  EXPECT_EQ(*query_value<Value>(connection_, "SELECT min(r) FROM t WHERE i=?1 AND s=?2",
                                {std::int64_t{7}, std::string_view("none")}),
            Value(nullptr));
  // A plain SELECT that matches nothing gives no row at all, which is a failure of its own kind,
  // unlike the aggregates above.
  EXPECT_EQ(query_value<std::string>(connection_, "SELECT s FROM t WHERE s=?1",
                                     {std::string_view("none")})
                .error()
                .kind,
            Kind::NoRow);
  EXPECT_EQ(*read_quick_check(connection_), "ok");
}

// The number is SQLite's result code: 5 busy, 6 locked, 11 corrupt, 13 full. An extended code
// carries the primary one in its low byte, so 261 = 256 + 5 counts as busy. The two mappings
// differ for a locked database, which only the open mapping tells apart from busy, and in the code
// used for the rest: the caller's own or a fixed one.
TEST(StorageErrorMapping, BusyLockedFullAndTheRest) {
  const struct {
    SqliteFailure failure;
    const char* shared;
    const char* open;
  } cases[] = {
      {{Kind::Storage, 5}, "sqlite-busy", "sqlite-busy"},
      {{Kind::Storage, 6}, "sqlite-busy", "sqlite-locked"},
      {{Kind::Storage, 13}, "sqlite-storage-full", "sqlite-storage-full"},
      {{Kind::Storage, 261 /* busy, recovery */}, "sqlite-busy", "sqlite-busy"},
      {{Kind::Storage, 11}, "area-default", "sqlite-operation-failed"},
      {{Kind::NoRow, 0}, "area-default", "sqlite-operation-failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_storage_error(c.failure, "area-default").code, c.shared) << c.failure.sqlite_code;
    EXPECT_EQ(map_open_error(c.failure).code, c.open) << c.failure.sqlite_code;
  }
}

// Puts a link in three places in turn: the database path itself, the journal beside it and a
// directory above it. A good database lies behind the first and the last, so a refusal there
// cannot come from a missing file.
TEST(Connections, LinksAreRefusedBeforeSqliteIsTouched) {
  ScratchDirectory directory;
  testing::build_database_at(directory.path() / "real.sqlite3", 1);
  fs::create_symlink(directory.path() / "real.sqlite3", directory.database());
  EXPECT_EQ(open_main_database(directory.database(), true, 2).error().code,
            "storage-link-refused");
  fs::remove(directory.database());
  fs::rename(directory.path() / "real.sqlite3", directory.database());
  // The target of this link does not exist. It is refused all the same, so the check looks at the
  // link itself and not at what it leads to.
  fs::create_symlink(directory.path() / "elsewhere", directory.database().string() + "-journal");
  EXPECT_EQ(open_main_database(directory.database(), false, 2).error().code,
            "storage-link-refused");
  EXPECT_EQ(open_database_checked(directory.database(), std::chrono::seconds(1)).error().code,
            "storage-link-refused");
  // A link among the ancestors counts too.
  fs::remove(directory.database().string() + "-journal");
  // The link leads back to the scratch directory, so the path below reaches the real database and
  // only its middle component is a link.
  fs::create_directory_symlink(directory.path(), directory.path() / "via");
  EXPECT_EQ(open_main_database(directory.path() / "via" / "zorv.sqlite3", true, 2).error().code,
            "storage-link-refused");
}

TEST(Connections, NothingIsCreatedAndOnlyWritersGetWriterSettings) {
  ScratchDirectory directory;
  // The second argument is true for a reader and false for a writer. Neither may create the
  // missing file, which an ordinary read-write open with the create flag would do.
  EXPECT_EQ(open_main_database(directory.database(), true, 2).error().code,
            "sqlite-operation-failed");
  EXPECT_EQ(open_main_database(directory.database(), false, 2).error().code,
            "sqlite-operation-failed");
  EXPECT_FALSE(fs::exists(directory.database()));
  testing::build_database_at(directory.database(), 1);
  // A NUL would cut the path short at the directory's own database.
  const fs::path cut(directory.database().string() + std::string("\0.other", 7));
  EXPECT_EQ(open_main_database(cut, true, 2).error().code, "sqlite-operation-failed");
  auto reader = open_main_database(directory.database(), true, 2);
  auto writer = open_main_database(directory.database(), false, 2);
  ASSERT_TRUE(reader && writer);
  // The writer's limit is 1 GiB expressed in pages, so it depends on the page size of the file:
  // with 4096-byte pages it is 1073741824 / 4096 = 262144. The reader keeps a different limit,
  // since it adds no pages.
  const auto page_size = *read_page_size(*writer);
  EXPECT_EQ(*query_value<std::int64_t>(*writer, "PRAGMA max_page_count"),
            (std::int64_t{1} << 30) / page_size);
  EXPECT_NE(*query_value<std::int64_t>(*reader, "PRAGMA max_page_count"),
            (std::int64_t{1} << 30) / page_size);
  EXPECT_EQ(*query_value<std::int64_t>(*writer, "PRAGMA synchronous"), 2);  // FULL
  // These two settings belong to the connection and are not stored in the file, so each open has
  // to make them again, for readers too.
  EXPECT_EQ(*query_value<std::int64_t>(*reader, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*query_value<std::int64_t>(*reader, "PRAGMA trusted_schema"), 0);
}

TEST(Connections, CheckedOpenCapsItsBusyTimeoutAtTwoSeconds) {
  using namespace std::chrono;
  // The cases lie above, below and exactly at the limit. The last is one nanosecond over two
  // seconds and must still give 2000, not round up to 2001.
  EXPECT_EQ(checked_busy_timeout_ms(seconds(30)), 2000);
  EXPECT_EQ(checked_busy_timeout_ms(milliseconds(1500)), 1500);
  EXPECT_EQ(checked_busy_timeout_ms(seconds(2)), 2000);
  EXPECT_EQ(checked_busy_timeout_ms(nanoseconds(2'000'000'001)), 2000);
}

// Whether a connection kept by the read pool comes back, after what happened to the file or
// the path between two requests.
TEST(ReadConnectionPool, HandsBackAKeptConnectionOnlyForTheSameFile) {
  // One event between two requests: `between` changes the disk and answers the path for the second
  // take, and `reused` says whether the connection given back before must return.
  struct Case {
    const char* name;
    std::function<fs::path(const ScratchDirectory&)> between;  // answers the path asked next
    bool reused;
  };
  // The new file has the same path and the same content but is another file on disk. A pool that
  // compared paths alone would hand back a connection still reading the replaced file.
  const auto moved_over = [](const ScratchDirectory& d) {
    // What a restore does: a copy of the file moved over the path.
    fs::copy_file(d.database(), d.path() / "copy.sqlite3");
    fs::rename(d.path() / "copy.sqlite3", d.database());
    return d.database();
  };
  // The original stays untouched at its old path, so here only the requested location differs.
  const auto other_location = [](const ScratchDirectory& d) {
    fs::create_directory(d.path() / "elsewhere");
    fs::copy_file(d.database(), d.path() / "elsewhere" / "zorv.sqlite3");
    return d.path() / "elsewhere" / "zorv.sqlite3";
  };
  const std::vector<Case> cases{
      {"nothing happened", [](const ScratchDirectory& d) { return d.database(); }, true},
      {"a file moved over the path", moved_over, false},
      {"another location", other_location, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    testing::build_database_at(directory.database(), 1);
    // With room for two, a connection that does not come back was dropped because of its file and
    // not for lack of space.
    ReadConnectionPool pool(2);
    auto first = pool.take(directory.database(), std::chrono::seconds(1));
    ASSERT_TRUE(first.has_value());
    // A setting of the connection itself marks it (an address could be reused by a new one).
    exec(first->connection, "PRAGMA cache_size=1234");
    pool.give_back(directory.database(), std::move(*first));
    ASSERT_EQ(pool.kept(), 1u);
    const auto next_path = c.between(directory);
    auto second = pool.take(next_path, std::chrono::seconds(1));
    ASSERT_TRUE(second.has_value());
    // cache_size lives in the connection and not in the file, so a newly opened one does not
    // report 1234 even though the database is a copy of the first.
    EXPECT_EQ(testing::count_of(second->connection, "PRAGMA cache_size") == 1234, c.reused);
    // A connection of another file is closed, not left waiting.
    EXPECT_EQ(pool.kept(), 0u);
  }
}

TEST(ReadConnectionPool, KeepsOnlyCleanLeasesUpToItsCapacityAndChecksLinksEveryTime) {
  ScratchDirectory directory;
  testing::build_database_at(directory.database(), 1);
  ReadConnectionPool pool(1);
  auto open = pool.take(directory.database(), std::chrono::seconds(1));
  // Taken while the first lease is still out, so the pool has nothing to hand back and opens
  // another connection.
  auto second = pool.take(directory.database(), std::chrono::seconds(1));
  ASSERT_TRUE(open && second);
  // The SELECT makes the deferred BEGIN start a real read transaction. If this connection were
  // kept, its next user would be stuck on that old snapshot.
  exec(open->connection, "BEGIN;SELECT count(*) FROM sqlite_schema;");
  pool.give_back(directory.database(), std::move(*open));
  EXPECT_EQ(pool.kept(), 0u) << "a lease inside a transaction is closed";
  pool.give_back(directory.database(), std::move(*second));
  auto third = pool.take(directory.database(), std::chrono::seconds(1));
  ASSERT_TRUE(third.has_value());
  pool.give_back(directory.database(), std::move(*third));
  EXPECT_EQ(pool.kept(), 1u);
  // Takes the only kept connection out, which leaves one free place for the two leases returned
  // below.
  auto over = pool.take(directory.database(), std::chrono::seconds(1));
  ASSERT_TRUE(over.has_value());
  auto extra = open_database_checked(directory.database(), std::chrono::seconds(1));
  ASSERT_TRUE(extra.has_value());
  // Copied before the lease is moved away. The extra lease carries the same file identity, so
  // capacity is the only reason left to close it.
  const auto file = over->file;
  pool.give_back(directory.database(), std::move(*over));
  pool.give_back(directory.database(), ReadConnectionPool::Lease{std::move(*extra), file});
  EXPECT_EQ(pool.kept(), 1u) << "beyond its capacity the pool closes what it is given";
  // A kept connection does not skip the link checks of a new open.
  fs::create_symlink(directory.path() / "elsewhere", directory.database().string() + "-journal");
  // The pool still holds a connection for this path, so the refusal must come from a link check
  // made before the kept one is handed out.
  EXPECT_EQ(pool.take(directory.database(), std::chrono::seconds(1)).error().code, "storage-link-refused");
}

TEST(ReadConnectionPool, AKeptConnectionReadsWhatWasWrittenSinceItsLastRequest) {
  ScratchDirectory directory;
  testing::build_database_at(directory.database(), 1);
  {
    // The inner scope closes the writer before the pool opens its reader, so the two never
    // overlap.
    Connection writer = open_raw(directory.database());
    exec(writer, "CREATE TABLE seen(n INTEGER);INSERT INTO seen VALUES(1);");
  }
  ReadConnectionPool pool(2);
  auto lease = pool.take(directory.database(), std::chrono::seconds(1));
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(testing::count_of(lease->connection, "SELECT sum(n) FROM seen"), 1);
  pool.give_back(directory.database(), std::move(*lease));
  {
    Connection writer = open_raw(directory.database());
    exec(writer, "INSERT INTO seen VALUES(41);");
  }
  lease = pool.take(directory.database(), std::chrono::seconds(1));
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(pool.kept(), 0u);
  // 1 + 41 = 42. A connection still on the snapshot of its first request would answer 1.
  EXPECT_EQ(testing::count_of(lease->connection, "SELECT sum(n) FROM seen"), 42);
}

TEST(WriteTransaction, ASecondWriterWaitsItsBusyTimeoutThenGetsSqliteBusy) {
  ScratchDirectory directory;
  testing::build_database_at(directory.database(), 1);
  Connection holder = open_raw(directory.database());
  // Takes the write lock at once and never commits, so the lock is held for the whole test.
  exec(holder, "BEGIN IMMEDIATE");
  auto writer = open_main_database(directory.database(), false, 1);
  ASSERT_TRUE(writer.has_value());
  const auto start = std::chrono::steady_clock::now();
  // The body would succeed, so the error can only come from waiting for the lock. The empty second
  // argument means that no check is passed.
  auto written = run_write_transaction<int>(*writer, {}, [](Connection&) -> Result<int> { return 1; });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "sqlite-busy");
  // The timeout is one second. The bound is 900 ms to leave some slack in how the wait is
  // measured, yet it still rules out an immediate failure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(WriteTransaction, AFailingCheckAfterTheBodyRollsItBack) {
  ScratchDirectory directory;
  testing::build_database_at(directory.database(), 1);
  auto writer = open_main_database(directory.database(), false, 2);
  // The body inserts its row and returns a value, so "canceled" can only come from the check
  // passed as second argument. Returning that error is not enough: the transaction must be closed
  // and the row gone as well.
  auto written = run_write_transaction<int>(
      *writer, [] { return Result<void>(fail("canceled")); },
      [](Connection& connection) -> Result<int> {
        if (!connection.execute_batch("INSERT INTO removed VALUES('x',0)")) return fail("insert");
        return 1;
      });
  EXPECT_EQ(written.error().code, "canceled");
  EXPECT_TRUE(writer->autocommit());
  EXPECT_EQ(*query_value<std::int64_t>(*writer, "SELECT count(*) FROM removed"), 0);
}

// Each revision has exactly one accepted text: no sign, space, exponent or leading zero, with "0"
// itself allowed. The largest int64 passes and the number one above it is refused instead of
// wrapping. An empty optional in the table means refused.
TEST(RevisionText, OnlyCanonicalDecimalsUpToInt64Max) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {{"0", 0},           {"7", 7},         {"9223372036854775807", INT64_MAX},
               {"00", {}},         {"07", {}},       {"+1", {}},
               {"-1", {}},         {" 1", {}},       {"", {}},
               {"1 ", {}},         {"9223372036854775808", {}}, {"1e3", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_revision_text(c.text), c.value) << c.text;
}

// The low byte decides here too: 517 = 2 * 256 + 5 is busy, 262 = 256 + 6 is locked, and 787 = 3 *
// 256 + 19 is a constraint failure that keeps the caller's code. The last case shows that the
// number counts only for the Storage kind: NoRow with 5 is not busy.
TEST(StorageErrors, OnlyBusyAndFullHaveCodesOfTheirOwn) {
  const struct {
    SqliteFailure failure;
    const char* code;
  } cases[] = {
      {{SqliteFailure::Kind::Storage, 5}, "sqlite-busy"},
      {{SqliteFailure::Kind::Storage, 517}, "sqlite-busy"},  // busy snapshot
      {{SqliteFailure::Kind::Storage, 262}, "sqlite-busy"},  // locked shared cache
      {{SqliteFailure::Kind::Storage, 13}, "sqlite-storage-full"},
      {{SqliteFailure::Kind::Storage, 787}, "area-fallback"},  // foreign key constraint
      {{SqliteFailure::Kind::Storage, 10}, "area-fallback"},
      {{SqliteFailure::Kind::NoRow, 5}, "area-fallback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_storage_error(c.failure, "area-fallback").code, c.code) << c.failure.sqlite_code;
  }
  // The wrapper maps a failed result like the table above, so locked (6) becomes "sqlite-busy",
  // and it passes a successful value through unchanged.
  const SqlResult<int> busy = std::unexpected(SqliteFailure{SqliteFailure::Kind::Storage, 6});
  EXPECT_EQ(map_sqlite_failed(busy).error().code, "sqlite-busy");
  EXPECT_EQ(map_sqlite_failed(SqlResult<int>(4)).value(), 4);
}

}  // namespace
}  // namespace zorvex::database
