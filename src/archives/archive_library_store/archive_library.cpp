/*
 * Moves the archive data out of the main database into a library file with a backup, and ties the
 * two together through an authority record in the data directory. Migration leaves the record
 * prepared, binding makes it active once everything agrees, and the final check accepts only an
 * active record before it hands out a handle. The ArchiveLibrary methods that migrate, ensure,
 * bind or check need lock_for_preparation first. A step that stops halfway is picked up by the
 * next migration from the files and the record it finds.
 */
#include "archives/archive_library_store/archive_library.h"

#include <chrono>
#include <system_error>

#include "archives/archive_library_store/archive_library_domain.h"
#include "archives/archive_library_store/archive_library_repair.h"
#include "archives/archive_library_store/archive_library_schema.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "database/query_helpers.h"
#include "database/storage_backup_policy.h"
#include "database/storage_errors.h"
#include "database/storage_timings.h"

namespace zorvex::archives {
namespace {

namespace fs = std::filesystem;
using database::Connection;

// What identifies the data in the main database that a library was made from. The same three
// values are kept in the binding, so a later run can tell whether the library still belongs to
// this data.
struct LegacyFacts {
  std::string imported_digest;
  std::int64_t source_revision = 0;
  std::int64_t source_bookmark_revision = 0;
};

// The namespace token and the migration id are left out, because they are made anew for each
// library and cannot be derived from the main database.
bool matches(const Binding& binding, const LegacyFacts& facts) {
  return binding.imported_digest == facts.imported_digest && binding.source_revision == facts.source_revision &&
         binding.source_bookmark_revision == facts.source_bookmark_revision;
}

// Both reads must see the same state of `main`, so the caller holds a transaction open around this
// call.
Result<LegacyFacts> read_legacy_facts(Connection& main, const LibraryCheck& check) {
  auto digest = validate_archive_library_domain(main, check);
  if (!digest) return std::unexpected(digest.error());
  auto revisions = read_bookmark_meta_revision(main);
  if (!revisions) return std::unexpected(revisions.error());
  // The first number is the catalog revision and the second the bookmark revision. Either one
  // below zero counts as damage and stops the migration before any library file is made.
  if (revisions->first < 0 || revisions->second < 0) {
    return fail("archive-library-integrity-failed", "negative legacy revision");
  }
  return LegacyFacts{*digest, revisions->first, revisions->second};
}

// The new library in a temporary file, filled from the main database, moved into place, its
// backup made from it; the caller writes the record.
Result<Binding> create_fresh(Connection& main, const fs::path& directory, const LegacyFacts& facts,
                             const LibraryCheck& check) {
  auto namespace_token = new_archive_token();
  if (!namespace_token) return std::unexpected(namespace_token.error());
  auto migration_id = new_archive_token();
  if (!migration_id) return std::unexpected(migration_id.error());
  const Binding binding{*namespace_token, *migration_id, facts.imported_digest, facts.source_revision,
                        facts.source_bookmark_revision};
  // The library is filled under a temporary name, so its final name appears only once the content
  // is complete, inspected and committed.
  auto file = create_archive_temp_file(directory);
  if (!file) return std::unexpected(file.error());
  {
    // This block ends the transaction and closes the connection before the file is moved; the
    // transaction is declared later and so is destroyed first.
    auto library = open_archive_library_connection(file->path(), true, false);
    if (!library) return std::unexpected(library.error());
    if (auto made = create_archive_library_schema(*library); !made) return std::unexpected(made.error());
    auto transaction = database::Transaction::begin(*library, "BEGIN DEFERRED");
    if (!transaction) return library_failure(transaction.error());
    // Any rows the schema step put into the two meta tables are removed before the copy, so they
    // cannot mix with what comes from the main database.
    if (auto cleared = library->execute_batch("DELETE FROM archive_catalog_meta_v1;DELETE FROM archive_bookmark_meta_v1;");
        !cleared) {
      return library_failure(cleared.error());
    }
    auto copied = copy_archive_library_domain(main, *library, check);
    if (!copied) return std::unexpected(copied.error());
    const std::string text = binding_json(binding);
    // The digest is computed over the same binding and zero counters that the row below stores, so
    // the three places must change together. Zero counters also mark a library not written since
    // its migration, which later runs test for.
    const ArchiveNamespaceState state{binding, {}, 0, 0, facts.source_revision, facts.source_bookmark_revision};
    const std::string digest = archive_namespace_digest(state, facts.imported_digest);
    auto inserted = database::execute_with_params(*library, "INSERT INTO archive_namespace_meta_v1 VALUES(1,?1,0,0,?2)",
                                                  {std::string_view(text), std::string_view(digest)});
    if (!inserted) return library_failure(inserted.error());
    // Inspected inside the open transaction, so content that fails is not committed and the file
    // does not reach its final name.
    if (auto inspected = inspect_archive_library(*library, false, check); !inspected) {
      return std::unexpected(inspected.error());
    }
    if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
    if (auto committed = transaction->commit(); !committed) return library_failure(committed.error());
  }
  // The last chance to stop before the file is put in place.
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  const fs::path primary = directory / kArchiveDatabaseName;
  if (auto persisted = persist_archive_file(std::move(*file), primary); !persisted) {
    return std::unexpected(persisted.error());
  }
  // Opened again under its final name, so the backup is made from the file that will be used. If
  // this or the backup fails, the primary stays behind without a record and the next migration
  // goes to adopt.
  auto placed = open_archive_library_connection(primary, false, false);
  if (!placed) return std::unexpected(placed.error());
  if (auto restored = restore_archive_copy(*placed, directory / kArchiveBackupName, check); !restored) {
    return std::unexpected(restored.error());
  }
  return binding;
}

// Files left by a migration that stopped before its record: usable only when bound to this very
// legacy data and never written since.
Result<Binding> adopt(const fs::path& directory, const LegacyFacts& facts, const LibraryCheck& check) {
  std::optional<ArchiveNamespaceState> chosen;
  // The primary is looked at first, so its state is the one chosen when both copies can be read.
  for (auto name : {kArchiveDatabaseName, kArchiveBackupName}) {
    auto inspected = inspect_archive_copy(directory / name, check);
    if (!inspected) {
      const auto& code = inspected.error().code;
      // A damaged or oversized copy is passed over because the other may still serve. Other errors
      // say nothing about the content, so they end the attempt instead of condemning the copy.
      if (code != "archive-library-limit" && code != "archive-library-integrity-failed") {
        return std::unexpected(inspected.error());
      }
      continue;
    }
    // The loop goes on after a choice, so an error of the second kind on the backup still stops
    // the adoption.
    if (*inspected && !chosen) chosen = **inspected;
  }
  if (!chosen) return repair_required("no usable left-behind copy");
  // The copy must come from exactly this data and have both counters at zero. A copy from an
  // earlier revision of the main database, or one with later writes, is refused rather than
  // overwritten.
  if (!matches(chosen->binding, facts) || chosen->sequence != 0 || chosen->epoch != 0) {
    return repair_required("left-behind copy does not match the legacy data");
  }
  auto state = repair_archive_library(directory, chosen->binding, check);
  if (!state) return std::unexpected(state.error());
  // Tested again on the state the repair answers with, because the test above covered only the
  // chosen copy.
  if (state->sequence != 0 || state->epoch != 0) return repair_required("left-behind copy was written");
  return chosen->binding;
}

// Passes the result through unchanged, but a failure first drops the cached validation, so the
// next attempt cannot rest on an earlier success.
Result<void> clear_on_failure(const ArchiveLibraryLock& lock, Result<void> result) {
  if (!result) clear_archive_validation_cache(lock);
  return result;
}

// Reads the authority record and accepts it only for this very binding. The phase is left to the
// caller, since a prepared record is enough for some steps and not for others.
Result<Witness> record_with(const fs::path& data_directory, const Binding& binding) {
  if (auto valid = validate_archive_binding(binding); !valid) return std::unexpected(valid.error());
  auto record = read_archive_authority(data_directory);
  if (!record) return std::unexpected(record.error());
  if (!*record) return repair_required("no authority record");
  // All fields are compared here, tokens included, unlike in `matches`: two libraries made from
  // the same data are still different libraries.
  if ((*record)->binding != binding) return repair_required("authority record of another library");
  return std::move(**record);
}

// The last member tells whether the record is active.
database::ArchiveAuthority authority_of(const Witness& witness) {
  return {binding_json(witness.binding), witness.binding.imported_digest, witness.phase == WitnessPhase::active};
}

}  // namespace

bool any_library_file_exists(const fs::path& directory, const std::vector<std::string_view>& names) {
  for (auto name : names) {
    std::error_code error;
    // symlink_status does not follow links, so a link whose target is gone still counts as a file
    // in the way.
    if (fs::exists(fs::symlink_status(directory / name, error))) return true;
  }
  return false;
}

Result<Binding> migrate_archive_library(Connection& main, const ArchiveLibraryLock& lock, const fs::path& data_directory,
                                        const LibraryCheck& check) {
  // Dropped at the start because the steps below may create or repair the files that a cached
  // result describes.
  clear_archive_validation_cache(lock);
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  auto version = database::read_user_version(main);
  if (!version) return std::unexpected(database::storage_operation_error(version.error()));
  // Any other version, 15 or 17 alike, is refused before the record or a library file is touched.
  if (*version != 16) return fail("archive-library-schema-unsupported", "main database " + std::to_string(*version));
  // One snapshot of the legacy data for the digest, the revisions and the copied rows.
  auto snapshot = database::Transaction::begin(main, "BEGIN DEFERRED");
  if (!snapshot) return std::unexpected(database::storage_operation_error(snapshot.error()));
  auto facts = read_legacy_facts(main, check);
  if (!facts) return std::unexpected(facts.error());
  auto record = read_archive_authority(data_directory);
  if (!record) return std::unexpected(record.error());
  // A record means an earlier run got as far as writing it. The library is then repaired and its
  // binding returned, with no new tokens and no second copy. A record that is already active, or
  // that belongs to other data, is refused.
  if (*record) {
    const auto& witness = **record;
    if (witness.phase != WitnessPhase::prepared || !matches(witness.binding, *facts)) {
      return repair_required("authority record does not match the legacy data");
    }
    auto directory = archive_library_directory(data_directory, false);
    if (!directory) return std::unexpected(directory.error());
    auto state = repair_archive_library(*directory, witness.binding, check);
    if (!state) return std::unexpected(state.error());
    // After a write the library holds more than the main database does, so it can no longer stand
    // for a fresh migration.
    if (state->sequence != 0 || state->epoch != 0) return repair_required("prepared library was written");
    return witness.binding;
  }
  auto directory = archive_library_directory(data_directory, true);
  if (!directory) return std::unexpected(directory.error());
  // Without a record, files in the directory come from a run that stopped early. They are adopted
  // if they fit and never silently replaced; only an empty place gets a new library.
  auto binding = any_library_file_exists(*directory, {kArchiveDatabaseName, kArchiveBackupName})
                     ? adopt(*directory, *facts, check)
                     : create_fresh(main, *directory, *facts, check);
  if (!binding) return binding;
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  // Written after both files are in place, so a record always points to a finished library. A stop
  // before this line leads the next run to adopt, a stop after it to the record branch above.
  if (auto written = write_archive_authority(data_directory, *binding, WitnessPhase::prepared); !written) {
    return std::unexpected(written.error());
  }
  // Nothing here writes to `main`; the commit only ends the snapshot. If it fails, the record
  // already stands and a repeated call continues from it.
  if (auto committed = snapshot->commit(); !committed) {
    return std::unexpected(database::storage_operation_error(committed.error()));
  }
  return binding;
}

Result<void> ensure_archive_library(const ArchiveLibraryLock& lock, const fs::path& data_directory,
                                    const Binding& binding, const LibraryCheck& check) {
  // Either phase is accepted, so this also serves between migration and activation.
  auto record = record_with(data_directory, binding);
  if (!record) return clear_on_failure(lock, std::unexpected(record.error()));
  auto state = validate_archive_library(lock, binding, check);
  if (!state) return clear_on_failure(lock, std::unexpected(state.error()));
  return {};
}

Result<void> bind_archive_authority(const ArchiveLibraryLock& lock, const fs::path& data_directory,
                                    const Binding& binding, Connection& main, const LibraryCheck& check) {
  database::ScopedArchiveTiming timing(database::ArchiveOperation::Activate, database::ArchivePhase::Call);
  // The steps sit in a lambda so that each early return passes through clear_on_failure at the
  // end.
  const auto steps = [&]() -> Result<void> {
    auto record = record_with(data_directory, binding);
    if (!record) return std::unexpected(record.error());
    auto has_row = database::table_exists(main, "archive_authority_binding_v1");
    if (!has_row) return std::unexpected(database::storage_operation_error(has_row.error()));
    // The main database may not be bound yet, so a missing table is accepted. Once the table
    // exists, its binding must be readable and equal to the one asked for.
    if (*has_row) {
      auto stored = database::ensure_archive_authority_binding(main);
      if (!stored) return std::unexpected(stored.error());
      auto parsed = parse_archive_binding(*stored);
      if (!parsed) return repair_required("main database binding unreadable");
      if (*parsed != binding) return repair_required("main database bound to another library");
    }
    if (auto state = validate_archive_library(lock, binding, check); !state) return std::unexpected(state.error());
    if (auto go_on = run_check(check); !go_on) return go_on;
    // Calling again after activation validates everything once more but leaves the record as it
    // is.
    if (record->phase == WitnessPhase::active) return {};
    // Comes last: the record turns active only after the record, the main database and the library
    // have agreed on the binding.
    return write_archive_authority(data_directory, binding, WitnessPhase::active);
  };
  return clear_on_failure(lock, steps());
}

Result<ArchiveLibraryHandle> check_archive_authority_binding(const ArchiveLibraryLock& lock, const fs::path& data_directory,
                                                             const Binding& binding, const LibraryCheck& check) {
  database::ScopedArchiveTiming timing(database::ArchiveOperation::Activate, database::ArchivePhase::Call);
  const auto steps = [&]() -> Result<void> {
    auto record = record_with(data_directory, binding);
    if (!record) return std::unexpected(record.error());
    // A prepared record means the activation was not finished, so no handle is given out for it.
    if (record->phase != WitnessPhase::active) return repair_required("authority record not active");
    auto state = validate_archive_library(lock, binding, check);
    if (!state) return std::unexpected(state.error());
    return {};
  };
  if (auto checked = clear_on_failure(lock, steps()); !checked) return std::unexpected(checked.error());
  return ArchiveLibraryHandle{data_directory, binding};
}

// The pointer refers to the member itself, so it is good only as long as this object lives and its
// lock is not replaced.
Result<const ArchiveLibraryLock*> ArchiveLibrary::held() const {
  if (!lock_) return fail("archive-library-storage-failed", "the preparation lock is not held");
  return &*lock_;
}

Result<void> ArchiveLibrary::lock_for_preparation(const fs::path& data_directory) {
  // The wait is zero milliseconds, so preparation does not sit waiting for another holder of the
  // lock.
  auto lock = lock_archive_library(data_directory, LibraryAccess::Exclusive, std::chrono::milliseconds{0});
  if (!lock) return std::unexpected(lock.error());
  lock_ = std::move(*lock);
  // Temporary copies an interrupted restore or migration left behind are never read; with the
  // exclusive lock held no one is writing one now, so they go (each can be a whole copy).
  std::error_code error;
  for (const auto& stale : database::list_stale_temp_files(data_directory / kArchiveLibraryDirectory)) {
    // A file that cannot be removed is ignored, since it costs only space; the error argument
    // keeps the call from throwing.
    fs::remove(stale, error);
  }
  return {};
}

Result<void> ArchiveLibrary::check_root(const fs::path& data_directory) {
  // With the lock held, the directory is checked against the lock; without it, against the path
  // this object was given.
  if (lock_) return check_archive_library_root(*lock_, data_directory);
  std::error_code error;
  // Equal paths are settled without touching the disk. fs::equivalent then accepts another
  // spelling of the same directory, such as one through a link.
  if (data_directory == data_directory_ || fs::equivalent(data_directory, data_directory_, error)) return {};
  return fail("archive-library-root-mismatch", data_directory.string());
}

Result<std::optional<database::ArchiveAuthority>> ArchiveLibrary::read_authority() {
  auto record = read_archive_authority(data_directory_);
  if (!record) return std::unexpected(record.error());
  // A missing record is an ordinary answer, an empty optional, and is kept apart from a record
  // that could not be read.
  if (!*record) return std::optional<database::ArchiveAuthority>{};
  return std::optional<database::ArchiveAuthority>(authority_of(**record));
}

Result<database::ArchiveAuthority> ArchiveLibrary::migrate_library(Connection& main) {
  auto lock = held();
  if (!lock) return std::unexpected(lock.error());
  auto binding = migrate_archive_library(main, **lock, data_directory_, {});
  if (!binding) return std::unexpected(binding.error());
  // The flag is false because migration ends with a prepared record on each of its paths;
  // bind_authority makes it active later.
  return database::ArchiveAuthority{binding_json(*binding), binding->imported_digest, false};
}

Result<void> ArchiveLibrary::ensure_library(const database::ArchiveAuthority& authority) {
  auto lock = held();
  if (!lock) return std::unexpected(lock.error());
  // The binding travels through the database layer as text and is parsed here before it is
  // compared with anything on disk.
  auto binding = parse_archive_binding(authority.binding);
  if (!binding) return std::unexpected(binding.error());
  return ensure_archive_library(**lock, data_directory_, *binding, {});
}

Result<void> ArchiveLibrary::bind_authority(const database::ArchiveAuthority& authority, Connection& main) {
  auto lock = held();
  if (!lock) return std::unexpected(lock.error());
  auto binding = parse_archive_binding(authority.binding);
  if (!binding) return std::unexpected(binding.error());
  return bind_archive_authority(**lock, data_directory_, *binding, main, {});
}

Result<std::shared_ptr<const database::BoundArchiveLibrary>> ArchiveLibrary::check_authority_binding(
    const std::string& binding) {
  auto lock = held();
  if (!lock) return std::unexpected(lock.error());
  auto parsed = parse_archive_binding(binding);
  if (!parsed) {
    // Cleared here because this return comes before check_archive_authority_binding, which clears
    // the cache for its own failures.
    clear_archive_validation_cache(**lock);
    return repair_required("main database binding unreadable");
  }
  auto handle = check_archive_authority_binding(**lock, data_directory_, *parsed, {});
  if (!handle) return std::unexpected(handle.error());
  // The handle is wrapped in a shared const object, so the database layer holds it through its
  // base type and cannot change it.
  return std::make_shared<const StoredArchiveLibraryHandle>(std::move(*handle));
}

Result<std::string> ArchiveLibrary::legacy_domain_digest(Connection& main) {
  // The same digest that migration stores as `imported_digest`, so the two can be compared
  // directly.
  return validate_archive_library_domain(main, {});
}

}  // namespace zorvex::archives
