// Credential texts: copies are independent and a move leaves nothing readable behind.
#include "common/sensitive_string.h"

#include <gtest/gtest.h>

#include <utility>

namespace zorvex {
namespace {

TEST(SensitiveString, CopiesMovesAndSelfAssignmentKeepTheText) {
  const std::string long_text(100, 'p');  // beyond the small-string buffer
  for (const std::string& text : {std::string("pw"), long_text}) {
    SensitiveString original(text);
    SensitiveString copy = original;
    EXPECT_EQ(copy.view(), text);
    SensitiveString moved = std::move(original);
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    SensitiveString& alias = moved;
    moved = alias;
    moved = std::move(alias);
    EXPECT_EQ(moved.view(), text);
    copy = SensitiveString("other");
    EXPECT_EQ(copy.view(), "other");
    EXPECT_EQ(moved, SensitiveString(text));
  }
}

}  // namespace
}  // namespace zorvex
