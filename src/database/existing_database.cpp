/*
 * Judges an existing SQLite database before start-up relies on it, and separately collects catalog
 * and preferences records from older JSON files. The inspection opens one connection, configures
 * it, and runs its reads in one deferred transaction: version, the schema that version promises,
 * page integrity, foreign keys, journal mode and projection. Its steps end early with either an
 * error code or the verdict Damaged, and most SQLite failures are sorted into one of the two by
 * map_recovery_error. The import tries whole sources in order of preference, checks size and links
 * before parsing, and hands back a pair only after the caller's checks accept it.
 */
#include "database/existing_database.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <sqlite3.h>

#include <array>
#include <optional>

#include "common/bounded_file.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "database/archive_binding.h"
#include "database/connections.h"
#include "database/migrations.h"
#include "database/query_helpers.h"
#include "database/storage_timings.h"

namespace zorvex::database {
namespace {

namespace fs = std::filesystem;

// A negative cache_size is in KiB, so this is 8 MiB; the mmap limit is 256 MiB. foreign_keys has
// no effect inside a transaction, so this batch must run before BEGIN.
constexpr std::string_view kInspectionPragmas =
    "PRAGMA foreign_keys=ON;PRAGMA trusted_schema=OFF;PRAGMA cache_size=-8192;PRAGMA "
    "mmap_size=268435456;";
// How long SQLite waits on a lock before it reports busy, which map_recovery_error turns into
// "sqlite-storage-busy".
constexpr int kInspectionBusyMs = 2000;
// 20 MiB (20 × 1,048,576), applied to each split file on its own.
constexpr std::uint64_t kSplitRecordByteLimit = 20'971'520;

// --- Inspection probes: one single-row query each on the inspection connection.

SqlResult<std::int64_t> count_archive_tables(Connection& c) {
  // Table names are unique in a schema, so the count reaches 6 only when every listed table
  // exists. The caller compares with 6, so the list and that number must change together.
  return query_value<std::int64_t>(
      c,
      "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN "
      "('archive_catalog_meta_v1','archive_title_v1','archive_file_v1','archive_progress_v1',"
      "'archive_preferences_v1','archive_item_progress_v1')");
}
SqlResult<std::int64_t> count_removal_table(Connection& c) {
  return query_value<std::int64_t>(
      c, "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='archive_removal_v1'");
}
SqlResult<std::int64_t> count_bookmark_tables(Connection& c) {
  return query_value<std::int64_t>(
      c,
      "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN "
      "('archive_bookmark_meta_v1','archive_bookmark_v1')");
}
SqlResult<std::int64_t> read_mmap_size(Connection& c) {
  return query_value<std::int64_t>(c, "PRAGMA mmap_size");
}
SqlResult<std::string> read_journal_mode(Connection& c) {
  return query_value<std::string>(c, "PRAGMA journal_mode");
}

// Without the catalog's own check the projection table must at least be readable.
SqlResult<bool> projection_table_readable(Connection& c) {
  // The version text itself is dropped: a successful read answers true. A failed read is passed on
  // as an error, not as false, and so ends the inspection instead of asking for preparation.
  auto stored = query_value<std::string>(
      c, "SELECT query_version FROM catalog_projection_meta WHERE singleton=1");
  if (!stored) return std::unexpected(stored.error());
  return true;
}

// An inspection step's outcome: go on, or end with a verdict or an error.
using InspectionStep = std::optional<Result<RecoveryVerdict>>;

InspectionStep go_on() { return std::nullopt; }
InspectionStep end_with(std::string code) { return Result<RecoveryVerdict>(fail(std::move(code))); }
// The mapping can yield the verdict Damaged as well as an error, so a probe that runs into
// corruption ends the inspection with a verdict.
InspectionStep end_mapped(const SqliteFailure& failure) { return map_recovery_error(failure); }

// A probe count that must equal `expected`; otherwise `code`.
InspectionStep require_count(const SqlResult<std::int64_t>& counted, std::int64_t expected,
                   const char* code) {
  // A failed query is mapped before the count is looked at, so a busy database is not reported as
  // an incomplete schema.
  if (!counted) return end_mapped(counted.error());
  return *counted == expected ? go_on() : end_with(code);
}

// A check of another area whose own failure text is dropped for `code`.
InspectionStep require_check(const Result<void>& checked, const char* code) {
  return checked ? go_on() : end_with(code);
}

// The checks that the stored schema version promises: a version that names tables must have them.
InspectionStep check_version_schema(Connection& c, std::int64_t version) {
  // The checks add up by version. Version 14 needs the six archive tables and the removal table;
  // version 16 also needs both bookmark tables, readable bookmarks and the provider catalog. From
  // 17 on these are replaced by the authority binding, and below 13 nothing is checked here.
  if (version >= 13 && version <= 16) {
    if (auto s = require_count(count_archive_tables(c), 6, "sqlite-incomplete-archive-schema")) return s;
  }
  if (version >= 14 && version <= 16) {
    if (auto s = require_count(count_removal_table(c), 1, "sqlite-incomplete-archive-schema")) return s;
  }
  if (version == 15 || version == 16) {
    if (auto s = require_count(count_bookmark_tables(c), 2, "sqlite-incomplete-archive-bookmark-schema")) {
      return s;
    }
    // Runs after the table count, so a missing table gets the incomplete-schema code and this one
    // is left for bad contents.
    if (auto s = require_check(read_archive_bookmarks(c), "sqlite-invalid-archive-bookmarks")) return s;
    if (version == 16) {
      if (auto s = require_check(check_provider_catalog(c), "sqlite-invalid-public-archive-schema")) {
        return s;
      }
    }
  }
  // Later checks stack on this one: version 19 passes the binding, the guide projection and the
  // content library in turn.
  if (version >= 17) {
    auto bound = ensure_archive_authority_binding(c);
    if (!bound) return end_with("archive-library-repair-required");
  }
  if (version >= 18) {
    if (auto checked = ensure_guide_projection_table(c); !checked) {
      return end_with(map_guide_projection_error(checked.error().code));
    }
  }
  if (version == 19) {
    if (auto s = require_check(check_content_library(c), "sqlite-invalid-content-library")) return s;
  }
  return go_on();
}

// The page-cache sample, taken after the schema checks; its failures are ignored, since it only
// informs diagnostics. Answers the stored sample's number.
std::optional<std::uint64_t> sample_page_cache(Connection& c) {
  ScopedTiming timing(TimingKind::InspectionPagerRead);
  auto metrics = read_storage_page_metrics(c);
  // The casts below would turn -1 into 18446744073709551615, so negative values are dropped first.
  // cache_size is left out of the test because it stays signed and is normally negative here
  // (-8192).
  if (!metrics || metrics->mmap_size < 0 || metrics->page_count < 0 || metrics->page_size < 0 ||
      metrics->freelist_count < 0) {
    return std::nullopt;
  }
  const auto sample = record_page_cache_sample(
      metrics->cache_size, static_cast<std::uint64_t>(metrics->mmap_size),
      static_cast<std::uint64_t>(metrics->page_count),
      static_cast<std::uint64_t>(metrics->page_size),
      static_cast<std::uint64_t>(metrics->freelist_count));
  // Without a stored sample there is no number to attach the later mmap reading to, and the caller
  // skips it.
  if (!sample.stored) return std::nullopt;
  return sample.number;
}

// Everything the inspection reads, inside one transaction so its reads agree.
Result<RecoveryVerdict> inspect_in_transaction(Connection& c,
                                               const ProjectionCurrentCheck& projection_current) {
  std::int64_t version = 0;
  {
    ScopedTiming timing(TimingKind::InspectionSchema);
    auto read = read_user_version(c);
    if (!read) return map_recovery_error(read.error());
    version = *read;
    // SQLite reports 0 when user_version was never set, so such a file is refused here as
    // unsupported, not called damaged.
    if (version < 1 || version > 19) return fail("sqlite-unsupported-schema", std::to_string(version));
    if (auto ended = check_version_schema(c, version)) return *ended;
  }
  const auto sample = sample_page_cache(c);
  {
    ScopedTiming timing(TimingKind::InspectionQuickCheck);
    auto quick = read_quick_check(c);
    if (!quick) return map_recovery_error(quick.error());
    // Findings of the check are a verdict, while a failure to run it goes through
    // map_recovery_error above.
    if (*quick != "ok") return RecoveryVerdict::Damaged;
  }
  {
    ScopedTiming timing(TimingKind::InspectionForeignKeys);
    auto violations = count_foreign_key_violations(c);
    if (!violations) return map_recovery_error(violations.error());
    // Stands before the violation test so that the reading is also recorded for a database with
    // broken foreign keys. A failed reading is ignored.
    if (sample) {
      if (auto mmap = read_mmap_size(c); mmap && *mmap >= 0) {
        record_inspection_final_mmap(*sample, static_cast<std::uint64_t>(*mmap));
      }
    }
    if (*violations != 0) return RecoveryVerdict::Damaged;
  }
  auto journal = read_journal_mode(c);
  if (!journal) return map_recovery_error(journal.error());
  bool current = false;
  // Below version 9 the projection is not looked at and current stays false, which leads to
  // NeedsPreparation.
  if (version >= 9) {
    auto checked = projection_current ? projection_current(c) : projection_table_readable(c);
    if (!checked) return fail("sqlite-catalog-projection-invalid", checked.error().message);
    current = *checked;
  }
  // Version 16 with journal mode "delete" and a current projection is Ready; the same file in
  // "wal" mode, or at version 15, needs preparation.
  const bool ready = version >= 16 && *journal == "delete" && current;
  return ready ? RecoveryVerdict::Ready : RecoveryVerdict::NeedsPreparation;
}

// --- Legacy records.

bool entry_exists(const fs::path& path) {
  // symlink_status does not follow links, so a dangling link counts as an entry and reaches the
  // link check in read_bounded_file instead of passing for a missing file.
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void add_big_endian(Sha256& digest, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Shifts the highest byte out first whatever the host's byte order: 0x0102 gives six zero
    // bytes, then 01 and 02.
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
  }
  digest.add(bytes.data(), bytes.size());
}

void add_record(Sha256& digest, const std::optional<std::string>& record) {
  // Keeps an absent record apart from an empty one: absent adds the byte 00, empty adds 01 and
  // eight zero length bytes. The length also fixes where a record ends, so moving text from one
  // record to the other changes the digest.
  const std::uint8_t present = record ? 1 : 0;
  digest.add(&present, 1);
  if (!record) return;
  add_big_endian(digest, record->size());
  digest.add(*record);
}

// Parsed but not yet verified; validate_legacy_record_pair compares the version and checksum
// before the records are used.
struct LegacySnapshot {
  std::uint64_t schema_version = 0;
  std::uint64_t revision = 0;
  RecordPair records;
  std::string checksum;
};

// A string member, null or absent.
Result<std::optional<std::string>> optional_text(const boost::json::object& records,
                                                 std::string_view key) {
  const auto* value = records.if_contains(key);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail("legacy-pair-invalid", std::string(key));
  return std::optional<std::string>(std::string(value->get_string()));
}

Result<std::uint64_t> unsigned_member(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that, so 7 arrives
  // through the second branch. Negative numbers and doubles such as 1.0 are refused.
  if (value && value->is_uint64()) return value->get_uint64();
  if (value && value->is_int64() && value->get_int64() >= 0) {
    return static_cast<std::uint64_t>(value->get_int64());
  }
  return fail("legacy-pair-invalid", std::string(key));
}

Result<LegacySnapshot> parse_legacy_snapshot(std::string_view text) {
  boost::system::error_code error;
  // This overload reports malformed text through the error code instead of throwing.
  const boost::json::value document = boost::json::parse(text, error);
  if (error || !document.is_object()) return fail("legacy-pair-invalid", "not a JSON object");
  const auto& object = document.get_object();
  LegacySnapshot snapshot;
  auto schema_version = unsigned_member(object, "schemaVersion");
  // Versions 2 to 255 parse and are refused later as "legacy-pair-integrity-failed"; 256 and up,
  // or a value that is not an unsigned integer, are already invalid here.
  if (!schema_version || *schema_version > 255) return fail("legacy-pair-invalid", "schemaVersion");
  snapshot.schema_version = *schema_version;
  auto revision = unsigned_member(object, "revision");
  if (!revision) return std::unexpected(revision.error());
  snapshot.revision = *revision;
  const auto* records = object.if_contains("records");
  if (!records || !records->is_object()) return fail("legacy-pair-invalid", "records");
  auto catalog = optional_text(records->get_object(), "catalog");
  if (!catalog) return std::unexpected(catalog.error());
  auto preferences = optional_text(records->get_object(), "preferences");
  if (!preferences) return std::unexpected(preferences.error());
  snapshot.records = RecordPair{std::move(*catalog), std::move(*preferences)};
  const auto* checksum = object.if_contains("checksum");
  if (!checksum || !checksum->is_string()) return fail("legacy-pair-invalid", "checksum");
  snapshot.checksum = std::string(checksum->get_string());
  return snapshot;
}

// One split record: its ".json" file, else its ".json.backup"; absent when neither exists.
Result<std::optional<std::string>> read_split_record(const fs::path& directory,
                                                     const std::string& name,
                                                     const LegacyRecordChecks& checks) {
  const auto read_checked = [&checks](const fs::path& path) -> Result<std::string> {
    auto text = read_bounded_file(path, kSplitRecordByteLimit);
    if (!text) return std::unexpected(text.error());
    if (checks.record_text) {
      if (auto checked = checks.record_text(*text); !checked) return std::unexpected(checked.error());
    }
    return std::move(*text);
  };
  const fs::path primary = directory / (name + ".json");
  const fs::path backup = directory / (name + ".json.backup");
  std::optional<Error> primary_error;
  if (entry_exists(primary)) {
    auto text = read_checked(primary);
    if (text) return std::optional<std::string>(std::move(*text));
    // Kept for the case without a backup: a bad primary must not look like an absent record.
    primary_error = text.error();
  }
  if (entry_exists(backup)) {
    auto text = read_checked(backup);
    // When both files fail, the backup's error is the one reported.
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  if (primary_error) return std::unexpected(*primary_error);
  return std::optional<std::string>();
}

Result<RecordPair> validated(RecordPair pair, const LegacyRecordChecks& checks) {
  if (checks.record_pair) {
    if (auto checked = checks.record_pair(pair); !checked) return std::unexpected(checked.error());
  }
  return pair;
}

}  // namespace

Result<RecoveryVerdict> map_recovery_error(const SqliteFailure& failure) {
  if (failure.kind == SqliteFailure::Kind::Storage) {
    // The low byte is the primary result code, so extended codes are sorted with their family:
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
    switch (failure.sqlite_code & 0xFF) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return fail("sqlite-storage-busy", failure.message);
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
        return RecoveryVerdict::Damaged;
      default:
        break;
    }
  }
  return fail("sqlite-recovery-inspection-failed", failure.message);
}

std::string map_guide_projection_error(std::string_view code) {
  return code == "guide-projection-policy-unsupported" ? std::string(code)
                                                       : std::string("guide-projection-state-invalid");
}

SqlResult<StoragePageMetrics> read_storage_page_metrics(Connection& connection) {
  StoragePageMetrics metrics;
  // Pairs each statement with the member it fills. The loop stops at the first failure, so a
  // half-filled result is not returned.
  const std::pair<const char*, std::int64_t*> reads[] = {
      {"PRAGMA cache_size", &metrics.cache_size},
      {"PRAGMA mmap_size", &metrics.mmap_size},
      {"PRAGMA page_count", &metrics.page_count},
      {"PRAGMA page_size", &metrics.page_size},
      {"PRAGMA freelist_count", &metrics.freelist_count},
  };
  for (const auto& [statement, target] : reads) {
    auto value = query_value<std::int64_t>(connection, statement);
    if (!value) return std::unexpected(value.error());
    *target = *value;
  }
  return metrics;
}

Result<RecoveryVerdict> inspect_recovery(const fs::path& database,
                                         const ProjectionCurrentCheck& projection_current) {
  ScopedTiming whole(TimingKind::RecoveryInspection);
  // Comes before the connection, because SQLite may act on a journal or WAL file beside the
  // database once it starts reading.
  if (auto checked = check_sidecar_files(database); !checked) return std::unexpected(checked.error());
  std::optional<Connection> connection;
  {
    ScopedTiming timing(TimingKind::InspectionOpen);
    auto opened = Connection::open(database, Connection::Mode::ReadWrite);
    if (!opened) return map_recovery_error(opened.error());
    connection.emplace(std::move(*opened));
  }
  // Declared after the connection so that it is destroyed first, while the connection it belongs
  // to still exists.
  std::optional<Transaction> transaction;
  {
    ScopedTiming timing(TimingKind::InspectionConfigure);
    if (auto set = connection->set_busy_timeout_ms(kInspectionBusyMs); !set) {
      return map_recovery_error(set.error());
    }
    if (auto set = connection->execute_batch(kInspectionPragmas); !set) {
      return map_recovery_error(set.error());
    }
    // A deferred transaction takes its read lock at the first read, and later reads see the same
    // state.
    auto begun = Transaction::begin(*connection, "BEGIN DEFERRED");
    if (!begun) return map_recovery_error(begun.error());
    transaction.emplace(std::move(*begun));
  }
  auto verdict = inspect_in_transaction(*connection, projection_current);
  if (!verdict || *verdict == RecoveryVerdict::Damaged) return verdict;  // rolled back
  // A failed commit replaces the verdict, so Ready or NeedsPreparation is answered only after a
  // successful commit.
  if (auto committed = transaction->commit(); !committed) return map_recovery_error(committed.error());
  return verdict;
}

Result<std::string> read_bounded_file(const fs::path& path, std::uint64_t limit) {
  if (auto checked = ensure_no_storage_links(path); !checked) return std::unexpected(checked.error());
  // The qualifier is needed: an unqualified call would find this function itself and recurse.
  auto bytes = zorvex::read_bounded_file(path, limit);
  if (bytes) return std::move(*bytes);
  return fail(bytes.error() == BoundedReadFailure::TooLarge ? "record-too-large" : "storage-read-failed", path.string());
}

std::string legacy_record_pair_digest(std::uint64_t revision, const RecordPair& records) {
  Sha256 digest;
  // The label, the field order and the encoding are all part of the stored format; changing one
  // makes existing checksums fail.
  digest.add("zorv-record-pair-v1");
  add_big_endian(digest, revision);
  add_record(digest, records.catalog);
  add_record(digest, records.preferences);
  const auto bytes = digest.finish();
  return lower_hex(bytes);
}

Result<RecordPair> validate_legacy_record_pair(const fs::path& file, const LegacyRecordChecks& checks) {
  auto text = read_bounded_file(file, kLegacyPairByteLimit);
  if (!text) return std::unexpected(text.error());
  auto snapshot = parse_legacy_snapshot(*text);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The digest is taken over the decoded strings, so spacing and member order in the file do not
  // matter. The comparison is exact, so a checksum in upper-case hex does not match.
  if (snapshot->schema_version != 1 ||
      legacy_record_pair_digest(snapshot->revision, snapshot->records) != snapshot->checksum) {
    return fail("legacy-pair-integrity-failed", file.string());
  }
  return validated(std::move(snapshot->records), checks);
}

Result<RecordPair> import_legacy_record_pair(const fs::path& data_directory,
                                             const LegacyRecordChecks& checks) {
  const fs::path pair = data_directory / "record-pair.json";
  const fs::path backup = data_directory / "record-pair.json.backup";
  if (entry_exists(pair)) {
    auto imported = validate_legacy_record_pair(pair, checks);
    // The backup is tried after any failure of the primary, including a refusal by the pair check.
    // Without a backup the primary's own error is returned.
    if (imported || !entry_exists(backup)) return imported;
    return validate_legacy_record_pair(backup, checks);
  }
  if (entry_exists(backup)) return validate_legacy_record_pair(backup, checks);
  // Reached only when neither pair entry exists; a faulty pair does not lead to the split files.
  auto catalog = read_split_record(data_directory, "catalog", checks);
  if (!catalog) return std::unexpected(catalog.error());
  auto preferences = read_split_record(data_directory, "preferences", checks);
  if (!preferences) return std::unexpected(preferences.error());
  // The pair check also runs when no file was found, so it must expect two absent records.
  return validated(RecordPair{std::move(*catalog), std::move(*preferences)}, checks);
}

}  // namespace zorvex::database
