// Database maintenance: compaction of "zorv.sqlite3" with "VACUUM main;" under a 120-second
// deadline and a cancel flag, verified before and after (PRAGMA values, a logical digest of the
// schema and every row, page statistics), and the guide retention run around it. Every outcome
// is a MaintenanceReport; a non-null fatal_verification means the database failed verification.
// Runs on a blocking worker while the caller holds the storage writer lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"
#include "database/storage_cell.h"
#include "database/storage_writer_lock.h"

namespace zorvex::database {

struct PageStats {
  std::uint64_t page_size = 0;
  std::uint64_t pages = 0;
  std::uint64_t free_pages = 0;
  std::uint64_t file_bytes = 0;
  friend bool operator==(const PageStats&, const PageStats&) = default;
};

struct RetentionSummary {
  std::uint64_t sources_changed = 0;
  std::uint64_t programs_before = 0;
  std::uint64_t programs_after = 0;
  std::uint64_t programs_removed = 0;
  std::uint64_t headers_retained = 0;
  friend bool operator==(const RetentionSummary&, const RetentionSummary&) = default;
};

struct Compaction {
  enum class Status { Skipped, Compacted, Deferred, Failed };
  Status status = Status::Deferred;
  std::string reason;                 // Deferred and Failed
  std::optional<PageStats> pages;     // Skipped and Deferred
  std::optional<PageStats> before;    // Compacted and Failed
  std::optional<PageStats> after;     // Compacted and Failed
};

// Replied as a plain record; its JSON writer comes with the record framework.
struct MaintenanceReport {
  RetentionSummary value;
  Compaction compaction;
  std::optional<std::string> fatal_verification;
};

// The page limit of a page size: 1 GiB in pages. Errors: "sqlite-page-size-invalid" unless the
// page size is a power of two from 512 to 65536.
Result<std::int64_t> max_pages_for_page_size(std::int64_t page_size);

// map_storage_error with "sqlite-operation-failed"; one integer PRAGMA read with that mapping.
Error map_operation_error(const SqliteFailure& failure);
Result<std::int64_t> read_pragma_integer(Connection& connection, std::string_view name);

// Errors: "sqlite-page-size-invalid", "sqlite-storage-stat-invalid",
// "sqlite-maintenance-stat-failed", mapped storage codes.
Result<PageStats> read_page_stats(Connection& connection, const std::filesystem::path& database);

// The bytes of the database's used pages: page size x (pages - free pages), read on the
// connection (inside its transaction, when one is open). Errors: "sqlite-page-size-invalid",
// "sqlite-storage-stat-invalid" (a negative count, more free pages than pages, or an overflow),
// mapped storage codes with "sqlite-operation-failed".
Result<std::uint64_t> database_used_bytes(Connection& connection);

// The eleven values compared before and after compaction.
struct StoragePragmas {
  std::array<std::int64_t, 8> numbers{};  // user_version, application_id, page_size,
                                          // max_page_count, auto_vacuum, synchronous,
                                          // foreign_keys, trusted_schema
  std::array<std::string, 3> texts;       // encoding, journal_mode, locking_mode
  friend bool operator==(const StoragePragmas&, const StoragePragmas&) = default;
};
// Reads them and requires the maintenance mode: journal mode "delete", synchronous FULL (2),
// foreign keys on, trusted schema off, locking mode "exclusive" and the 1 GiB page cap.
// Errors: "sqlite-maintenance-mode-invalid", "sqlite-page-size-invalid", mapped storage codes.
Result<StoragePragmas> read_storage_pragmas(Connection& connection);

using LogicalDigest = std::array<std::uint8_t, 32>;
// One SHA-256 over the schema and every row of every table (FTS5 tables by rowid), equal for
// two databases that hold the same rows in a different physical order: tables whose key gives
// an order are read in it, the others are summed as multisets of row digests. Asks `check`
// before each schema row and table and every 64 rows.
// Errors: the check's code, "sqlite-maintenance-schema-limit" (over 1024 schema rows or
// 1048576 bytes of schema text), "sqlite-maintenance-row-limit",
// "sqlite-maintenance-virtual-table-unsupported", mapped storage codes.
Result<LogicalDigest> logical_database_digest(Connection& connection, const InterruptCheck& check);

// The "[Zorv maintenance] phase=NAME event=start" line on standard error, and the end line with
// "elapsed_ms=" in whole milliseconds. Phases: 0 "exclusive", 1 "vacuum", 2 "verify".
struct MaintenancePhaseTimer {
  int phase = 0;
  std::chrono::steady_clock::time_point start;
};
MaintenancePhaseTimer log_maintenance_phase(int phase);
void log_maintenance_elapsed(const MaintenancePhaseTimer& timer);

// The check a maintenance hands on: the caller's code, else "sqlite-maintenance-cancelled" once
// `cancel` is set.
Result<void> maintenance_cancel_check(const InterruptCheck& check, const std::atomic<bool>& cancel);

// busy/locked → "sqlite-maintenance-busy"; interrupted → "sqlite-maintenance-cancelled" (cancel
// set) or "sqlite-maintenance-deadline" (deadline set); full → "sqlite-storage-full"; else
// "sqlite-maintenance-failed".
std::string maintenance_error_code(const SqliteFailure& failure, bool cancel, bool deadline);

// The progress handler of maintenance: every 1000 instructions it interrupts the statement once
// `deadline` has passed since installation (setting `deadline_hit`) or `cancel` is set.
// Removed when the handle goes.
class MaintenanceProgress {
 public:
  MaintenanceProgress(Connection& connection, const std::atomic<bool>& cancel,
                      std::atomic<bool>& deadline_hit, std::chrono::nanoseconds deadline);
  ~MaintenanceProgress();
  MaintenanceProgress(const MaintenanceProgress&) = delete;
  MaintenanceProgress& operator=(const MaintenanceProgress&) = delete;

  struct State;

 private:
  Connection& connection_;
  std::unique_ptr<State> state_;
};

inline constexpr auto kMaintenanceDeadline = std::chrono::seconds(120);

// Compacts on a read-write connection that the caller holds exclusively. Never fails: every
// outcome is in the report.
MaintenanceReport vacuum_database(Connection& connection, const RetentionSummary& summary,
                                  const std::filesystem::path& database,
                                  const std::atomic<bool>& cancel, const InterruptCheck& check,
                                  std::chrono::nanoseconds deadline = kMaintenanceDeadline);

// The guide's retention steps, handed in by the guide store.
struct RetentionPlanOutcome {
  bool deletes = false;
  RetentionSummary summary;
};
struct GuideRetentionSteps {
  std::function<Result<RetentionPlanOutcome>(Connection&)> confirm_plan;
  std::function<Result<RetentionSummary>(Connection&, const std::atomic<bool>& cancel,
                                         const InterruptCheck& check)>
      apply_retention;
};

// The storage body of the guide retention cleanup: plan read-only; skip without a write
// connection when nothing is to be deleted and no page is free; otherwise take the database
// exclusively, back up, delete, compact. `admission` is the admission check.
// Errors: "canceled", "sqlite-maintenance-cancelled", "sqlite-maintenance-busy", the admission
// check's, the plan's and the backup's codes, opener and storage codes.
Result<MaintenanceReport> run_guide_retention_maintenance(const ReadyStorage& storage,
                                                          const GuideRetentionSteps& steps,
                                                          const std::atomic<bool>& cancel,
                                                          const InterruptCheck& admission);

// Takes the writer lock by polling, asking the admission check and then the cancel flag
// ("canceled") before every attempt and once more after taking it, and runs the retention
// maintenance under it. Errors: "storage-writer-lock" and the codes above.
Result<MaintenanceReport> locked_storage_maintenance(StorageWriterLock& writer,
                                                     const ReadyStorage& storage,
                                                     const GuideRetentionSteps& steps,
                                                     const std::atomic<bool>& cancel,
                                                     const InterruptCheck& admission);

}  // namespace zorvex::database
