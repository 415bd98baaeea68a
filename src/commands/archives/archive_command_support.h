// What the archive commands share: the request frame of a command whose work runs on the io
// thread and hands its storage steps to the blocking pool, the library handle of a ready
// storage, and the shape of one library operation run as a storage job of the command's request
// (archives::run_library_job).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "archives/archive_library_store/archive_library_operations.h"
#include "commands/frame/request_frame.h"
#include "database/connections.h"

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

}  // namespace zorvex::archive_commands
