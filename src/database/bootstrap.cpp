/*
 * Takes a data directory from an unchecked path to a database that is ready for use.
 * prepare_storage_root readies the directory, takes the library's preparation lock and holds it
 * through the directory checks, the bootstrap and the final migration step. bootstrap_database
 * then chooses the path: a sound database is left alone, an outdated one is backed up and migrated
 * in place, and a damaged or missing one goes to recover, which restores the backup or creates a
 * new file. Where an archive authority exists, the database or backup about to be used must also
 * match it.
 */
#include "database/bootstrap.h"

#include <sqlite3.h>
#include <sys/statfs.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "common/atomic_file.h"
#include "database/backup_gate.h"
#include "database/connections.h"
#include "database/data_directory.h"
#include "database/migrations.h"
#include "database/query_helpers.h"
#include "database/existing_database.h"
#include "database/schema.h"
#include "database/storage_backup_policy.h"
#include "database/storage_errors.h"
#include "database/storage_timings.h"

namespace zorvex::database {
namespace {

namespace fs = std::filesystem;

// The explicit length of 16 keeps the terminating zero byte, which belongs to the header; built
// from the literal alone, the view would stop after 15 characters.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

bool exists_regular(const fs::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a link to a regular file counts as absent, as does a
  // path whose status cannot be read.
  return fs::is_regular_file(fs::symlink_status(path, error));
}

std::optional<fs::path> first_side_file(const fs::path& database) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path side = database;
    // Appends to the whole file name without a separator, as SQLite does: "zorv.sqlite3" gives
    // "zorv.sqlite3-wal".
    side += suffix;
    std::error_code error;
    if (fs::exists(fs::symlink_status(side, error))) return side;
  }
  return std::nullopt;
}

bool has_sqlite_header(const fs::path& database) {
  std::ifstream in(database, std::ios::binary);
  std::array<char, 16> header{};
  // A file shorter than 16 bytes, an empty one included, fails this read and counts as having no
  // header.
  if (!in.read(header.data(), header.size())) return false;
  return std::string_view(header.data(), header.size()) == kSqliteHeader;
}

void remove_stale_temporary_files(const fs::path& directory) {
  std::error_code error;
  // Cleaning up is best effort: the error code overload does not throw for a file that cannot be
  // removed, and the loop moves on.
  for (const auto& file : list_stale_temp_files(directory)) fs::remove(file, error);
}

Result<void> ensure_local_volume(const fs::path& directory) {
  struct statfs info {};
  if (::statfs(directory.c_str(), &info) != 0) return fail("storage-directory-unavailable");
  if (is_network_filesystem(static_cast<std::int64_t>(info.f_type))) {
    return fail("sqlite-local-volume-required");
  }
  return {};
}

Result<void> refresh_projection(Connection& connection, const BootstrapHooks& hooks) {
  // A hook that is not set counts as a successful repair.
  return hooks.refresh_projection ? hooks.refresh_projection(connection) : Result<void>{};
}

// Migration, the catalog's projection repair, then the final integrity check.
Result<void> migrate_and_check(Connection& connection, const BootstrapHooks& hooks) {
  {
    ScopedTiming timing(TimingKind::RecoveryMigration);
    if (auto migrated = migrate_schema(connection); !migrated) return migrated;
  }
  // The repair needs the migrated schema, and the integrity check comes last so that it covers
  // what both steps wrote.
  if (auto refreshed = refresh_projection(connection, hooks); !refreshed) return refreshed;
  ScopedTiming timing(TimingKind::RecoveryFinalIntegrity);
  return check_database_integrity(connection);
}

Result<void> upgrade(const StorageRoot& root, const BootstrapHooks& hooks) {
  auto connection = open_main_database(root.database(), false, 2);
  if (!connection) return std::unexpected(connection.error());
  auto version = read_user_version(*connection);
  if (!version) return std::unexpected(storage_operation_error(version.error()));
  // The projection's query version is the catalog's to judge; until it can say the stored one
  // is current, every upgrade backs up first.
  if (auto saved = backup_and_verify_database(root.data_directory, *connection, {},
                                              BackupMode::Startup);
      !saved) {
    // A failed backup ends the upgrade here, before the migration changes the live database.
    return saved;
  }
  return migrate_and_check(*connection, hooks);
}

Result<void> copy_file_into(const fs::path& source, TemporaryFile& target) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return fail("sqlite-recovery-failed", "open " + source.string());
  std::array<char, 1 << 16> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    // The last chunk is usually short and sets the fail state, yet its bytes must still be
    // written, so the count decides. A file of 100000 bytes gives 65536, then 34464, and the loop
    // ends; one of 131072 bytes gives two full chunks, then zero and the break.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    if (auto written = target.write(std::string_view(buffer.data(), got)); !written) {
      return fail("sqlite-recovery-failed", written.error().context);
    }
  }
  // Reaching the end also sets the fail state, so bad() is what tells a real read error from a
  // normal finish.
  if (in.bad()) return fail("sqlite-recovery-failed", "read " + source.string());
  return {};
}

Result<void> restore_from_backup(const StorageRoot& root, const std::optional<ArchiveAuthority>& authority,
                                 ArchiveLibraryContext& archive, const BootstrapHooks& hooks) {
  {
    // The backup is proven sound, and bound to the archive if there is an authority, before
    // anything in the directory changes. The block ends the connection's life before the file is
    // copied byte by byte.
    auto backup = open_main_database(root.backup(), true, 2);
    if (!backup) return std::unexpected(backup.error());
    if (auto checked = check_database_integrity(*backup); !checked) return checked;
    if (authority) {
      auto bound = check_archive_binding(*backup, *authority, archive);
      if (!bound) return std::unexpected(bound.error());
      if (!*bound) return fail("archive-library-repair-required");
    }
  }
  // A journal or WAL beside the database belongs to the file being replaced. SQLite could apply it
  // to the restored file and corrupt it, so the restore refuses to go on while one is there.
  if (first_side_file(root.database())) return fail("sqlite-recovery-journal-present");
  auto copy = TemporaryFile::create(root.data_directory);
  if (!copy) return fail("sqlite-recovery-failed", copy.error().context);
  if (auto copied = copy_file_into(root.backup(), *copy); !copied) return copied;
  // The contents are flushed before the move, so that after a power loss the final name does not
  // refer to data that was not yet written.
  if (auto synced = copy->sync(); !synced) return fail("sqlite-recovery-failed");
  if (auto moved = copy->move_over(root.database()); !moved) return fail("sqlite-recovery-failed");
  // Unlike in create_database, migration follows the move and works in place: if it fails, the
  // restored file already stands under the final name, and the next start inspects it there.
  auto connection = open_main_database(root.database(), false, 2);
  if (!connection) return std::unexpected(connection.error());
  return migrate_and_check(*connection, hooks);
}

Result<void> create_database(const StorageRoot& root, const BootstrapHooks& hooks) {
  // Legacy records that cannot be trusted stop the creation: nothing is created over them.
  auto legacy = import_legacy_record_pair(root.data_directory, hooks.legacy_checks);
  if (!legacy) return std::unexpected(legacy.error());
  auto file = TemporaryFile::create(root.data_directory);
  if (!file) return fail("sqlite-create-failed", file.error().context);
  {
    // The new database is built entirely in the temporary file. This block ends the connection's
    // life before the file is flushed and moved.
    auto connection = open_main_database(file->path(), false, 2);
    if (!connection) return std::unexpected(connection.error());
    {
      auto transaction = Transaction::begin(*connection, "BEGIN IMMEDIATE");
      if (!transaction) return storage_failure(transaction.error());
      // A new database starts at the first schema and then runs through migrate_schema, the same
      // route an old database takes.
      if (auto created = connection->execute_batch(schema::kVersion1); !created) {
        return storage_failure(created.error());
      }
      if (auto committed = transaction->commit(); !committed) {
        return storage_failure(committed.error());
      }
    }
    {
      ScopedTiming timing(TimingKind::RecoveryMigration);
      if (auto migrated = migrate_schema(*connection); !migrated) return migrated;
    }
    if (hooks.import_legacy_records) {
      // Runs after the migration, so the records go into the current schema, and before the
      // projection repair, so that the repair sees them.
      if (auto imported = hooks.import_legacy_records(*connection, *legacy); !imported) {
        return imported;
      }
    }
    if (auto refreshed = refresh_projection(*connection, hooks); !refreshed) return refreshed;
    ScopedTiming timing(TimingKind::RecoveryFinalIntegrity);
    if (auto checked = check_database_integrity(*connection); !checked) return checked;
  }
  if (auto synced = file->sync(); !synced) return fail("sqlite-create-failed");
  if (auto moved = file->move_over(root.database()); !moved) return fail("sqlite-create-failed");
  return {};
}

// Recovery: restore from the backup, or create a new database when nothing exists.
Result<void> recover(const StorageRoot& root, const std::optional<ArchiveAuthority>& authority,
                     ArchiveLibraryContext& archive, const BootstrapHooks& hooks) {
  // An existing backup settles the matter: if restoring it fails, that error is returned and no
  // new database is created.
  if (exists_regular(root.backup())) return restore_from_backup(root, authority, archive, hooks);
  // Without a backup, a database judged damaged is left untouched; creating a new one would
  // overwrite what might still be salvaged.
  if (exists_regular(root.database())) return fail("sqlite-recovery-unavailable");
  // An authority means a library already exists, and a new, empty database would not belong to it.
  if (authority) return fail("archive-library-repair-required");
  return create_database(root, hooks);
}

// The record of the library beside the database, proven sound against it when there is one.
Result<std::optional<ArchiveAuthority>> archive_authority(ArchiveLibraryContext& archive) {
  auto authority = archive.read_authority();
  // Passes on both a read failure and the valid answer that there is no authority; the library
  // check needs one to work with.
  if (!authority || !*authority) return authority;
  ScopedArchiveTiming timing(ArchiveOperation::RecoveryHandoff, ArchivePhase::Call);
  if (auto ensured = archive.ensure_library(**authority); !ensured) return std::unexpected(ensured.error());
  return authority;
}

Result<void> check_binding(const StorageRoot& root, const ArchiveAuthority& authority,
                           ArchiveLibraryContext& archive) {
  auto connection = open_main_database(root.database(), true, 2);
  if (!connection) return std::unexpected(connection.error());
  auto bound = check_archive_binding(*connection, authority, archive);
  if (!bound) return std::unexpected(bound.error());
  if (!*bound) return fail("archive-library-repair-required");
  return {};
}

}  // namespace

bool is_network_filesystem(std::int64_t type) {
  // The comparison is made in 64 bits because values such as 0xFF534D42 do not fit a signed 32-bit
  // integer.
  static constexpr std::array<std::int64_t, 10> kNetwork = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x65735546,  // FUSE
      0x73757245,  // CODA
      0x5346414F,  // AFS
      0x00C36400,  // Ceph
      0x01021997,  // 9P
      0x47504653,  // GPFS
  };
  for (auto known : kNetwork) {
    if (known == type) return true;
  }
  return false;
}

Result<StorageRoot> check_storage_directory(const fs::path& directory, bool database_required,
                                            ArchiveLibraryContext& archive,
                                            const BootstrapHooks& hooks) {
  if (auto checked = archive.check_root(directory); !checked) return std::unexpected(checked.error());
  if (auto checked = ensure_no_storage_links(directory); !checked) {
    return std::unexpected(checked.error());
  }
  std::error_code error;
  if (!fs::is_directory(directory, error)) return fail("storage-directory-unavailable");
  // The resolved path serves the volume check; the returned root keeps the directory as the caller
  // gave it.
  const fs::path canonical = fs::canonical(directory, error);
  if (error || !canonical.has_root_directory()) return fail("storage-directory-unavailable");
  if (auto local = ensure_local_volume(canonical); !local) return std::unexpected(local.error());
  // Waits until the directory has passed its checks, so nothing is deleted from a refused one, and
  // precedes the bootstrap, which creates temporary files of its own.
  remove_stale_temporary_files(directory);
  StorageRoot root{directory, database_required};
  if (auto booted = bootstrap_database(root, archive, hooks); !booted) {
    return std::unexpected(booted.error());
  }
  return root;
}

Result<void> bootstrap_database(const StorageRoot& root, ArchiveLibraryContext& archive,
                                const BootstrapHooks& hooks) {
  auto authority = archive_authority(archive);
  if (!authority) return std::unexpected(authority.error());
  if (auto checked = ensure_no_storage_links(root.database()); !checked) return checked;
  if (auto checked = ensure_no_storage_links(root.backup()); !checked) return checked;
  const bool present = exists_regular(root.database());
  // A required database that is missing is an error even when a backup exists; recovery is not
  // tried.
  if (root.database_required && !present) return fail("sqlite-required-database-missing");
  if (!present) return recover(root, *authority, archive, hooks);
  // With an intact header SQLite can still apply a leftover journal on opening, so inspection goes
  // ahead. Without one, a restore would have to discard the journal's changes, so the start stops
  // here.
  if (first_side_file(root.database()) && !has_sqlite_header(root.database())) {
    return fail("sqlite-recovery-journal-present");
  }
  auto outcome = inspect_recovery(root.database(), hooks.projection_current);
  if (!outcome) return std::unexpected(outcome.error());
  // A damaged database cannot be relied on to answer the binding query; restore_from_backup checks
  // the backup against the authority instead.
  if (*authority && *outcome != RecoveryVerdict::Damaged) {
    if (auto bound = check_binding(root, **authority, archive); !bound) return bound;
  }
  switch (*outcome) {
    case RecoveryVerdict::Ready:
      return {};
    case RecoveryVerdict::NeedsPreparation:
      return upgrade(root, hooks);
    case RecoveryVerdict::Damaged:
      break;
  }
  return recover(root, *authority, archive, hooks);
}

namespace {

// The directory exists (created when it was not known to), holds no link and can be written.
Result<void> ready_data_directory(const StorageLocation& location) {
  if (auto checked = ensure_no_storage_links(location.directory); !checked) return checked;
  std::error_code error;
  // A directory not known to exist is created with its parents; one recorded as present but now
  // gone gets a different error and is not recreated.
  if (!location.directory_present) {
    fs::create_directories(location.directory, error);
    if (error) return fail("storage-directory-unavailable");
  } else if (!fs::is_directory(location.directory, error)) {
    return fail("storage-choice-directory-unavailable");
  }
  // Repeated because the directories may have come into being since the first check.
  if (auto checked = ensure_no_storage_links(location.directory); !checked) return checked;
  return probe_directory_writable(location.directory);
}

}  // namespace

Result<ReadyStorage> prepare_storage_root(const StorageLocation& location,
                                          ArchiveLibraryContext& archive,
                                          const BootstrapHooks& hooks) {
  if (location.failure) return fail(*location.failure);
  ScopedTiming timing(TimingKind::StoreOpen);
  if (auto ready = ready_data_directory(location); !ready) return std::unexpected(ready.error());
  // Held until this preparation ends, so no other process prepares or migrates the same
  // library meanwhile; library operations take the lock themselves afterwards.
  auto library_lock = [&] {
    // Lives inside the lambda so that it measures the wait for the lock and not the work done
    // under it.
    ScopedTiming wait(TimingKind::RootLock);
    return archive.lock_for_preparation(location.directory);
  }();
  if (!library_lock) return std::unexpected(library_lock.error());
  // Declared after the lock is known to be held, so a failed attempt releases nothing. From here
  // on the lock is given up on each way out, after the return value has been built.
  struct Release {
    ArchiveLibraryContext& archive;
    ~Release() { archive.release_preparation_lock(); }
  } release{archive};
  auto root = check_storage_directory(location.directory, location.database_present, archive, hooks);
  if (!root) return std::unexpected(root.error());
  auto bound = migrate_to_v19(root->data_directory, archive, [] { return Result<void>{}; });
  if (!bound) return std::unexpected(bound.error());
  return ReadyStorage{*root, location.mode, std::move(*bound)};
}

}  // namespace zorvex::database
