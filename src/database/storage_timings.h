// The process-wide storage timing table: for each timed kind a count, a total and a maximum in
// microseconds, all saturating at 2^53 − 1 (the largest integer a JSON number carries exactly).
// Lock-free; any thread records and reads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorvex::database {

inline constexpr std::uint64_t kSaturation = 9'007'199'254'740'991;  // 2^53 - 1

// Stable indexes: 0 to 4 are the admission meters; 13 and 14 are the integrity-check phases.
enum class TimingKind : std::size_t {
  ReadAdmission = 0,
  ReplacementAdmission = 1,
  WriterAdmission = 2,
  Snapshot = 3,
  Backup = 4,
  BackupCopy = 5,
  BackupSync = 6,
  BackupReplace = 7,
  Migration = 8,
  FinalIntegrity = 9,
  ArchiveLibrary = 10,
  StartupPreparation = 11,
  RecoveryInspection = 12,
  QuickCheck = 13,
  ForeignKeys = 14,
};
inline constexpr std::size_t kTimingKinds = 15;

// The reported name of each kind ("readAdmission", "copy", "quickCheck", ...).
std::string_view timing_name(TimingKind kind);

struct TimingEntry {
  std::uint64_t count = 0;
  std::uint64_t total_us = 0;
  std::uint64_t max_us = 0;
};

struct StorageTimingsSnapshot {
  std::array<TimingEntry, kTimingKinds> entries{};
  std::uint64_t verification_handshakes = 0;
};

// Microseconds of a duration as the meters count them: seconds × 10^6 + nanoseconds / 1000,
// the maximum on overflow, then capped at 2^53 − 1; a negative duration counts 0.
std::uint64_t meter_microseconds(std::chrono::nanoseconds elapsed);

void record_timing(TimingKind kind, std::chrono::nanoseconds elapsed);
void count_verification_handshake();
StorageTimingsSnapshot storage_timings_snapshot();

// For tests of the saturation rules: sets one entry's counters directly.
void set_timing_for_test(TimingKind kind, TimingEntry entry);

// Records the time from construction to destruction under one kind.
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

}  // namespace zorvex::database
