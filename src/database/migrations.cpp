/*
 * Raises a database to schema version 19 in two stages and checks that its tables fit the version
 * it carries. migrate_schema climbs from versions 1 to 15 up to 16; migrate_to_v19 accepts 16 to
 * 19, so it has to come second. It ties the database to its archive library, backs up before its
 * schema changes and adds the later tables. Changes are mostly lists of Step functions run by
 * in_transaction, so a version number commits together with its tables. check_database_integrity
 * reuses several of the same table checks on a database at rest.
 */
#include "database/migrations.h"

#include <sqlite3.h>

#include <string>

#include "database/backup_gate.h"
#include "database/connections.h"
#include "database/guide_schema.h"
#include "database/query_helpers.h"
#include "database/schema.h"
#include "database/storage_errors.h"
#include "database/storage_timings.h"

namespace zorvex::database {
namespace {

using Step = std::function<Result<void>(Connection&)>;

constexpr const char* kOperationFailed = "sqlite-operation-failed";

// A batch whose failure reports `code` (busy and full keep their shared codes).
Step batch(std::string_view sql, std::string code = kOperationFailed) {
  // The step keeps `sql` as a view, so the text must outlive it. The schema constants do; a string
  // built on the spot works when the step is called within the same full expression, as
  // binding_row does for its DROP TABLE texts.
  return [sql, code = std::move(code)](Connection& connection) -> Result<void> {
    if (auto ran = connection.execute_batch(sql); !ran) {
      return std::unexpected(map_storage_error(ran.error(), code));
    }
    return {};
  };
}

// BEGIN IMMEDIATE, the steps in order, COMMIT; the first failure rolls everything back.
Result<void> in_transaction(Connection& connection, const std::vector<Step>& steps,
                            const std::string& code = kOperationFailed) {
  // IMMEDIATE takes the write lock at the start, so a competing writer is met here and not halfway
  // through the steps.
  auto transaction = Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(map_storage_error(transaction.error(), code));
  for (const auto& step : steps) {
    // A step's error is passed on as it is, so batches in one transaction can report different
    // codes; `code` covers just the begin and the commit.
    if (auto done = step(connection); !done) return done;
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(map_storage_error(committed.error(), code));
  }
  return {};
}

Result<std::int64_t> user_version(Connection& connection) {
  auto version = read_user_version(connection);
  if (!version) return std::unexpected(storage_operation_error(version.error()));
  return *version;
}

// --- Steps whose tables other areas own: the guide, channel health, catalog projection and
// the archive catalogs. Their texts are the schema's; their codes are the areas' own.

Result<void> migrate_health_schema(Connection& connection) {
  return in_transaction(connection, {batch(schema::kHealthVersion5)}, "health-sqlite-failed");
}

// Drops projection rows whose channel is gone. Projecting the remaining channels anew is the
// catalog's own work and happens when the catalog is next applied.
Step rebuild_catalog_projection() {
  return batch(
      "DELETE FROM catalog_projection WHERE channel_id NOT IN (SELECT id FROM channel);",
      "catalog-query-database-failed");
}

Step archive_tables_for(std::int64_t version) {
  // `version` is the one the migration started from, not the one reached so far. Starting from 3
  // or 12 both texts run, from 13 just the removal text, and from 14 neither, since those tables
  // already exist.
  return [version](Connection& connection) -> Result<void> {
    if (version <= 12) {
      if (auto made = batch(schema::kArchiveCatalogVersion13, "archive-database-failed")(connection);
          !made) {
        return made;
      }
    }
    if (version <= 13) {
      if (auto made = batch(schema::kArchiveRemovalVersion14, "archive-database-failed")(connection);
          !made) {
        return made;
      }
    }
    return {};
  };
}

Result<void> migrate_from(Connection& connection, std::int64_t version) {
  // The cases fall through, so a start at 10 runs the steps for 10, 11 and then 12 to 14.
  // Transactions commit one by one: after a failure the earlier steps stay, and the next call
  // enters the switch at the version they left behind.
  switch (version) {
    case 1:
    case 2:
      if (auto done = create_guide_schema(connection); !done) return done;
      if (auto done = in_transaction(connection, {batch(schema::kVersion3)}); !done) return done;
      [[fallthrough]];
    case 3:
    case 4:
      if (auto done = migrate_guide_channel_names(connection); !done) return done;
      if (auto done = migrate_health_schema(connection); !done) return done;
      [[fallthrough]];
    case 5:
      if (auto done = in_transaction(connection, {batch(schema::kPreferenceVersion6)}); !done) {
        return done;
      }
      [[fallthrough]];
    case 6:
      if (auto done = in_transaction(connection, {batch(schema::kPreferenceVersion7)}); !done) {
        return done;
      }
      [[fallthrough]];
    case 7:
      // The category columns are ensured in the same transaction as the version 8 batch and before
      // it, so a failure in either undoes both.
      if (auto done = in_transaction(
              connection, {ensure_guide_program_category_columns, batch(schema::kCadenceVersion8)});
          !done) {
        return done;
      }
      [[fallthrough]];
    case 8:
      // SQLite keeps user_version in the database header and rolls it back with the transaction. A
      // failure here therefore leaves version 8 without the projection table, and the step can
      // simply run again.
      if (auto done = in_transaction(
              connection, {batch(schema::kCatalogProjectionVersion9, "catalog-query-database-failed"),
                           batch("PRAGMA user_version=9;")});
          !done) {
        return done;
      }
      [[fallthrough]];
    case 9:
      if (auto done = in_transaction(connection, {batch(schema::kCategoryOverrideVersion10),
                                                  batch("PRAGMA user_version=10;"),
                                                  rebuild_catalog_projection()});
          !done) {
        return done;
      }
      [[fallthrough]];
    case 10:
      if (auto done = in_transaction(connection, {batch(schema::kAutomaticGuideUpdatesVersion11)});
          !done) {
        return done;
      }
      [[fallthrough]];
    case 11:
      if (auto done = in_transaction(
              connection,
              {batch(schema::kEndpointProjectionVersion12, "catalog-endpoint-database-failed"),
               batch("PRAGMA user_version=12;")});
          !done) {
        return done;
      }
      [[fallthrough]];
    case 12:
    case 13:
    case 14:
      // Versions 13 to 15 are not stored on the way: everything up to 16 lands in one transaction,
      // so a failure returns a database from version 12 to 12.
      return in_transaction(
          connection,
          {archive_tables_for(version),
           batch(schema::kArchiveBookmarkVersion15, "archive-bookmark-storage-failed"),
           batch(schema::kProviderCatalogVersion16, "public-archive-storage-failed"),
           batch("PRAGMA user_version=16;")});
    case 15:
      return in_transaction(
          connection, {batch(schema::kProviderCatalogVersion16, "public-archive-storage-failed"),
                       batch("PRAGMA user_version=16;")});
    case 16:
    case 17:
    case 18:
    case 19:
      // Nothing to do at this stage; migrate_to_v19 carries these versions further.
      return {};
    default:
      // Version 0, which SQLite gives a new file, ends here too, so a new database needs its
      // schema before it is migrated.
      return fail("sqlite-unsupported-schema", std::to_string(version));
  }
}

}  // namespace

// --- Checks of the tables each version adds.

namespace {

SqlResult<bool> guide_projection_policy_other(Connection& c) {
  return query_value<bool>(
      c, "SELECT EXISTS(SELECT 1 FROM guide_projection_v1 WHERE policy_version<>1)");
}

SqlResult<bool> guide_projection_inconsistent(Connection& c) {
  // The window runs from 2 hours before the anchor to 8 days after it, and the anchor must be a
  // multiple of one day in milliseconds: an anchor of 86400000 needs 79200000 and 777600000. The
  // LEFT JOIN keeps rows whose source is gone, so that `s.id IS NULL` can catch them. A published
  // revision must lie between 1 and the source's current revision.
  return query_value<bool>(
      c,
      "SELECT EXISTS(SELECT 1 FROM guide_projection_v1 p LEFT JOIN guide_source s ON "
      "s.id=p.source_id WHERE s.id IS NULL OR p.published_revision<1 OR "
      "p.published_revision>s.revision OR p.window_start_ms<>p.anchor_ms-7200000 OR "
      "p.window_end_ms<>p.anchor_ms+691200000 OR p.anchor_ms%86400000<>0 OR "
      "length(p.interest_hash)<>64 OR length(p.source_fingerprint)<>64 OR "
      "length(p.authority_stamp)>128 OR p.input_channels<0 OR p.input_channels>100000 OR "
      "p.input_programs<0 OR p.input_programs>500000 OR p.retained_programs<0 OR "
      "p.retained_programs>p.input_programs)");
}

}  // namespace

Result<void> ensure_guide_projection_table(Connection& connection) {
  const auto mapped = [](const SqliteFailure& failure) {
    return std::unexpected(map_storage_error(failure, "guide-database-operation-failed"));
  };
  // The inner SELECT is a scalar subquery, so a missing table gives one row holding NULL instead
  // of no row, and the optional comes back empty.
  auto sql = query_value<std::optional<std::string>>(
      connection,
      "SELECT (SELECT sql FROM sqlite_schema WHERE name='guide_projection_v1' AND type='table')");
  if (!sql) return mapped(sql.error());
  const auto without_semicolons = [](std::string_view text) {
    while (!text.empty() && text.back() == ';') text.remove_suffix(1);
    return text;
  };
  // SQLite stores the CREATE text without its closing semicolon, hence the trimming; beyond that
  // the texts must match byte for byte. Even a spacing change in kGuideProjectionTable would make
  // existing databases fail here.
  if (!*sql || without_semicolons(**sql) != without_semicolons(schema::kGuideProjectionTable)) {
    return fail("guide-projection-schema-invalid");
  }
  auto rows = query_value<std::int64_t>(connection, "SELECT count(*) FROM guide_projection_v1");
  if (!rows) return mapped(rows.error());
  // Exactly 1000 rows still pass. The order of the checks matters: the table's shape comes first
  // because the later queries name its columns, and the policy comes before the row rules so that
  // a foreign policy version gets its own code.
  if (*rows > 1000) return fail("guide-projection-limit");
  auto other_policy = guide_projection_policy_other(connection);
  if (!other_policy) return mapped(other_policy.error());
  if (*other_policy) return fail("guide-projection-policy-unsupported");
  auto inconsistent = guide_projection_inconsistent(connection);
  if (!inconsistent) return mapped(inconsistent.error());
  if (*inconsistent) return fail("guide-projection-state-invalid");
  return {};
}

namespace {

// Counting the rows shows that a table exists and can be read; the number itself is dropped, so
// empty tables pass. The first table that fails ends the loop.
Result<void> tables_readable(Connection& connection, std::initializer_list<std::string_view> tables,
                             const char* code) {
  for (auto table : tables) {
    // Names from our own schema only.
    auto counted = query_value<std::int64_t>(connection,
                                             "SELECT count(*) FROM " + std::string(table));
    if (!counted) return std::unexpected(map_storage_error(counted.error(), code));
  }
  return {};
}

}  // namespace

Result<void> read_archive_bookmarks(Connection& connection) {
  return tables_readable(connection, {"archive_bookmark_meta_v1", "archive_bookmark_v1"},
                         "sqlite-invalid-archive-bookmarks");
}

Result<void> check_provider_catalog(Connection& connection) {
  return tables_readable(connection,
                         {"public_archive_item_v1", "public_archive_variant_v1",
                          "public_archive_preference_v1", "public_archive_removal_v1",
                          "public_archive_checkpoint_v1"},
                         "sqlite-invalid-public-archive-schema");
}

namespace {

Result<void> check_version_tables(Connection& connection, std::int64_t version) {
  // From 17 on the checks add up: 17 needs the library binding, 18 also the guide projection, 19
  // also the content library values. Bookmarks and the provider catalog are looked at just for 15
  // and 16, and versions below 15 have no check here.
  if (version >= 17) {
    if (auto bound = ensure_archive_authority_binding(connection); !bound) {
      return std::unexpected(bound.error());
    }
    if (version >= 18) {
      if (auto checked = ensure_guide_projection_table(connection); !checked) return checked;
    }
    if (version == 19) return check_content_library(connection);
    return {};
  }
  if (version == 15 || version == 16) {
    if (auto read = read_archive_bookmarks(connection); !read) return read;
    if (version == 16) return check_provider_catalog(connection);
  }
  return {};
}

// --- migrate_to_v19.

struct BindingDecision {
  bool bind = false;           // the 16 → 17 step runs
  bool verify_digest = false;  // the legacy archive data must still have the record's digest
};

// Which library the main database is to be bound to, by its version and the record.
Result<BindingDecision> decide_binding(Connection& connection, ArchiveLibraryContext& archive,
                                       std::int64_t version,
                                       std::optional<ArchiveAuthority>& authority) {
  if (version == 16) {
    // An active record is taken as it stands. Otherwise the library is migrated now and
    // `authority` is filled for the caller, and binding_row later compares the legacy data with
    // the digest of that import before it drops the tables.
    if (authority && authority->active) return BindingDecision{true, false};
    auto migrated = archive.migrate_library(connection);
    if (!migrated) return std::unexpected(migrated.error());
    authority = *migrated;
    return BindingDecision{true, true};
  }
  // From 17 on the database names its library itself, and that name must equal the record's.
  // Without a record, say at version 18, or at a version outside 16 to 19, control reaches the
  // last line and nothing is changed.
  if (authority && version >= 17 && version <= 19) {
    auto stored = ensure_archive_authority_binding(connection);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != authority->binding) return fail("archive-library-repair-required");
    return BindingDecision{};
  }
  return fail("archive-library-repair-required", "version " + std::to_string(version));
}

Step check_step(const StopTest& stop) {
  // Placed last in a step list, so a stop request that arrives during the work rolls the whole
  // transaction back. The step refers to the caller's `stop`, which has to outlive it.
  return [&stop](Connection&) { return stop(); };
}

Step binding_row(const ArchiveAuthority& authority, bool verify_digest, ArchiveLibraryContext& archive) {
  return [&authority, verify_digest, &archive](Connection& connection) -> Result<void> {
    // The digest is taken inside the write transaction, so the legacy data cannot change between
    // this comparison and the drops below. It has to come first, while the tables still exist.
    if (verify_digest) {
      auto digest = archive.legacy_domain_digest(connection);
      if (!digest) return std::unexpected(digest.error());
      if (*digest != authority.imported_digest) return fail("archive-library-repair-required", "legacy data changed");
    }
    if (auto made = batch(schema::kArchiveAuthorityBindingTable)(connection); !made) return made;
    auto inserted = execute_with_params(connection, schema::kArchiveAuthorityBindingInsert,
                                        {std::string_view(authority.binding)});
    if (!inserted) return std::unexpected(storage_operation_error(inserted.error()));
    for (auto table : schema::kArchiveTablesDroppedAt17) {
      if (auto dropped = batch("DROP TABLE " + std::string(table) + ";")(connection); !dropped) {
        return dropped;
      }
    }
    if (auto set = batch("PRAGMA user_version=17;")(connection); !set) return set;
    // Reads the new binding back before the commit. If that fails, the transaction is undone and
    // the database remains at 16 with its legacy tables in place.
    auto bound = ensure_archive_authority_binding(connection);
    if (!bound) return std::unexpected(bound.error());
    return {};
  };
}

Step validated_binding() {
  return [](Connection& connection) -> Result<void> {
    auto bound = ensure_archive_authority_binding(connection);
    if (!bound) return std::unexpected(bound.error());
    return {};
  };
}

Result<void> startup_backup(const std::filesystem::path& directory, Connection& connection,
                            const StopTest& stop) {
  return backup_and_verify_database(directory, connection, stop, BackupMode::Startup);
}

Result<void> run_steps_to_v19(const std::filesystem::path& directory, Connection& connection,
                              ArchiveLibraryContext& archive, const StopTest& stop) {
  auto version = user_version(connection);
  if (!version) return std::unexpected(version.error());
  auto authority = archive.read_authority();
  if (!authority) return std::unexpected(authority.error());
  auto decision = decide_binding(connection, archive, *version, *authority);
  if (!decision) return std::unexpected(decision.error());
  // decide_binding succeeds just when a record is present, either read or newly made, so this
  // dereference holds an object on every path that gets here.
  const ArchiveAuthority& bound_to = **authority;
  {
    ScopedArchiveTiming timing(ArchiveOperation::Other, ArchivePhase::Call);
    // The library is made ready before the binding transaction, which drops the legacy archive
    // tables from the main database.
    if (auto ensured = archive.ensure_library(bound_to); !ensured) return ensured;
  }
  if (auto saved = startup_backup(directory, connection, stop); !saved) return saved;
  if (decision->bind) {
    if (auto bound = in_transaction(connection, {binding_row(bound_to, decision->verify_digest, archive),
                                                 check_step(stop)});
        !bound) {
      return bound;
    }
  }
  // Runs after the commit and also for a database that was bound at an earlier start.
  if (auto bound = archive.bind_authority(bound_to, connection); !bound) return bound;
  // Read again because the binding step may have moved it from 16 to 17. From there one call goes
  // through both blocks below, with a backup ahead of each: starting at 16 or 17 makes three
  // backups, at 18 two and at 19 one.
  version = user_version(connection);
  if (!version) return std::unexpected(version.error());
  if (*version == 17) {
    if (auto saved = startup_backup(directory, connection, stop); !saved) return saved;
    auto ensure_projection = [](Connection& c) { return ensure_guide_projection_table(c); };
    // The new table is checked inside its own transaction, so a text that fails
    // ensure_guide_projection_table never commits as version 18. The binding is checked again and
    // the stop test comes last.
    if (auto done = in_transaction(
            connection,
            {batch(schema::kGuideProjectionTable, "guide-database-operation-failed"),
             batch("PRAGMA user_version=18;"), ensure_projection, validated_binding(),
             check_step(stop)});
        !done) {
      return done;
    }
    *version = 18;
  }
  // Reached both by a database that started at 18 and by one the block above has just raised,
  // which is why that block sets the number by hand.
  if (*version == 18) {
    if (auto saved = startup_backup(directory, connection, stop); !saved) return saved;
    if (auto done = in_transaction(
            connection, {batch(schema::kVersion19), [](Connection& c) { return check_content_library(c); },
                         validated_binding(), check_step(stop)});
        !done) {
      return done;
    }
  }
  // At every start, after the backup: channel names that an earlier build's 3 → 4 step stored in
  // another form take their normal form, so name lookups find them without a new import.
  return in_transaction(connection, {renormalize_guide_channel_names}, "guide-database-operation-failed");
}

}  // namespace

Result<void> migrate_schema(Connection& connection) {
  auto version = user_version(connection);
  if (!version) return std::unexpected(version.error());
  return migrate_from(connection, *version);
}

Result<std::shared_ptr<const BoundArchiveLibrary>> migrate_to_v19(const std::filesystem::path& data_directory,
                                                                  ArchiveLibraryContext& archive,
                                                                  const StopTest& stop) {
  // The root is checked before the database is opened, so a refused directory is left without a
  // connection or a backup.
  if (auto checked = archive.check_root(data_directory); !checked) return std::unexpected(checked.error());
  std::string binding;
  {
    auto connection =
        open_main_database(data_directory / std::string(kDatabaseFileName), false, 2);
    if (!connection) return std::unexpected(connection.error());
    if (auto done = run_steps_to_v19(data_directory, *connection, archive, stop); !done) {
      return std::unexpected(done.error());
    }
    // The binding is read from the database and not taken from the record, so the library's final
    // check is made against what was really committed. The copy in `binding` outlives the
    // connection.
    auto stored = ensure_archive_authority_binding(*connection);
    if (!stored) return std::unexpected(stored.error());
    binding = std::move(*stored);
  }  // closed before the library's final check
  return archive.check_authority_binding(binding);
}

// `phase_marker` is optional. With it, the caller can see which check is running, 1 for the quick
// check and 2 for foreign keys, and both durations are recorded; with null neither happens.
Result<void> check_database_integrity(Connection& connection, std::uint8_t* phase_marker) {
  auto version = user_version(connection);
  if (!version) return std::unexpected(version.error());
  if (*version < 1 || *version > schema::kCurrentVersion) {
    return fail("sqlite-unsupported-schema", std::to_string(*version));
  }
  {
    if (phase_marker) *phase_marker = 1;
    const auto start = std::chrono::steady_clock::now();
    auto quick = read_quick_check(connection);
    // Recorded before the result is looked at, so a failed check is timed as well.
    if (phase_marker) record_timing(TimingKind::QuickCheck, std::chrono::steady_clock::now() - start);
    if (!quick) {
      // The low byte of an extended SQLite code is its primary code: 267 & 0xFF is 11,
      // SQLITE_CORRUPT. Corruption and "not a database" become an integrity failure, while other
      // storage errors, such as a busy file, say nothing about the contents and keep their mapped
      // code.
      const int primary = quick.error().sqlite_code & 0xFF;
      if (quick.error().kind == SqliteFailure::Kind::Storage && primary != SQLITE_CORRUPT &&
          primary != SQLITE_NOTADB) {
        return std::unexpected(storage_operation_error(quick.error()));
      }
      return fail("sqlite-integrity-failed", quick.error().message);
    }
    // A sound database answers with the single word "ok"; other text describes the damage and is
    // passed on as the error's detail.
    if (*quick != "ok") return fail("sqlite-integrity-failed", *quick);
  }
  {
    if (phase_marker) *phase_marker = 2;
    const auto start = std::chrono::steady_clock::now();
    // SQLite's quick check does not look at foreign keys, so they need this separate pass.
    auto violations = count_foreign_key_violations(connection);
    if (phase_marker) {
      record_timing(TimingKind::ForeignKeys, std::chrono::steady_clock::now() - start);
    }
    if (!violations) return std::unexpected(storage_operation_error(violations.error()));
    if (*violations != 0) return fail("sqlite-integrity-failed", "foreign key violations");
  }
  return check_version_tables(connection, *version);
}

Result<void> check_content_library(Connection& connection) {
  // NULL is accepted as a preference that names no library; the query counts values other than the
  // two known ones, and one such row is enough to fail.
  auto count = query_value<std::int64_t>(
      connection,
      "SELECT count(*) FROM preference WHERE content_library IS NOT NULL AND content_library NOT "
      "IN ('live','zorvtra')");
  if (!count) return std::unexpected(storage_operation_error(count.error()));
  if (*count > 0) return fail("sqlite-invalid-content-library");
  return {};
}

}  // namespace zorvex::database
