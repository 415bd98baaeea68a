// The user's own decisions kept in the archive library next to the catalog: favourite titles
// ("archive_preferences_v1"), removed titles and files that searches must not bring back
// ("archive_removal_v1"), and clearing the whole library, each under the catalog limits
// (archive_catalog_limits.h) before it commits. Each operation runs exactly one "BEGIN IMMEDIATE" transaction on
// the writer connection it is given and commits it itself; a provider title or file goes to the
// provider catalog (archive_provider_catalog/provider_catalog_store.h) under the same revision.
// The catalog revision rises by exactly one for a change and stays for a repeat, which still
// commits.
//
// SQLite failures: "sqlite-busy", "sqlite-storage-full", else "archive-database-failed". The
// check's codes and those of the namespace advance pass through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archives/archive_library_store/archive_library_operations.h"
#include "archives/archive_library_store/archive_user_records.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::archives {

// Errors: "archive-favorite-invalid", "archive-revision-invalid" (before the transaction),
// "archive-revision-stale", "archive-revision-exhausted", "archive-title-unavailable" (not in
// the catalog with an eligible file, and no stored preference to switch off), the budget's codes.
Result<ArchiveFavoriteResult> set_archive_favorite(database::Connection& connection, const FavoriteRequest& request,
                                                   const LibraryCheck& check);

// What a removal names: the title or file reference (none for the library) and, for a file, the
// title the caller says it belongs to.
struct ArchiveRemovalRequest {
  ArchiveRemovalScope scope = ArchiveRemovalScope::Library;
  std::string reference;
  std::optional<std::string> owning_title_ref;
  std::string expected_revision;
};

// Errors: "archive-removal-invalid", "archive-revision-invalid" (inside the transaction),
// "archive-revision-stale", "archive-revision-exhausted", "archive-title-unavailable",
// "archive-removal-scope-invalid", "archive-bookmark-revision-exhausted",
// "archive-bookmark-storage-failed", the budget's codes.
Result<ArchiveRemovalResult> remove_archive_entries(database::Connection& connection,
                                                    const ArchiveRemovalRequest& request, const LibraryCheck& check);

// Inside a write transaction: every bookmark deleted and the bookmark revision raised by one.
// Errors: "archive-bookmark-revision-exhausted", "archive-bookmark-storage-failed", the check's.
Result<void> clear_archive_bookmarks(database::Connection& connection, const LibraryCheck& check);

// The library write operations around the two, each with its own lock, reconcile, verification
// and backup refresh (archive_library_operations.h).
Result<ArchiveFavoriteResult> open_archive_library_favorite(const ArchiveLibraryHandle& handle,
                                                            const FavoriteRequest& request, const LibraryCheck& check);
Result<ArchiveRemovalResult> open_archive_library_removal(const ArchiveLibraryHandle& handle,
                                                          const ArchiveRemovalRequest& request,
                                                          const LibraryCheck& check);

}  // namespace zorvex::archives
