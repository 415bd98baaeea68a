/*
 * Admits one writer at a time per lock and fits periodic backups into the gaps. Counted
 * acquisitions raise one shared counter while they wait and lower it on obtaining the lock or
 * giving up. A backup pass takes the storage read lock first, checks readiness, idle time and that
 * counter, then tries the writer lock once. The backup also receives a predicate through which it
 * can give way later.
 */
#include "database/storage_writer_lock.h"

#include <chrono>
#include <thread>

#include "database/storage_timings.h"

namespace zorvex::database {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::atomic<std::uint64_t> waiting_writers{0};

// Counts one waiting writer for as long as it lives, also when the caller unwinds.
class Waiting {
 public:
  explicit Waiting(bool counted = true) : counted_(counted) {
    if (counted_) waiting_writers.fetch_add(1);
  }
  ~Waiting() {
    if (counted_) waiting_writers.fetch_sub(1);
  }
  // A copy would subtract a second time in its destructor and wrap the unsigned count, so that
  // backups would keep deferring.
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  bool counted_;
};

}  // namespace

std::uint64_t writers_waiting() { return waiting_writers.load(); }

Result<StorageWriterLock::Guard> StorageWriterLock::lock() {
  ScopedTiming meter(TimingKind::WriterAdmission);
  // Ends when this function returns, so a writer that holds the lock no longer counts as waiting.
  Waiting waiting(blocking_ == BlockingWait::Counted);
  return mutex_.lock();
}

// Asks `stop` before every try and once more after taking the lock (its code releases it).
Result<StorageWriterLock::Guard> StorageWriterLock::poll(const Stop& stop) {
  ScopedTiming meter(TimingKind::WriterAdmission);
  Waiting waiting;
  while (true) {
    if (auto go_on = stop(); !go_on) return std::unexpected(go_on.error());
    auto attempt = mutex_.try_lock();
    // An empty optional means another holder has the lock; a poisoned lock comes back as a filled
    // optional with an error and ends the loop below.
    if (!attempt) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    if (!*attempt) return std::unexpected(attempt->error());
    // The answer may have changed since the first check; returning here destroys the attempt and
    // with it the guard.
    if (auto go_on = stop(); !go_on) return std::unexpected(go_on.error());
    return std::move(*attempt);
  }
}

Result<StorageWriterLock::Guard> StorageWriterLock::lock_polling(const InterruptCheck& admission) {
  return poll([&] { return admission ? admission() : Result<void>{}; });
}

Result<StorageWriterLock::Guard> StorageWriterLock::lock_until(
    const InterruptCheck& admission, std::chrono::steady_clock::time_point deadline,
    const std::string& deadline_code) {
  return poll([&]() -> Result<void> {
    if (admission) {
      // Asked before the clock, so the admission's code wins when both would stop the wait.
      if (auto admitted = admission(); !admitted) return admitted;
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail(deadline_code);
    return {};
  });
}

StorageWriterLock& process_storage_writer_lock() {
  static StorageWriterLock lock;
  return lock;
}

SerialThread& storage_writer_thread() {
  static auto* thread = new SerialThread("zorv-writer");
  return *thread;
}

StorageWriterLock& process_archive_writer_lock() {
  static StorageWriterLock lock(StorageWriterLock::BlockingWait::Uncounted);
  return lock;
}

std::atomic<bool>& viewing_active() {
  static std::atomic<bool> active{false};
  return active;
}

bool backup_should_defer(const std::atomic<bool>& closing) {
  return closing.load() || writers_waiting() != 0 || viewing_active().load();
}

Result<PeriodicBackup> locked_periodic_backup(const std::filesystem::path& root,
                                              StorageWriterLock& writer,
                                              const DeferPredicate& defer) {
  auto attempt = writer.try_lock();
  if (!attempt || !*attempt) return PeriodicBackup::Skipped;
  // The local guard keeps the lock until the backup has returned.
  auto guard = std::move(**attempt);
  if (auto taken = vacuum_into_backup(root, defer); !taken) return std::unexpected(taken.error());
  return PeriodicBackup::Done;
}

Result<PeriodicBackup> backup_owner_pass(StorageCell& cell, const DeferPredicate& yield,
                                         StorageWriterLock& writer, std::uint64_t now_ms) {
  constexpr std::uint64_t kIdleMs = 120'000;
  auto guard = cell.read_lock();
  if (!guard) return std::unexpected(guard.error());
  const auto& state = (*guard)->state;
  const std::uint64_t last = last_write_ms().load();
  // A last write later than now_ms gives 0 instead of wrapping to a huge idle time. With now_ms
  // 200,000 and last 80,000, idle is 120,000, which just passes.
  const std::uint64_t idle = now_ms > last ? now_ms - last : 0;
  // Readiness comes first because the last test dereferences state.ready.
  if (!state.is_ready() || !database_dirty().load() || viewing_active().load() ||
      writers_waiting() != 0 || idle < kIdleMs || !backup_is_due(state.ready->root.backup())) {
    return PeriodicBackup::Skipped;
  }
  return locked_periodic_backup(state.ready->root.data_directory, writer, yield);
}

Result<PeriodicBackup> backup_owner_pass(StorageCell& cell, const std::atomic<bool>& closing,
                                         StorageWriterLock& writer, std::uint64_t now_ms) {
  return backup_owner_pass(cell, [&] { return backup_should_defer(closing); }, writer,
                           now_ms);
}

}  // namespace zorvex::database
