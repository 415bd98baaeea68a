// One library operation per storage action: what a read and a write refuse before touching a
// database, what each outcome of a write's read phase and action leaves in both copies, and the
// catalog revision guard that writes apply.
#include "archives/archive_library_store/archive_library_operations.h"

#include <gtest/gtest.h>

#include <fstream>

#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_library_repair.h"
#include "archives/archive_library_store/archive_library_schema.h"
#include "archives/archive_library_store/archive_library_test_support.h"

namespace zorvex::archives {
namespace {

using database::Connection;
using database::testing::ScratchDirectory;
namespace fs = std::filesystem;
using testing::bytes_of;
using testing::code_of;
using testing::start;
using testing::state_of;

using Ready = testing::ReadyLibrary;
constexpr auto make_ready = testing::make_ready_library;

// query_value fails with a SqliteFailure, while an action for archive_library_read must answer
// with an Error, hence the mapping.
Result<std::int64_t> count_titles(Connection& connection) {
  return database::map_sqlite_failed(
      database::query_value<std::int64_t>(connection, "SELECT count(*) FROM archive_title_v1"));
}

using Phase = std::function<Result<ReadPhaseOutcome<std::int64_t>>(Connection&)>;
using Action = std::function<Result<std::int64_t>(Connection&, const LibraryCheck&)>;

// Each case gets a library of its own and goes through archive_library_write. The returned code is
// compared first, then the two copies with each other, then the primary with its state from before
// the call.
TEST(ArchiveLibraryOperations, EachOutcomeOfAWriteLeavesTheCopiesAsItShould) {
  struct Case {
    const char* name;
    Phase phase;
    Action action;
    LibraryCheck check;
    std::string code;
    bool changes;  // the library moved on and both copies followed
  };
  const Action add = [](Connection& c, const LibraryCheck& check) { return testing::add_title(c, check, "added"); };
  // Captured by reference in the last case, so it has to outlive the table.
  int calls = 0;
  // An empty phase makes archive_library_write go straight on to the action, and an empty check
  // lets everything pass. In the case that answers at once, the 42 is returned before
  // prepare_library_action, so the add action given there doesn't run.
  const std::vector<Case> cases = {
      {"a plain write", {}, add, {}, "ok", true},
      {"the read phase refuses (a stale expected revision)",
       [](Connection& c) -> Result<ReadPhaseOutcome<std::int64_t>> {
         // The library isn't at revision 1, so the guard's error leaves the read phase and is
         // returned once query_only is off again.
         auto checked = check_archive_revision(c, "1");
         if (!checked) return std::unexpected(checked.error());
         return Proceed{};
       },
       add, {}, "archive-revision-stale", false},
      {"the read phase answers at once",
       [](Connection&) -> Result<ReadPhaseOutcome<std::int64_t>> { return std::int64_t{42}; }, add, {}, "ok", false},
      {"the read phase cannot write",
       [](Connection& c) -> Result<ReadPhaseOutcome<std::int64_t>> {
         // The connection is writable but query_only is on, so SQLite refuses with its read-only
         // code, 8. That has no case in map_archive_library_error, which leaves the general
         // storage code.
         if (auto wrote = c.execute_batch("DELETE FROM archive_catalog_meta_v1;"); !wrote) {
           return std::unexpected(map_archive_library_error(wrote.error()));
         }
         return Proceed{};
       },
       add, {}, "archive-library-storage-failed", false},
      {"the action fails before changing anything",
       {}, [](Connection&, const LibraryCheck&) -> Result<std::int64_t> { return fail("archive-title-unavailable"); },
       {}, "archive-title-unavailable", false},
      {"the action fails after committing a change",
       {},
       [](Connection& c, const LibraryCheck& check) -> Result<std::int64_t> {
         // The title is committed before the failure is returned. finish_library_action then finds
         // a state that differs from the one before, refreshes the backup and answers with the
         // repair code in place of the action's own.
         if (auto added = testing::add_title(c, check, "half"); !added) return added;
         return fail("archive-title-unavailable");
       },
       {}, "archive-library-repair-required", true},
      {"the action leaves its transaction open",
       {},
       [](Connection& c, const LibraryCheck&) -> Result<std::int64_t> {
         (void)c.execute_batch("BEGIN IMMEDIATE;UPDATE archive_catalog_meta_v1 SET revision=9;");
         // Answers success although the transaction is still open. finish_library_action sees
         // autocommit off and rolls back, so the revision of 9 is not kept.
         return 1;
       },
       {}, "archive-library-repair-required", false},
      {"the caller's check fails before the action",
       {}, add,
       [&calls]() -> Result<void> {
         // The fourth call fails. open_library_write makes the first and lock_archive_library the
         // second; if the lock is had at the first attempt, the fourth is the one after the grant,
         // before a database is opened.
         if (++calls > 3) return fail("application-closing");
         return {};
       },
       "application-closing", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Only the counting case uses it, but resetting it here keeps that case independent of its
    // place in the table.
    calls = 0;
    Ready ready;
    make_ready(ready);
    auto before = state_of(ready.primary());
    ASSERT_TRUE(before.has_value());
    // The bytes are kept besides the state because a write that leaves the counters alone would
    // show only there.
    const auto primary_bytes = bytes_of(ready.primary());
    auto result = archive_library_write<std::int64_t>(ready.handle, test.check, test.phase, test.action);
    EXPECT_EQ(code_of(result), test.code);
    auto after = state_of(ready.primary());
    auto backup = state_of(ready.backup());
    ASSERT_TRUE(after.has_value() && backup.has_value());
    EXPECT_EQ(*backup, *after) << "the backup follows the primary";
    if (test.changes) {
      // Exactly one step: an action that advanced the namespace twice would fail here.
      EXPECT_EQ(after->sequence, before->sequence + 1);
    } else {
      EXPECT_EQ(*after, *before);
      EXPECT_EQ(bytes_of(ready.primary()), primary_bytes) << "the primary is untouched";
    }
  }
}

// Takes away one condition at a time, first the active record, then the matching binding, then the
// directory, and expects reads and writes to stop at check_archive_authority. The first two are
// put back or made on a copy, so that the next step starts from a working library.
TEST(ArchiveLibraryOperations, NoOperationRunsWithoutAnActiveRecordOrTheLibraryDirectory) {
  Ready ready;
  make_ready(ready);
  const auto read = [&] { return code_of(archive_library_read<std::int64_t>(ready.handle, count_titles)); };
  const auto write = [&] { return code_of(testing::write_title(ready.handle, "x")); };
  // Shows that the library works to begin with, so the refusals below come from what the test
  // changes.
  ASSERT_EQ(read(), "ok");
  // A prepared record stops both before any database is opened: garbage in the primary is not seen.
  const std::string kept = bytes_of(ready.primary());
  ASSERT_TRUE(write_archive_authority(ready.directory.path(), ready.handle.binding, WitnessPhase::prepared).has_value());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next call opens it.
  std::ofstream(ready.primary(), std::ios::binary | std::ios::trunc) << "not a database";
  EXPECT_EQ(read(), "archive-library-repair-required");
  EXPECT_EQ(write(), "archive-library-repair-required");
  // Reconciling would have met the garbage; unchanged bytes show that the write stopped before
  // repair_archive_library.
  EXPECT_EQ(bytes_of(ready.primary()), "not a database");
  // The contents go back before the record turns active, or the next read would open the garbage.
  std::ofstream(ready.primary(), std::ios::binary | std::ios::trunc) << kept;
  ASSERT_TRUE(write_archive_authority(ready.directory.path(), ready.handle.binding, WitnessPhase::active).has_value());
  EXPECT_EQ(read(), "ok");
  // A handle of another binding is refused as well.
  ArchiveLibraryHandle other = ready.handle;
  // Changes a copy, so ready.handle still matches the record for the steps below.
  other.binding.source_revision = 1;
  EXPECT_EQ(code_of(open_library_read(other)), "archive-library-repair-required");
  // Without the library directory nothing runs and nothing is made again.
  fs::remove_all(ready.directory.path() / kArchiveLibraryDirectory);
  EXPECT_EQ(read(), "archive-library-repair-required");
  EXPECT_EQ(write(), "archive-library-repair-required");
  // check_archive_authority asks for the directory with create false, so not even the write may
  // make it again.
  EXPECT_FALSE(fs::exists(ready.directory.path() / kArchiveLibraryDirectory));
}

// Both sessions stay open to the end of the test, so their shared locks are held together and
// still held when the write is tried.
TEST(ArchiveLibraryOperations, ReadsRunSideBySideOnAReadOnlyConnection) {
  Ready ready;
  make_ready(ready);
  auto first = open_library_read(ready.handle);
  auto second = open_library_read(ready.handle);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_FALSE(first->connection.execute_batch("DELETE FROM archive_title_v1;").has_value());
  // The exclusive lock isn't granted while the readers live, so this call takes the full
  // kArchiveLockTimeout of two seconds before it gives up.
  EXPECT_EQ(code_of(testing::write_title(ready.handle, "waits")), "archive-library-storage-busy");
}

// --- The revision guard.

TEST(ArchiveCatalogRevision, ExpectedRevisionsAreCanonicalDecimalText) {
  // Each number has one accepted spelling. 9223372036854775807 is the largest signed 64-bit value
  // and the next one is refused. The 20-digit text would still fit an unsigned 64-bit integer, so
  // it also catches parsing with the wrong type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "ok"}, {"7", "ok"}, {"9223372036854775807", "ok"},
      {"9223372036854775808", "archive-revision-invalid"}, {"00", "archive-revision-invalid"},
      {"01", "archive-revision-invalid"}, {"+1", "archive-revision-invalid"}, {"-1", "archive-revision-invalid"},
      {" 1", "archive-revision-invalid"}, {"", "archive-revision-invalid"},
      {"12345678901234567890", "archive-revision-invalid"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(code_of(parse_archive_revision(text)), code) << text;
  // Acceptance alone wouldn't show a wrong value at the upper edge, so the parsed number is
  // compared too.
  EXPECT_EQ(*parse_archive_revision("9223372036854775807"), kLastArchiveRevision);
}

// Works on a bare schema without lock, record or backup, as the revision functions need only a
// connection. The steps build on each other: the stored revision goes from 0 to 5, then to 6, then
// to the last one.
TEST(ArchiveCatalogRevision, TheGuardRefusesStaleAndExhaustedRevisionsAndAdvancesByOne) {
  ScratchDirectory directory;
  auto connection = open_archive_library_connection(directory.path() / "l.sqlite3", true, false);
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(create_archive_library_schema(*connection).has_value());
  // A fresh schema starts at revision 0.
  EXPECT_EQ(code_of(check_archive_revision(*connection, "0")), "ok");
  database::testing::exec(*connection, "UPDATE archive_catalog_meta_v1 SET revision=5;");
  EXPECT_EQ(code_of(check_archive_revision(*connection, "4")), "archive-revision-stale");
  // As a number this would match the stored 5, but the text form is refused before it can count as
  // equal.
  EXPECT_EQ(code_of(check_archive_revision(*connection, "05")), "archive-revision-invalid");
  EXPECT_EQ(*advance_archive_revision(*connection, 5), 6);
  // The call above left 6 in the row, so a second writer that still expects 5 is turned away.
  EXPECT_EQ(code_of(advance_archive_revision(*connection, 5)), "archive-revision-stale") << "moved meanwhile";
  database::testing::exec(*connection, "UPDATE archive_catalog_meta_v1 SET revision=9223372036854775807;");
  // One more would overflow the signed 64-bit column, so the expected revision matches and the
  // advance is still refused.
  EXPECT_EQ(code_of(advance_archive_revision(*connection, kLastArchiveRevision)), "archive-revision-exhausted");
  // The refused advance left the stored value as it was.
  EXPECT_EQ(*read_archive_catalog_revision(*connection), kLastArchiveRevision);
  // The item counts: NULL identities count as none.
  database::testing::exec(*connection,
                          "INSERT INTO archive_title_v1 VALUES('" + std::string(64, 'a') +
                              "','item','T','movie',NULL,0,1,NULL,0,0,'');"
                              "INSERT INTO archive_file_v1 VALUES('" + std::string(64, '1') + "','" +
                              std::string(64, 'a') + "','item','a.mp4','h.264','1',NULL,NULL,'[]',0,1,0,NULL,NULL);"
                              "INSERT INTO archive_file_v1 VALUES('" + std::string(64, '2') + "','" +
                              std::string(64, 'a') + "','item','b.mp4','h.264','1',NULL,NULL,'[]',0,1,1,NULL,NULL);");
  EXPECT_EQ(*count_item_identities(*connection, "item"), 0);
  // The two files differ in one flag, 0 and 1, and both are counted.
  EXPECT_EQ(*count_item_eligible_files(*connection, "item"), 2);
  EXPECT_TRUE(*item_has_eligible_files(*connection, "item"));
  EXPECT_FALSE(*item_has_eligible_files(*connection, "other"));
  // Without a WHERE clause both files get the same identity.
  database::testing::exec(*connection, "UPDATE archive_file_v1 SET original_identity='x';");
  // Two rows sharing x count once, so the function counts distinct identities and not files.
  EXPECT_EQ(*count_item_identities(*connection, "item"), 1);
}

}  // namespace
}  // namespace zorvex::archives
