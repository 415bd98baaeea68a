// Writer-lock operation runners: an area's write that is one action on its own read-write
// connection runs through one of these small runners, which open the connection, pass the backup
// gate and run the action. The caller holds the storage writer lock (locked() below takes it);
// the runners add no transaction of their own.
#pragma once

#include <functional>
#include <optional>

#include "database/runners.h"
#include "database/storage_writer_lock.h"

namespace zorvex::database {

template <class T>
using WriteAction = std::function<Result<T>(Connection&)>;

// Takes the writer lock (waiting), runs `runner`, releases. Errors: "storage-writer-lock" (the
// runner does not run), else the runner's result unchanged.
template <class T>
Result<T> locked(StorageWriterLock& writer, const std::function<Result<T>()>& runner) {
  auto guard = writer.lock();
  if (!guard) return std::unexpected(guard.error());
  return runner();
}

// Plain runner: open read-write (2 s), the gate without a check, the action, close.
template <class T>
Result<T> run_plain_write(const ReadyStorage& storage, const WriteAction<T>& action) {
  auto connection = open_main_database(storage.root.database(), false, kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  if (auto gated = backup_and_verify_database(storage.root.data_directory, *connection, {});
      !gated) {
    return std::unexpected(gated.error());
  }
  return action(*connection);
}

// Runner with admission checks: check, open, the gate with the check, check, the action.
template <class T>
Result<T> run_admitted_write(const ReadyStorage& storage, const InterruptCheck& admission,
                             const WriteAction<T>& action) {
  if (auto admitted = ask_check(admission); !admitted) return std::unexpected(admitted.error());
  auto connection = open_main_database(storage.root.database(), false, kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  if (auto gated =
          backup_and_verify_database(storage.root.data_directory, *connection, admission);
      !gated) {
    return std::unexpected(gated.error());
  }
  if (auto admitted = ask_check(admission); !admitted) return std::unexpected(admitted.error());
  return action(*connection);
}

// What a two-phase runner's read step decided: an answer (nothing to store) or go on to write.
template <class T>
struct ReadDecision {
  std::optional<T> answer;
};

// Two-phase runner: check; a read step on a read-only connection; check; when the read step
// answered, that answer (no write connection, no backup); otherwise a write connection, the gate
// with the check, the check, and the write step.
template <class T>
Result<T> run_two_phase_write(const ReadyStorage& storage, const InterruptCheck& check,
                              const std::function<Result<ReadDecision<T>>(Connection&)>& read,
                              const WriteAction<T>& write) {
  if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
  {
    auto reader = open_main_database(storage.root.database(), true, kBusySeconds);
    if (!reader) return std::unexpected(reader.error());
    auto decided = read(*reader);
    if (!decided) return std::unexpected(decided.error());
    if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
    if (decided->answer) return std::move(*decided->answer);
  }
  return run_admitted_write<T>(storage, check, write);
}

}  // namespace zorvex::database
