// Bookmarks: the saved playback position of one archive video. A streamed Internet Archive file
// keeps its position in the archive library (one row of "archive_bookmark_v1" per file
// reference, under the one revision of "archive_bookmark_meta_v1"); a downloaded file keeps it in
// the download store as a local bookmark named by a digest of the file's item, name, size and
// content, so a position never follows a file whose content changed. Each store has one bookmark
// revision: every save names the revision it last saw, a changed save raises it by one and an
// unchanged save (same position, duration and completion; the observation time alone is no
// change) writes nothing.
//
// Storage steps only: the callers hold the locks, open the stores and run the guard's checks
// through `check`. Blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "archives/archive_download_store/download_records.h"
#include "archives/archive_download_store/download_store.h"
#include "archives/archive_library_store/archive_library_types.h"
#include "archives/archive_title_files/title_files.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::archives {

using BookmarkPosition = archive_download_store::Position;

struct BookmarkAnswer {
  bool supported = true;
  std::string revision;
  std::optional<BookmarkPosition> position;
};

struct BookmarkSaved {
  std::string revision;
  bool committed = true;
  bool changed = false;
};

// 1 to 19 digits, no leading zero but "0", at most 2^63 - 1. Error:
// "archive-bookmark-revision-invalid".
Result<std::int64_t> parse_bookmark_revision(std::string_view text);

// The revision and the position bounds. Errors: "archive-bookmark-revision-invalid",
// "archive-bookmark-position-invalid".
Result<std::int64_t> check_bookmark_save_input(std::string_view expected_revision, const BookmarkPosition& position);

// The save's check with its deadline: `check`, then "archive-bookmark-save-deadline" once the
// deadline is not in the future.
Result<void> bookmark_save_deadline(const LibraryCheck& check, std::chrono::steady_clock::time_point deadline);

// A streamed file whose identity can be proven: an Internet Archive file with a SHA-1.
struct ProvenFileIdentity {
  std::string file_ref;
  ArchiveFileRecord file;
};
// Error: "archive-bookmark-identity-unproven".
Result<ProvenFileIdentity> bookmark_identity_check(std::string_view file_ref, const ResolvedArchiveFile& file);

// The library read of a network session: the file still resolving to the same file, the
// revision, and the position when the identity is proven (supported), none otherwise.
// Errors: resolve_archive_file's codes, "archive-bookmark-invalid",
// "archive-bookmark-storage-failed".
Result<BookmarkAnswer> read_archive_bookmark_with_fallback(database::Connection& connection, std::string_view file_ref,
                                                           const ResolvedArchiveFile& file);

// The read phase of a network save (nothing written): the write is needed, or the unchanged
// answer. Errors: the input's, the deadline's, "archive-bookmark-revision-stale",
// resolve_archive_file's codes, the table's codes.
Result<std::optional<BookmarkSaved>> plan_archive_bookmark_save(database::Connection& connection,
                                                                const ProvenFileIdentity& identity,
                                                                std::string_view expected_revision,
                                                                const BookmarkPosition& position,
                                                                const LibraryCheck& check,
                                                                std::chrono::steady_clock::time_point deadline);

// The write of a network save in one immediate transaction, the namespace advanced. Errors: as
// the plan's, "archive-bookmark-revision-exhausted", "archive-bookmark-limit", the namespace
// advance's codes.
Result<BookmarkSaved> write_archive_bookmark(database::Connection& connection, const ProvenFileIdentity& identity,
                                             std::string_view expected_revision, const BookmarkPosition& position,
                                             const LibraryCheck& check, std::chrono::steady_clock::time_point deadline);

// The local bookmark of the session's download entry. Errors: read_download_entry's and the
// store's codes.
Result<BookmarkAnswer> read_local_bookmark(const std::filesystem::path& directory,
                                           const archive_download_store::Saved& entry);

// Saves the position of the session's download entry; the whole store rewritten in one
// transaction. Errors: the input's, the deadline's, read_download_entry's,
// "archive-bookmark-revision-stale", "archive-bookmark-revision-exhausted",
// "archive-download-revision-stale", the store's codes.
Result<BookmarkSaved> save_local_bookmark(const std::filesystem::path& directory,
                                          const archive_download_store::Saved& entry,
                                          std::string_view expected_revision, const BookmarkPosition& position,
                                          const LibraryCheck& check, std::chrono::steady_clock::time_point deadline);

}  // namespace zorvex::archives
