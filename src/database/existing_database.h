// What the start-up job learns of the data directory before it installs the storage state: the
// verdict on an existing database and the pick-up of older record files (nothing else touches
// the files meanwhile).
//
// inspect_recovery judges an existing "zorv.sqlite3" before the bootstrap relies on it: damaged
// (SQLite calls it corrupt or not a database, the quick check is not "ok", or foreign keys are
// violated), ready as it is, or healthy but in need of the bootstrap's preparation pass. A file
// that is only busy or unreadable for the moment is an error code, never "damaged", so a
// locked database is not recovered over.
//
// import_legacy_record_pair picks up the catalog and preferences records that an earlier
// storage generation kept as JSON files in the data directory, when no database exists yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::database {

enum class RecoveryVerdict : std::uint8_t { Damaged = 0, Ready = 1, NeedsPreparation = 2 };

// Whether the catalog projection was built by the current catalog query version (the catalog
// read side knows that version). Without one, the projection table is only read and counts as
// current.
using ProjectionCurrentCheck = std::function<SqlResult<bool>(Connection&)>;

// Errors: "sqlite-storage-busy", "sqlite-recovery-inspection-failed", "storage-link-refused",
// "sqlite-unsupported-schema", "sqlite-incomplete-archive-schema",
// "sqlite-incomplete-archive-bookmark-schema", "sqlite-invalid-archive-bookmarks",
// "sqlite-invalid-public-archive-schema", "archive-library-repair-required",
// "guide-projection-policy-unsupported", "guide-projection-state-invalid",
// "sqlite-invalid-content-library", "sqlite-catalog-projection-invalid".
Result<RecoveryVerdict> inspect_recovery(const std::filesystem::path& database,
                                         const ProjectionCurrentCheck& projection_current = {});

// How a SQLite failure during the inspection counts: busy or locked → "sqlite-storage-busy";
// corrupt or not a database → the verdict Damaged; anything else →
// "sqlite-recovery-inspection-failed".
Result<RecoveryVerdict> map_recovery_error(const SqliteFailure& failure);

// "guide-projection-policy-unsupported" when `code` is exactly that, else
// "guide-projection-state-invalid".
std::string map_guide_projection_error(std::string_view code);

struct StoragePageMetrics {
  std::int64_t cache_size = 0;
  std::int64_t mmap_size = 0;
  std::int64_t page_count = 0;
  std::int64_t page_size = 0;
  std::int64_t freelist_count = 0;
};
// PRAGMA cache_size, mmap_size, page_count, page_size and freelist_count; the first failure.
SqlResult<StoragePageMetrics> read_storage_page_metrics(Connection& connection);

// The file's bytes, at most `limit`. Errors: "storage-link-refused", "storage-read-failed",
// "record-too-large" (also when the file grew past the limit while being read).
Result<std::string> read_bounded_file(const std::filesystem::path& path, std::uint64_t limit);

// The front end's stored records as texts; the engine stores and moves them, the catalog owns
// their rules (catalog/record_validation.h).
struct RecordPair {
  std::optional<std::string> catalog;
  std::optional<std::string> preferences;
};

inline constexpr std::uint64_t kLegacyPairByteLimit = 83'887'104;  // 80 MiB and 1 KiB

// The SHA-256 of a legacy record pair ("zorv-record-pair-v1", the revision big-endian, each
// record as presence byte, big-endian length and bytes), as 64 lower-case hex digits.
std::string legacy_record_pair_digest(std::uint64_t revision, const RecordPair& records);

// The catalog's checks a legacy import applies: `record_text` to each split record file (a
// refused primary file falls back to its backup), `record_pair` to the pair that is picked up.
// An empty check passes everything.
struct LegacyRecordChecks {
  std::function<Result<void>(std::string_view)> record_text;
  std::function<Result<void>(const RecordPair&)> record_pair;
};

// Reads and checks one "record-pair.json" (or its backup).
// Errors: read_bounded_file's, "legacy-pair-invalid", "legacy-pair-integrity-failed",
// the pair check's.
Result<RecordPair> validate_legacy_record_pair(const std::filesystem::path& file,
                                               const LegacyRecordChecks& checks);

// The legacy records of `data_directory`: "record-pair.json", else its backup, else the split
// "catalog.json" / "preferences.json" files with their backups. No legacy file at all gives a
// pair with both records absent. Errors: the codes above and the text check's.
Result<RecordPair> import_legacy_record_pair(const std::filesystem::path& data_directory,
                                             const LegacyRecordChecks& checks);

}  // namespace zorvex::database
