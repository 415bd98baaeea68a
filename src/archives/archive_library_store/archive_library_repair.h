// The two copies "archive.sqlite3" and "archive.sqlite3.backup": inspecting one, choosing the
// sound or newer copy and rebuilding the other from it through a verified temporary file, and
// the validation an exclusive holder caches behind a cheap fingerprint of the library files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "archives/archive_library_store/archive_library_files.h"
#include "archives/archive_library_store/archive_library_types.h"
#include "database/sqlite.h"

namespace zorvex::archives {

// Absent (no file), or the copy's state. Errors: "archive-library-repair-required" (a directory,
// a link, a wrong header beside journal files), "archive-library-storage-failed", and the
// inspection's codes ("archive-library-limit" and "archive-library-integrity-failed" mean the
// copy is unusable).
Result<std::optional<ArchiveNamespaceState>> inspect_archive_copy(const std::filesystem::path& path,
                                                                  const LibraryCheck& check);

// Rebuilds a missing, damaged or older copy from the other and answers the sound state.
// Errors: "archive-library-repair-required" (no sound copy, another binding, copies that
// disagree without a clear newer one, journal files beside the target), the inspections' and
// the restore's codes.
Result<ArchiveNamespaceState> repair_archive_library(const std::filesystem::path& library_directory,
                                                     const Binding& binding, const LibraryCheck& check);

// Copies the source into `target` through a verified temporary file; answers the source's state.
// Errors: "archive-library-storage-failed", "archive-library-integrity-failed" (a copy whose
// state differs), the inspection's and the online copy's codes.
Result<ArchiveNamespaceState> restore_archive_copy(database::Connection& source, const std::filesystem::path& target,
                                                   const LibraryCheck& check);

// Absent when the file is missing, a link, a directory, above `limit` or changed while read.
// Errors: the check's code, "storage-link-refused", "archive-library-storage-failed".
Result<std::optional<std::string>> digest_library_file(const std::filesystem::path& path, std::uintmax_t limit,
                                                       const LibraryCheck& check);

Result<LibraryFingerprint> archive_library_fingerprint(const ArchiveLibraryLock& lock, const Binding& binding,
                                                       const LibraryCheck& check);
void clear_archive_validation_cache(const ArchiveLibraryLock& lock);

// The cached state when the fingerprint proves nothing changed since, else a full repair.
Result<ArchiveNamespaceState> validate_archive_library(const ArchiveLibraryLock& lock, const Binding& binding,
                                                       const LibraryCheck& check);

}  // namespace zorvex::archives
