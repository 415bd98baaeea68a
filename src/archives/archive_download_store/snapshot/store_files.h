// The two files of the download store: the primary "downloads.sqlite3" and its copy
// "downloads.sqlite3.backup". Opening the store classifies both (absent, loaded, damaged),
// decides which one is authoritative, rewrites the other from it, and refuses with
// "archive-download-repair-required" when no safe choice exists (different namespaces, equal
// revisions with different content, each file ahead in one counter, no usable file, a damaged
// or missing primary with a left-over journal). Such files are kept as they are.
//
// A file is only ever written whole: the source is copied into a temporary ".tmp" file in the
// target's directory, the copy is read back and compared, flushed and moved over the target,
// and the target is read back again. A reader sees the old or the new file, never a mix.
//
// The caller holds the archive writer lock (database::process_archive_writer_lock).
#pragma once

#include <filesystem>
#include <optional>

#include "archives/archive_download_store/download_store.h"
#include "common/atomic_file.h"

namespace zorvex::archives::archive_download_store {

// Which file an open rewrote from the other.
enum class StoreRepair : std::uint8_t { None, BackupFromPrimary, PrimaryFromBackup };

struct OpenedStore {
  std::filesystem::path directory;
  StoreRepair repair = StoreRepair::None;
  bool created = false;
};

// Absent (nullopt) when there is no store and `create` is false; the directory when the store is
// ready. With `create`, a missing directory (one level) and a new store are made. The check runs
// before a creation, in every file rewrite, and last on every successful path.
// Errors: "storage-link-refused", "archive-download-storage-failed",
// "archive-download-repair-required", the check's code, the codes of a file that failed for
// another reason than damage, the copy's codes.
Result<std::optional<OpenedStore>> open_download_store_with_backup(const std::filesystem::path& directory, bool create,
                                                                   const DownloadCheck& check);

struct StoreFileClass {
  enum class Kind : std::uint8_t { Absent, Loaded, Damaged };
  Kind kind = Kind::Absent;
  std::optional<DownloadStoreState> state;  // Loaded
  std::optional<Error> damage;              // Damaged: the code the read failed with
};

// Classifies one file. A file with a left-over journal or WAL beside it must begin with the
// SQLite header, else "archive-download-repair-required". Damage is a deep read failing with
// "archive-download-metadata-limit", "archive-download-integrity-failed" or
// "archive-download-metadata-invalid" (an empty file counts as damaged); any other code is
// returned.
Result<StoreFileClass> check_download_store_header(const std::filesystem::path& directory,
                                                   const std::filesystem::path& file);

// Writes `target` whole from `source` through a verified temporary copy; returns the state
// written. On failure the target is as it was (unless it was already replaced) and the temporary
// file is gone. Errors: the check's code, "archive-download-storage-failed", the read, open and
// copy codes.
Result<DownloadStoreState> write_download_store_file(database::Connection& source, const std::filesystem::path& target,
                                                     const DownloadCheck& check);

// Flushes `temporary` and moves it over `target` (links refused on the target).
// Errors: "storage-link-refused", "archive-download-storage-failed".
Result<void> persist_store_file(TemporaryFile& temporary, const std::filesystem::path& target);

}  // namespace zorvex::archives::archive_download_store
