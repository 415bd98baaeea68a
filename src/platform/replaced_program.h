// After a self-update the previous program file is kept as "<name>.old" beside the new one until
// the next start removes it.
#pragma once

#include <filesystem>

namespace zorvex::platform {

// When `program` is the installed program file (named exactly "zorvex"), deletes "zorvex.old"
// in the same directory. Every failure is ignored: a left-over file harms nothing.
void remove_replaced_program(const std::filesystem::path& program);

// The running program file (/proc/self/exe), or an empty path when it cannot be read.
std::filesystem::path running_program();

}  // namespace zorvex::platform
