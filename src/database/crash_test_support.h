// The crash loop of the storage tests: a child process writes and reports the number of each
// write once it returned; the test kills it with SIGKILL at a random moment and then checks that
// every reported write survived.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <thread>

namespace zorvex::database::testing {

// The child's loop: writes numbered from `first` on and reports each with report_write_done;
// it never returns (it is killed, or leaves with _exit on a failure of its own).
using KilledWriter = std::function<void(std::int64_t first, int report_fd)>;

inline void report_write_done(int report_fd, std::int64_t number) {
  if (::write(report_fd, &number, sizeof number) != static_cast<ssize_t>(sizeof number)) _exit(4);
}

// One round: forks `writer` from `next`, waits for its first report when `wait_first` (so that a
// loaded machine still sees writes), kills it after `delay` and adds every reported number to
// `reported`. Moves `next` past every report and by `gap` more, so that a write the child made
// but could not report is not made again. A writer that ended by itself fails the test.
inline void run_kill_round(const KilledWriter& writer, bool wait_first, std::chrono::microseconds delay,
                           std::int64_t gap, std::int64_t& next, std::set<std::int64_t>& reported) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    writer(next, pipe_fds[1]);
    _exit(5);
  }
  ::close(pipe_fds[1]);
  const auto take = [&](std::int64_t number) {
    reported.insert(number);
    next = std::max(next, number + 1);
  };
  std::int64_t number = 0;
  if (wait_first && ::read(pipe_fds[0], &number, sizeof number) == static_cast<ssize_t>(sizeof number)) {
    take(number);
  }
  std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
  while (::read(pipe_fds[0], &number, sizeof number) == static_cast<ssize_t>(sizeof number)) take(number);
  ::close(pipe_fds[0]);
  next += gap;
}

}  // namespace zorvex::database::testing
