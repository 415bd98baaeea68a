// The steps of a command whose job chains several storage operations (the candidate manifest
// commands, the source activation): each storage step runs under the read lock with the
// closing, cancellation and readiness checks, and every step after the first expects the
// storage generation the first one saw ("scan-manifest-root-changed" otherwise); a protection
// step runs between two admissions without any storage lock.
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
#include "scan/manifest_pages.h"

namespace zorvex::storage_commands {

// The checks around every storage step: closing and cancellation before the lock; under it the
// storage generation of the first step (when there was one), the same checks and readiness.
inline database::FrameChecks step_checks(const StorageJob& job, std::optional<std::uint64_t> captured) {
  const database::InterruptCheck admitted = [&job]() -> Result<void> {
    if (auto checked = job.interrupt(); !checked) return checked;
    if (!job.state.storage_ready->load()) return fail("storage-not-ready");
    return {};
  };
  return {job.interrupt, admitted, captured};
}

// One storage step under the read lock; its value comes back with the generation it ran under.
template <class T, class Action>
Result<database::Generational<T>> storage_step(const StorageJob& job, std::optional<std::uint64_t> captured,
                                               Action&& action) {
  return database::run_storage_frame(
      *job.state.storage, step_checks(job, captured),
      [&](const database::ReadyStorage& ready, std::uint64_t generation) -> Result<database::Generational<T>> {
        auto value = action(ready);
        if (!value) return std::unexpected(value.error());
        return database::Generational<T>{std::move(*value), generation};
      });
}

template <class T>
Result<T> writer_locked(const std::function<Result<T>()>& runner) {
  return database::locked<T>(database::process_storage_writer_lock(), runner);
}

using ProtectBytes = Result<std::vector<std::uint8_t>> (*)(const std::filesystem::path& key_file,
                                                          std::string_view entropy,
                                                          std::span<const std::uint8_t> input,
                                                          scan::ProtectDirection direction);

// The protection step, between two admissions; no storage lock is held. A protection that ends
// without a result (it threw) answers "manifest-protection-platform-failed", whichever command
// runs it; the input copy is wiped on every path. `protect` is the platform's unless a test
// injects a fault.
inline Result<std::vector<std::uint8_t>> protection_step(const StorageJob& job, std::string_view entropy,
                                                         std::span<const std::uint8_t> input,
                                                         scan::ProtectDirection direction,
                                                         ProtectBytes protect = scan::protect_manifest_bytes) {
  if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
  std::vector<std::uint8_t> copy(input.begin(), input.end());
  Result<std::vector<std::uint8_t>> output = fail("manifest-protection-platform-failed");
  try {
    output = protect(protection::default_key_file(), entropy, copy, direction);
  } catch (...) {
    output = fail("manifest-protection-platform-failed");
  }
  protection::wipe(copy);
  if (!output) return output;
  if (auto admitted = job.interrupt(); !admitted) {
    protection::wipe(*output);
    return std::unexpected(admitted.error());
  }
  return output;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zorvex::storage_commands
