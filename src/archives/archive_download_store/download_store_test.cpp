/*
 * Drives the download store through its public calls and checks both the returned error codes and
 * what the files hold afterwards. Most tests build a fresh store in a scratch directory, bring it
 * to a known revision and then make one call that must succeed or be refused. Damage is planted
 * through raw SQL that goes around the store's own write path. Refusals are followed, where it
 * matters, by a new read or a byte comparison, so a call that fails but still writes is noticed.
 * The check callback passed to writes doubles as a probe: tests count its calls, refuse at a
 * chosen one, or change the directory from inside it.
 */
#include "archives/archive_download_store/download_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

#include "archives/archive_download_store/download_store_test_support.h"
#include "database/query_helpers.h"

namespace zorvex::archives::archive_download_store {
namespace {

using database::Connection;
using database::SqliteFailure;
using namespace testing;

// The largest revision the signed 64-bit field can hold, 9223372036854775807; one more would
// overflow.
constexpr std::int64_t kMaxRevision = std::numeric_limits<std::int64_t>::max();

Connection raw_connection(const fs::path& file) {
  auto connection = Connection::open(file, Connection::Mode::ReadWrite);
  EXPECT_TRUE(connection.has_value());
  return std::move(*connection);
}

// ASSERT_TRUE works here because the function returns void, but it ends this helper alone: after a
// failed statement the calling test is marked failed and still runs on.
void run_sql(const fs::path& file, const std::string& sql) {
  auto connection = raw_connection(file);
  auto ran = connection.execute_batch(sql);
  ASSERT_TRUE(ran.has_value()) << ran.error().message << " in " << sql;
}

// Doubles each single quote, as an SQL string literal requires: it's becomes 'it''s'. The double
// quotes of JSON pass through unchanged, so a whole record can be embedded in a statement.
std::string quoted_sql(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Stores `record` as the text of entry `identity` without touching the digest.
std::string replace_entry_sql(std::string_view identity, std::string_view record) {
  // An UPDATE that matches no row still succeeds in SQL, so `identity` has to name an entry
  // already in the store or the planted damage silently never happens.
  return "UPDATE download_entry SET record=" + quoted_sql(record) + " WHERE identity=" + quoted_sql(identity);
}

// Folds a read into one string that is either "read" or the error code, so success and refusal can
// be compared with the same EXPECT_EQ.
std::string read_code(const fs::path& directory) {
  auto state = with_download_store(directory);
  return state ? std::string("read") : state.error().code;
}

TEST(DownloadStoreCreation, NewStoreIsEmptyAndItsDigestIsTheCompactArray) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  auto state = read_store_file(directory / kDownloadStoreFile);
  ASSERT_TRUE(state.has_value()) << state.error().code;
  EXPECT_TRUE(is_lower_hex(state->store_namespace, 64)) << state->store_namespace;
  EXPECT_EQ(state->revision, 0);
  EXPECT_EQ(state->bookmark_revision, 0);
  EXPECT_TRUE(state->entries.empty());
  EXPECT_TRUE(state->bookmarks.empty());
  // Recomputes the digest independently of the store's own code. The hashed text is a JSON array
  // without spaces, holding the number 1, the namespace, both revisions and the two empty lists,
  // so any change to that layout shows up here.
  EXPECT_EQ(state->digest, digest_of("[1,\"" + state->store_namespace + "\",0,0,[],[]]"));

  auto connection = raw_connection(directory / kDownloadStoreFile);
  // The fallback -1 can't equal an expected value, so a failing query shows up as a mismatch
  // instead of needing its own assertion.
  EXPECT_EQ(database::read_user_version(connection).value_or(-1), 1);
  EXPECT_EQ(database::read_page_size(connection).value_or(-1), 4096);
  // Rollback journalling, with the journal file deleted at commit. The byte comparisons in later
  // tests look at the main file alone, which holds the committed content in this mode.
  EXPECT_EQ(database::query_value<std::string>(connection, "PRAGMA journal_mode").value_or(""), "delete");
}

TEST(DownloadStoreDigest, CoversValuesButNotTheStoredSpelling) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  add_download(directory, 1);
  const Saved entry = saved_for(1);
  const fs::path primary = directory / kDownloadStoreFile;
  const std::string original = write_saved_json(entry);

  // White space and another member order leave the decoded records, and so the digest, as they were.
  std::string spaced = original;
  // Position 1 is just after the opening brace, where JSON allows white space.
  spaced.insert(1, " \n ");
  const std::string tail = ",\"tombstoned\":false}";
  // Moves the last member to the front: substr skips the opening brace and stops before `tail`,
  // and the closing brace is put back. This relies on the written JSON ending in exactly `tail`,
  // so a new last member in the record needs a change here.
  std::string reordered = "{\"tombstoned\":false," + original.substr(1, original.size() - 1 - tail.size()) + "}";
  for (const auto& text : {spaced, reordered}) {
    run_sql(primary, replace_entry_sql(entry.download_ref, text));
    EXPECT_EQ(read_code(directory), "read") << text;
  }

  // The record stays well formed and one millisecond differs, so decoding succeeds and the
  // mismatch with the untouched stored digest is what gets reported. That is why the code is an
  // integrity failure and not invalid metadata.
  Saved changed = entry;
  changed.completed_ms += 1;
  run_sql(primary, replace_entry_sql(entry.download_ref, write_saved_json(changed)));
  EXPECT_EQ(read_code(directory), "archive-download-integrity-failed");
}

TEST(DownloadStoreRead, RefusesEachBrokenPartWithItsCode) {
  const std::string id = download_ref(1);
  const std::string bookmark_id = bookmark_for(1).identity;
  // The sizes are exact, one byte over each limit. The entry record has 17 bytes up to the
  // reference, 64 for it, 7 up to the filler and 2 to close, which makes 90, so 8193 - 90 filler
  // bytes give 8193. The bookmark's first part is 13 bytes, which makes 86 and leaves 2049 - 86.
  // In the row case the recursion yields 1 to 256, and the entry added beforehand is the 257th.
  const struct {
    const char* name;
    // May hold several statements, run as one batch on one connection. The oversized cases depend
    // on that: ignore_check_constraints applies to the connection that sets it, and without it the
    // table itself would refuse the row before any read could be tested.
    std::string sql;
    const char* code;
  } cases[] = {
      {"another schema version", "PRAGMA user_version=2", "archive-download-schema-unsupported"},
      {"a missing table", "DROP TABLE download_bookmark", "archive-download-integrity-failed"},
      {"renamed column", "ALTER TABLE download_entry RENAME COLUMN record TO body",
       "archive-download-metadata-invalid"},
      {"extra column", "ALTER TABLE download_bookmark ADD COLUMN note TEXT", "archive-download-metadata-invalid"},
      {"upper-case namespace", "UPDATE download_meta SET namespace=upper(namespace)",
       "archive-download-metadata-invalid"},
      {"negative revision", "UPDATE download_meta SET revision=-1", "archive-download-metadata-invalid"},
      {"revision as text", "UPDATE download_meta SET revision='one'", "archive-download-metadata-invalid"},
      {"no meta row", "DELETE FROM download_meta", "archive-download-metadata-invalid"},
      {"record not JSON", replace_entry_sql(id, "not json"), "archive-download-metadata-invalid"},
      {"record of another identity", replace_entry_sql(id, write_saved_json(saved_for(2))),
       "archive-download-metadata-invalid"},
      {"upper-case managed suffix",
       [&] {
         // Everything but the case of the suffix matches the entry already stored, so the refusal
         // can come from the name alone.
         Saved entry = saved_for(1);
         entry.managed_name = entry.download_ref + ".MP4";
         return replace_entry_sql(id, write_saved_json(entry));
       }(),
       "archive-download-metadata-invalid"},
      {"entry identity of 63 bytes",
       "PRAGMA ignore_check_constraints=ON;UPDATE download_entry SET identity=substr(identity,2)",
       "archive-download-metadata-limit"},
      {"entry record of 8193 bytes",
       "PRAGMA ignore_check_constraints=ON;UPDATE download_entry SET record='{\"download_ref\":\"" + id +
           "\",\"x\":\"' || printf('%.*c', 8193 - 90, 'x') || '\"}'",
       "archive-download-metadata-limit"},
      {"bookmark record of 2049 bytes",
       "PRAGMA ignore_check_constraints=ON;INSERT INTO download_bookmark VALUES('" + bookmark_id +
           "','{\"identity\":\"" + bookmark_id + "\",\"x\":\"' || printf('%.*c', 2049 - 86, 'x') || '\"}')",
       "archive-download-metadata-limit"},
      {"257 entry rows",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<256) INSERT INTO download_entry "
       "SELECT printf('%064d', i), printf('{\"download_ref\":\"%064d\"}', i) FROM n",
       "archive-download-metadata-limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage isn't undone, so each case gets its own store; otherwise a later case would report
    // the code of an earlier one.
    ScratchDirectory scratch;
    const auto directory = make_store(scratch);
    // Gives the UPDATE cases a row to hit, and provides one of the 257 rows in the last case.
    add_download(directory, 1);
    run_sql(directory / kDownloadStoreFile, c.sql);
    EXPECT_EQ(read_code(directory), c.code);
  }
}

// The limits are also constraints of the tables, so an insert fails before any reader sees the
// row. 8192 bytes pass and 8193 don't, and the accepted text is plain x characters: the table
// measures the record and leaves it to the read to reject what isn't JSON.
TEST(DownloadStoreRead, OverLongRecordsAreRefusedOnInsertToo) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  auto connection = raw_connection(directory / kDownloadStoreFile);
  const std::string id(64, 'a');
  EXPECT_FALSE(connection.execute_batch("INSERT INTO download_entry VALUES('" + id + "', printf('%.*c', 8193, 'x'))"));
  EXPECT_TRUE(connection.execute_batch("INSERT INTO download_entry VALUES('" + id + "', printf('%.*c', 8192, 'x'))"));
  EXPECT_FALSE(
      connection.execute_batch("INSERT INTO download_bookmark VALUES('" + id + "', printf('%.*c', 2049, 'x'))"));
}

TEST(DownloadStoreOpen, RefusesWhatIsNotAStoreFile) {
  ScratchDirectory scratch;
  const fs::path missing = scratch.path() / "missing.sqlite3";
  // The second argument allows creation. With false, an absent file is an error and must stay
  // absent, which the exists check confirms, since SQLite could otherwise leave an empty database
  // behind.
  auto absent = open_download_store(missing, false);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().code, "archive-download-storage-failed");
  EXPECT_FALSE(fs::exists(missing));

  fs::create_directory(scratch.path() / "directory");
  // Creation is allowed here and the open must still fail, because the path is taken by a
  // directory.
  auto directory = open_download_store(scratch.path() / "directory", true);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().code, "archive-download-storage-failed");

  const fs::path large = scratch.path() / "large.sqlite3";
  write_bytes(large, "");
  // One byte over the limit. The file isn't a database either, so the limit code shows that the
  // size is judged before the content.
  fs::resize_file(large, kMaxStoreFileBytes + 1);
  auto too_large = open_download_store(large, false);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().code, "archive-download-metadata-limit");

  // The link points at the oversized file on purpose: an open that followed it would answer with
  // the metadata limit, so the link code proves the link itself was refused.
  fs::create_symlink(large, scratch.path() / "link.sqlite3");
  auto link = open_download_store(scratch.path() / "link.sqlite3", false);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().code, "storage-link-refused");
}

TEST(DownloadStoreErrors, OneMappingOfSqliteFailures) {
  // For storage failures the SQLite result code decides. 6 | (1 << 8) is 262, an extended code
  // whose low byte is the primary code 6, and it must land on the same busy error as the plain 5.
  // The other kinds carry code 0 here, so the kind alone has to pick the result.
  const struct {
    SqliteFailure failure;
    const char* code;
  } cases[] = {
      {{SqliteFailure::Kind::Storage, 5, -1, ""}, "archive-download-storage-busy"},
      {{SqliteFailure::Kind::Storage, 6 | (1 << 8), -1, ""}, "archive-download-storage-busy"},
      {{SqliteFailure::Kind::Storage, 11, -1, ""}, "archive-download-integrity-failed"},
      {{SqliteFailure::Kind::Storage, 26, -1, ""}, "archive-download-integrity-failed"},
      {{SqliteFailure::Kind::Storage, 13, -1, ""}, "archive-download-disk-full"},
      {{SqliteFailure::Kind::Storage, 14, -1, ""}, "archive-download-storage-failed"},
      {{SqliteFailure::Kind::NoRow, 0, -1, ""}, "archive-download-metadata-invalid"},
      {{SqliteFailure::Kind::InvalidColumnType, 0, 1, ""}, "archive-download-metadata-invalid"},
      {{SqliteFailure::Kind::MultipleStatements, 0, -1, ""}, "archive-download-storage-failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_download_store_error(c.failure).code, c.code) << c.failure.sqlite_code;
}

TEST(DownloadStoreWrite, AStaleExpectationWritesNothing) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  add_download(directory, 1);
  auto state = with_download_store(directory);
  ASSERT_TRUE(state.has_value());
  // Bytes are compared rather than decoded states because SQLite raises a change counter in the
  // file header when it commits changes, so even a rewrite of identical content would show.
  const std::string primary = read_bytes(directory / kDownloadStoreFile);
  // The store is at revision 1 and bookmark revision 0. The first pair is wrong in the revision
  // alone, the second in the bookmark revision alone, so each of the two is shown to be compared.
  for (const auto& [revision, bookmark_revision] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {1, 1}}) {
    auto written = write_download_records(directory, *state, revision, bookmark_revision, {});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, "archive-download-revision-stale");
  }
  // Both revisions are right this time and the namespace differs: a state taken from another store
  // counts as stale even when its numbers happen to match.
  DownloadStoreState other = *state;
  other.store_namespace = std::string(64, 'f');
  auto written = write_download_records(directory, other, 1, 0, {});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "archive-download-revision-stale");
  EXPECT_EQ(read_bytes(directory / kDownloadStoreFile), primary);
}

// A check that refuses at its n-th call stops the write wherever that call falls; the store then
// still holds the state before the write, in both files.
TEST(DownloadStoreWrite, ARefusingCheckAtAnyPointLeavesTheOldState) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  add_download(directory, 1);
  auto before = with_download_store(directory);
  ASSERT_TRUE(before.has_value());
  DownloadStoreState next = *before;
  next.bookmarks.push_back(bookmark_for(1));
  next.bookmark_revision += 1;
  bool written = false;
  // One store serves all rounds, because a refused write must leave revisions 1 and 0 in place for
  // the next attempt to expect. Once refuse_at exceeds the number of checks the write makes,
  // nothing refuses, the write succeeds and the loop ends. The bound of 100 stops the loop if that
  // never happens, and the assertion after it then fails.
  for (int refuse_at = 1; refuse_at < 100 && !written; ++refuse_at) {
    SCOPED_TRACE("refused at call " + std::to_string(refuse_at));
    int calls = 0;
    auto result = write_download_records(directory, next, 1, 0, [&]() -> Result<void> {
      return ++calls == refuse_at ? fail("canceled") : Result<void>{};
    });
    if (result) {
      written = true;
      EXPECT_EQ(result->bookmarks, next.bookmarks);
      break;
    }
    EXPECT_EQ(result.error().code, "canceled");
    // The backup is examined as well, since a stopped write that had already put the new state
    // there would leave the two files disagreeing.
    for (const auto* name : {&kDownloadStoreFile, &kDownloadBackupFile}) {
      auto state = read_store_file(directory / *name);
      ASSERT_TRUE(state.has_value()) << state.error().code;
      EXPECT_EQ(*state, *before) << *name;
    }
  }
  ASSERT_TRUE(written);
  auto primary = read_store_file(directory / kDownloadStoreFile);
  auto backup = read_store_file(directory / kDownloadBackupFile);
  ASSERT_TRUE(primary && backup);
  EXPECT_EQ(*primary, *backup);
  EXPECT_EQ(primary->bookmark_revision, 1);
}

// Another write lands at each of the write's checkpoints in turn. Whenever it went through, the
// write fails as stale and the other write stays; inside the write's own transaction the other
// one waits out the busy time-out and fails instead.
TEST(DownloadStoreWrite, AWriteRacedByAnotherNeverOverwritesIt) {
  bool raced_inside = false;
  for (int race_at = 1; race_at < 100 && !raced_inside; ++race_at) {
    SCOPED_TRACE("raced at call " + std::to_string(race_at));
    // Needs a new store per round, unlike the refusal test above, because the racing write may
    // commit and move the revision on.
    ScratchDirectory scratch;
    const auto directory = make_store(scratch);
    auto before = with_download_store(directory);
    ASSERT_TRUE(before.has_value());
    DownloadStoreState mine = *before;
    mine.bookmarks.push_back(bookmark_for(1));
    mine.bookmark_revision = 1;
    // Stays empty if the write never reaches call number race_at, which separates "no race took
    // place" from a race that failed.
    std::optional<Result<DownloadStoreState>> other;
    int calls = 0;
    // The rival runs on the same thread, inside the callback, so the outer write can't move on
    // until it returns. Once the outer write holds its transaction the rival therefore can't
    // outwait it and has to end as busy.
    auto written = write_download_records(directory, mine, 0, 0, [&]() -> Result<void> {
      if (++calls == race_at) {
        other = rewrite_state(directory, [](DownloadStoreState& s) {
          s.bookmarks.push_back(bookmark_for(2));
          s.bookmark_revision += 1;
        });
      }
      return {};
    });
    ASSERT_TRUE(other.has_value()) << "the write made fewer checks";
    // Whichever write won, the pair of files must still open without creation being allowed.
    auto opened = open_download_store_with_backup(directory, false, {});
    ASSERT_TRUE(opened && opened->has_value());
    auto stored = read_store_file(directory / kDownloadStoreFile);
    ASSERT_TRUE(stored.has_value());
    // Success of the rival means it landed before the outer transaction, so the outer write's
    // expected revisions 0 and 0 no longer hold. The double dereference below goes through the
    // optional and then the result.
    if (other->has_value()) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().code, "archive-download-revision-stale");
      EXPECT_EQ(*stored, **other);
    } else {
      EXPECT_EQ(other->error().code, "archive-download-storage-busy");
      ASSERT_TRUE(written.has_value()) << written.error().code;
      EXPECT_EQ(stored->bookmarks, mine.bookmarks);
      // The first race to land inside the transaction ends the loop. Reaching it is required at
      // the end, or the test would have covered the stale case alone.
      raced_inside = true;
    }
  }
  EXPECT_TRUE(raced_inside);
}

TEST(DownloadStoreWrite, ABackupThatCannotFollowTheCommitAsksForRepair) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  auto before = with_download_store(directory);
  ASSERT_TRUE(before.has_value());
  DownloadStoreState next = *before;
  next.bookmarks.push_back(bookmark_for(2));
  next.bookmark_revision = 1;
  const fs::path backup = directory / kDownloadBackupFile;
  // The write's checks end with the one just before the commit; from there on the backup is a
  // directory that no file can be moved over. A twin store counts the checks of such a write.
  int total = 0;
  {
    // Counting on a separate store keeps the real one at revision 0. The method assumes that the
    // number of checks doesn't depend on the content, since the twin writes its state back
    // unchanged while the real write adds a bookmark.
    ScratchDirectory counting;
    const auto other = make_store(counting);
    auto counted = write_download_records(other, *with_download_store(other), 0, 0, [&]() -> Result<void> {
      ++total;
      return {};
    });
    ASSERT_TRUE(counted.has_value());
  }
  int calls = 0;
  const DownloadCheck check = [&]() -> Result<void> {
    // Acts during the last check, when the commit is still to come. The child directory makes the
    // backup path a non-empty directory, so replacing it with a file fails after the primary has
    // committed.
    if (++calls == total) {
      fs::remove(backup);
      fs::create_directories(backup / "occupied");
    }
    return {};
  };
  auto written = write_download_records(directory, next, 0, 0, check);
  ASSERT_FALSE(written.has_value());
  // This error doesn't mean that nothing was written: the primary already holds bookmark revision
  // 1, as the read below shows. A caller that treats it as a plain failure and repeats the write
  // would be working from an old revision.
  EXPECT_EQ(written.error().code, "archive-download-repair-required");
  auto primary = read_store_file(directory / kDownloadStoreFile);
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(primary->bookmark_revision, 1);
}

TEST(DownloadStoreCompletion, RecordsOnceAndRefusesADifferentEntryOfTheSameReference) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  const auto first = add_download(directory, 1);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.revision, "1");
  EXPECT_TRUE(first.entry.available);
  EXPECT_EQ(first.entry.integrity, "sha1-verified");

  const auto source = source_for(1);
  auto finished = finished_for(1, source);
  // Repeating a completion with identical values is accepted as already done: changed is false and
  // the revision stays at 1, so a retry does no harm.
  auto again = complete_download_entry(directory, source, finished, {});
  ASSERT_TRUE(again.has_value()) << again.error().code;
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->revision, "1");
  EXPECT_EQ(again->entry, first.entry);

  // The reference is the same but one value differs, which makes it a conflict instead of a
  // repeat; the stored entry isn't overwritten.
  finished.completed_ms += 1;
  auto conflict = complete_download_entry(directory, source, finished, {});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().code, "archive-download-conflict");
  EXPECT_EQ(with_download_store(directory)->revision, 1);
}

TEST(DownloadStoreCompletion, RefusesWhatDoesNotMatchTheSourceOrTheFile) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  const auto source = source_for(1);
  const auto finished = finished_for(1, source);
  using Change = std::function<void(DownloadSource&, FinishedDownload&)>;
  // Each case breaks one thing and keeps the rest consistent. In the first, the finished download
  // says 5 and the file has 5 bytes, so the source's "4" is the sole mismatch. In the second, the
  // download still claims a verified SHA-1 that the source no longer offers.
  const struct {
    const char* name;
    Change change;
    std::string file;  // the managed file's content
    const char* code;
  } cases[] = {
      {"size differs from the source", [](DownloadSource&, FinishedDownload& f) { f.size_bytes = "5"; }, "xxxxx",
       "archive-download-completion-invalid"},
      {"verified without a provider SHA-1", [](DownloadSource& s, FinishedDownload&) { s.provider_sha1.reset(); },
       "xxxx", "archive-download-completion-invalid"},
      {"managed name of another download",
       [](DownloadSource&, FinishedDownload& f) { f.managed_name = download_ref(2) + ".mp4"; }, "xxxx",
       "archive-download-completion-invalid"},
      {"file missing", [](DownloadSource&, FinishedDownload&) {}, "", "archive-download-file-missing"},
      {"file of another size", [](DownloadSource&, FinishedDownload&) {}, "xxx", "archive-download-file-changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies, so that one case's change doesn't carry over into the next.
    DownloadSource s = source;
    FinishedDownload f = finished;
    c.change(s, f);
    // Uses the name after the change, so in the wrong-name case a file does exist there and the
    // refusal can't be put down to its absence.
    const fs::path managed = directory / f.managed_name;
    fs::remove(managed);
    // An empty content string means that no file is created, not an empty one.
    if (!c.file.empty()) write_bytes(managed, c.file);
    auto completed = complete_download_entry(directory, s, f, {});
    ASSERT_FALSE(completed.has_value());
    EXPECT_EQ(completed.error().code, c.code);
    EXPECT_EQ(with_download_store(directory)->revision, 0);
  }
  // The last case left a 3-byte file under this name, which has to go before a directory can take
  // its place. A directory there is reported as a changed file, not as an absent one.
  fs::remove(directory / finished.managed_name);
  fs::create_directory(directory / finished.managed_name);
  auto directory_file = complete_download_entry(directory, source, finished, {});
  ASSERT_FALSE(directory_file.has_value());
  EXPECT_EQ(directory_file.error().code, "archive-download-file-changed");
}

TEST(DownloadStoreRemoval, TombstonesOnceAndRefusesBadRequests) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  add_download(directory, 1);
  const std::string ref = download_ref(1);

  // The store is at revision 1. "01" is refused as malformed although its value would match, so an
  // expected revision must be in plain decimal form without leading zeros; "0" is well formed but
  // out of date. None of these may change the store, since the valid removal below still expects
  // "1".
  const struct {
    std::string ref;
    const char* expected;
    const char* code;
  } refused[] = {
      {std::string(64, 'A'), "1", "archive-download-request-invalid"},
      {ref, "01", "archive-download-revision-invalid"},
      {ref, "0", "archive-download-revision-stale"},
      {download_ref(9), "1", "archive-download-unavailable"},
  };
  for (const auto& c : refused) {
    auto removed = update_download_request(directory, c.ref, c.expected, {});
    ASSERT_FALSE(removed.has_value()) << c.code;
    EXPECT_EQ(removed.error().code, c.code);
  }

  auto removed = update_download_request(directory, ref, "1", {});
  ASSERT_TRUE(removed.has_value()) << removed.error().code;
  EXPECT_TRUE(removed->changed);
  EXPECT_EQ(removed->revision, "2");
  EXPECT_EQ(removed->managed_name, ref + ".mp4");
  // Removal marks the entry and keeps it in the list, and the managed name is returned to the
  // caller along with the new revision.
  EXPECT_TRUE(with_download_store(directory)->entries.at(0).tombstoned);

  const std::string primary = read_bytes(directory / kDownloadStoreFile);
  // The repeat passes the current revision "2" and finds the entry already tombstoned, so it
  // succeeds without a write: no new revision and the same bytes in the primary.
  auto again = update_download_request(directory, ref, "2", {});
  ASSERT_TRUE(again.has_value()) << again.error().code;
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->revision, "2");
  EXPECT_EQ(read_bytes(directory / kDownloadStoreFile), primary);
}

TEST(DownloadStoreRemoval, AnExhaustedRevisionWritesNothing) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  add_download(directory, 1);
  // The write stores the revision that the state carries instead of adding one itself, which lets
  // the test jump from 1 straight to the maximum. The removal then passes the stale comparison and
  // fails because no higher revision exists.
  ASSERT_TRUE(rewrite_state(directory, [](DownloadStoreState& s) { s.revision = kMaxRevision; }));
  const std::string primary = read_bytes(directory / kDownloadStoreFile);
  auto removed = update_download_request(directory, download_ref(1), std::to_string(kMaxRevision), {});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, "archive-download-revision-exhausted");
  EXPECT_EQ(read_bytes(directory / kDownloadStoreFile), primary);
}

TEST(DownloadStoreAdmission, CountsLiveEntriesAndTombstonesWithTheirFile) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  // None of the 255 entries has a managed file, yet they are live and count. References are
  // SHA-256 hex, so their order has nothing to do with n and the list must be sorted before it is
  // written.
  ASSERT_TRUE(rewrite_state(directory, [](DownloadStoreState& s) {
    for (int n = 1; n <= 255; ++n) s.entries.push_back(saved_for(n));
    std::ranges::sort(s.entries, {}, &Saved::download_ref);
    s.revision = 1;
  }));
  EXPECT_TRUE(save_download_entry(directory, source_for(1000)).has_value());

  // A 256th entry: a tombstone counts while its file is there.
  ASSERT_TRUE(rewrite_state(directory, [](DownloadStoreState& s) {
    Saved tombstone = saved_for(256);
    tombstone.tombstoned = true;
    s.entries.push_back(tombstone);
    std::ranges::sort(s.entries, {}, &Saved::download_ref);
    s.revision += 1;
  }));
  // Still admitted: 255 live entries count and the tombstone without a file doesn't. It also shows
  // that the earlier call recorded no entry, because that would have brought the count to 256.
  // Writing the file in the next line does bring it to 256, and the same request is refused.
  EXPECT_TRUE(save_download_entry(directory, source_for(1000)).has_value());
  write_bytes(directory / (download_ref(256) + ".mp4"), "xxxx");
  auto full = save_download_entry(directory, source_for(1000));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().code, "archive-download-limit");
}

TEST(DownloadStoreAdmission, RefusesAFileAlreadySavedOnlyWhileItIsThere) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  add_download(directory, 1);
  // A match needs the same size and SHA-1 as the saved entry and its managed file still in place.
  // The calls below change one of these at a time, and each change is enough for admission.
  auto saved = save_download_entry(directory, source_for(1));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code, "archive-download-already-saved");
  EXPECT_TRUE(save_download_entry(directory, source_for(1, "5")).has_value());         // another size
  EXPECT_TRUE(save_download_entry(directory, source_for(1, "4", false)).has_value());  // no SHA-1
  fs::remove(directory / (download_ref(1) + ".mp4"));
  EXPECT_TRUE(save_download_entry(directory, source_for(1)).has_value());
}

TEST(DownloadStoreList, ShowsLiveEntriesAndTombstonesStillToClean) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  for (int n = 1; n <= 3; ++n) add_download(directory, n);
  // Three completions brought the revision to 3, so the removals expect 3 and then 4 and leave 5,
  // the value the list reports.
  ASSERT_TRUE(update_download_request(directory, download_ref(1), "3", {}));
  ASSERT_TRUE(update_download_request(directory, download_ref(2), "4", {}));
  fs::remove(directory / (download_ref(2) + ".mp4"));  // cleaned up
  // The entry is recorded with 4 bytes and the file now has 2. The entry stays listed because it
  // is live, but it is no longer available.
  fs::resize_file(directory / (download_ref(3) + ".mp4"), 2);

  auto list = open_download_store_for_read(directory);
  ASSERT_TRUE(list.has_value()) << list.error().code;
  EXPECT_EQ(list->revision, "5");
  std::map<std::string, DownloadEntryView> rows;
  for (const auto& row : list->entries) rows[row.download_ref] = row;
  ASSERT_EQ(rows.size(), 2u);
  // Download 1 is a tombstone whose file still exists, so it is listed as pending and never as
  // available. Download 2 has lost its file and is left out, which makes two rows of three
  // entries.
  EXPECT_EQ(rows.at(download_ref(1)).cleanup_pending, std::optional<bool>(true));
  EXPECT_FALSE(rows.at(download_ref(1)).available);
  EXPECT_FALSE(rows.at(download_ref(3)).available);  // its file changed size
  EXPECT_EQ(rows.at(download_ref(3)).cleanup_pending, std::nullopt);

  // The next completion drops the tombstone whose file is gone.
  add_download(directory, 4);
  const auto entries = with_download_store(directory)->entries;
  EXPECT_EQ(std::ranges::count(entries, download_ref(2), &Saved::download_ref), 0);
  // Left are the tombstone of download 1, whose file still exists, and the live downloads 3 and 4.
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_TRUE(std::ranges::is_sorted(entries, {}, &Saved::download_ref));
}

TEST(DownloadStoreChecks, CallerFirstThenPlaybackThenDeadline) {
  using Clock = std::chrono::steady_clock;
  // An hour ahead can't run out during the test and a millisecond ago has already expired, so no
  // sleeping is needed and the outcome doesn't depend on timing.
  const auto later = Clock::now() + std::chrono::hours(1);
  const auto passed = Clock::now() - std::chrono::milliseconds(1);
  const DownloadCheck pass = [] { return Result<void>{}; };
  const DownloadCheck cancel = [] { return Result<void>(fail("canceled")); };
  const auto code = [](const DownloadCheck& check) {
    return check().has_value() ? std::string("ok") : check().error().code;
  };

  EXPECT_EQ(code(bookmark_write_check(pass, later)), "ok");
  // An empty caller check is allowed and refuses nothing, so the expired deadline is what answers.
  // In the next line the caller refuses too, and its code wins.
  EXPECT_EQ(code(bookmark_write_check({}, passed)), "archive-bookmark-save-deadline");
  EXPECT_EQ(code(bookmark_write_check(cancel, passed)), "canceled");

  // The checks remember the generation at the time they are built, 7, and look at the live atomic
  // on each call. The atomic therefore has to outlive them.
  std::atomic<std::uint64_t> generation{7};
  const auto verification = local_file_verification_check(pass, generation, later);
  const auto late = local_file_verification_check(pass, generation, passed);
  const auto canceled = local_file_verification_check(cancel, generation, passed);
  EXPECT_EQ(code(verification), "ok");
  EXPECT_EQ(code(late), "archive-download-verification-timeout");
  generation = 8;  // a new playback started
  EXPECT_EQ(code(verification), "archive-playback-replaced");
  // This same check reported a time-out before the generation changed; now the replaced playback
  // takes precedence over the expired deadline.
  EXPECT_EQ(code(late), "archive-playback-replaced");
  EXPECT_EQ(code(canceled), "canceled");
}

TEST(DownloadStoreChecks, ARefusingCheckStopsRemovalAndCompletion) {
  ScratchDirectory scratch;
  const auto directory = make_store(scratch);
  add_download(directory, 1);
  // The code is one the store would have to pass on unaltered, so seeing it again in both results
  // shows that the caller's own reason isn't replaced by a general storage error.
  const DownloadCheck refuse = [] { return Result<void>(fail("archive-file-changed")); };
  auto removed = update_download_request(directory, download_ref(1), "1", refuse);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, "archive-file-changed");
  const auto source = source_for(2);
  // Puts a valid 4-byte file in place, so the completion has no other ground for refusal than the
  // check.
  write_bytes(directory / (download_ref(2) + ".mp4"), "xxxx");
  auto completed = complete_download_entry(directory, source, finished_for(2, source), refuse);
  ASSERT_FALSE(completed.has_value());
  EXPECT_EQ(completed.error().code, "archive-file-changed");
  auto state = with_download_store(directory);
  ASSERT_TRUE(state.has_value());
  // Revision 1 comes from the setup alone, so neither refused call committed anything.
  EXPECT_EQ(state->revision, 1);
  EXPECT_FALSE(state->entries.at(0).tombstoned);
}

}  // namespace
}  // namespace zorvex::archives::archive_download_store
