/*
 * Reads and saves playback positions in two stores: the library database for streamed files and
 * the download store for local ones. On the library side a file first gets a proven identity. The
 * plan step then answers an unchanged save from a read transaction, and the write step repeats the
 * same preconditions under a write transaction, because the library may change between the two.
 * The local side loads the whole store state, replaces one bookmark and hands the state back with
 * the revisions it was read at. On both sides a save is refused unless the caller's revision
 * equals the stored one.
 */
#include "archives/archive_playback_owner/bookmarks.h"

#include <algorithm>
#include <limits>

#include "archives/archive_value_rules/archive_value_rules.h"
#include "archives/archive_library_store/archive_bookmark_table.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "archives/archive_playback_proxy/local_download_file.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::archives {

namespace store = archive_download_store;
using database::Connection;
using database::SqliteFailure;

namespace {

// A changed save at this revision is refused, since adding one would overflow the signed integer.
constexpr std::int64_t kLastRevision = std::numeric_limits<std::int64_t>::max();

Error bookmark_storage(const SqliteFailure& failure) {
  return database::map_storage_error(failure, "archive-bookmark-storage-failed");
}

// One library row after its checks, without the file reference it was looked up by. The identity
// columns are kept beside the position so that a caller can tell whether the row still describes
// the file being played.
struct StoredBookmark {
  std::string item_id;
  std::string file_name;
  std::string size_bytes;
  std::string provider_sha1;
  BookmarkPosition position;

  // All four parts must match. A row saved for size "1000" does not match the same item and name
  // at size "2000", even though both share one file reference.
  bool same_file(const ProvenFileIdentity& identity) const {
    return item_id == identity.file.item_id && file_name == identity.file.file_name &&
           size_bytes == identity.file.size_bytes && provider_sha1 == identity.file.sha1.value_or("");
  }
};

// Leaves observed_ms out on purpose: saving 5000 ms again a minute later counts as unchanged and
// raises no revision.
bool same_position(const BookmarkPosition& a, const BookmarkPosition& b) {
  return a.position_ms == b.position_ms && a.duration_ms == b.duration_ms && a.completed == b.completed;
}

// Has three outcomes: an empty optional when no row exists, an error when the query fails or the
// row breaks a rule, and the bookmark otherwise. A damaged row is thus reported and not taken for
// a missing one.
Result<std::optional<StoredBookmark>> read_bookmark_row(Connection& connection, std::string_view file_ref) {
  auto row = database::query_row<std::string, std::string, std::string, std::string, std::int64_t,
                                 std::optional<std::int64_t>, std::int64_t, std::int64_t>(
      connection,
      "SELECT item_id,file_name,size_bytes,provider_sha1,position_ms,duration_ms,completed,observed_ms FROM "
      "archive_bookmark_v1 WHERE file_ref=?1",
      {file_ref});
  if (!row) {
    if (row.error().kind == SqliteFailure::Kind::NoRow) return std::optional<StoredBookmark>();
    return std::unexpected(bookmark_storage(row.error()));
  }
  auto& [item_id, file_name, size, sha1, position_ms, duration_ms, completed, observed_ms] = *row;
  // The column is an integer, so a value such as 2 is possible in storage and is refused before it
  // can be read as a flag.
  if (completed != 0 && completed != 1) return fail("archive-bookmark-storage-failed", "completed");
  const auto position = stored_bookmark_position(position_ms, duration_ms, completed, observed_ms);
  if (!position || !valid_bookmark_identity(file_ref, item_id, file_name, size, sha1)) {
    return fail("archive-bookmark-invalid", std::string(file_ref));
  }
  // The bindings refer into the row, so these moves empty its strings; they must come after the
  // identity check above, which still reads them.
  StoredBookmark stored{std::move(item_id), std::move(file_name), std::move(size), std::move(sha1), *position};
  return std::optional<StoredBookmark>(std::move(stored));
}

// Inside the caller's transaction: the stored revision, the file still the same, and whether the
// save changes the stored row.
struct SavePreconditions {
  std::int64_t revision = 0;
  bool changed = false;
};

// Shared by the plan and the write, so both judge a save by the same rules. The revision is
// compared first, then the file, and the row is read last. The caller must hold a transaction,
// otherwise the three reads could see different states of the library.
Result<SavePreconditions> check_save_preconditions(Connection& connection, const ProvenFileIdentity& identity,
                                                   std::string_view expected_revision,
                                                   const BookmarkPosition& position) {
  auto expected = parse_bookmark_revision(expected_revision);
  if (!expected) return std::unexpected(expected.error());
  auto current = read_archive_bookmark_revision(connection);
  if (!current) return std::unexpected(current.error());
  // Only equality passes. With 8 stored, a save that names "7" is stale, and so is one that names
  // "9".
  if (*current != *expected) return fail("archive-bookmark-revision-stale");
  if (auto same = resolve_archive_file(connection, identity.file_ref, ResolvedArchiveFile(identity.file)); !same) {
    return std::unexpected(same.error());
  }
  auto stored = read_bookmark_row(connection, identity.file_ref);
  if (!stored) return std::unexpected(stored.error());
  // The order of the tests matters: a missing row ends the expression before the optional is
  // dereferenced. A row left by an earlier version of the file counts as a change even when the
  // position is equal, so the write replaces its identity columns.
  const bool changed = !*stored || !(*stored)->same_file(identity) || !same_position((*stored)->position, position);
  return SavePreconditions{*current, changed};
}

}  // namespace

// Applies the download store's revision rule, so both stores accept the same texts, and replaces
// that rule's error with the bookmark code.
Result<std::int64_t> parse_bookmark_revision(std::string_view text) {
  auto revision = store::check_download_revision(text);
  if (!revision) return fail("archive-bookmark-revision-invalid", std::string(text));
  return *revision;
}

// Needs no store, so callers can run it before opening a transaction. When both inputs are bad,
// the revision's error is the one returned. On success the parsed number saves the local path a
// second parse.
Result<std::int64_t> check_bookmark_save_input(std::string_view expected_revision, const BookmarkPosition& position) {
  auto revision = parse_bookmark_revision(expected_revision);
  if (!revision) return revision;
  if (!store::valid_position(position)) return fail("archive-bookmark-position-invalid");
  return revision;
}

// The caller's check runs first, so its error wins when the deadline has passed as well. An empty
// check is skipped. A deadline equal to the current time already counts as passed.
Result<void> bookmark_save_deadline(const LibraryCheck& check, std::chrono::steady_clock::time_point deadline) {
  if (check) {
    if (auto passed = check(); !passed) return passed;
  }
  if (std::chrono::steady_clock::now() >= deadline) return fail("archive-bookmark-save-deadline");
  return {};
}

Result<ProvenFileIdentity> bookmark_identity_check(std::string_view file_ref, const ResolvedArchiveFile& file) {
  const auto* archive_file = std::get_if<ArchiveFileRecord>(&file);
  // The null tests must stay ahead of the identity rule, which dereferences both the record and
  // its SHA-1. The reference is checked along with the names, so a valid record under another
  // file's reference is refused.
  if (!archive_file || !archive_file->sha1 ||
      !valid_bookmark_identity(file_ref, archive_file->item_id, archive_file->file_name, archive_file->size_bytes,
                               *archive_file->sha1)) {
    return fail("archive-bookmark-identity-unproven");
  }
  return ProvenFileIdentity{std::string(file_ref), *archive_file};
}

Result<BookmarkAnswer> read_archive_bookmark_with_fallback(Connection& connection, std::string_view file_ref,
                                                           const ResolvedArchiveFile& file) {
  // A failed proof is not returned as an error: it becomes supported = false in the answer, which
  // still carries the revision.
  auto identity = bookmark_identity_check(file_ref, file);
  // One read transaction covers the file, the revision and the row, so the returned revision
  // belongs to the returned position.
  auto transaction = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(bookmark_storage(transaction.error()));
  if (auto same = resolve_archive_file(connection, file_ref, file); !same) return std::unexpected(same.error());
  auto revision = read_archive_bookmark_revision(connection);
  if (!revision) return std::unexpected(revision.error());
  BookmarkAnswer answer{identity.has_value(), std::to_string(*revision), std::nullopt};
  if (identity) {
    auto stored = read_bookmark_row(connection, file_ref);
    if (!stored) return std::unexpected(stored.error());
    // A row saved for other content under the same reference is treated as no bookmark, so its
    // position is never offered for this file.
    if (*stored && (*stored)->same_file(*identity)) answer.position = (*stored)->position;
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(bookmark_storage(committed.error()));
  return answer;
}

// Returns an empty optional when a write is needed. If the row holds 5000 ms and the save brings
// 6000, the caller goes on to write_archive_bookmark; if the save brings 5000 with the same
// duration and completion, the answer is the current revision with changed = false.
Result<std::optional<BookmarkSaved>> plan_archive_bookmark_save(Connection& connection,
                                                                const ProvenFileIdentity& identity,
                                                                std::string_view expected_revision,
                                                                const BookmarkPosition& position,
                                                                const LibraryCheck& check,
                                                                std::chrono::steady_clock::time_point deadline) {
  if (auto in_time = bookmark_save_deadline(check, deadline); !in_time) return std::unexpected(in_time.error());
  if (auto input = check_bookmark_save_input(expected_revision, position); !input) {
    return std::unexpected(input.error());
  }
  auto transaction = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(bookmark_storage(transaction.error()));
  auto preconditions = check_save_preconditions(connection, identity, expected_revision, position);
  if (!preconditions) return std::unexpected(preconditions.error());
  if (preconditions->changed) return std::optional<BookmarkSaved>();  // the transaction rolls back
  // The whole table is read before the unchanged answer is given, so an error anywhere in it is
  // reported here instead of being hidden by one good row.
  if (auto table = read_archive_bookmarks(connection); !table) return std::unexpected(table.error());
  // Asked again because the reads above take time; a save that became late meanwhile must not be
  // answered as done.
  if (auto in_time = bookmark_save_deadline(check, deadline); !in_time) return std::unexpected(in_time.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(bookmark_storage(committed.error()));
  return std::optional<BookmarkSaved>(BookmarkSaved{std::to_string(preconditions->revision), true, false});
}

Result<BookmarkSaved> write_archive_bookmark(Connection& connection, const ProvenFileIdentity& identity,
                                             std::string_view expected_revision, const BookmarkPosition& position,
                                             const LibraryCheck& check, std::chrono::steady_clock::time_point deadline) {
  // Bundles check and deadline for the namespace advance, which takes a single check. It holds
  // check by reference, so it must not outlive this call.
  const LibraryCheck in_time = [&check, deadline] { return bookmark_save_deadline(check, deadline); };
  if (auto passed = in_time(); !passed) return std::unexpected(passed.error());
  if (auto input = check_bookmark_save_input(expected_revision, position); !input) return std::unexpected(input.error());
  // IMMEDIATE takes the write lock at the start. No other connection can then change the revision
  // between the precondition check and the commit, which a deferred transaction would not rule
  // out.
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(bookmark_storage(transaction.error()));
  auto preconditions = check_save_preconditions(connection, identity, expected_revision, position);
  if (!preconditions) return std::unexpected(preconditions.error());
  std::int64_t revision = preconditions->revision;
  if (preconditions->changed) {
    database::Param duration = nullptr;
    if (position.duration_ms) duration = static_cast<std::int64_t>(*position.duration_ms);
    // The dereference relies on the identity coming from bookmark_identity_check, which refuses a
    // file without a SHA-1.
    const std::string& sha1 = *identity.file.sha1;
    // The INSERT names no columns, so the nine values must stay in the table's column order. On a
    // conflict the identity columns are overwritten together with the position; otherwise the row
    // would pair a new position with the old file. An unknown duration is stored as NULL.
    auto written = database::execute_with_params(
        connection,
        "INSERT INTO archive_bookmark_v1 VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(file_ref) DO UPDATE SET "
        "item_id=excluded.item_id,file_name=excluded.file_name,size_bytes=excluded.size_bytes,provider_sha1="
        "excluded.provider_sha1,position_ms=excluded.position_ms,duration_ms=excluded.duration_ms,completed="
        "excluded.completed,observed_ms=excluded.observed_ms",
        {std::string_view(identity.file_ref), std::string_view(identity.file.item_id),
         std::string_view(identity.file.file_name), std::string_view(identity.file.size_bytes), std::string_view(sha1),
         static_cast<std::int64_t>(position.position_ms), duration, std::int64_t{position.completed ? 1 : 0},
         static_cast<std::int64_t>(position.observed_ms)});
    if (!written) return std::unexpected(bookmark_storage(written.error()));
    // The row is already written at this point, but the return comes before the commit, so the
    // transaction drops it.
    if (revision == kLastRevision) return fail("archive-bookmark-revision-exhausted");
    // The bookmark and the revision change in one transaction: a save that names 41 leaves 42, and
    // a second save still naming 41 is then stale.
    auto raised = database::execute_with_params(
        connection, "UPDATE archive_bookmark_meta_v1 SET revision=?1 WHERE singleton=1 AND revision=?2",
        {revision + 1, revision});
    if (!raised) return std::unexpected(bookmark_storage(raised.error()));
    ++revision;
  }
  // Reads the table back with the new row in it while the transaction is open, so a table that
  // breaks a rule because of this save is never committed.
  if (auto table = read_archive_bookmarks(connection); !table) return std::unexpected(table.error());
  if (auto advanced = advance_archive_namespace(connection, false, in_time); !advanced) {
    return std::unexpected(advanced.error());
  }
  // Last point at which a late or cancelled save can still be dropped; after the commit it stands.
  if (auto passed = in_time(); !passed) return std::unexpected(passed.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(bookmark_storage(committed.error()));
  return BookmarkSaved{std::to_string(revision), true, preconditions->changed};
}

namespace {

// The content digest is part of the identity, so a downloaded file with other bytes gets another
// identity and finds no old position.
std::string entry_identity(const store::Saved& entry) {
  return store::local_bookmark_identity(entry.item_id, entry.file_name, entry.size_bytes, entry.local_sha256);
}

}  // namespace

// The entry is checked against the store before its bookmark is looked up. A missing bookmark is
// no error: the answer then has the revision but no position.
Result<BookmarkAnswer> read_local_bookmark(const std::filesystem::path& directory, const store::Saved& entry) {
  if (auto same = read_download_entry(directory, entry); !same) return std::unexpected(same.error());
  auto state = store::with_download_store(directory);
  if (!state) return std::unexpected(state.error());
  const std::string identity = entry_identity(entry);
  BookmarkAnswer answer{true, std::to_string(state->bookmark_revision), std::nullopt};
  const auto found = std::ranges::find(state->bookmarks, identity, &store::LocalBookmark::identity);
  if (found != state->bookmarks.end()) answer.position = found->position;
  return answer;
}

// Follows the rules of the library save, but works on a loaded copy of the store. Input and
// deadline are checked before any store access, and the unchanged case returns before anything is
// written.
Result<BookmarkSaved> save_local_bookmark(const std::filesystem::path& directory, const store::Saved& entry,
                                          std::string_view expected_revision, const BookmarkPosition& position,
                                          const LibraryCheck& check, std::chrono::steady_clock::time_point deadline) {
  auto expected = check_bookmark_save_input(expected_revision, position);
  if (!expected) return std::unexpected(expected.error());
  if (auto in_time = bookmark_save_deadline(check, deadline); !in_time) return std::unexpected(in_time.error());
  if (auto same = read_download_entry(directory, entry); !same) return std::unexpected(same.error());
  auto state = store::with_download_store(directory);
  if (!state) return std::unexpected(state.error());
  if (*expected != state->bookmark_revision) return fail("archive-bookmark-revision-stale");
  const std::string identity = entry_identity(entry);
  const auto found = std::ranges::find(state->bookmarks, identity, &store::LocalBookmark::identity);
  if (found != state->bookmarks.end() && same_position(found->position, position)) {
    if (auto in_time = bookmark_save_deadline(check, deadline); !in_time) return std::unexpected(in_time.error());
    return BookmarkSaved{std::to_string(state->bookmark_revision), true, false};
  }
  if (state->bookmark_revision == kLastRevision) return fail("archive-bookmark-revision-exhausted");
  // Both revisions are copied before the state is moved from. They describe the store as it was
  // read, and the write below gets them beside the changed state.
  const std::int64_t revision = state->revision;
  const std::int64_t bookmark_revision = state->bookmark_revision;
  store::DownloadStoreState next = std::move(*state);
  // Removing the old entry before adding the new one keeps a single bookmark per identity.
  std::erase_if(next.bookmarks, [&identity](const store::LocalBookmark& b) { return b.identity == identity; });
  next.bookmarks.push_back(
      store::LocalBookmark{identity, entry.item_id, entry.file_name, entry.size_bytes, entry.local_sha256, position});
  // The new bookmark was added at the end, so sorting puts it in its place by identity; the order
  // of the stored list does not depend on which file was saved last.
  std::ranges::stable_sort(next.bookmarks, {}, &store::LocalBookmark::identity);
  next.bookmark_revision = bookmark_revision + 1;
  // The state already carries the raised bookmark revision, while the two arguments after it are
  // the old ones. With 4 stored, next holds 5 and the call passes 4. Check and deadline go along
  // so that they can still stop the save during the write.
  auto written = store::write_download_records(directory, std::move(next), revision, bookmark_revision,
                                               store::bookmark_write_check(check, deadline));
  if (!written) return std::unexpected(written.error());
  return BookmarkSaved{std::to_string(written->bookmark_revision), true, true};
}

}  // namespace zorvex::archives
