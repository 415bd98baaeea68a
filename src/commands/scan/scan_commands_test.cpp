#include "commands/scan/scan_commands.h"

#include <gtest/gtest.h>

#include "lib/command_table_test_support.h"

namespace zorvex::scan_commands {
namespace {

using shell::testing::FakeApp;
using zorvex::testing::answer_on;

std::string answer(std::string_view name, std::string_view args = "{}") {
  FakeApp app;
  return answer_on(app, name, args);
}

TEST(ScanCommands, CapabilityProbesAnswerTheirConstants) {
  EXPECT_EQ(answer("scan_batch_capabilities"), R"({"schemaVersion":1,"scanBatch":1})");
  EXPECT_EQ(answer("scan_window_capabilities"), R"({"schemaVersion":1,"scanWindow":1,"maxChunks":4})");
  EXPECT_EQ(answer("scan_checkpoint_capabilities"), R"({"schemaVersion":1,"advance":1,"packedReference":3})");
  EXPECT_EQ(answer("scan_candidate_manifest_capabilities"), R"({"schemaVersion":1,"candidateManifest":1})");
}

TEST(ScanCommands, ResumeCapabilitiesGrowOnlyForTheVersionsAskedFor) {
  const std::string two_keys = R"({"schemaVersion":1,"boundedResume":1})";
  const std::string window =
      R"("commitWindow":{"schemaVersion":2,"maxObservations":240,"maxRequestBytes":1048576,"maxActiveProbes":16,)"
      R"("maxHeldRows":256,"maxCacheBytes":20971520,"publicationDelayMs":10000})";
  const std::string timing = R"("takeTiming":{"schemaVersion":1,"maxCoolingDelayMs":60000})";
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"{}", two_keys},
      {R"({"windowVersion":1})", two_keys},
      {R"({"takeTimingVersion":1})", two_keys},
      {R"({"windowVersion":null,"takeTimingVersion":null})", two_keys},
      {R"({"windowVersion":2})", R"({"schemaVersion":1,"boundedResume":1,)" + window + "}"},
      {R"({"windowVersion":2,"takeTimingVersion":2})", R"({"schemaVersion":1,"boundedResume":1,)" + window + "}"},
      {R"({"windowVersion":2,"takeTimingVersion":1})",
       R"({"schemaVersion":1,"boundedResume":1,)" + window + "," + timing + "}"},
      {R"({"windowVersion":256})",
       "invalid args `windowVersion` for command `scan_resume_capabilities`: invalid value: integer `256`, expected u8"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(answer("scan_resume_capabilities", args), expected) << args;
}

}  // namespace
}  // namespace zorvex::scan_commands
