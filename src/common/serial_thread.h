// One long-lived thread that runs jobs one at a time, in the order they come, while each caller
// waits for its own. A job's allocations are all made by that one thread, so the allocator keeps
// them in one arena: large transient working sets that would otherwise be spread over the
// arenas of whichever pool threads happened to run them (each arena keeping its own high-water
// mark) share one, and the process holds at most one such working set at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zorvex {

class SerialThread {
 public:
  // The thread starts with the first job.
  explicit SerialThread(std::string name) : name_(std::move(name)) {}
  // Finishes the queued jobs and joins the thread.
  ~SerialThread();
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  // Runs `job` on the thread and waits for it; an exception it throws is rethrown here. When the
  // thread cannot be started the job runs on the caller. Called from the thread itself (a job
  // running another), the job runs at once.
  void run(const std::function<void()>& job);

  // Jobs taken so far, for tests.
  std::size_t jobs_run() const;
  // The id of the thread, default-constructed until it started.
  std::thread::id thread_id() const;

 private:
  struct Pending;
  void loop();
  bool start_locked();

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending*> queue_;
  std::thread thread_;
  std::thread::id id_;
  std::size_t jobs_run_ = 0;
  bool stopping_ = false;
};

}  // namespace zorvex
