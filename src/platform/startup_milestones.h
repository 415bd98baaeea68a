// Start-up milestones: a process-wide, append-once record of when each native start-up step and
// each storage-root selection step was first reached (microseconds on a monotonic clock that
// starts with the run function) and how it went. Recording never fails and never blocks for
// long; snapshots answer get_native_startup_milestones and get_native_root_selection_milestones.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"

namespace zorvex::platform {

enum class MilestoneOutcome : std::uint8_t { Succeeded, Failed };

// Native milestones, by index (the order of the snapshot).
enum class NativeMilestone : std::uint8_t {
  RunEntry, SetupEntry, RootSelected, StateManaged, StartupAdmitted, RegistrationWaitStarted,
  RegistrationWaitFinished, WorkerQueued, WorkerStarted, StoreOpenStarted, StoreOpenFinished,
  StoreInstallStarted, StoreInstallFinished, StartupWorkerFinished, SetupFinished, ReadPairEntered,
  ReadPairStartupJoined, ReadPairWorkerQueued, ReadPairWorkerStarted, ReadPairSnapshotStarted,
  ReadPairSnapshotFinished, ReadPairReplyValueReady,
};
inline constexpr std::size_t kNativeMilestones = 22;

// Storage-root selection milestones, by index.
enum class RootMilestone : std::uint8_t {
  AppDataDirStarted, AppDataDirFinished, DiagnosticsReady, WindowsBookmarksStarted,
  WindowsBookmarksFinished, PlatformCanonicalizationStarted, PlatformCanonicalizationFinished,
  RootPolicyStarted, RootPolicyFinished, TargetInspectionStarted, TargetInspectionFinished,
};
inline constexpr std::size_t kRootMilestones = 11;

// One milestone of a snapshot.
struct MilestoneRecord {
  std::string name;
  std::optional<double> at_ms;  // null when not recorded
  std::optional<MilestoneOutcome> outcome;
};

// Reply of get_native_startup_milestones.
struct StartupMilestonesSnapshot {
  std::uint32_t schema_version = 1;
  std::string clock = "native-run-monotonic";
  bool available = false;
  std::optional<double> sample_started_ms;
  std::optional<double> sample_finished_ms;
  std::uint64_t ignored_marks = 0;
  bool first_read_claimed = false;
  std::optional<MilestoneOutcome> first_read_outcome;
  std::vector<MilestoneRecord> milestones;
};

// Reply of get_native_root_selection_milestones.
struct RootSelectionMilestones {
  std::uint32_t schema_version = 1;
  std::string clock = "native-run-monotonic";
  bool available = false;
  std::optional<double> sample_started_ms;
  std::optional<double> sample_finished_ms;
  std::uint64_t ignored_marks = 0;
  std::vector<MilestoneRecord> milestones;
};

// One milestone as the table keeps it.
struct MilestoneEntry {
  bool recorded = false;
  std::uint64_t at_us = 0;
  std::optional<MilestoneOutcome> outcome;
};

// The table. One lock guards everything but the base instant; its critical sections copy or
// update a few words and cannot throw, so the lock is never left poisoned.
class StartupMilestones {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StartupMilestones(Clock::time_point base = Clock::now()) : base_(base) {}

  // Microseconds since the base, saturated at 2^53 - 1.
  std::uint64_t elapsed_us(Clock::time_point now = Clock::now()) const;

  // The first record of a milestone wins; a repeat only counts as ignored. A time earlier than
  // the latest recorded one takes the latest, so recorded times never decrease.
  void record_native(NativeMilestone milestone, std::uint64_t time_us,
                     std::optional<MilestoneOutcome> outcome);
  void record_root(RootMilestone milestone, std::optional<MilestoneOutcome> outcome);

  // True for the first caller only (the first read_record_pair), which then records
  // "read-pair-entered".
  bool claim_first_read();
  // Records "read-pair-reply-value-ready" and keeps the first outcome.
  void finish_first_read(bool succeeded);

  StartupMilestonesSnapshot native_snapshot() const;
  RootSelectionMilestones root_snapshot() const;

 private:
  using Entry = MilestoneEntry;
  std::uint64_t raise_latest(std::uint64_t time_us);
  template <class Snapshot, std::size_t N, class Names, class Extra>
  Snapshot snapshot_of(const Entry (&table)[N], const std::uint64_t& ignored, const Names& names,
                       Extra extra) const;

  const Clock::time_point base_;
  mutable std::mutex mutex_;  // guards everything below
  Entry native_[kNativeMilestones];
  Entry root_[kRootMilestones];
  std::uint64_t latest_us_ = 0;
  std::uint64_t native_ignored_ = 0;
  std::uint64_t root_ignored_ = 0;
  bool first_read_claimed_ = false;
  std::optional<MilestoneOutcome> first_read_outcome_;
};

// The process-wide table. The run function creates it (right after the wait for a replaced
// process); before that, recording is skipped and snapshots answer "unavailable".
StartupMilestones& create_startup_milestones();
StartupMilestones* startup_milestones();

// Records on the process-wide table when it exists.
void record_startup_milestone(NativeMilestone milestone,
                              std::optional<MilestoneOutcome> outcome = std::nullopt);
void record_root_milestone(RootMilestone milestone,
                           std::optional<MilestoneOutcome> outcome = std::nullopt);

// The snapshots of the process-wide table (the unavailable form before it exists).
StartupMilestonesSnapshot native_startup_milestones();
RootSelectionMilestones root_selection_milestones();

// Runs one step of the storage-root selection between its "-started" and "-finished" records;
// a step that returns a failed Result records "failed".
template <class Step>
auto timed_root_step(RootMilestone started, RootMilestone finished, Step&& step) {
  record_root_milestone(started);
  auto result = step();
  record_root_milestone(finished, result ? MilestoneOutcome::Succeeded : MilestoneOutcome::Failed);
  return result;
}

}  // namespace zorvex::platform

namespace zorvex::record {

template <>
struct EnumInfo<platform::MilestoneOutcome> {
  static constexpr std::array<std::pair<platform::MilestoneOutcome, std::string_view>, 2> spellings{{
      {platform::MilestoneOutcome::Succeeded, "succeeded"},
      {platform::MilestoneOutcome::Failed, "failed"},
  }};
};

template <>
struct RecordInfo<platform::MilestoneRecord> {
  static constexpr std::string_view name = "MilestoneRecord";
  static constexpr auto members = std::make_tuple(
      field("name", &platform::MilestoneRecord::name),
      field("atMs", &platform::MilestoneRecord::at_ms, Presence::Optional, Absent::Null),
      field("outcome", &platform::MilestoneRecord::outcome, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<platform::StartupMilestonesSnapshot> {
  using S = platform::StartupMilestonesSnapshot;
  static constexpr std::string_view name = "StartupMilestones";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &S::schema_version), field("clock", &S::clock),
      field("available", &S::available),
      field("sampleStartedMs", &S::sample_started_ms, Presence::Optional, Absent::Null),
      field("sampleFinishedMs", &S::sample_finished_ms, Presence::Optional, Absent::Null),
      field("ignoredMarks", &S::ignored_marks), field("firstReadClaimed", &S::first_read_claimed),
      field("firstReadOutcome", &S::first_read_outcome, Presence::Optional, Absent::Null),
      field("milestones", &S::milestones));
};

template <>
struct RecordInfo<platform::RootSelectionMilestones> {
  using S = platform::RootSelectionMilestones;
  static constexpr std::string_view name = "RootSelectionMilestones";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &S::schema_version), field("clock", &S::clock),
      field("available", &S::available),
      field("sampleStartedMs", &S::sample_started_ms, Presence::Optional, Absent::Null),
      field("sampleFinishedMs", &S::sample_finished_ms, Presence::Optional, Absent::Null),
      field("ignoredMarks", &S::ignored_marks), field("milestones", &S::milestones));
};

}  // namespace zorvex::record
