/*
 * Compares the probes' replies with whole literal JSON texts, so a changed number, an extra key or
 * another key order fails a test. Every call goes by command name through answer_on with a FakeApp
 * of its own, so no case can lean on an earlier one. The resume probe is run over a table of
 * argument texts, where a refused argument shows its error text in place of a payload.
 */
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

// The payloads are generic objects: members in ascending byte order of their names.
TEST(ScanCommands, CapabilityProbesAnswerTheirConstants) {
  EXPECT_EQ(answer("scan_batch_capabilities"), R"({"scanBatch":1,"schemaVersion":1})");
  EXPECT_EQ(answer("scan_window_capabilities"), R"({"maxChunks":4,"scanWindow":1,"schemaVersion":1})");
  EXPECT_EQ(answer("scan_checkpoint_capabilities"), R"({"advance":1,"packedReference":3,"schemaVersion":1})");
  EXPECT_EQ(answer("scan_candidate_manifest_capabilities"), R"({"candidateManifest":1,"schemaVersion":1})");
}

TEST(ScanCommands, ResumeCapabilitiesGrowOnlyForTheVersionsAskedFor) {
  const std::string two_keys = R"({"boundedResume":1,"schemaVersion":1})";
  // Sorted by name, commitWindow falls between boundedResume and schemaVersion, while takeTiming
  // comes after schemaVersion. That is why the two fragments are spliced into the expected texts
  // at different places.
  const std::string window =
      R"("commitWindow":{"maxActiveProbes":16,"maxCacheBytes":20971520,"maxHeldRows":256,"maxObservations":240,)"
      R"("maxRequestBytes":1048576,"publicationDelayMs":10000,"schemaVersion":2})";
  const std::string timing = R"("takeTiming":{"maxCoolingDelayMs":60000,"schemaVersion":1})";
  // windowVersion 1 and takeTimingVersion 2 are well-formed versions that add nothing, whereas 256
  // is one above the u8 maximum and must be refused, not wrapped to 0.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"{}", two_keys},
      {R"({"windowVersion":1})", two_keys},
      {R"({"takeTimingVersion":2})", two_keys},
      {R"({"windowVersion":null,"takeTimingVersion":null})", two_keys},
      {R"({"takeTimingVersion":1})", R"({"boundedResume":1,"schemaVersion":1,)" + timing + "}"},
      {R"({"windowVersion":1,"takeTimingVersion":1})", R"({"boundedResume":1,"schemaVersion":1,)" + timing + "}"},
      {R"({"windowVersion":2})", R"({"boundedResume":1,)" + window + R"(,"schemaVersion":1})"},
      {R"({"windowVersion":2,"takeTimingVersion":2})", R"({"boundedResume":1,)" + window + R"(,"schemaVersion":1})"},
      {R"({"windowVersion":2,"takeTimingVersion":1})",
       R"({"boundedResume":1,)" + window + R"(,"schemaVersion":1,)" + timing + "}"},
      {R"({"windowVersion":256})",
       "invalid args `windowVersion` for command `scan_resume_capabilities`: invalid value: integer `256`, expected u8"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(answer("scan_resume_capabilities", args), expected) << args;
}

}  // namespace
}  // namespace zorvex::scan_commands
