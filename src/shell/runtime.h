// The asynchronous runtime, the blocking worker pool and the network pool.
//
// Command handlers and the subsystems' tasks run on a few io threads (an Asio io_context);
// storage actions and every other blocking job run on a separate thread pool, so a slow disk
// never stalls a socket or a timer. Outbound network requests block their thread for as long as
// a server takes to answer, so they have a pool of their own, wide enough for every cancellable
// request the request registry admits at once (24) plus the uncounted local stations scans:
// slow servers never starve the storage jobs. Include runtime_tasks.h for the coroutine helpers.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <stop_token>

namespace zorvex::shell {

class Runtime {
 public:
  struct Options {
    unsigned io_threads = 2;
    unsigned blocking_threads = 4;
    unsigned network_threads = 28;
  };

  // Starts the threads at once.
  explicit Runtime(Options options);
  Runtime() : Runtime(Options{}) {}
  ~Runtime();  // stop() with the default grace
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor io_executor() const;
  boost::asio::any_io_executor blocking_executor() const;
  boost::asio::any_io_executor network_executor() const;
  // Fires when the runtime begins to stop: network work ends its requests then, so stopping
  // never waits for a slow server.
  std::stop_token network_stop() const;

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
