/*
 * Runs one table of origins through is_page_origin twice, first with no bridge and then with a
 * bridge on port 8765, so near misses in scheme, port or case are checked in both states.
 */
#include "shell/page_origins.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvex::shell {
namespace {

TEST(PageOrigins, TheShellsOriginsAndTheListeningBridgesOnly) {
  set_bridge_page_port(0);
  struct Case {
    std::string origin;
    bool without_bridge;
    bool with_bridge;
  };
  const Case cases[] = {
      {"zorvex://app", true, true},
      {"http://zorvex.localhost", true, true},
      {"https://zorvex.localhost", true, true},
      {"ZORVEX://app", false, false},
      {"http://127.0.0.1:8765", false, true},
      {"http://LOCALHOST:8765", false, true},
      {"http://127.0.0.1:8766", false, false},
      {"https://127.0.0.1:8765", false, false},
      {"http://127.0.0.1", false, false},
      {"http://evil.example", false, false},
      {"null", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_page_origin(c.origin), c.without_bridge) << c.origin;
  set_bridge_page_port(8765);
  for (const auto& c : cases) EXPECT_EQ(is_page_origin(c.origin), c.with_bridge) << c.origin;
  // The port is process-wide: clearing it must revoke an origin accepted just before, and leaves
  // no bridge set for later tests.
  set_bridge_page_port(0);
  EXPECT_FALSE(is_page_origin("http://127.0.0.1:8765"));
}

}  // namespace
}  // namespace zorvex::shell
