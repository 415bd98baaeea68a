/*
 * Runs a background loop that sleeps in short ticks, makes one backup pass after each full cycle,
 * and ends on a stop request, a closing application or a refused operation. The constructor starts
 * run(); stop() sets the flag, wakes the sleep and joins. Each pass is handed
 * backup_yield_requested, through which it learns that it must give way.
 */
#include "database/backup_owner.h"

#include <system_error>

#include "common/clock.h"
#include "common/thread_name.h"
#include "database/backup_gate.h"
#include "database/storage_writer_lock.h"

namespace zorvex::database {

BackupOwner::BackupOwner(BackupOwnerContext context, BackupOwnerTiming timing)
    : context_(std::move(context)), timing_(timing) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without the thread only the write-guarding backups keep the backup fresh.
  }
}

BackupOwner::~BackupOwner() { stop(); }

void BackupOwner::stop() {
  {
    // Set under the mutex so the flag cannot change between sleep_tick's test and its wait, which
    // would lose the wake-up.
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool BackupOwner::must_end() const { return stop_.load() || context_.closing->load(); }

bool BackupOwner::backup_yield_requested() const {
  return must_end() || writers_waiting() != 0 || viewing_active().load();
}

bool BackupOwner::sleep_tick() {
  std::unique_lock lock(mutex_);
  // The closing flag is not part of the predicate, so it is noticed when the tick ends.
  wake_.wait_for(lock, timing_.tick, [this] { return stop_.load(); });
  return !must_end();
}

void BackupOwner::run() {
  set_current_thread_name("zorv-backup-owner");
  while (true) {
    for (int i = 0; i < timing_.ticks_per_cycle; ++i) {
      if (!sleep_tick()) return;
    }
    auto operation = context_.enter_operation();
    if (!operation) return;
    const std::int64_t now = unix_time_ms();
    // The result is not kept: a skipped, deferred or failed pass is simply tried next cycle.
    [[maybe_unused]] const auto pass =
        backup_owner_pass(*context_.storage, [this] { return backup_yield_requested(); },
                          process_storage_writer_lock(), now < 0 ? 0 : static_cast<std::uint64_t>(now));
    passes_.fetch_add(1);
  }
}

}  // namespace zorvex::database
