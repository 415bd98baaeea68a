// The storage jobs of a guide operation running under a request id (refresh, retention cleanup):
// each runs on the blocking pool with the request's admission before the storage read lock and
// again under it, the storage generation compared when the job carries one; a job that throws is
// lost ("scan-manifest-worker-failed").
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <utility>

#include "common/error.h"
#include "database/storage_cell.h"
#include "database/storage_job_frame.h"
#include "shell/runtime_tasks.h"

namespace zorvex::guide {

// `action(ready)` in one tracked job; its value with the generation it ran under.
template <class T, class Action>
Result<database::Generational<T>> tracked_job(database::RequestAdmission& admission,
                                              std::optional<std::uint64_t> generation, Action&& action) {
  return database::run_work_context_job<T>(
      admission, generation, false,
      [&](const database::ReadyStorage& ready, const database::InterruptCheck&) { return action(ready); });
}

// The same without the generation.
template <class T, class Action>
Result<T> tracked_value(database::RequestAdmission& admission, std::optional<std::uint64_t> generation,
                        Action&& action) {
  auto ran = tracked_job<T>(admission, generation, std::forward<Action>(action));
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::move(ran->value);
}

// Runs `step` (a named callable answering a Result) on the blocking pool and awaits it.
template <class Step>
auto await_tracked_step(shell::Runtime& runtime, Step& step) -> boost::asio::awaitable<decltype(step())> {
  try {
    co_return co_await shell::run_blocking(runtime, step);
  } catch (...) {
    co_return fail("scan-manifest-worker-failed");
  }
}

}  // namespace zorvex::guide
