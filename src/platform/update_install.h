// The update install: a verified release file put in place of the program file by two renames,
// the running program moving to "zorvex.old" (the running process goes on from that image; the
// new version runs from the next start). The folder is never left without a program file unless
// both the swap and its rollback fail. Blocking: call from a worker thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::platform {

// The installed program's file name; a program file of any other name is a development build.
inline constexpr std::string_view kInstalledProgramName = "zorvex";

// The reply of update_install.
struct UpdateInstallResult {
  bool installerOpened = false;
  bool restartRequired = true;
};

// The renames of the swap; tests replace them to make one fail.
using RenameFile = std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;
bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The program file an install replaces, from the running program's path: that path itself, or,
// once this process's file was already moved aside by an install, "update-restart-pending".
// "update-install-failed" without a path.
Result<std::filesystem::path> program_to_replace(const std::filesystem::path& running);

// Copies `source` beside `program` as "<name>.new" (executable, flushed), checks its digest
// against `expected_sha256` again, moves `program` to "<name>.old" and the copy to `program`,
// rolling back when the last step fails. Errors: "update-development-build" (nothing touched),
// "update-restart-pending", "update-folder-read-only", "update-file-missing",
// "update-digest-mismatch", "update-in-use", "update-install-failed", "update-install-incomplete".
Result<void> install_update(const std::filesystem::path& source, const std::filesystem::path& program,
                            std::string_view expected_sha256, const RenameFile& rename = rename_file);

}  // namespace zorvex::platform

template <>
struct zorvex::record::RecordInfo<zorvex::platform::UpdateInstallResult> {
  using R = zorvex::platform::UpdateInstallResult;
  static constexpr std::string_view name = "UpdateInstallResult";
  static constexpr auto members = std::make_tuple(field("installerOpened", &R::installerOpened),
                                                  field("restartRequired", &R::restartRequired));
};
