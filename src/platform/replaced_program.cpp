/*
 * Both functions hand error codes to the filesystem calls, so failures there do not throw.
 */
#include "platform/replaced_program.h"

#include <system_error>

namespace zorvex::platform {

void remove_replaced_program(const std::filesystem::path& program) {
  if (program.filename() != "zorvex") return;  // a portable or test copy leaves files alone
  std::error_code ignored;
  std::filesystem::remove(program.parent_path() / "zorvex.old", ignored);
}

std::filesystem::path running_program() {
  std::error_code error;
  // Linux appends " (deleted)" to this link's target once the file is unlinked.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace zorvex::platform
