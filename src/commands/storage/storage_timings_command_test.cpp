/*
 * Checks the timing document through the command table, as a caller would receive it. The helpers
 * build the expected JSON text for timers without samples, and the test compares the whole
 * document first, then records samples and looks for the changed fragments. The counters belong to
 * the process, so the untouched document has to be checked before anything is recorded.
 */
#include "commands/storage/storage_timings_command.h"

#include <gtest/gtest.h>

#include <chrono>

#include "database/storage_timings.h"
#include "lib/command_table.h"
#include "shell/fake_app.h"

namespace zorvex::storage_commands {
namespace {

using shell::testing::FakeApp;
using shell::testing::RecordedCall;

// Sends the command from the "main" origin and returns the reply text. EXPECT is used because
// ASSERT needs a function returning void; with no reply the result is an empty string, so at(0)
// can't throw.
std::string call_get_storage_timings() {
  FakeApp app;
  RecordedCall recorded("main", "get_storage_timings");
  EXPECT_TRUE(guard_command_origin(app, recorded.call));
  EXPECT_EQ(recorded.replies->size(), 1u);
  return recorded.replies->empty() ? std::string() : recorded.replies->at(0).text;
}

// The JSON member of one timer that has no samples.
std::string zero(std::string_view key) {
  return "\"" + std::string(key) + "\":{\"count\":0,\"totalMs\":0.0,\"maxMs\":0.0}";
}

// Joins the members with commas and adds no braces, so the caller can place them beside other
// members of an object.
std::string zeros(std::initializer_list<std::string_view> keys) {
  std::string out;
  for (auto key : keys) out += (out.empty() ? "" : ",") + zero(key);
  return out;
}

// One test: the document of a process that has timed nothing yet, then after samples.
TEST(GetStorageTimings, AnswersEveryMemberInOrderBeforeAndAfterSamples) {
  const std::string archive_phases = zeros({"call", "pairVerification", "primaryVerification",
                                            "backupVerification", "quickCheck", "domainWalk",
                                            "domainValidation"});
  std::string archive = "{" + zero("rootLock");
  // Each operation repeats the same seven phases; rootLock stands before them as a single timer.
  for (auto op : {"recoveryHandoff", "openHandoff", "activate", "openLocked", "other"}) {
    archive += ",\"" + std::string(op) + "\":{" + archive_phases + "}";
  }
  archive += "}";
  // The text is compared as a whole, so member order counts. "pager" and "archive" lie inside
  // "startup": the last two braces close "startup" and the document.
  const std::string expected =
      "{\"schemaVersion\":1," +
      zeros({"readAdmission", "replacementAdmission", "writerAdmission", "snapshot", "backup"}) +
      ",\"backupPhases\":{\"verificationHandshakes\":0," +
      zeros({"copy", "quickCheck", "foreignKeys", "sync", "replace"}) + "},\"startup\":{" +
      zeros({"setup", "storeOpen", "recoveryInspection", "inspectionQuickCheck",
             "inspectionForeignKeys", "recoveryMigration", "recoveryFinalIntegrity",
             "registrationWait", "workerQueue", "inspectionOpen", "inspectionConfigure",
             "inspectionSchema", "inspectionPagerRead"}) +
      ",\"pager\":null,\"archive\":" + archive + "}}";
  EXPECT_EQ(call_get_storage_timings(), expected);

  // 1500 and 500 microseconds give a count of 2, a total of 2.0 ms and a maximum of 1.5 ms, as
  // expected below.
  database::record_timing(database::TimingKind::Sync, std::chrono::microseconds(1500));
  database::record_timing(database::TimingKind::Sync, std::chrono::microseconds(500));
  database::count_verification_handshake();
  const auto sample = database::record_page_cache_sample(-8192, 268435456, 10, 4096, 2);
  ASSERT_TRUE(sample.stored);
  const std::string after = call_get_storage_timings();
  EXPECT_NE(after.find("\"verificationHandshakes\":1,"), std::string::npos) << after;
  EXPECT_NE(after.find("\"sync\":{\"count\":2,\"totalMs\":2.0,\"maxMs\":1.5}"), std::string::npos)
      << after;
  // The fragment stops before the SQLite version's value, which depends on the library in use.
  EXPECT_NE(after.find("\"pager\":{\"samples\":1,\"cacheSizePagesOrKib\":-8192,\"mmapBytes\":"
                       "268435456,\"pageCount\":10,\"pageSizeBytes\":4096,\"freelistPages\":2,"
                       "\"sqliteVersionNumber\":"),
            std::string::npos)
      << after;
  EXPECT_NE(after.find(",\"finalMmapBytes\":null},\"archive\":"), std::string::npos) << after;
}

}  // namespace
}  // namespace zorvex::storage_commands
