/*
 * Checks the id parser against a table of argument lists, then the wait against real processes: a
 * forked child that exits by itself, and the test process, which outlasts its limit. Durations are
 * compared with wide bounds, not exact values.
 */
#include "platform/replaced_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace zorvex::platform {
namespace {

TEST(ReplacedProcess, TheIdFollowsTheFirstFlag) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::optional<std::uint32_t> id;
  };
  const std::vector<Case> cases = {
      {{"zorvex", "--zorv-after-update", "1234"}, 1234u},
      {{"zorvex", "--zorv-after-update", "+77"}, 77u},
      {{"zorvex", "--zorv-after-update", "4294967295"}, 4294967295u},
      {{"zorvex", "--zorv-after-update", "4294967296"}, std::nullopt},
      {{"zorvex", "--zorv-after-update", "0"}, std::nullopt},
      {{"zorvex", "--zorv-after-update", "-5"}, std::nullopt},
      {{"zorvex", "--zorv-after-update", "12ab"}, std::nullopt},
      {{"zorvex", "--zorv-after-update", "++1"}, std::nullopt},
      {{"zorvex", "--zorv-after-update"}, std::nullopt},
      {{"zorvex", "--zorv-after-update", "x", "--zorv-after-update", "9"}, std::nullopt},  // the first counts
      {{"--zorv-after-update", "9"}, std::nullopt},  // the program's own name is not an argument
      {{"zorvex"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(replaced_process_id(c.arguments), c.id) << ::testing::PrintToString(c.arguments);
}

TEST(ReplacedProcess, WaitsUntilTheProcessEndsAndNoLonger) {
  const pid_t child = ::fork();
  // The child leaves through _exit, so it neither returns into the test runner nor runs its exit
  // handlers.
  if (child == 0) {
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  // The argument list holds only a view of this string, so it must outlive the wait.
  const std::string id = std::to_string(child);
  const std::vector<std::string_view> arguments = {"zorvex", "--zorv-after-update", id};
  const auto start = std::chrono::steady_clock::now();
  // A pidfd turns readable at exit even before the child is reaped, so waitpid can follow the
  // measurement.
  wait_for_replaced_process(arguments, std::chrono::seconds(30));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The child sleeps 300 ms, but may start doing so before the clock is read; 50 ms allow for
  // that.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  // Staying below the 30 s limit shows that the exit, not the timeout, ended the wait.
  EXPECT_LT(waited, std::chrono::seconds(20));
  ::waitpid(child, nullptr, 0);

  // A process that does not end is waited for only up to the limit.
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string_view> on_self = {"zorvex", "--zorv-after-update", self};
  const auto limited = std::chrono::steady_clock::now();
  wait_for_replaced_process(on_self, std::chrono::milliseconds(100));
  EXPECT_LT(std::chrono::steady_clock::now() - limited, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zorvex::platform
