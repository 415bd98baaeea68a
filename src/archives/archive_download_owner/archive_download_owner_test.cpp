#include "archives/archive_download_owner/archive_download_owner.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/record.h"
#include "shell/await_in_test.h"

namespace zorvex::archives {
namespace {

using namespace std::chrono_literals;

TEST(ArchiveDownloadOwner, PhasesReadAndWriteTheirWireSpellings) {
  const std::pair<DownloadPhase, std::string_view> cases[] = {
      {DownloadPhase::Preparing, R"("preparing")"},
      {DownloadPhase::Downloading, R"("downloading")"},
      {DownloadPhase::Verifying, R"("verifying")"},
      {DownloadPhase::Saving, R"("saving")"},
  };
  for (const auto& [phase, text] : cases) {
    EXPECT_EQ(record::write_text(phase), text);
    EXPECT_EQ(record::read_text<DownloadPhase>(text), phase) << text;
  }
}

TEST(ArchiveDownloadOwner, ShutdownCancelsTheRunningDownloadAndWaitsForItAndForRemovals) {
  ArchiveDownloadOwner owner;
  EXPECT_TRUE(testing::await_in_test(archive_download_shutdown(owner)));  // idle: at once

  auto active = std::make_shared<ActiveDownload>();
  auto run = std::make_shared<shell::OperationGuard>(active->run->enter());
  auto removal = std::make_shared<shell::OperationGuard>(owner.tracker->enter());
  (*owner.state.lock())->active = active;
  std::atomic<bool> held_while_stopping{false};
  std::thread download([&, run, removal] {
    while (!active->canceled.load()) std::this_thread::sleep_for(1ms);
    held_while_stopping = (*owner.state.lock())->holds == 1;  // nothing new may start meanwhile
    std::this_thread::sleep_for(20ms);
    active->finished = true;
    run->end();
    std::this_thread::sleep_for(20ms);
    removal->end();
  });
  EXPECT_TRUE(testing::await_in_test(archive_download_shutdown(owner)));
  download.join();
  EXPECT_TRUE(held_while_stopping.load());
  EXPECT_EQ(owner.tracker->in_flight(), 0u);
  EXPECT_EQ((*owner.state.lock())->holds, 0u);

  active->cleanup_pending = true;  // a download that could not clean up stays reported
  EXPECT_EQ(testing::await_in_test(archive_download_shutdown(owner)).error().code, "archive-download-cleanup-failed");
}

}  // namespace
}  // namespace zorvex::archives
