/*
 * Callers queue pointers to entries on their own stacks and sleep until the worker marks them
 * done. mutex_ guards the queue, the flags, the counter and the id, and is released while a job
 * runs.
 */
#include "common/serial_thread.h"

#include <exception>
#include <system_error>

#include "common/thread_name.h"

namespace zorvex {

// Lives in run()'s frame, which waits for done, so the raw pointer in the queue stays valid.
struct SerialThread::Pending {
  const std::function<void()>* job;
  std::exception_ptr failure;
  bool done = false;
  std::condition_variable finished;
};

SerialThread::~SerialThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Needs mutex_ held: the new thread blocks on it in loop(), so id_ is set before a job runs there.
bool SerialThread::start_locked() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    return false;
  }
  id_ = thread_.get_id();
  return true;
}

void SerialThread::run(const std::function<void()>& job) {
  Pending pending{&job, nullptr};
  {
    std::unique_lock lock(mutex_);
    // A job waiting on its own thread would never finish, hence the id test.
    const bool inline_run = std::this_thread::get_id() == id_ || stopping_ || !start_locked();
    if (inline_run) {
      ++jobs_run_;
      lock.unlock();
      job();
      return;
    }
    queue_.push_back(&pending);
    wake_.notify_all();
    pending.finished.wait(lock, [&] { return pending.done; });
  }
  if (pending.failure) std::rethrow_exception(pending.failure);
}

void SerialThread::loop() {
  set_current_thread_name(name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    Pending* pending = queue_.front();
    queue_.pop_front();
    ++jobs_run_;
    lock.unlock();
    try {
      (*pending->job)();
    } catch (...) {
      pending->failure = std::current_exception();
    }
    // Notifying under the lock matters: once it is released, the caller may return and destroy the
    // entry.
    lock.lock();
    pending->done = true;
    pending->finished.notify_all();
  }
}

std::size_t SerialThread::jobs_run() const {
  std::lock_guard lock(mutex_);
  return jobs_run_;
}

std::thread::id SerialThread::thread_id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

}  // namespace zorvex
