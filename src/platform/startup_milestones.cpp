/*
 * Keeps two tables of first-reached times, one for native start-up and one for storage-root
 * selection, behind one mutex and one shared latest time. A recorder lifts its time to the latest
 * one seen and fills the entry only if it is still empty; a snapshot copies a table under the lock
 * and builds its strings after releasing it. The free functions reach the table through an atomic
 * pointer that create_startup_milestones sets, so until that call records are dropped and
 * snapshots list the names without times.
 */
#include "platform/startup_milestones.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace zorvex::platform {
namespace {

// A double holds every integer up to this value exactly, so the cast in to_ms loses nothing before
// its division. The ignored counters stop here too.
constexpr std::uint64_t kMaxTime = 9007199254740991;  // 2^53 - 1

// Must keep the order of NativeMilestone, because records() pairs names[i] with entries[i]. A
// missing name would still compile: the rest would shift and the last one would be empty.
constexpr std::array<std::string_view, kNativeMilestones> kNativeNames = {
    "run-entry", "setup-entry", "root-selected", "state-managed", "startup-admitted",
    "registration-wait-started", "registration-wait-finished", "worker-queued", "worker-started",
    "store-open-started", "store-open-finished", "store-install-started", "store-install-finished",
    "startup-worker-finished", "setup-finished", "read-pair-entered", "read-pair-startup-joined",
    "read-pair-worker-queued", "read-pair-worker-started", "read-pair-snapshot-started",
    "read-pair-snapshot-finished", "read-pair-reply-value-ready"};

// Paired by index with RootMilestone in the same way.
constexpr std::array<std::string_view, kRootMilestones> kRootNames = {
    "app-data-dir-started", "app-data-dir-finished", "diagnostics-ready",
    "windows-bookmarks-started", "windows-bookmarks-finished", "platform-canonicalization-started",
    "platform-canonicalization-finished", "root-policy-started", "root-policy-finished",
    "target-inspection-started", "target-inspection-finished"};

double to_ms(std::uint64_t us) { return static_cast<double>(us) / 1000.0; }

// The names set the length of the list, so `entries` must be null or hold at least that many. Null
// gives each name with no time and no outcome, the unavailable form.
template <class Names>
std::vector<MilestoneRecord> records(const Names& names, const MilestoneEntry* entries) {
  std::vector<MilestoneRecord> list;
  list.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    MilestoneRecord record{std::string(names[i]), std::nullopt, std::nullopt};
    if (entries && entries[i].recorded) {
      record.at_ms = to_ms(entries[i].at_us);
      record.outcome = entries[i].outcome;
    }
    list.push_back(std::move(record));
  }
  return list;
}

std::atomic<StartupMilestones*> g_table{nullptr};

}  // namespace

std::uint64_t StartupMilestones::elapsed_us(Clock::time_point now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - base_).count();
  // A reading before the base becomes 0 ahead of the unsigned cast; otherwise -5 us would wrap to
  // a huge value, be capped at kMaxTime and hold all later records there.
  return std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)), kMaxTime);
}

// The caller must hold mutex_. Both tables share latest_us_, so a root record can lift a later
// native one: with 9000 as the latest, a time of 100 is stored as 9000.
std::uint64_t StartupMilestones::raise_latest(std::uint64_t time_us) {
  latest_us_ = std::max(std::min(time_us, kMaxTime), latest_us_);
  return latest_us_;
}

void StartupMilestones::record_native(NativeMilestone milestone, std::uint64_t time_us,
                                      std::optional<MilestoneOutcome> outcome) {
  std::lock_guard lock(mutex_);
  // Done before the repeat check, so even an ignored repeat moves the latest time forward.
  const std::uint64_t at = raise_latest(time_us);
  Entry& entry = native_[static_cast<std::size_t>(milestone)];
  if (entry.recorded) {
    native_ignored_ = std::min(native_ignored_ + 1, kMaxTime);
    return;
  }
  entry = {true, at, outcome};
}

void StartupMilestones::record_root(RootMilestone milestone, std::optional<MilestoneOutcome> outcome) {
  const std::uint64_t time_us = elapsed_us();  // read before the lock, like every recorder
  std::lock_guard lock(mutex_);
  // Threads may get the lock in another order than they read the clock; lifting the time here
  // keeps the stored times in lock order.
  const std::uint64_t at = raise_latest(time_us);
  Entry& entry = root_[static_cast<std::size_t>(milestone)];
  if (entry.recorded) {
    root_ignored_ = std::min(root_ignored_ + 1, kMaxTime);
    return;
  }
  entry = {true, at, outcome};
}

// The flag is tested and set under one lock, so of several concurrent callers just one gets true.
// The inner block releases the mutex before record_native, which locks it again and would
// otherwise deadlock.
bool StartupMilestones::claim_first_read() {
  {
    std::lock_guard lock(mutex_);
    if (first_read_claimed_) return false;
    first_read_claimed_ = true;
  }
  record_native(NativeMilestone::ReadPairEntered, elapsed_us(), std::nullopt);
  return true;
}

void StartupMilestones::finish_first_read(bool succeeded) {
  const auto outcome = succeeded ? MilestoneOutcome::Succeeded : MilestoneOutcome::Failed;
  record_native(NativeMilestone::ReadPairReplyValueReady, elapsed_us(), outcome);
  // Taken only after record_native has released the same mutex. A second call adds one ignored
  // mark and leaves the first outcome in place.
  std::lock_guard lock(mutex_);
  if (!first_read_outcome_) first_read_outcome_ = outcome;
}

// Copies one table under the lock (with `extra` copying further fields), then fills the sample
// times and the named records of `snapshot`.
template <class Snapshot, std::size_t N, class Names, class Extra>
Snapshot StartupMilestones::snapshot_of(const Entry (&table)[N], const std::uint64_t& ignored,
                                        const Names& names, Extra extra) const {
  Snapshot snapshot;
  snapshot.available = true;
  // Read before waiting for the lock, so the sample interval encloses the copy.
  const std::uint64_t started = elapsed_us();
  Entry copy[N];
  std::uint64_t latest = 0;
  {
    std::lock_guard lock(mutex_);
    std::copy(std::begin(table), std::end(table), std::begin(copy));
    latest = latest_us_;
    // `ignored` refers to a guarded member and is therefore read here, not by the caller. `extra`
    // also runs with the mutex held and must not call a method that locks.
    snapshot.ignored_marks = ignored;
    extra(snapshot);
  }
  snapshot.sample_started_ms = to_ms(started);
  // Never earlier than the latest record: callers of record_native pass their own times, which may
  // lie ahead of this clock reading.
  snapshot.sample_finished_ms = to_ms(std::max(elapsed_us(), latest));
  snapshot.milestones = records(names, copy);
  return snapshot;
}

StartupMilestonesSnapshot StartupMilestones::native_snapshot() const {
  return snapshot_of<StartupMilestonesSnapshot>(native_, native_ignored_, kNativeNames, [this](auto& snapshot) {
    snapshot.first_read_claimed = first_read_claimed_;
    snapshot.first_read_outcome = first_read_outcome_;
  });
}

RootSelectionMilestones StartupMilestones::root_snapshot() const {
  return snapshot_of<RootSelectionMilestones>(root_, root_ignored_, kRootNames, [](auto&) {});
}

StartupMilestones& create_startup_milestones() {
  // The base instant is taken on the first call, which fixes time zero for all records. Later
  // calls return the same table and do not restart the clock.
  static StartupMilestones table;  // created once, on first use, never destroyed before exit
  g_table.store(&table);
  return table;
}

StartupMilestones* startup_milestones() { return g_table.load(); }

void record_startup_milestone(NativeMilestone milestone, std::optional<MilestoneOutcome> outcome) {
  if (StartupMilestones* table = startup_milestones()) {
    table->record_native(milestone, table->elapsed_us(), outcome);
  }
}

void record_root_milestone(RootMilestone milestone, std::optional<MilestoneOutcome> outcome) {
  if (StartupMilestones* table = startup_milestones()) table->record_root(milestone, outcome);
}

StartupMilestonesSnapshot native_startup_milestones() {
  if (const StartupMilestones* table = startup_milestones()) return table->native_snapshot();
  StartupMilestonesSnapshot unavailable;
  // The names are still listed, so the reply has the same 22 milestones whether or not the table
  // exists.
  unavailable.milestones = records(kNativeNames, nullptr);
  return unavailable;
}

RootSelectionMilestones root_selection_milestones() {
  if (const StartupMilestones* table = startup_milestones()) return table->root_snapshot();
  RootSelectionMilestones unavailable;
  unavailable.milestones = records(kRootNames, nullptr);
  return unavailable;
}

}  // namespace zorvex::platform
