// The one process-wide lock of the steps that talk to the Internet Archive and write what they
// found: a search step or an item file step holds it from its start to its end, so no two run at
// once. A waiting step takes it in 50 ms slices, looking at its admission and deadline between.
#pragma once

#include <chrono>
#include <mutex>

#include "archives/archive_ia_client/ia_client.h"
#include "common/error.h"

namespace zorvex::archives {

inline constexpr std::chrono::milliseconds kArchiveDiscoveryLockSlice{50};

inline std::timed_mutex& archive_discovery_lock() {
  static std::timed_mutex lock;
  return lock;
}

// The lock, taken between checkpoints of `call`. Errors: the checkpoint's codes.
inline Result<std::unique_lock<std::timed_mutex>> take_archive_discovery_lock(const ArchiveCall& call) {
  std::unique_lock<std::timed_mutex> held(archive_discovery_lock(), std::defer_lock);
  for (;;) {
    if (auto checked = archive_checkpoint(call); !checked) return std::unexpected(checked.error());
    if (held.try_lock_for(kArchiveDiscoveryLockSlice)) return held;
  }
}

}  // namespace zorvex::archives
