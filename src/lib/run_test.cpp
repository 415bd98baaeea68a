/*
 * Runs parse_launch_arguments over a table of argument lists and checks either the parsed fields
 * or the error code.
 */
#include "lib/run.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvex {
namespace {

TEST(LaunchArguments, ServeAndPortAreReadAndOtherArgumentsAreLeftAlone) {
  struct Case {
    std::vector<std::string_view> arguments;
    bool valid;
    bool serve;
    std::optional<std::uint16_t> port;
  };
  // 65535 and 65536 stand on either side of the range limit, and a lone "--port" has no value to
  // read. The port given in the invalid rows is only a filler.
  const std::vector<Case> cases = {
      {{}, true, false, std::nullopt},
      {{"--serve"}, true, true, std::nullopt},
      {{"--serve", "--port", "8123"}, true, true, 8123},
      {{"zorv://watch?c=1", "--serve"}, true, true, std::nullopt},
      {{"--port", "65535"}, true, false, 65535},
      {{"--port"}, false, false, 0},
      {{"--port", "0"}, true, false, 0},
      {{"--port", "65536"}, false, false, 0},
      {{"--port", "12ab"}, false, false, 0},
      {{"--port", "-1"}, false, false, 0},
  };
  for (const Case& c : cases) {
    const auto launch = parse_launch_arguments(c.arguments);
    ASSERT_EQ(launch.has_value(), c.valid) << ::testing::PrintToString(c.arguments);
    if (!launch) {
      EXPECT_EQ(launch.error().code, "launch-argument-invalid");
      // A failed result holds no launch arguments, so the field checks below must be skipped.
      continue;
    }
    EXPECT_EQ(launch->serve, c.serve);
    EXPECT_EQ(launch->port, c.port);
  }
}

}  // namespace
}  // namespace zorvex
