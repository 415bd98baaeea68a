// The retention cleanup command through the real command table.
#include <gtest/gtest.h>

#include "commands/guide/guide_command_test_support.h"

namespace zorvex::guide_commands {
namespace {

class GuideRetentionCommand : public testing::GuideCommandTest {};

TEST_F(GuideRetentionCommand, WithoutSourcesTheReceiptCountsNothing) {
  const std::string reply = call("guide_retention_cleanup", R"({"requestId":"clean-1"})");
  EXPECT_NE(reply.find(R"({"maintenance":{"value":{"sourcesChanged":0,"programsBefore":0,"programsAfter":0,)"
                       R"("programsRemoved":0,"headersRetained":0},"compaction":{"status":)"),
            std::string::npos)
      << reply;
}

}  // namespace
}  // namespace zorvex::guide_commands
