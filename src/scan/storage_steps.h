// The steps of a scan request that chains several storage operations (a resume take or probe,
// the candidate manifest commands): each storage step runs under the read lock with the
// request's checks (closing, cancellation) before the lock and again, with readiness, under it;
// every step after the first expects the storage generation the first one saw
// ("scan-manifest-root-changed" otherwise). A protection step runs between two admissions
// without any storage lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/data_protection.h"
#include "database/storage_job_frame.h"
#include "scan/manifest_pages.h"

namespace zorvex::scan {

// What the steps of one request run against; the references outlive the request's work.
struct StepScope {
  database::StorageCell& storage;
  const std::atomic<bool>& storage_ready;
  // The request's admission: closing and its cancellation.
  const database::InterruptCheck& interrupt;
};

// The checks around every storage step: the request's before the lock; under it the storage
// generation of the first step (when there was one), the same checks and readiness.
inline database::FrameChecks step_checks(const StepScope& scope, std::optional<std::uint64_t> captured) {
  const database::InterruptCheck admitted = [&scope]() -> Result<void> {
    if (auto checked = scope.interrupt(); !checked) return checked;
    if (!scope.storage_ready.load()) return fail("storage-not-ready");
    return {};
  };
  return {scope.interrupt, admitted, captured};
}

// One storage step under the read lock; its value comes back with the generation it ran under.
template <class T, class Action>
Result<database::Generational<T>> storage_step(const StepScope& scope, std::optional<std::uint64_t> captured,
                                               Action&& action) {
  return database::run_storage_frame(
      scope.storage, step_checks(scope, captured),
      [&](const database::ReadyStorage& ready, std::uint64_t generation) -> Result<database::Generational<T>> {
        auto value = action(ready);
        if (!value) return std::unexpected(value.error());
        return database::Generational<T>{std::move(*value), generation};
      });
}

using ProtectBytes = Result<std::vector<std::uint8_t>> (*)(const std::filesystem::path& key_file,
                                                          std::string_view entropy,
                                                          std::span<const std::uint8_t> input,
                                                          ProtectDirection direction);

// The protection step, between two admissions; no storage lock is held. A protection that ends
// without a result (it threw) answers "manifest-protection-platform-failed", whichever request
// runs it; the input copy is wiped on every path. `protect` is the platform's unless a test
// injects a fault.
inline Result<std::vector<std::uint8_t>> protection_step(const database::InterruptCheck& interrupt,
                                                         std::string_view entropy,
                                                         std::span<const std::uint8_t> input,
                                                         ProtectDirection direction,
                                                         ProtectBytes protect = protect_manifest_bytes) {
  if (auto admitted = interrupt(); !admitted) return std::unexpected(admitted.error());
  std::vector<std::uint8_t> copy(input.begin(), input.end());
  Result<std::vector<std::uint8_t>> output = fail("manifest-protection-platform-failed");
  try {
    output = protect(protection::default_key_file(), entropy, copy, direction);
  } catch (...) {
    output = fail("manifest-protection-platform-failed");
  }
  protection::wipe(copy);
  if (!output) return output;
  if (auto admitted = interrupt(); !admitted) {
    protection::wipe(*output);
    return std::unexpected(admitted.error());
  }
  return output;
}

}  // namespace zorvex::scan
