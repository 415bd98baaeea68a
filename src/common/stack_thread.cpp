/*
 * Passes a job to a new pthread through a struct on the caller's stack, which stays valid because
 * the caller joins before returning.
 */
#include "common/stack_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

#include "common/thread_name.h"

namespace zorvex {
namespace {

struct Job {
  std::string name;
  std::function<void()> body;
  std::exception_ptr failure;
};

// An exception must not leave a thread's entry function, so it is stored for the caller to rethrow
// after the join.
void* run_job(void* raw) {
  auto* job = static_cast<Job*>(raw);
  set_current_thread_name(job->name);
  try {
    job->body();
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::string_view name,
                                      std::function<void()> job) {
  Job state{std::string(name), std::move(job), nullptr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // pthread calls return the error number instead of setting errno, so status is carried through
  // both steps and given to strerror.
  int status = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (status == 0) status = pthread_create(&thread, &attributes, &run_job, &state);
  pthread_attr_destroy(&attributes);
  if (status != 0) return fail("thread-create-failed", std::strerror(status));
  pthread_join(thread, nullptr);
  if (state.failure) std::rethrow_exception(state.failure);
  return {};
}

}  // namespace zorvex
