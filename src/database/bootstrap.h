// Database bootstrap and recovery. At start-up (and on a retry or a change of directory) the
// chosen data directory is checked and left with a usable "zorv.sqlite3" at version 16 or
// later: an existing database is inspected and upgraded after a verified backup, a damaged or
// missing one is restored from "zorv.sqlite3.backup", or a new one is created. A new or
// restored database is assembled in a temporary file and moved into place in one step, so a
// failure leaves "zorv.sqlite3" as it was. Runs on the start-up job only, never concurrently
// with itself or with other storage work on the directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/error.h"
#include "database/archive_binding.h"
#include "database/existing_database.h"
#include "database/sqlite.h"
#include "database/storage_cell.h"
#include "database/storage_root.h"

namespace zorvex::database {

// What bootstrap takes from the record store and the catalog: the seeding of a new database
// with the legacy records (inside one immediate transaction; the default seeds nothing), the
// catalog's check that its projection is current (see inspect_recovery) and its repair of a
// stale one, run in a transaction of its own once the schema is migrated (the default repairs
// nothing); a failed repair fails the bootstrap.
struct BootstrapHooks {
  LegacyRecordChecks legacy_checks;
  std::function<Result<void>(Connection&, const RecordPair&)> import_legacy_records;
  ProjectionCurrentCheck projection_current;
  std::function<Result<void>(Connection&)> refresh_projection;
};

// True for the statfs types of network and FUSE file systems (never local).
bool is_network_filesystem(std::int64_t statfs_type);

// Checks the directory, removes stale temporary files and bootstraps the database.
// Errors: "storage-directory-unavailable", "sqlite-local-volume-required",
// "storage-link-refused", "archive-library-root-mismatch" and bootstrap_database's codes.
Result<StorageRoot> check_storage_directory(const std::filesystem::path& directory,
                                            bool database_required,
                                            ArchiveLibraryContext& archive,
                                            const BootstrapHooks& hooks = {});

// Errors: "sqlite-required-database-missing", "sqlite-recovery-journal-present",
// "sqlite-recovery-unavailable", "sqlite-recovery-failed", "sqlite-create-failed",
// "archive-library-repair-required", and the codes of inspection, the legacy import,
// integrity, migration and backup.
Result<void> bootstrap_database(const StorageRoot& root, ArchiveLibraryContext& archive,
                                const BootstrapHooks& hooks = {});

// The storage preparation: check_storage_directory, then migrate_to_v19; the ready storage
// with the location's mode as its data mode. Errors: their codes.
Result<ReadyStorage> prepare_storage_root(const StorageLocation& location,
                                          ArchiveLibraryContext& archive,
                                          const BootstrapHooks& hooks = {});

}  // namespace zorvex::database
