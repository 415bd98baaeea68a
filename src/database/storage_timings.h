// The process-wide storage timing tables: for each timed kind a count, a total and a maximum in
// microseconds, all saturating at 2^53 − 1 (the largest integer a JSON number carries exactly);
// the verifier handshake count; the archive library's operations by kind and phase; and the
// latest page-cache sample of a recovery inspection. Counters only grow and are never reset.
// Lock-free for the counters (any thread records and reads); the page-cache sample sits behind
// its own lock. Nothing decides anything from these values: they are diagnostics.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvex::database {

inline constexpr std::uint64_t kSaturation = 9'007'199'254'740'991;  // 2^53 - 1

// Stable indexes (reported order and names are fixed by the diagnostics document).
enum class TimingKind : std::size_t {
  ReadAdmission = 0,
  ReplacementAdmission = 1,
  WriterAdmission = 2,
  Snapshot = 3,
  Backup = 4,
  Setup = 5,
  StoreOpen = 6,
  RecoveryInspection = 7,
  InspectionQuickCheck = 8,
  InspectionForeignKeys = 9,
  RecoveryMigration = 10,
  RecoveryFinalIntegrity = 11,
  Copy = 12,
  QuickCheck = 13,
  ForeignKeys = 14,
  Sync = 15,
  Replace = 16,
  RegistrationWait = 17,
  WorkerQueue = 18,
  InspectionOpen = 19,
  InspectionConfigure = 20,
  InspectionSchema = 21,
  InspectionPagerRead = 22,
  RootLock = 23,
};
inline constexpr std::size_t kTimingKinds = 24;

enum class ArchiveOperation : std::size_t { RecoveryHandoff, OpenHandoff, Activate, OpenLocked, Other };
enum class ArchivePhase : std::size_t {
  Call,
  PairVerification,
  PrimaryVerification,
  BackupVerification,
  QuickCheck,
  DomainWalk,
  DomainValidation,
};
inline constexpr std::size_t kArchiveOperations = 5;
inline constexpr std::size_t kArchivePhases = 7;

// The reported name of each kind ("readAdmission", "copy", "quickCheck", ...).
std::string_view timing_name(TimingKind kind);
std::string_view archive_operation_name(ArchiveOperation operation);
std::string_view archive_phase_name(ArchivePhase phase);

// One counter as read; the reported milliseconds are the microseconds / 1000.
struct TimingEntry {
  std::uint64_t count = 0;
  std::uint64_t total_us = 0;
  std::uint64_t max_us = 0;
  double total_ms() const { return static_cast<double>(total_us) / 1000.0; }
  double max_ms() const { return static_cast<double>(max_us) / 1000.0; }
};

// The page-cache values of the latest recovery inspection.
struct PagerSample {
  std::uint64_t samples = 0;  // number of this sample, 1 for the first
  std::int64_t cache_size_pages_or_kib = 0;
  std::uint64_t mmap_bytes = 0;
  std::uint64_t page_count = 0;
  std::uint64_t page_size_bytes = 0;
  std::uint64_t freelist_pages = 0;
  std::int32_t sqlite_version_number = 0;
  std::optional<std::uint64_t> final_mmap_bytes;  // set when the inspection completed it
};

// A copy of every table; not one instant (each value is read on its own).
struct StorageTimingsSnapshot {
  std::array<TimingEntry, kTimingKinds> entries{};
  std::uint64_t verification_handshakes = 0;
  std::array<std::array<TimingEntry, kArchivePhases>, kArchiveOperations> archive{};
  std::optional<PagerSample> pager;  // none before the first stored sample
};

// Microseconds of a duration as the meters count them: seconds × 10^6 + nanoseconds / 1000,
// the maximum on overflow, then capped at 2^53 − 1; a negative duration counts 0.
std::uint64_t meter_microseconds(std::chrono::nanoseconds elapsed);

void record_timing(TimingKind kind, std::chrono::nanoseconds elapsed);
void record_archive_timing(ArchiveOperation operation, ArchivePhase phase,
                           std::chrono::nanoseconds elapsed);
void count_verification_handshake();
StorageTimingsSnapshot storage_timings_snapshot();

// Keeps a page-cache sample when it is plausible (page size 512 to 65536, memory map and page
// count below 2^53, cache size within ±(2^53 − 1), no more free pages than pages). Answers
// whether it was stored and the number: the new sample's; on refusal 0, or the previous number
// when the sample count is exhausted.
struct PageCacheSampleResult {
  bool stored = false;
  std::uint64_t number = 0;
};
PageCacheSampleResult record_page_cache_sample(std::int64_t cache_size, std::uint64_t mmap_bytes,
                                               std::uint64_t page_count, std::uint64_t page_size,
                                               std::uint64_t freelist_pages);
// Completes sample `number` with the memory-map size read at the end of its inspection; a
// later sample, a size of 2^53 or more, or no sample leaves everything as it is.
void record_inspection_final_mmap(std::uint64_t number, std::uint64_t mmap_bytes);

// The snapshot as the diagnostics document of get_storage_timings.
std::string storage_timings_json(const StorageTimingsSnapshot& snapshot);

// For tests of the saturation rules: sets one entry's counters directly.
void set_timing_for_test(TimingKind kind, TimingEntry entry);
// For tests: makes the page-cache lock poisoned, as a holder that failed would.
void poison_page_cache_sample_for_test();

// Records the time from construction to destruction under one kind, whatever path ends it.
class ScopedTiming {
 public:
  explicit ScopedTiming(TimingKind kind)
      : kind_(kind), start_(std::chrono::steady_clock::now()) {}
  ScopedTiming(const ScopedTiming&) = delete;
  ScopedTiming& operator=(const ScopedTiming&) = delete;
  ~ScopedTiming() { record_timing(kind_, std::chrono::steady_clock::now() - start_); }

 private:
  TimingKind kind_;
  std::chrono::steady_clock::time_point start_;
};

// The same for one archive library operation and phase.
class ScopedArchiveTiming {
 public:
  ScopedArchiveTiming(ArchiveOperation operation, ArchivePhase phase)
      : operation_(operation), phase_(phase), start_(std::chrono::steady_clock::now()) {}
  ScopedArchiveTiming(const ScopedArchiveTiming&) = delete;
  ScopedArchiveTiming& operator=(const ScopedArchiveTiming&) = delete;
  ~ScopedArchiveTiming() {
    record_archive_timing(operation_, phase_, std::chrono::steady_clock::now() - start_);
  }

 private:
  ArchiveOperation operation_;
  ArchivePhase phase_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace zorvex::database
