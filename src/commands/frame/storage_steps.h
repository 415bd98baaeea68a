// The steps of a command whose job chains several storage operations (the candidate manifest
// commands, the source activation), run with the storage job's admission: scan/storage_steps.h
// says what each step checks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "commands/frame/storage_frame.h"
#include "common/data_protection.h"
#include "database/storage_job_frame.h"
#include "database/storage_writer_lock.h"
#include "database/writer_runners.h"
#include "scan/storage_steps.h"

namespace zorvex::command_frame {

// The scan steps' view of a storage job.
inline scan::StepScope step_scope(const StorageJob& job) {
  return {*job.state.storage, *job.state.storage_ready, job.interrupt};
}

// One storage step under the read lock (scan::storage_step).
template <class T, class Action>
Result<database::Generational<T>> storage_step(const StorageJob& job, std::optional<std::uint64_t> captured,
                                               Action&& action) {
  return scan::storage_step<T>(step_scope(job), captured, std::forward<Action>(action));
}

template <class T>
Result<T> writer_locked(const std::function<Result<T>()>& runner) {
  return database::locked<T>(database::process_storage_writer_lock(), runner);
}

using scan::ProtectBytes;

// The protection step between two of the job's admissions (scan::protection_step).
inline Result<std::vector<std::uint8_t>> protection_step(const StorageJob& job, std::string_view entropy,
                                                         std::span<const std::uint8_t> input,
                                                         scan::ProtectDirection direction,
                                                         ProtectBytes protect = scan::protect_manifest_bytes) {
  return scan::protection_step(job.interrupt, entropy, input, direction, protect);
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zorvex::command_frame
