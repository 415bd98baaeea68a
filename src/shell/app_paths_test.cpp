/*
 * Runs the path resolver against a table of made-up environments, passed in as a lookup function,
 * so the real environment of the test process has no effect.
 */
#include "shell/app_paths.h"

#include <gtest/gtest.h>

#include <map>

namespace zorvex::shell {
namespace {

TEST(AppPaths, XdgVariablesWinAndRelativeOnesAreIgnored) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string app_data, app_local_data, downloads;  // empty app_data: an error is expected
  };
  // In the third case one value is relative and another empty, and both fall back to HOME; in the
  // last, HOME itself is relative and nothing is left to fall back to.
  const std::vector<Case> cases = {
      {{{"HOME", "/home/ada"}},
       "/home/ada/.config/com.vyt.tv", "/home/ada/.local/share/com.vyt.tv", "/home/ada/Downloads"},
      {{{"HOME", "/home/ada"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"},
        {"XDG_DOWNLOAD_DIR", "/dl"}},
       "/cfg/com.vyt.tv", "/data/com.vyt.tv", "/dl"},
      {{{"HOME", "/home/ada"}, {"XDG_CONFIG_HOME", "relative"}, {"XDG_DATA_HOME", ""}},
       "/home/ada/.config/com.vyt.tv", "/home/ada/.local/share/com.vyt.tv", "/home/ada/Downloads"},
      {{}, "", "", ""},
      {{{"HOME", "relative/home"}}, "", "", ""},
  };
  for (const Case& c : cases) {
    const auto paths = resolve_app_paths("com.vyt.tv", [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      // The pointer leads into this case's map, which outlives the call; an absent name gives
      // null, as the C getenv does.
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.app_data.empty()) {
      ASSERT_FALSE(paths.has_value());
      EXPECT_EQ(paths.error().code, "app-data-dir-unavailable");
      continue;
    }
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->app_data, c.app_data);
    EXPECT_EQ(paths->app_local_data, c.app_local_data);
    EXPECT_EQ(paths->downloads, c.downloads);
  }
}

}  // namespace
}  // namespace zorvex::shell
