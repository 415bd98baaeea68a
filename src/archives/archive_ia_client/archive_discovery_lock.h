// The one process-wide lock of the steps that talk to the Internet Archive and write what they
// found (archive_search/discovery_lock.h): a search step or an item file step holds it from its
// start to its end, so no two run at once. A waiting step keeps its place in the queue while it
// looks at its admission and deadline every 50 ms.
#pragma once

#include "archives/archive_ia_client/ia_client.h"
#include "archives/archive_search/discovery_lock.h"
#include "common/error.h"

namespace zorvex::archives {

// The lock, waited for between checkpoints of `call`. Errors: the checkpoint's codes.
inline Result<ArchiveDiscoveryLock::Guard> take_archive_discovery_lock(const ArchiveCall& call) {
  return archive_discovery_lock().acquire([&call] { return call.admit ? call.admit() : Result<void>{}; },
                                          call.deadline, "archive-request-timeout");
}

}  // namespace zorvex::archives
