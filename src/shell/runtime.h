// The asynchronous runtime and the blocking worker pool.
//
// Command handlers and the subsystems' tasks run on a few io threads (an Asio io_context);
// storage actions and every other blocking job run on a separate thread pool, so a slow disk
// never stalls a socket or a timer. Include runtime_tasks.h for the coroutine helpers.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace zorvex::shell {

class Runtime {
 public:
  struct Options {
    unsigned io_threads = 2;
    unsigned blocking_threads = 4;
  };

  // Starts the threads at once.
  explicit Runtime(Options options);
  Runtime() : Runtime(Options{}) {}
  ~Runtime();  // stop() with the default grace
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor io_executor() const;
  boost::asio::any_io_executor blocking_executor() const;

  // Orderly stop: no new work is accepted by the pool; work already queued runs to its end for
  // up to `grace`, then the io context is stopped (pending handlers are dropped) and every thread
  // is joined. Idempotent; must not be called from one of the runtime's own threads.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  bool stopped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvex::shell
