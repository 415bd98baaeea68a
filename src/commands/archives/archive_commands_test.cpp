/*
 * Checks the status reply as whole JSON text by placing a hand-made active download in the
 * process's download owner, with no transfer behind it.
 */
#include "commands/archives/archive_commands.h"

#include <gtest/gtest.h>

#include "archives/archive_download_owner/archive_download_owner.h"
#include "lib/command_table_test_support.h"

namespace zorvex::archive_commands {
namespace {

using shell::testing::FakeApp;
using zorvex::testing::answer_on;

TEST(ArchiveCommands, DownloadStatusAnswersNullOrTheRunningDownload) {
  FakeApp app;
  EXPECT_EQ(answer_on(app, "archive_download_status"), "null");
  // The owner outlives this test, so the active download is taken out again at the end.
  auto& owner = archives::archive_download_owner();
  auto active = std::make_shared<archives::ActiveDownload>();
  (*active->progress.lock())->request_id = "dl-1";
  (*active->progress.lock())->file_ref = std::string(64, 'a');
  (*active->progress.lock())->job_id = std::string(64, 'b');
  (*owner.state.lock())->active = active;
  // Fields not set above show their defaults: the phase is preparing, the received count is "0"
  // and the unknown total is null.
  EXPECT_EQ(answer_on(app, "archive_download_status"),
            R"({"schemaVersion":1,"requestId":"dl-1","fileRef":")" + std::string(64, 'a') + R"(","jobId":")" +
                std::string(64, 'b') + R"(","phase":"preparing","receivedBytes":"0","totalBytes":null})");
  (*owner.state.lock())->active.reset();
}

}  // namespace
}  // namespace zorvex::archive_commands
