// The pieces under every library operation: the connection opener's limits and settings, the
// error mapping, the replacing rename, the authority record's reading rules, the version-1 schema
// and its fingerprint, the domain digest and limits, the namespace advance and the paced verifier.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "archives/archive_library_store/archive_authority.h"
#include "archives/archive_library_store/archive_library_domain.h"
#include "archives/archive_library_store/archive_library_files.h"
#include "archives/archive_library_store/archive_library_schema.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "database/query_helpers.h"
#include "database/sql_hooks.h"
#include "database/test_support.h"

namespace zorvex::archives {
namespace {

using database::Connection;
using database::testing::count_of;
using database::testing::exec;
using database::testing::ScratchDirectory;
namespace fs = std::filesystem;
using testing::bytes_of;
using testing::code_of;
using testing::start;
using testing::state_of;

// The three tokens use different letters, so a test would notice two of them being swapped. All
// are valid lower-case hex of 64 characters, and both source revisions are zero.
const Binding kBinding{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), 0, 0};

// A new library file with its schema and a namespace row for `binding` over its (empty) content.
Connection new_library(const fs::path& path, Binding binding = kBinding) {
  // The second argument allows the file to be created and the third opens it read-only.
  auto connection = open_archive_library_connection(path, true, false);
  EXPECT_TRUE(connection.has_value()) << code_of(connection);
  EXPECT_TRUE(create_archive_library_schema(*connection).has_value());
  auto digest = digest_archive_library_domain(*connection, {});
  EXPECT_TRUE(digest.has_value());
  // The digest of the fresh content replaces the caller's imported_digest, so the stored binding
  // differs from kBinding in that field.
  binding.imported_digest = *digest;
  const ArchiveNamespaceState state{binding, {}, 0, 0, 0, 0};
  const std::string text = binding_json(binding);
  // The namespace digest is computed over the state and the content digest together. The row
  // written below has to carry the same binding and the same zero counters as `state`, or a later
  // verification would refuse the library.
  const std::string namespace_digest = archive_namespace_digest(state, *digest);
  EXPECT_TRUE(database::execute_with_params(*connection, "INSERT INTO archive_namespace_meta_v1 VALUES(1,?1,0,0,?2)",
                                            {std::string_view(text), std::string_view(namespace_digest)})
                  .has_value());
  return std::move(*connection);
}

// A failure is recorded here and then yields an empty string, so two failed digests would compare
// equal but the test still fails.
std::string digest_of(Connection& connection) {
  auto digest = digest_archive_library_domain(connection, {});
  EXPECT_TRUE(digest.has_value()) << code_of(digest);
  return digest.value_or("");
}

// --- Files and connections.

TEST(ArchiveLibraryFiles, TheOpenerRefusesWhatIsNoLibraryFileBeforeSqliteSeesIt) {
  // One file sits exactly at the size limit and one a single byte above it. resize_file extends
  // them with zeros, so the test writes no content itself.
  ScratchDirectory directory;
  const fs::path at_limit = directory.path() / "at-limit";
  const fs::path above = directory.path() / "above";
  std::ofstream(at_limit, std::ios::binary) << "";
  fs::resize_file(at_limit, kArchiveCopyLimit);
  fs::copy_file(at_limit, above);
  fs::resize_file(above, kArchiveCopyLimit + 1);
  fs::create_directory(directory.path() / "folder");
  fs::create_symlink(directory.path() / "at-limit", directory.path() / "link");
  // A file of zeros is no database and may well be refused for that, so this only demands that its
  // size is not the reason.
  EXPECT_NE(code_of(open_archive_library_connection(at_limit, false, false)), "archive-library-limit");
  EXPECT_EQ(code_of(open_archive_library_connection(above, false, false)), "archive-library-limit");
  EXPECT_EQ(code_of(open_archive_library_connection(directory.path() / "folder", false, true)), "archive-library-limit");
  // The link points to a file of permitted size. It is refused for being a link, with a code of
  // its own.
  EXPECT_EQ(code_of(open_archive_library_connection(directory.path() / "link", false, true)), "storage-link-refused");
  const fs::path missing = directory.path() / "missing.sqlite3";
  EXPECT_EQ(code_of(open_archive_library_connection(missing, false, false)), "archive-library-storage-failed");
  // Opening without the create flag must not leave an empty file behind, which a later start could
  // take for a library.
  EXPECT_FALSE(fs::exists(missing));
}

TEST(ArchiveLibraryFiles, ReadersCannotWriteAndWritersStopAtTheirPageCap) {
  ScratchDirectory directory;
  const fs::path path = directory.path() / "library.sqlite3";
  { new_library(path); }
  // The creating connection closed at the end of its block, so this one opens a finished file. The
  // DELETE has to fail although the table holds no rows.
  auto reader = open_archive_library_connection(path, false, true);
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->execute_batch("DELETE FROM archive_title_v1;").has_value());
  auto writer = open_archive_library_connection(path, false, false);
  ASSERT_TRUE(writer.has_value());
  // 32768 pages of 4096 bytes make 134217728 bytes, which is 128 MiB.
  EXPECT_EQ(count_of(*writer, "PRAGMA max_page_count"), 32768);
  EXPECT_EQ(count_of(*writer, "PRAGMA synchronous"), 3);  // EXTRA
  // SQLite keeps this setting per connection, not in the file. Without it the ON DELETE CASCADE
  // clauses of the schema would have no effect.
  EXPECT_EQ(count_of(*writer, "PRAGMA foreign_keys"), 1);
  // The cap is what turns a growing write into the disk-full code; a low cap shows it quickly.
  exec(*writer, "PRAGMA max_page_count=" + std::to_string(count_of(*writer, "PRAGMA page_count") + 1) + ";");
  // The blob needs about 25 pages of 4096 bytes, while the cap leaves room for one more. Year 0
  // and the other values satisfy the CHECKs, so only the cap can stop the insert.
  auto grown = writer->execute_batch(
      "INSERT INTO archive_progress_v1 VALUES(0,zeroblob(100000),1,0,NULL);");
  ASSERT_FALSE(grown.has_value());
  // The connection reports the plain SQLite failure; the library code appears only after the
  // mapping.
  EXPECT_EQ(map_archive_library_error(grown.error()).code, "archive-library-disk-full");
}

TEST(ArchiveLibraryFiles, SqliteFailuresMapToTheLibraryCodes) {
  using Kind = database::SqliteFailure::Kind;
  // The numbers are SQLite result codes: 5 busy, 6 locked, 11 corrupt, 26 not a database, 13 full,
  // 9 interrupted. The second entry is an extended code, 6 + 256 = 262, whose low byte is again 6,
  // so the mapping has to look at the primary code. Failures that carry no SQLite code fall to the
  // general storage code.
  const std::vector<std::pair<database::SqliteFailure, std::string>> cases = {
      {{Kind::Storage, 5, -1, ""}, "archive-library-storage-busy"},
      {{Kind::Storage, 6 | (1 << 8), -1, ""}, "archive-library-storage-busy"},
      {{Kind::Storage, 11, -1, ""}, "archive-library-integrity-failed"},
      {{Kind::Storage, 26, -1, ""}, "archive-library-integrity-failed"},
      {{Kind::Storage, 13, -1, ""}, "archive-library-disk-full"},
      {{Kind::Storage, 9, -1, ""}, "archive-library-storage-failed"},  // interrupted
      {{Kind::NoRow, 0, -1, ""}, "archive-library-storage-failed"},
      {{Kind::InvalidColumnType, 0, 1, ""}, "archive-library-storage-failed"},
  };
  for (const auto& [failure, code] : cases) EXPECT_EQ(map_archive_library_error(failure).code, code);
}

TEST(ArchiveLibraryFiles, AFailedReplacementKeepsTheOldFileAndLeavesNoTemporaryFile) {
  ScratchDirectory directory;
  const fs::path target = directory.path() / "target";
  fs::create_directories(target / "inside");  // a non-empty directory cannot be renamed over
  auto file = create_archive_temp_file(directory.path());
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write("new").has_value());
  // The temporary file is moved into the call, so the test cannot clean it up afterwards. The loop
  // below shows that a failed rename removes it.
  EXPECT_EQ(code_of(persist_archive_file(std::move(*file), target)), "archive-library-storage-failed");
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  for (const auto& entry : fs::directory_iterator(directory.path())) {
    EXPECT_FALSE(is_temporary_file_name(entry.path().filename().string())) << entry.path();
  }
  // The same steps over a plain file succeed, which ties the earlier failure to the target and not
  // to the way the file was written.
  const fs::path plain = directory.path() / "plain";
  std::ofstream(plain) << "old";
  auto replacement = create_archive_temp_file(directory.path());
  ASSERT_TRUE(replacement.has_value());
  ASSERT_TRUE(replacement->write("new").has_value());
  ASSERT_EQ(code_of(persist_archive_file(std::move(*replacement), plain)), "ok");
  std::ifstream in(plain);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}

TEST(ArchiveLibraryFiles, TheRootIsComparedWithTheDirectoryThatWasLocked) {
  ScratchDirectory directory;
  fs::create_directory(directory.path() / "data");
  fs::create_directory(directory.path() / "other");
  // A wait of zero makes the call answer at once instead of waiting for another holder.
  auto lock = lock_archive_library(directory.path() / "data", LibraryAccess::Exclusive, std::chrono::milliseconds{0});
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(code_of(check_archive_library_root(*lock, directory.path() / "data")), "ok");
  // The second path is spelled differently but leads to the same directory, so the comparison
  // cannot rest on the path text.
  EXPECT_EQ(code_of(check_archive_library_root(*lock, directory.path() / "data" / ".." / "data")), "ok");
  EXPECT_EQ(code_of(check_archive_library_root(*lock, directory.path() / "other")), "archive-library-root-mismatch");
  // With false the missing library directory is an error that asks for repair; with true the same
  // call succeeds. The order matters, since the second call would spoil the first check.
  EXPECT_EQ(code_of(archive_library_directory(directory.path() / "data", false)), "archive-library-repair-required");
  EXPECT_EQ(code_of(archive_library_directory(directory.path() / "data", true)), "ok");
  auto token = new_archive_token();
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(is_lower_hex(*token, 64));
  EXPECT_NE(*token, *new_archive_token());
}

// --- The authority record.

std::string witness_text(std::string_view phase, const Binding& binding, std::string_view checksum,
                         std::string_view version = "1") {
  // Writes the record by hand in the key order of the real writer. The version and checksum are
  // passed in as text, so a case can pair a phase with a wrong checksum or use a version the
  // writer would not produce.
  return "{\"schema_version\":" + std::string(version) + ",\"phase\":\"" + std::string(phase) + "\",\"binding\":" +
         binding_json(binding) + ",\"checksum\":\"" + std::string(checksum) + "\"}";
}

TEST(ArchiveAuthorityRecord, ReadingAcceptsExactlyWellFormedRecordsWithTheirChecksum) {
  // Each phase has its own checksum. Using the prepared one with the text of an active record
  // gives the case of a phase changed by hand.
  const std::string prepared = archive_authority_checksum(WitnessPhase::prepared, kBinding);
  const std::string active = archive_authority_checksum(WitnessPhase::active, kBinding);
  // The checksum for this binding is computed anew in the table below, so it matches and the
  // refusal comes from the capital letter alone.
  Binding upper = kBinding;
  upper.namespace_token[5] = 'A';
  const std::string reordered =
      "{\"checksum\":\"" + active + "\",\"binding\":{\"source_bookmark_revision\":0,\"source_revision\":0,"
      "\"imported_digest\":\"" + kBinding.imported_digest + "\",\"migration_id\":\"" + kBinding.migration_id +
      "\",\"namespace\":\"" + kBinding.namespace_token + "\"},\"phase\":\"active\",\"schema_version\":1}";
  // The same record as nested arrays without key names, where position alone tells the fields
  // apart.
  const std::string positional = "[1,\"active\",[\"" + kBinding.namespace_token + "\",\"" + kBinding.migration_id +
                                 "\",\"" + kBinding.imported_digest + "\",0,0],\"" + active + "\"]";
  std::string padded = witness_text("prepared", kBinding, prepared);
  // Trailing spaces are valid after a JSON value, so the padded text stays a correct record and
  // only its length is under test: 4096 bytes pass, one more space does not.
  padded += std::string(4096 - padded.size(), ' ');
  struct Case {
    const char* name;
    std::string text;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"as written", witness_text("prepared", kBinding, prepared), "ok"},
      {"keys in another order", reordered, "ok"},
      {"positional form", positional, "ok"},
      {"exactly 4096 bytes", padded, "ok"},
      {"4097 bytes", padded + " ", "archive-library-repair-required"},
      {"empty", "", "archive-library-repair-required"},
      {"phase changed by hand", witness_text("active", kBinding, prepared), "archive-library-repair-required"},
      {"phase in capitals", witness_text("ACTIVE", kBinding, active), "archive-library-repair-required"},
      {"upper-case namespace", witness_text("prepared", upper, archive_authority_checksum(WitnessPhase::prepared, upper)),
       "archive-library-repair-required"},
      {"schema version 2", witness_text("prepared", kBinding, prepared, "2"), "archive-library-repair-required"},
      {"schema version 256", witness_text("prepared", kBinding, prepared, "256"), "archive-library-repair-required"},
      {"an extra key", witness_text("prepared", kBinding, prepared).insert(1, "\"comment\":\"x\","),
       "archive-library-repair-required"},
      {"no checksum", "{\"schema_version\":1,\"phase\":\"prepared\",\"binding\":" + binding_json(kBinding) + "}",
       "archive-library-repair-required"},
      {"upper-case checksum", witness_text("prepared", kBinding, std::string(prepared).replace(0, 1, "A")),
       "archive-library-repair-required"},
  };
  // Every case writes into a fresh directory, so no record from an earlier one can be read by
  // mistake.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDirectory directory;
    std::ofstream(directory.path() / kArchiveAuthorityName, std::ios::binary) << test.text;
    auto record = read_archive_authority(directory.path());
    ASSERT_EQ(code_of(record), test.code);
    if (record) {
      // The outer result tells whether reading worked, the inner optional whether a record exists.
      // All accepted spellings must yield the same binding.
      ASSERT_TRUE(record->has_value());
      EXPECT_EQ((*record)->binding, kBinding);
    }
  }
}

TEST(ArchiveAuthorityRecord, WritingReplacesTheWholeRecordAndReadsItBack) {
  ScratchDirectory directory;
  // A directory without a record is a success with an empty optional, not an error, so a caller
  // can tell a new library from a damaged one.
  auto none = read_archive_authority(directory.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  ASSERT_EQ(code_of(write_archive_authority(directory.path(), kBinding, WitnessPhase::prepared)), "ok");
  // The second write goes over the first record, and the reads below must see the active phase
  // only.
  ASSERT_EQ(code_of(write_archive_authority(directory.path(), kBinding, WitnessPhase::active)), "ok");
  auto record = read_archive_authority(directory.path());
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->phase, WitnessPhase::active);
  // Compares the file byte for byte with the hand-built text, which fixes the key order and the
  // absence of extra whitespace.
  std::ifstream in(directory.path() / kArchiveAuthorityName);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            witness_text("active", kBinding, archive_authority_checksum(WitnessPhase::active, kBinding)));
  // The checksum covers the phase: the fixed text of the format.
  EXPECT_EQ(archive_authority_checksum(WitnessPhase::active, kBinding),
            lower_hex(sha256("[1,\"active\"," + binding_json(kBinding) + "]")));
  // Something that exists under the record's name but is no regular file must not pass for a
  // missing record.
  fs::remove(directory.path() / kArchiveAuthorityName);
  fs::create_directory(directory.path() / kArchiveAuthorityName);
  EXPECT_EQ(code_of(read_archive_authority(directory.path())), "archive-library-repair-required");
  fs::remove(directory.path() / kArchiveAuthorityName);
  // The target `elsewhere` does not exist. The link is refused all the same, so the reader has to
  // look at the name itself before following it.
  fs::create_symlink(directory.path() / "elsewhere", directory.path() / kArchiveAuthorityName);
  EXPECT_EQ(code_of(read_archive_authority(directory.path())), "storage-link-refused");
}

TEST(ArchiveAuthorityRecord, BindingRulesRefuseUpperCaseShortAndNegativeValues) {
  // The first entry changes nothing and shows that the base binding is valid. Each of the others
  // breaks one rule: a capital letter, 63 characters, 65 characters, or a negative revision.
  const std::vector<std::pair<std::function<void(Binding&)>, std::string>> cases = {
      {[](Binding&) {}, "ok"},
      {[](Binding& b) { b.namespace_token[0] = 'F'; }, "archive-library-integrity-failed"},
      {[](Binding& b) { b.migration_id.pop_back(); }, "archive-library-integrity-failed"},
      {[](Binding& b) { b.imported_digest += "0"; }, "archive-library-integrity-failed"},
      {[](Binding& b) { b.source_revision = -1; }, "archive-library-integrity-failed"},
      {[](Binding& b) { b.source_bookmark_revision = -1; }, "archive-library-integrity-failed"},
  };
  for (const auto& [change, code] : cases) {
    Binding binding = kBinding;
    change(binding);
    EXPECT_EQ(code_of(validate_archive_binding(binding)), code);
  }
  // Whitespace after the JSON value is accepted, any other trailing character is not.
  EXPECT_EQ(*parse_archive_binding(binding_json(kBinding) + " \n"), kBinding);
  EXPECT_FALSE(parse_archive_binding(binding_json(kBinding) + "x").has_value());
}

// --- Schema, fingerprint and domain.

TEST(ArchiveLibrarySchema, ANewFileHoldsVersion1WithEmptyRevisionsAndNoNamespaceRow) {
  ScratchDirectory directory;
  auto connection = open_archive_library_connection(directory.path() / "new.sqlite3", true, false);
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(create_archive_library_schema(*connection).has_value());
  EXPECT_EQ(count_of(*connection, "PRAGMA user_version"), 1);
  EXPECT_EQ(count_of(*connection, "PRAGMA page_size"), 4096);
  EXPECT_EQ(database::query_value<std::string>(*connection, "PRAGMA journal_mode").value_or(""), "delete");
  // The fourteen domain tables and the namespace table make 15.
  EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM sqlite_schema WHERE type='table'"), 15);
  // The condition on sql leaves out the indexes SQLite makes for UNIQUE and PRIMARY KEY, which
  // have no text. The four left are those on title year, file title, removal title and variant
  // title.
  EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL"), 4);
  EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM archive_namespace_meta_v1"), 0);
  // Both zeros come from the INSERT statements inside the schema batches, so the call also shows
  // that these rows exist.
  EXPECT_EQ(*read_bookmark_meta_revision(*connection), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  for (auto table : kArchiveDomainTables) {
    EXPECT_EQ(count_of(*connection, "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='" +
                                        std::string(table) + "'"),
              1)
        << table;
  }
  // The reference built in memory lists exactly these rows.
  EXPECT_TRUE(check_archive_schema_fingerprint(*connection, true).has_value());
}

TEST(ArchiveLibrarySchema, TheFingerprintScopesTellDomainChangesFromOthers) {
  struct Case {
    const char* name;
    const char* sql;
    std::string domain;
    std::string whole;
  };
  // The `domain` column is the answer with the flag false, `whole` the answer with it true. Only
  // the unrelated table separates them: it passes the narrow check and fails the full one. The
  // last case keeps the column names and types but drops two CHECKs, so comparing columns alone
  // would miss it.
  const std::vector<Case> cases = {
      {"an extra index on a domain table", "CREATE INDEX extra ON archive_title_v1(title);",
       "archive-library-integrity-failed", "archive-library-integrity-failed"},
      {"an extra unrelated table", "CREATE TABLE unrelated(a);", "ok", "archive-library-integrity-failed"},
      {"a trigger on a domain table",
       "CREATE TRIGGER t AFTER INSERT ON archive_file_v1 BEGIN SELECT 1; END;", "archive-library-integrity-failed",
       "archive-library-integrity-failed"},
      {"a domain table with another CHECK",
       "DROP TABLE public_archive_preference_v1;CREATE TABLE public_archive_preference_v1(title_ref TEXT PRIMARY "
       "KEY,favorite INTEGER NOT NULL);",
       "archive-library-integrity-failed", "archive-library-integrity-failed"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDirectory directory;
    Connection connection = new_library(directory.path() / "l.sqlite3");
    exec(connection, test.sql);
    EXPECT_EQ(code_of(check_archive_schema_fingerprint(connection, false)), test.domain);
    EXPECT_EQ(code_of(check_archive_schema_fingerprint(connection, true)), test.whole);
  }
}

TEST(ArchiveLibraryDomain, TheDigestFollowsTheRowsNotTheirLayout) {
  ScratchDirectory directory;
  Connection a = new_library(directory.path() / "a.sqlite3");
  Connection b = new_library(directory.path() / "b.sqlite3");
  EXPECT_EQ(digest_of(a), digest_of(b)) << "empty libraries digest alike";
  const std::string first = "INSERT INTO archive_progress_v1 VALUES(1960,'q',1,0,NULL);";
  const std::string second = "INSERT INTO archive_progress_v1 VALUES(1970,'r',2,1,5);";
  // The two files receive the same rows in opposite order, so the digest must not depend on the
  // order of insertion.
  exec(a, first + second);
  exec(b, second + first);
  EXPECT_EQ(digest_of(a), digest_of(b));
  const std::string same = digest_of(a);
  // One byte of one value, or the same bytes in another storage class.
  for (const char* change : {"UPDATE archive_progress_v1 SET query_hash='s' WHERE year=1960;",
                             "UPDATE archive_progress_v1 SET query_hash=CAST('q' AS BLOB) WHERE year=1960;",
                             "UPDATE archive_progress_v1 SET retry_after_ms=5.5 WHERE year=1970;"}) {
    SCOPED_TRACE(change);
    // Each change runs inside a savepoint. ROLLBACK TO undoes it but keeps the savepoint open, and
    // RELEASE then closes it, so the next change starts from the same rows. The digest must also
    // return to its earlier value.
    exec(b, "SAVEPOINT s;" + std::string(change));
    EXPECT_NE(digest_of(b), same);
    exec(b, "ROLLBACK TO s;RELEASE s;");
    EXPECT_EQ(digest_of(b), same);
  }
  // An infinite REAL is refused.
  exec(b, "UPDATE archive_progress_v1 SET retry_after_ms=9e999 WHERE year=1970;");
  EXPECT_EQ(code_of(digest_archive_library_domain(b, {})), "archive-library-integrity-failed");
  // A check that fails at once ends the walk with its own code.
  EXPECT_EQ(code_of(digest_archive_library_domain(a, [] { return Result<void>(fail("canceled")); })), "canceled");
}

TEST(ArchiveLibraryDomain, TheWalkCountsRowsAndBytesOverAllTables) {
  ScratchDirectory directory;
  Connection connection = new_library(directory.path() / "l.sqlite3");
  // 199,996 removals and 2 checkpoints beside the two singleton rows: exactly 200,000 rows.
  exec(connection,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<199996) "
       "INSERT INTO public_archive_removal_v1 SELECT 'file',printf('%064d',i),printf('%064d',i) FROM n;"
       "INSERT INTO public_archive_checkpoint_v1 VALUES(printf('%064d',1),'loc','{}'),(printf('%064d',1),'nasa','{}');");
  EXPECT_TRUE(digest_archive_library_domain(connection, {}).has_value());
  // This is row 200,001, in a different table from the bulk of the rows, so the count must run
  // across tables.
  exec(connection, "INSERT INTO archive_progress_v1 VALUES(0,'q',1,0,NULL);");
  EXPECT_EQ(code_of(digest_archive_library_domain(connection, {})), "archive-library-limit");
  exec(connection, "DELETE FROM public_archive_removal_v1;DELETE FROM archive_progress_v1;");
  // A value of exactly 1 MiB passes; a row whose values add up past 1 MiB does not.
  exec(connection, "INSERT INTO archive_progress_v1 VALUES(0,CAST(zeroblob(1048576) AS TEXT),1,0,NULL);");
  EXPECT_EQ(code_of(digest_archive_library_domain(connection, {})), "archive-library-limit") << "row of 1 MiB + 32";
  // Taking 32 bytes off the text makes room for the row's other values, and the sum lands on the
  // limit of 1048576.
  exec(connection, "UPDATE archive_progress_v1 SET query_hash=CAST(zeroblob(1048576-32) AS TEXT);");
  EXPECT_TRUE(digest_archive_library_domain(connection, {}).has_value());
  // Here the single value already exceeds the limit by one byte, whatever the rest of the row
  // adds.
  exec(connection, "UPDATE archive_progress_v1 SET query_hash=CAST(zeroblob(1048577) AS TEXT);");
  EXPECT_EQ(code_of(digest_archive_library_domain(connection, {})), "archive-library-limit");
}

TEST(ArchiveLibraryDomain, TheMeasureHoldsTheCatalogToItsLimits) {
  ScratchDirectory directory;
  Connection connection = new_library(directory.path() / "l.sqlite3");
  // Inserts one title for each number from `first` to `last`, with the number as its reference and
  // in its item id, so both stay unique across calls. The starting row is produced before the
  // bound is tested, so equal arguments insert exactly one.
  const auto titles = [&](int first, int last) {
    exec(connection, "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i+1 FROM n WHERE i<" +
                         std::to_string(last) +
                         ") INSERT INTO archive_title_v1 SELECT printf('%064d',i),'i'||i,'T','movie',NULL,0,1,NULL,0,0,'' "
                         "FROM n;");
  };
  titles(1, 1400);
  EXPECT_EQ(code_of(measure_archive_library(connection)), "ok");
  // The 1401st title is one too many. The titles are deleted afterwards so that this limit cannot
  // hide the bookmark check.
  titles(1401, 1401);
  EXPECT_EQ(code_of(measure_archive_library(connection)), "archive-library-limit");
  exec(connection, "DELETE FROM archive_title_v1;");
  // The row meets every CHECK of the table. What is wrong is that 64 times `e` is not the
  // reference belonging to this item and file name, which SQL cannot see but the measure does.
  exec(connection, "INSERT INTO archive_bookmark_v1 VALUES('" + std::string(64, 'e') +
                       "','item','f.mp4','10','" + std::string(40, '1') + "',0,NULL,0,0);");
  EXPECT_EQ(code_of(measure_archive_library(connection)), "archive-bookmark-invalid") << "reference of another file";
}

// --- Namespace and verification.

TEST(ArchiveLibraryNamespace, TheAdvanceMovesTheCountersOnlyWhenSomethingChanged) {
  ScratchDirectory directory;
  Connection connection = new_library(directory.path() / "l.sqlite3");
  const auto state = [&] { return *read_archive_namespace(connection); };
  // Runs the change and the advance in one transaction, as a library operation must. The COMMIT
  // also follows a refused advance, and the result is turned into its code only after that.
  const auto advance = [&](bool new_epoch, const char* sql) {
    exec(connection, std::string("BEGIN IMMEDIATE;") + sql);
    auto advanced = advance_archive_namespace(connection, new_epoch, {});
    exec(connection, "COMMIT;");
    return code_of(advanced);
  };
  // No transaction is open at this point, and the advance refuses to run instead of starting one.
  EXPECT_EQ(code_of(advance_archive_namespace(connection, false, {})), "archive-library-transaction-required");
  const auto start = state();
  // The UPDATE writes a row but leaves its value as it was. The content digest stays equal, so the
  // whole state must too: what counts is the content, not the fact of a write.
  EXPECT_EQ(advance(false, "UPDATE archive_catalog_meta_v1 SET revision=revision;"), "ok");
  EXPECT_EQ(state(), start);
  // A real change moves the sequence from 0 to 1 and leaves the epoch alone, as no new epoch was
  // asked for.
  EXPECT_EQ(advance(false, "UPDATE archive_catalog_meta_v1 SET revision=1;"), "ok");
  EXPECT_EQ(state().sequence, 1);
  EXPECT_EQ(state().epoch, 0);
  EXPECT_EQ(advance(true, ""), "ok") << "clearing an unchanged library still moves both";
  EXPECT_EQ(state().sequence, 2);
  EXPECT_EQ(state().epoch, 1);
  // The content has changed since the library was made, so passing here shows that the advances
  // kept the stored digest in step with it.
  EXPECT_EQ(code_of(inspect_archive_library(connection, true, {})), "ok");
  // The value is 2^63-1, the largest signed 64-bit integer. One more step would overflow, so the
  // advance must report exhaustion.
  exec(connection, "UPDATE archive_namespace_meta_v1 SET sequence=9223372036854775807;");
  EXPECT_EQ(advance(false, "UPDATE archive_catalog_meta_v1 SET revision=2;"), "archive-library-sequence-exhausted");
  // Without a namespace table there is nothing to advance.
  Connection bare = database::testing::open_raw(directory.path() / "bare.sqlite3");
  exec(bare, "BEGIN;");
  EXPECT_EQ(code_of(advance_archive_namespace(bare, false, {})), "ok");
  // Reading, unlike advancing, needs the table and fails without it.
  EXPECT_EQ(code_of(read_archive_namespace(bare)), "archive-library-storage-failed");
}

TEST(ArchiveLibraryNamespace, VerificationRefusesChangesTheNamespaceDoesNotCover) {
  struct Case {
    const char* name;
    const char* sql;
    std::string code;
  };
  // Each statement is applied after the namespace row was written, so the row no longer fits the
  // file. The case without a row recreates the table with exactly the schema's text, which keeps
  // the fingerprint intact and leaves the absent row as the only difference. The last case raises
  // the binding's source revision to 5 while the catalog stays at 0.
  const std::vector<Case> cases = {
      {"untouched", "", "ok"},
      {"content changed without an advance", "INSERT INTO archive_progress_v1 VALUES(0,'q',1,0,NULL);",
       "archive-library-integrity-failed"},
      {"write-ahead log", "PRAGMA journal_mode=WAL;", "archive-library-schema-unsupported"},
      {"another user version", "PRAGMA user_version=2;", "archive-library-schema-unsupported"},
      {"no namespace row",
       "DROP TABLE archive_namespace_meta_v1;CREATE TABLE archive_namespace_meta_v1(singleton INTEGER PRIMARY KEY "
       "CHECK(singleton=1),binding TEXT NOT NULL CHECK(length(CAST(binding AS BLOB))<=2048),sequence INTEGER NOT NULL "
       "CHECK(sequence>=0),epoch INTEGER NOT NULL CHECK(epoch>=0),digest TEXT NOT NULL CHECK(length(digest)=64));",
       "archive-library-storage-failed"},
      {"a catalog revision below the binding's", "UPDATE archive_namespace_meta_v1 SET binding=replace(binding,"
       "'\"source_revision\":0','\"source_revision\":5');", "archive-library-integrity-failed"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDirectory directory;
    Connection connection = new_library(directory.path() / "l.sqlite3");
    exec(connection, test.sql);
    EXPECT_EQ(code_of(commit_archive_library(connection, {})), test.code);
    // Accepted or refused, the call must not leave a transaction open on the connection.
    EXPECT_TRUE(connection.autocommit());
  }
}

// The verifier's handler under a controller: the check runs on the statement's thread, the
// controller answers each tick.
struct PacedCheck {
  VerifierController controller;
  std::thread verifier;
  std::optional<database::SqlResult<std::string>> result;
  // The thread holds `this` and a reference to the connection, so the object must stay where it is
  // and the connection must outlive the run. ticks_until_done has to be called before destruction,
  // because destroying a thread that was not joined ends the process.
  PacedCheck(Connection& connection) {
    verifier = std::thread([this, &connection, channel = controller.channel()] {
      // The hook is installed before the check begins and stays until its scope ends. The low
      // interval of 10 makes even this nearly empty library produce more than one tick.
      database::ProgressHook hook(connection, 10, VerifierPacing(channel));
      result = database::read_quick_check(connection);
      // Marked only after `result` is stored. Without the mark, the loop on the other side would
      // end only when its wait runs out.
      controller.mark_finished();
    });
  }
  // Takes ticks until the controller returns something other than Taken, either because the check
  // finished or because five seconds passed without a tick. `on_tick` must answer or drop an end
  // of the channel, or the verifier stays waiting.
  int ticks_until_done(const std::function<void(int)>& on_tick) {
    int ticks = 0;
    while (controller.take_tick(std::chrono::seconds(5)) == VerifierController::Tick::Taken) on_tick(++ticks);
    // Joining first makes the thread's write to `result` visible here, so the caller can read it
    // without a lock.
    verifier.join();
    return ticks;
  }
};

TEST(ArchiveVerifierPacing, TheControllerDecidesEachStepAndCanStopIt) {
  ScratchDirectory directory;
  { new_library(directory.path() / "l.sqlite3"); }
  struct Case {
    const char* name;
    std::function<void(VerifierController&, int)> on_tick;
    bool completes;
  };
  // Dropping either end of the channel has to count as a refusal. A controller that goes away then
  // stops the verifier and does not leave it blocked.
  const std::vector<Case> cases = {
      {"go on at every tick", [](VerifierController& c, int) { c.answer(true); }, true},
      {"stop at the first tick", [](VerifierController& c, int) { c.answer(false); }, false},
      {"tick receiver dropped", [](VerifierController& c, int) { c.drop_tick_receiver(); }, false},
      {"answer sender dropped", [](VerifierController& c, int) { c.drop_answer_sender(); }, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto connection = open_archive_library_connection(directory.path() / "l.sqlite3", false, true);
    ASSERT_TRUE(connection.has_value());
    PacedCheck check(*connection);
    const int ticks = check.ticks_until_done([&](int tick) { test.on_tick(check.controller, tick); });
    ASSERT_TRUE(check.result.has_value());
    if (test.completes) {
      EXPECT_GT(ticks, 1);
      ASSERT_TRUE(check.result->has_value());
      EXPECT_EQ(**check.result, "ok");
    } else {
      // A refusal takes effect at once: the statement is interrupted after the first tick and no
      // second one arrives.
      EXPECT_EQ(ticks, 1);
      EXPECT_FALSE(check.result->has_value()) << "interrupted";
    }
  }
}

TEST(ArchiveVerifierPacing, AFailingCheckStopsTheVerifierWithItsOwnCode) {
  ScratchDirectory directory;
  { new_library(directory.path() / "l.sqlite3"); }
  // An empty check stands for no objection, so the verifier runs to its end.
  EXPECT_EQ(code_of(run_archive_verifier(directory.path() / "l.sqlite3", {}, 10)), "ok");
  int calls = 0;
  auto stopped = run_archive_verifier(directory.path() / "l.sqlite3", [&]() -> Result<void> {
    // The first two calls let the verifier go on and the third fails. The count must stay at 3,
    // and the caller gets the code of the check, not that of the interrupted statement.
    if (++calls == 3) return fail("application-closing");
    return {};
  }, 10);
  EXPECT_EQ(code_of(stopped), "application-closing");
  EXPECT_EQ(calls, 3) << "no check after the one that failed";
  EXPECT_EQ(code_of(run_archive_verifier(directory.path() / "missing", {}, 10)), "archive-library-storage-failed");
}

}  // namespace
}  // namespace zorvex::archives
