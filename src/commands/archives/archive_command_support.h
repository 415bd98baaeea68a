// What the archive commands share: the request frame of a command whose work runs on the io
// thread and hands its storage steps to the blocking pool, the library handle of a ready
// storage, and one library operation run as a storage job of the command's request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "archives/archive_library_store/archive_library_operations.h"
#include "commands/frame/request_frame.h"
#include "database/connections.h"
#include "database/storage_job_frame.h"

namespace zorvex::archive_commands {

inline command_frame::Request archive_request_frame(std::string request_id) {
  return {.admission = command_frame::Admission::Request,
          .request_id = std::move(request_id),
          .pool = command_frame::Pool::Io,
          .worker_failed = "scan-manifest-worker-failed"};
}

inline Result<archives::ArchiveLibraryHandle> archive_library_handle(const database::ReadyStorage& ready) {
  auto main = database::open_main_database(ready.root.database(), true, 2);
  if (!main) return std::unexpected(main.error());
  return archives::load_archive_library_handle(ready.root.data_directory, *main);
}

template <class T>
using LibraryAction = std::function<Result<T>(const archives::ArchiveLibraryHandle&, const archives::LibraryCheck&)>;

// One library operation as a storage job, on the calling thread (a blocking one): admitted
// before and under the storage read lock and once more before the operation, refused with
// "scan-manifest-root-changed" when `captured` names another storage generation.
template <class T>
Result<database::Generational<T>> run_library_job(database::RequestAdmission& admission,
                                                  std::optional<std::uint64_t> captured, const LibraryAction<T>& action) {
  return database::run_work_context_job<T>(
      admission, captured, true,
      [&action](const database::ReadyStorage& ready, const database::InterruptCheck& admit) -> Result<T> {
        auto handle = archive_library_handle(ready);
        if (!handle) return std::unexpected(handle.error());
        return action(*handle, admit);
      });
}

}  // namespace zorvex::archive_commands
