// Names the calling thread for debuggers and `ps -L`. Linux keeps only the first 15 bytes;
// callers keep the full name for their own log lines.
#pragma once

#include <string_view>

namespace zorvex {

void set_current_thread_name(std::string_view name);

}  // namespace zorvex
