// Schema migrations and the integrity check of the main database. The version lives in
// PRAGMA user_version: 1 (the creation batch) to 19. migrate_schema brings 1..15 to 16, one
// immediate transaction per step, so the stored version always matches the stored schema and a
// failed step leaves the last committed version; migrate_to_v19 takes 16 to 19 and binds the
// database to the archive library, backing up before every step. Run only by bootstrap and the
// storage preparation, with no other storage operation on the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/error.h"
#include "database/archive_binding.h"
#include "database/sqlite.h"

namespace zorvex::database {

using StopTest = std::function<Result<void>()>;

// Any version 1..15 → 16; 16..19 untouched. Errors: "sqlite-unsupported-schema",
// "sqlite-operation-failed" (and its busy/full forms), and the areas' own codes
// ("guide-database-operation-failed", "guide-invalid-stored-channel", "health-sqlite-failed",
// "catalog-query-database-failed", "catalog-endpoint-database-failed", "archive-database-failed",
// "archive-bookmark-storage-failed", "public-archive-storage-failed").
Result<void> migrate_schema(Connection& connection);

// 16 → 19 for "zorv.sqlite3" in `data_directory`, with the archive library binding. `stop` is
// asked before each commit; its code rolls the step back. Answers the bound library of the
// archive's final check, which the ready storage keeps.
// Errors: "archive-library-repair-required", "sqlite-invalid-content-library", backup codes,
// the archive library's codes, storage codes.
Result<std::shared_ptr<const BoundArchiveLibrary>> migrate_to_v19(const std::filesystem::path& data_directory,
                                                                  ArchiveLibraryContext& archive,
                                                                  const StopTest& stop);

// The one integrity check of a main database or its backup: supported version, "PRAGMA
// quick_check" answering exactly "ok", no foreign-key violation, then the checks of the
// version's own tables. With a phase marker, it is set to 1 before the quick check and 2 before
// the foreign-key check, and both phases are timed.
// Errors: "sqlite-unsupported-schema", "sqlite-integrity-failed",
// "archive-library-repair-required", "sqlite-invalid-content-library",
// the guide projection codes, "sqlite-invalid-archive-bookmarks",
// "sqlite-invalid-public-archive-schema", storage codes.
Result<void> check_database_integrity(Connection& connection,
                                      std::uint8_t* phase_marker = nullptr);

// Errors: "sqlite-invalid-content-library" when a stored preference is neither 'live' nor
// 'zorvtra'; storage codes.
Result<void> check_content_library(Connection& connection);

// The per-version table checks that the integrity check and the recovery inspection share.
// Errors: "guide-projection-schema-invalid", "guide-projection-limit",
// "guide-projection-policy-unsupported" and "guide-projection-state-invalid" (the guide
// projection table of version 18 on), "sqlite-invalid-archive-bookmarks" (15 and 16),
// "sqlite-invalid-public-archive-schema" (16), mapped storage codes.
Result<void> ensure_guide_projection_table(Connection& connection);
Result<void> read_archive_bookmarks(Connection& connection);
Result<void> check_provider_catalog(Connection& connection);

// Where a failure means the library and the main database no longer match.
inline Error map_repair_required(const Error& error) {
  return Error{"archive-library-repair-required", error.code};
}

}  // namespace zorvex::database
