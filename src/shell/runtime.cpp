/*
 * Owns the program's worker threads in three groups: threads that run one io_context, a pool for
 * blocking work and a pool for network work. Callers get executors and post to them. Shutdown
 * happens once: it lets queued work finish until a shared deadline, then drops what has not
 * started and joins the threads.
 */
#include "shell/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_name.h"
#include "shell/runtime_tasks.h"

namespace zorvex::shell {

namespace asio = boost::asio;

struct Runtime::Impl {
  asio::io_context io;
  // While this guard exists, run() does not return when the io_context is idle.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_guard;
  std::vector<std::thread> io_threads;
  asio::thread_pool pool;
  asio::thread_pool network;
  std::stop_source network_stop;
  std::atomic<bool> stopped{false};

  explicit Impl(Options options)
      : io(static_cast<int>(options.io_threads)),
        io_guard(asio::make_work_guard(io)),
        pool(options.blocking_threads),
        network(options.network_threads) {
    for (unsigned i = 0; i < options.io_threads; ++i) {
      io_threads.emplace_back([this, i] {
        set_current_thread_name("zorv-io-" + std::to_string(i));
        io.run();
      });
    }
    for (unsigned i = 0; i < options.blocking_threads; ++i) {
      asio::post(pool, [i] { set_current_thread_name("zorv-blocking-" + std::to_string(i)); });
    }
    for (unsigned i = 0; i < options.network_threads; ++i) {
      asio::post(network, [i] { set_current_thread_name("zorv-network-" + std::to_string(i)); });
    }
  }

  void stop(std::chrono::milliseconds grace) {
    // The first caller does the shutdown and any later call returns at once, so the destructor may
    // follow an explicit stop().
    if (stopped.exchange(true)) return;
    // Let queued work finish: the io threads leave run() once nothing is pending.
    io_guard.reset();
    // This is only a request: network work has to watch the token to end early.
    network_stop.request_stop();
    // One deadline serves all the steps: of a grace of 1000 ms, if the first pool takes 700, the
    // network pool and the io threads share the remaining 300.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    drain(pool, deadline);
    drain(network, deadline);
    while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Handlers still queued are dropped, but join() waits for one that is already running, so a
    // long handler can outlast the grace.
    io.stop();
    for (auto& thread : io_threads) thread.join();
    pool.join();
    network.join();
  }

  static void drain(asio::thread_pool& threads, std::chrono::steady_clock::time_point deadline) {
    // The pool's wait() has no timeout, so a helper thread calls it and the deadline is applied to
    // the future.
    auto drained = std::async(std::launch::async, [&threads] { threads.wait(); });
    if (drained.wait_until(deadline) != std::future_status::ready) threads.stop();
    // After stop() the helper still waits for running tasks; it uses the pool by reference and
    // must end before this returns.
    drained.wait();
  }
};

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { stop(); }

// The executor refers to the io_context inside this object, so it must not be used after the
// Runtime is destroyed.
asio::any_io_executor Runtime::io_executor() const { return impl_->io.get_executor(); }

asio::any_io_executor Runtime::blocking_executor() const { return impl_->pool.get_executor(); }

asio::any_io_executor Runtime::network_executor() const { return impl_->network.get_executor(); }

std::stop_token Runtime::network_stop() const { return impl_->network_stop.get_token(); }

void Runtime::stop(std::chrono::milliseconds grace) { impl_->stop(grace); }

bool Runtime::stopped() const { return impl_->stopped.load(); }

// The pointer must not be null, as rethrow_exception requires. Rethrowing gives access to the
// text; a type not derived from std::exception keeps the default one.
void log_task_failure(const std::string& task, std::exception_ptr failure) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
  }
  std::cerr << "[Zorv runtime] event=task-failed task=" << task << " error=" << what << '\n';
}

}  // namespace zorvex::shell
