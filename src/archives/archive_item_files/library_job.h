// One archive library action as a storage job of a request whose work runs on a network worker:
// the storage frame's admission and generation checks around it, the library opened from the
// storage that is ready then.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "archives/archive_library_store/archive_library_operations.h"
#include "common/error.h"
#include "database/storage_job_frame.h"

namespace zorvex::archives {

// The library of the storage a job runs under.
using LibraryOpener = std::function<Result<ArchiveLibraryHandle>(const database::ReadyStorage&)>;

// One library action as a storage job of the request: admitted before and under the storage
// read lock and once more before the action, refused with "scan-manifest-root-changed" when
// `captured` names another storage generation.
template <class T, class Action>
Result<database::Generational<T>> run_library_job(database::RequestAdmission& admission,
                                                  std::optional<std::uint64_t> captured, const LibraryOpener& open,
                                                  Action&& action) {
  return database::run_work_context_job<T>(
      admission, captured, true,
      [&](const database::ReadyStorage& ready, const database::InterruptCheck& admit) -> Result<T> {
        auto handle = open(ready);
        if (!handle) return std::unexpected(handle.error());
        return action(*handle, admit);
      });
}

}  // namespace zorvex::archives
