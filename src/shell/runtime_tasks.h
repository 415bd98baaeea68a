// Coroutine helpers over the Runtime: spawn a task with an exception boundary, and hand a
// blocking function to the worker pool from a task.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "shell/runtime.h"

namespace zorvex::shell {

// Writes the one log line of a task that ended with an exception.
void log_task_failure(const std::string& task, std::exception_ptr failure);

// Spawns `task` on the io threads. An exception that escapes it is logged with the task's name
// and goes no further; tasks report their results through resolvers or events, never by throwing.
inline void spawn_task(Runtime& runtime, std::string name, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(runtime.io_executor(), std::move(task),
                        [name = std::move(name)](std::exception_ptr failure) {
                          if (failure) log_task_failure(name, failure);
                        });
}

// Runs `job` on the blocking pool and resumes the awaiting task with its result.
// An exception thrown by the job is rethrown in the awaiting task.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job>> run_blocking(Runtime& runtime, Job job) {
  using Value = std::invoke_result_t<Job>;
  co_return co_await boost::asio::co_spawn(
      runtime.blocking_executor(),
      [job = std::move(job)]() mutable -> boost::asio::awaitable<Value> {
        if constexpr (std::is_void_v<Value>) {
          job();
          co_return;
        } else {
          co_return job();
        }
      },
      boost::asio::use_awaitable);
}

// Suspends the calling task until `arm` calls the wake function it is handed (once, from any
// thread); the task then resumes on its own executor. `arm` runs at once, in the calling task:
// it registers the wake function where the awaited event will find it.
template <class Arm>
boost::asio::awaitable<void> suspend_until(Arm arm) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [arm = std::move(arm), executor](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        arm(std::function<void()>([shared, executor] { asio::dispatch(executor, [shared] { (*shared)(); }); }));
      },
      asio::use_awaitable);
}

}  // namespace zorvex::shell
