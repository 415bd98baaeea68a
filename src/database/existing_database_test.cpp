/*
 * Runs inspect_recovery and the legacy record import against files built in scratch directories
 * and compares the verdict or error code that comes back. The recovery table brings a file into a
 * given state and has it inspected; locking and the pager sample are tested apart, since the one
 * needs a second connection holding the file and the other reads what an inspection left behind.
 * The legacy tests go from the digest, through a refused import that must leave the directory as
 * it was, to the size limits of the file reads.
 */
#include "database/existing_database.h"

#include <gtest/gtest.h>

#include <fstream>

#include "database/bootstrap.h"
#include "database/connections.h"
#include "database/storage_timings.h"
#include "database/test_support.h"

namespace zorvex::database {
namespace {

using testing::exec;
using testing::open_raw;
using testing::ScratchDirectory;
using testing::touch;
namespace fs = std::filesystem;

// Folds a result into one string, the error code or the verdict's name, so a single expected
// column can hold either.
std::string verdict_text(const Result<RecoveryVerdict>& verdict) {
  if (!verdict) return verdict.error().code;
  switch (*verdict) {
    case RecoveryVerdict::Damaged: return "damaged";
    case RecoveryVerdict::Ready: return "ready";
    case RecoveryVerdict::NeedsPreparation: return "needs-preparation";
  }
  return "?";
}

// A database of `rows` removed channels whose last pages are overwritten with garbage.
void damage_pages(const fs::path& path) {
  // The garbage stays inside the file only from 16,384 bytes upward, where half the size leaves
  // room for 8,192 more. In a file of 100 pages of 4,096 bytes it starts at byte 204,800 and
  // covers pages 51 and 52.
  const auto size = fs::file_size(path);
  // Opening for reading as well as writing keeps the content; output mode alone would truncate the
  // file to nothing.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(size / 2));
  const std::string garbage(8192, '\x5a');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST(RecoveryInspection, VerdictsAndCodesByFileState) {
  const struct {
    const char* name;
    std::function<fs::path(const ScratchDirectory&)> arrange;
    // An empty check does not stand in the way of "ready", as the first row shows.
    ProjectionCurrentCheck projection;
    const char* expected;
  } cases[] = {
      {"current healthy database in journal mode delete",
       [](const ScratchDirectory& d) { testing::make_ready_database(d); return d.database(); }, {},
       "ready"},
      {"the same with a stale catalog projection",
       [](const ScratchDirectory& d) { testing::make_ready_database(d); return d.database(); },
       [](Connection&) { return SqlResult<bool>(false); }, "needs-preparation"},
      {"the same with an unreadable projection state",
       [](const ScratchDirectory& d) { testing::make_ready_database(d); return d.database(); },
       [](Connection&) { return SqlResult<bool>(std::unexpected(SqliteFailure{SqliteFailure::Kind::NoRow})); },
       "sqlite-catalog-projection-invalid"},
      // Only a write-ahead log persists in the file; other journal modes belong to a connection.
      {"current healthy database in journal mode wal",
       [](const ScratchDirectory& d) {
         testing::make_ready_database_with(d, "PRAGMA journal_mode=WAL;");
         return d.database();
       },
       {}, "needs-preparation"},
      {"healthy version 15 always needs preparation",
       [](const ScratchDirectory& d) { testing::build_database_at(d.database(), 15); return d.database(); },
       {}, "needs-preparation"},
      {"version 12 skips every archive table check",
       [](const ScratchDirectory& d) { testing::build_database_at(d.database(), 12); return d.database(); },
       {}, "needs-preparation"},
      {"version 16 with five of the six archive tables",
       [](const ScratchDirectory& d) {
         testing::build_database_at(d.database(), 16);
         // The raw connection goes out of scope with the lambda, before the inspection begins.
         auto c = open_raw(d.database());
         exec(c, "DROP TABLE archive_item_progress_v1;");
         return d.database();
       },
       {}, "sqlite-incomplete-archive-schema"},
      {"version 0",
       [](const ScratchDirectory& d) {
         auto c = open_raw(d.database());
         // Creating a table gives the file a real SQLite header while user_version keeps its
         // default of 0, so the refusal is about the version and not about the format.
         exec(c, "CREATE TABLE t(x);");
         return d.database();
       },
       {}, "sqlite-unsupported-schema"},
      {"version 20",
       [](const ScratchDirectory& d) {
         testing::build_database_at(d.database(), 12);
         auto c = open_raw(d.database());
         // The tables stay those of version 12, so the number alone sets this row apart from the
         // version 12 row above.
         exec(c, "PRAGMA user_version=20;");
         return d.database();
       },
       {}, "sqlite-unsupported-schema"},
      {"not a database",
       [](const ScratchDirectory& d) {
         // One page's worth of bytes, but without the header string that every SQLite file starts
         // with.
         touch(d.database(), std::string(4096, 'x'));
         return d.database();
       },
       {}, "damaged"},
      {"damaged pages",
       [](const ScratchDirectory& d) {
         testing::make_ready_database(d, 3000);
         damage_pages(d.database());
         return d.database();
       },
       {}, "damaged"},
      {"a foreign key violation",
       [](const ScratchDirectory& d) {
         // SQLite checks foreign keys when a row is written, and only on connections that enforce
         // them. With enforcement off the orphan row is stored, and it takes a check over the
         // stored rows to find it.
         testing::make_ready_database_with(
             d, "PRAGMA foreign_keys=OFF;INSERT INTO channel_url VALUES('nobody',0,'https://x.test/a');");
         return d.database();
       },
       {}, "damaged"},
      {"a link in place of the database",
       [](const ScratchDirectory& d) {
         testing::build_database_at(d.path() / "real.sqlite3", 12);
         // The target is a version 12 database, which under its own name gives
         // "needs-preparation", so the refusal comes from the link and not from what it points to.
         fs::create_symlink(d.path() / "real.sqlite3", d.database());
         return d.database();
       },
       {}, "storage-link-refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per row, so no row sees the files of another.
    ScratchDirectory directory;
    const auto path = c.arrange(directory);
    EXPECT_EQ(verdict_text(inspect_recovery(path, c.projection)), c.expected);
  }
}

// An exclusive transaction in a rollback journal mode keeps other connections from reading, so the
// inspection can't look at the pages at all. That has to come out as busy: a "damaged" verdict
// here would condemn a healthy file that is merely in use.
TEST(RecoveryInspection, ALockedFileIsBusyNotDamaged) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  auto holder = open_raw(directory.database());
  exec(holder, "BEGIN EXCLUSIVE;");
  EXPECT_EQ(verdict_text(inspect_recovery(directory.database())), "sqlite-storage-busy");
  exec(holder, "ROLLBACK;");
}

// The snapshot is read after an inspection that ended in "ready", because it is that inspection
// which leaves the pager sample behind.
TEST(RecoveryInspection, StoresAPageCacheSampleCompletedWithTheFinalMemoryMap) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  ASSERT_EQ(verdict_text(inspect_recovery(directory.database())), "ready");
  const auto pager = storage_timings_snapshot().pager;
  ASSERT_TRUE(pager.has_value());
  // SQLite reads a negative cache size as KiB and a positive one as pages. Here 8,192 KiB are 8
  // MiB, room for about 2,048 pages of 4,096 bytes.
  EXPECT_EQ(pager->cache_size_pages_or_kib, -8192);
  EXPECT_EQ(pager->page_size_bytes, 4096u);
  EXPECT_GT(pager->page_count, 0u);
  EXPECT_TRUE(pager->final_mmap_bytes.has_value());
}

// --- Legacy records.

const std::string kCatalog = R"({"schemaVersion":1,"sources":[],"channels":[]})";

TEST(LegacyImport, DigestCoversTheTagTheRevisionAndEachRecord) {
  // SHA-256 of "zorv-record-pair-v1", eight zero bytes and two absent markers.
  const RecordPair empty;
  // SHA-256 has 256 bits, which at four bits per hexadecimal digit makes 64 characters.
  EXPECT_EQ(legacy_record_pair_digest(0, empty).size(), 64u);
  EXPECT_NE(legacy_record_pair_digest(0, empty), legacy_record_pair_digest(1, empty));
  EXPECT_NE(legacy_record_pair_digest(0, RecordPair{std::string(), std::nullopt}),
            legacy_record_pair_digest(0, empty));  // present-but-empty is not absent
  // The same byte in the other slot must change the digest, so a record can't pass for its
  // neighbour.
  EXPECT_NE(legacy_record_pair_digest(0, RecordPair{std::string("a"), std::nullopt}),
            legacy_record_pair_digest(0, RecordPair{std::nullopt, std::string("a")}));
}

TEST(LegacyImport, ATamperedPairIsRefusedAndNoDatabaseIsCreated) {
  ScratchDirectory directory;
  // The digest is taken at revision 7 while the text is built with 8 over the same catalog. It is
  // therefore a well-formed digest that fails on the revision alone.
  const std::string tampered =
      testing::legacy_snapshot_text(8, kCatalog, legacy_record_pair_digest(7, RecordPair{kCatalog, std::nullopt}));
  touch(directory.path() / "record-pair.json", tampered);
  testing::MemoryArchiveLibrary library(directory.path());
  StorageLocation location;
  location.directory = directory.path();
  int seeded = 0;
  BootstrapHooks hooks;
  // The hook counts its calls; a count of zero proves the pair was refused before any record
  // reached a database.
  hooks.import_legacy_records = [&](Connection&, const RecordPair&) {
    ++seeded;
    return Result<void>{};
  };
  auto prepared = prepare_storage_root(location, library, hooks);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().code, "legacy-pair-integrity-failed");
  EXPECT_EQ(seeded, 0);
  EXPECT_FALSE(fs::exists(directory.database()));
  std::ifstream in(directory.path() / "record-pair.json", std::ios::binary);
  // The refused file must survive byte for byte, which is why it is read back in binary mode.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), tampered);
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(directory.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
    ++entries;
  }
  // The record pair itself is one entry, so this also shows that the loop above had something to
  // look at.
  EXPECT_GE(entries, 1u);
}

TEST(LegacyImport, BoundedReadsStopOneBytePastTheLimit) {
  ScratchDirectory directory;
  // Checks that accept every record: the size and the parse refuse before any check runs.
  const LegacyRecordChecks accept_all{[](std::string_view) { return Result<void>{}; },
                                      [](const RecordPair&) { return Result<void>{}; }};
  const auto file = directory.path() / "record-pair.json";
  touch(file, std::string(1000, ' '));
  // The limit is inclusive: 1,000 bytes pass at 1,000 and fail at 999.
  EXPECT_EQ(read_bounded_file(file, 1000).value().size(), 1000u);
  EXPECT_EQ(read_bounded_file(file, 999).error().code, "record-too-large");
  // Growing the file pads it with zero bytes, so one file serves both sides of the limit. One byte
  // over, the size refuses it; exactly at the limit it is read, and blanks followed by zeros fail
  // as JSON.
  fs::resize_file(file, kLegacyPairByteLimit + 1);
  EXPECT_EQ(validate_legacy_record_pair(file, accept_all).error().code, "record-too-large");
  fs::resize_file(file, kLegacyPairByteLimit);
  EXPECT_EQ(validate_legacy_record_pair(file, accept_all).error().code, "legacy-pair-invalid");  // read, then parsed
  EXPECT_EQ(read_bounded_file(directory.path() / "missing.json", 10).error().code, "storage-read-failed");
  fs::create_symlink(file, directory.path() / "link.json");
  // The linked file is also longer than 10 bytes, so the code shows that the link is refused ahead
  // of the size.
  EXPECT_EQ(read_bounded_file(directory.path() / "link.json", 10).error().code, "storage-link-refused");
}

}  // namespace
}  // namespace zorvex::database
