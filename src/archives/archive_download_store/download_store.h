// The download store "archive-downloads-v1/downloads.sqlite3": the records of the archive files
// downloaded into the library and the local playback bookmarks of those files, in a small SQLite
// database of its own (at most 4096 pages of 4096 bytes, 256 entries, 10,000 bookmarks), beside
// the downloaded files and a verified copy "downloads.sqlite3.backup" (snapshot/store_files.h).
//
// The whole content is one state (DownloadStoreState): a random namespace fixed at creation, the
// entry and bookmark revisions, the entries and bookmarks, and a SHA-256 digest over all of it.
// Every read loads and checks everything (schema, page and row limits, record rules, digest);
// every write replaces the whole content in one "BEGIN IMMEDIATE" transaction, rewriting the
// backup with the old state before and with the new state after the commit.
//
// Every operation opens its own connection and closes it; nothing here holds a lock. Callers
// hold the archive writer lock (database::process_archive_writer_lock) around an operation and
// open the directory with open_download_store_with_backup first. Every operation returns its
// result or one kebab-case code; none throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_download_store/download_records.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::archives::archive_download_store {

inline constexpr std::string_view kDownloadStoreDirectory = "archive-downloads-v1";
inline constexpr std::string_view kDownloadStoreFile = "downloads.sqlite3";
inline constexpr std::string_view kDownloadBackupFile = "downloads.sqlite3.backup";
inline constexpr std::uintmax_t kMaxStoreFileBytes = 16'777'216;
inline constexpr std::size_t kMaxLiveEntries = 255;

// Called by long operations at fixed points (cancellation, deadlines, a newer playback); a code
// aborts the operation and is its result. An empty function always passes.
using DownloadCheck = std::function<Result<void>()>;

// Runs `first`, then `second` when the first passed.
DownloadCheck chain_checks(DownloadCheck first, DownloadCheck second);

// The checks the store's callers build from their own:
// - a local bookmark write: the caller's check, then "archive-bookmark-save-deadline" at or past
//   the deadline;
// - a local file verification: the caller's check, then "archive-playback-replaced" once
//   `playback_generation` (advanced whenever a new archive playback starts) differs from its
//   value when the check was made, then "archive-download-verification-timeout" at or past the
//   deadline.
// The completion check is chain_checks of the caller's two checks and the file resolution.
DownloadCheck bookmark_write_check(DownloadCheck caller, std::chrono::steady_clock::time_point deadline);
DownloadCheck local_file_verification_check(DownloadCheck caller, const std::atomic<std::uint64_t>& playback_generation,
                                            std::chrono::steady_clock::time_point deadline);

struct DownloadStoreState {
  std::string store_namespace;  // 64 lower-case hexadecimal digits
  std::string digest;           // 64 lower-case hexadecimal digits
  std::vector<Saved> entries;   // sorted by download_ref by every writer
  std::vector<LocalBookmark> bookmarks;
  std::int64_t revision = 0;
  std::int64_t bookmark_revision = 0;
  friend bool operator==(const DownloadStoreState&, const DownloadStoreState&) = default;
};

// SQLite failures of this store: busy or locked "archive-download-storage-busy", corrupt or not
// a database "archive-download-integrity-failed", full "archive-download-disk-full", a missing
// row or a column of another type "archive-download-metadata-invalid", anything else
// "archive-download-storage-failed".
Error map_download_store_error(const database::SqliteFailure& failure);

// SHA-256 (lower-case hex) of [1,namespace,revision,bookmark revision,[entries],[bookmarks]]
// written compactly by the record writers. Error: "archive-download-metadata-limit" when the
// text passes 6,291,456 bytes.
Result<std::string> compute_download_digest(const DownloadStoreState& state);

// Opens one store file (primary, backup or a temporary copy) read-write, creating it only when
// `create`; busy time-out 2000 ms, then the store's PRAGMA batch. Errors: "storage-link-refused",
// "archive-download-storage-failed" (not a regular file, or no such file without `create`),
// "archive-download-metadata-limit" (over 16 MiB), the mapped SQLite codes.
Result<database::Connection> open_download_store(const std::filesystem::path& path, bool create);

// The schema and the meta row with a fresh namespace, on an empty database.
// Errors: "archive-download-storage-failed" (random source, statements), the mapped codes.
Result<void> create_download_store(database::Connection& connection);

// Reads and checks the whole store in one read transaction; `deep` adds PRAGMA quick_check and
// the foreign key check. Errors: "archive-download-schema-unsupported",
// "archive-download-integrity-failed", "archive-download-metadata-invalid",
// "archive-download-metadata-limit", the mapped SQLite codes.
Result<DownloadStoreState> read_download_store(database::Connection& connection, bool deep);

// Opens `directory`'s primary without creation and reads it (not deep).
Result<DownloadStoreState> with_download_store(const std::filesystem::path& directory);

// The single write transaction: replaces the content with `next` (its digest is recomputed)
// when the store still holds `expected_revision` and `expected_bookmark_revision` and `next`'s
// namespace; the check runs before, before the commit and inside the pre-write backup rewrite.
// Errors: the check's code, "archive-download-revision-stale", "archive-download-storage-failed",
// "archive-download-repair-required" (committed, but the backup could not be rewritten), the read
// and open codes.
Result<DownloadStoreState> write_download_records(const std::filesystem::path& directory, DownloadStoreState next,
                                                  std::int64_t expected_revision,
                                                  std::int64_t expected_bookmark_revision, const DownloadCheck& check);

// The managed file, links refused: a regular file of exactly `size` bytes. Returns its size.
// Errors: "storage-link-refused", "archive-download-file-missing", "archive-download-file-changed".
Result<std::uintmax_t> check_download_file_unchanged(const std::filesystem::path& path, std::uint64_t size);

// The entry's list row, with its managed file in `directory` looked at.
DownloadEntryView download_entry_row(const std::filesystem::path& directory, const Saved& entry);

// The list: every entry but the tombstones whose file is gone, in store order, and the revision.
Result<DownloadList> open_download_store_for_read(const std::filesystem::path& directory);

// What the store takes of a resolved archive file (the library's download source).
struct DownloadSource {
  std::string file_ref;
  std::string title_ref;
  std::string title;
  std::string file_title;
  std::string item_id;
  std::string file_name;
  std::string size_bytes;
  std::optional<std::string> provider_sha1;
};

// The admission check before a new download starts; writes nothing.
// Errors: "archive-download-already-saved" (a live entry of the same file, size and SHA-1 whose
// file is present), "archive-download-limit" (already 256 entries counted), the read codes.
Result<void> save_download_entry(const std::filesystem::path& directory, const DownloadSource& source);

struct RemovalResult {
  std::string revision;  // decimal text after the call
  std::string download_ref;
  std::string managed_name;
  std::filesystem::path directory;
  bool changed = false;  // false when the entry was already tombstoned
  bool committed = true;
  bool cleanup_pending = true;  // deleting the managed file is the caller's work
};

// Marks one entry for removal. Errors: "archive-download-request-invalid",
// "archive-download-revision-invalid", "archive-download-revision-stale",
// "archive-download-unavailable", "archive-download-revision-exhausted", the check's and the
// write's codes.
Result<RemovalResult> update_download_request(const std::filesystem::path& directory, std::string_view download_ref,
                                              std::string_view expected_revision, const DownloadCheck& check);

// A download whose file is in place under `managed_name`.
struct FinishedDownload {
  std::string download_ref;
  std::string managed_name;
  std::string size_bytes;
  std::string local_sha256;
  std::uint64_t completed_ms = 0;
  bool provider_sha1_verified = false;
};

// The entry a finished download of `source` becomes (live, not checked).
Saved make_download_entry(const DownloadSource& source, const FinishedDownload& finished);

struct CompletionResult {
  std::string revision;  // decimal text after the call
  DownloadEntryView entry;
  bool changed = false;  // false when an equal entry was already recorded
  bool committed = true;
};

// Records a finished download. `check` is the completion check (the caller's checks and the
// archive library's file resolution, chained); it runs first, again for an unchanged entry, and
// through the write. Errors: the check's code, "archive-download-completion-invalid",
// "archive-download-file-missing", "archive-download-file-changed", "archive-download-conflict",
// "archive-download-revision-exhausted", the read and write codes.
Result<CompletionResult> complete_download_entry(const std::filesystem::path& directory, const DownloadSource& source,
                                                 const FinishedDownload& finished, const DownloadCheck& check);

}  // namespace zorvex::archives::archive_download_store
