// Coroutine helpers over the Runtime: spawn a task with an exception boundary, and hand a
// blocking function to the worker pool from a task.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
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
// An exception thrown by the job is rethrown in the awaiting task. A job that owns anything
// (captures with destructors) must be passed as a named variable: g++ 12 may destroy a
// temporary twice when it stands in a co_await expression.
template <class Job>
auto run_blocking(Runtime& runtime, Job&& job) {
  using Plain = std::remove_cvref_t<Job>;
  static_assert(std::is_lvalue_reference_v<Job> || std::is_trivially_destructible_v<Plain>,
                "pass a job that owns resources as a named variable");
  using Value = std::invoke_result_t<Plain&>;
  return boost::asio::co_spawn(
      runtime.blocking_executor(),
      [job = Plain(std::forward<Job>(job))]() mutable -> boost::asio::awaitable<Value> {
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
// thread); the task then resumes on its own executor. `arm` runs at once: it registers the wake
// function where the awaited event will find it.
// Pass `arm` as a named variable: g++ 12 may destroy a temporary with a non-trivial destructor
// twice when it stands in a co_await expression.
template <class Arm>
auto suspend_until(Arm& arm) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [](auto handler, Arm* arming) {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        (*arming)(std::function<void()>([shared, executor] { asio::post(executor, [shared] { std::move(*shared)(); }); }));
      },
      asio::use_awaitable, &arm);
}

// As suspend_until, but gives up after `limit`: true when woken, false when the time ran out.
// The wake function may still be called afterwards; it then does nothing.
template <class Arm>
auto suspend_until_or(Arm& arm, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [](auto handler, Arm* arming, std::chrono::milliseconds within) {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        struct Race {
          std::atomic<bool> finished{false};
          std::optional<Handler> handler;
          asio::steady_timer timer;
          explicit Race(asio::any_io_executor on) : timer(std::move(on)) {}
        };
        auto race = std::make_shared<Race>(executor);
        race->handler.emplace(std::move(handler));
        auto finish = [race, executor](bool woken) {
          if (race->finished.exchange(true)) return;
          asio::post(executor, [race, woken] {
            race->timer.cancel();  // on the timer's own executor
            auto resume = std::move(*race->handler);
            race->handler.reset();
            std::move(resume)(woken);
          });
        };
        race->timer.expires_after(within);
        race->timer.async_wait([finish](const boost::system::error_code& error) {
          if (!error) finish(false);
        });
        (*arming)(std::function<void()>([finish] { finish(true); }));
      },
      asio::use_awaitable, &arm, limit);
}

// One job's result, handed from the pool thread that ran it to the task that waits for it:
// `finish` stores it and wakes the waiter; `arm` is what suspend_until(_or) is given (it wakes at
// once when the result is already there).
template <class T>
struct JobResultSlot {
  std::mutex mutex;
  std::optional<T> result;     // guarded by mutex
  std::function<void()> wake;  // guarded by mutex

  void finish(T value) {
    std::function<void()> waking;
    {
      std::lock_guard lock(mutex);
      result = std::move(value);
      waking = std::move(wake);
    }
    if (waking) waking();
  }
  void arm(std::function<void()> waking) {
    std::unique_lock lock(mutex);
    if (result) {
      lock.unlock();
      waking();
      return;
    }
    wake = std::move(waking);
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex);
    std::optional<T> taken = std::move(result);
    result.reset();
    return taken;
  }
};

}  // namespace zorvex::shell
