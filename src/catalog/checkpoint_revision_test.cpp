#include "catalog/checkpoint_revision.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvex::catalog {
namespace {

// The revision text rule itself is the engine's (its table of cases is there); here, the
// checkpoint's code and the stamp.
TEST(CheckpointRevision, ItsOwnCodeAndTheStamp) {
  for (const char* text : {"01", "", "-1", "9223372036854775808"}) {
    EXPECT_EQ(parse_checkpoint_revision(text).error().code, "scan-checkpoint-revision-invalid")
        << text;
    EXPECT_EQ(stamp_checkpoint_revision(std::string("mutation"), text).error().code,
              "scan-checkpoint-revision-invalid")
        << text;
  }
  EXPECT_EQ(*parse_checkpoint_revision("0"), 0);
  auto stamped = stamp_checkpoint_revision(std::string("mutation"), "42");
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(stamped->value, "mutation");
  EXPECT_EQ(stamped->revision, 42);
  EXPECT_GT(stamped->now_ms, 0);
}

}  // namespace
}  // namespace zorvex::catalog
