// The process-wide storage writer lock: every gated write holds it across its backup gate and
// its write transaction, so gated writes never overlap. A second lock of the same kind guards
// the archive library and the download store. While any writer waits for either lock,
// `writers_waiting()` is above 0; the periodic backup only try-locks the main lock and gives way
// to any waiting writer. A poisoned lock answers "storage-writer-lock". Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/poisonable.h"
#include "common/serial_thread.h"
#include "database/backup_gate.h"
#include "database/backup_verifier.h"
#include "database/storage_cell.h"

namespace zorvex::database {

// Acquisitions in progress on either writer lock, process-wide (every form but the single
// tries and the archive lock's blocking wait).
std::uint64_t writers_waiting();

class StorageWriterLock {
 public:
  struct Unit {};
  using Guard = Poisonable<Unit>::Guard;
  // Whether a blocking lock() counts in writers_waiting(): the main lock's does; the archive
  // lock's does not, so a download bookkeeping step does not interrupt a periodic backup.
  enum class BlockingWait { Counted, Uncounted };

  explicit StorageWriterLock(BlockingWait blocking = BlockingWait::Counted) : blocking_(blocking) {}

  // Waits for the lock; metered as writerAdmission. Errors: "storage-writer-lock".
  Result<Guard> lock();
  // Tries every 10 ms, asking `admission` before every attempt and once more after taking the
  // lock (its code ends the wait and releases the lock). Errors: "storage-writer-lock", the
  // check's codes.
  Result<Guard> lock_polling(const InterruptCheck& admission);
  // As lock_polling, and gives up with `deadline_code` once `deadline` is reached (checked
  // after the admission before every try and once more after taking the lock).
  Result<Guard> lock_until(const InterruptCheck& admission,
                           std::chrono::steady_clock::time_point deadline,
                           const std::string& deadline_code);
  // One attempt without waiting; nullopt while another holder has it.
  std::optional<Result<Guard>> try_lock() { return mutex_.try_lock(); }

 private:
  using Stop = std::function<Result<void>()>;
  Result<Guard> poll(const Stop& stop);

  Poisonable<Unit> mutex_{"storage-writer-lock"};
  BlockingWait blocking_;
};

// The lock every writer of the main database shares.
StorageWriterLock& process_storage_writer_lock();
// The lock of the archive library database and the download store.
StorageWriterLock& process_archive_writer_lock();

// The thread on which the gated writes that build whole-catalog copies run their step, so that
// their transient working sets share one allocator arena instead of one per pool thread.
// Process-wide; never stopped (a blocked caller at exit must not hold the process up).
SerialThread& storage_writer_thread();

// Runs `step` on storage_writer_thread() and answers its result; the caller waits.
template <class T, class F>
Result<T> on_storage_writer_thread(F&& step) {
  std::optional<Result<T>> outcome;
  storage_writer_thread().run([&] { outcome.emplace(step()); });
  return std::move(*outcome);
}

// Set by the viewing commands while a channel plays; the periodic backup defers meanwhile.
std::atomic<bool>& viewing_active();

// True while the periodic backup must give way: closing, a waiting writer, or viewing.
bool backup_should_defer(const std::atomic<bool>& closing);

enum class PeriodicBackup { Skipped, Done };

// One periodic backup attempt: try the writer lock once; held or poisoned → Skipped;
// otherwise vacuum_into_backup with `defer`, releasing the lock afterwards.
// Errors: the codes of vacuum_into_backup.
Result<PeriodicBackup> locked_periodic_backup(const std::filesystem::path& root,
                                              StorageWriterLock& writer,
                                              const DeferPredicate& defer);

// One pass of the backup owner: under the storage read lock, when storage is ready, a gated
// write has been announced, nothing is viewed, no writer waits, the last write is at least
// 120,000 ms old (by `now_ms`) and the backup is due, one locked_periodic_backup with
// backup_should_defer. Skipped otherwise. Errors: "storage-lock" and the backup's codes.
Result<PeriodicBackup> backup_owner_pass(StorageCell& cell, const std::atomic<bool>& closing,
                                         StorageWriterLock& writer, std::uint64_t now_ms);
// The same pass giving way to `yield` (the owner's own predicate) instead.
Result<PeriodicBackup> backup_owner_pass(StorageCell& cell, const DeferPredicate& yield,
                                         StorageWriterLock& writer, std::uint64_t now_ms);

}  // namespace zorvex::database
