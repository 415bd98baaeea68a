// The candidate manifest commands through the real command table: every record is read whole
// before anything is admitted, so a missing, extra or mistyped member is refused at once.
#include "commands/scan/manifest_commands.h"

#include <gtest/gtest.h>

#include "lib/command_table_test_support.h"

namespace zorvex::scan_commands {
namespace {

using shell::testing::FakeApp;
using zorvex::testing::answer_on;

// Each case has one fault in otherwise readable arguments and expects an argument error, not an
// admission or storage code.
TEST(ManifestCommands, RecordsAreReadWholeBeforeAdmission) {
  // A complete seal request, so in the two cases that use it the only fault is the requestId:
  // missing in one, a number in the other.
  const std::string seal = R"({"manifestId":"m","expectedManifestRevision":"0","expectedCatalogRevision":"0",)"
                           R"("expectedCheckpointRevision":"0"})";
  // The last member is a fragment the message must contain, enough to tell which member or type
  // was refused without fixing the full wording.
  struct Case {
    std::string_view name;
    std::string args;
    std::string_view mentions;
  };
  // The values sit just outside their types: 256 is one more than a u8 holds, and -1 is below an
  // unsigned index. Text and numbers are not interchangeable either way: a revision must be a
  // string, so 0 is refused, and startIndex must be a number, so "0" is refused.
  const std::vector<Case> cases = {
      {"begin_scan_candidate_manifest", R"({"requestId":"r"})", "request"},
      {"begin_scan_candidate_manifest",
       R"({"request":{"schemaVersion":1,"checkpoint":"{}","expectedCatalogRevision":"0",)"
       R"("expectedCheckpointRevision":"0","extra":1},"requestId":"r"})",
       "extra"},
      {"begin_scan_candidate_manifest",
       R"({"request":{"schemaVersion":256,"checkpoint":"{}","expectedCatalogRevision":"0",)"
       R"("expectedCheckpointRevision":"0"},"requestId":"r"})",
       "u8"},
      {"seal_scan_candidate_manifest", R"({"request":)" + seal + "}", "requestId"},
      {"seal_scan_candidate_manifest", R"({"request":)" + seal + R"(,"requestId":7})", "requestId"},
      {"append_scan_candidate_manifest_page",
       R"({"request":{"manifestId":"m","expectedManifestRevision":"0","expectedCatalogRevision":"0",)"
       R"("expectedCheckpointRevision":"0","entries":[{"candidateIndex":-1,"urls":[]}]},"requestId":"r"})",
       "-1"},
      {"append_scan_candidate_manifest_page",
       R"({"request":{"manifestId":"m","expectedManifestRevision":0,"expectedCatalogRevision":"0",)"
       R"("expectedCheckpointRevision":"0","entries":[]},"requestId":"r"})",
       "string"},
      {"find_scan_candidate_manifest",
       R"({"request":{"jobId":"j","reviewDigest":"d","expectedCatalogRevision":"0"},"requestId":"r"})",
       "expectedCheckpointRevision"},
      {"read_scan_candidate_manifest_page",
       R"({"request":{"manifestId":"m","jobId":"j","reviewDigest":"d","startIndex":"0",)"
       R"("expectedCatalogRevision":"0","expectedCheckpointRevision":"0"},"requestId":"r"})",
       "u64"},
  };
  // A new app for each case, so no request id or state carries over from the one before.
  for (const auto& c : cases) {
    FakeApp app;
    const std::string reply = answer_on(app, c.name, c.args);
    EXPECT_TRUE(reply.starts_with("invalid args")) << c.name << ": " << reply;
    // The message must also name the command that was called.
    EXPECT_NE(reply.find(c.name), std::string::npos) << reply;
    EXPECT_NE(reply.find(c.mentions), std::string::npos) << c.name << ": " << reply;
  }
}

}  // namespace
}  // namespace zorvex::scan_commands
