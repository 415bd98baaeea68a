// Runs one job on a new thread with a stack of a chosen size and waits for it. Used where a job
// needs more stack than the main thread promises (building the application context).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace zorvex {

// Errors: "thread-create-failed" (context: the system's message). An exception thrown by `job`
// is rethrown in the caller.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::string_view name,
                                      std::function<void()> job);

}  // namespace zorvex
