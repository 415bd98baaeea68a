/*
 * Exercises the download owner without a network or files: registrations, trackers and locks are
 * driven directly, and the stop coroutines are run to their end with await_in_test. A helper
 * builds downloads with fixed identifiers, and the tests of stops each make a local owner. Threads
 * stand in for the run or the removal that a stop must wait for; they end their guards, which is
 * what lets the awaited stop return. Time rules are checked with supplied time points or real
 * sleeps.
 */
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

// Builds the busy state by hand: the slot is filled directly, and the two guards are separate so
// the run and a removal can end at different times.
TEST(ArchiveDownloadOwner, ShutdownCancelsTheRunningDownloadAndWaitsForItAndForRemovals) {
  ArchiveDownloadOwner owner;
  EXPECT_TRUE(testing::await_in_test(archive_download_shutdown(owner)));  // idle: at once

  auto active = std::make_shared<ActiveDownload>();
  auto run = std::make_shared<shell::OperationGuard>(active->run->enter());
  auto removal = std::make_shared<shell::OperationGuard>(owner.tracker->enter());
  (*owner.state.lock())->active = active;
  std::atomic<bool> held_while_stopping{false};
  // Plays both the run and the removal. It acts only after seeing the cancel flag, which the stop
  // sets once its hold is taken, so the count read here is 1.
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

  // The slot was never cleared, as this download did not go through end_active_download, so the
  // next shutdown finds it again. Its run is already idle and only the flag decides the answer.
  active->cleanup_pending = true;  // a download that could not clean up stays reported
  EXPECT_EQ(testing::await_in_test(archive_download_shutdown(owner)).error().code, "archive-download-cleanup-failed");
}

std::shared_ptr<ActiveDownload> new_download(std::string file_ref = std::string(64, 'f')) {
  auto download = std::make_shared<ActiveDownload>();
  download->started = std::chrono::steady_clock::now();
  auto progress = download->progress.lock();
  (*progress)->request_id = "request-1";
  (*progress)->file_ref = std::move(file_ref);
  (*progress)->job_id = std::string(64, 'a');
  return download;
}

// The two causes of the busy answer differ in reach: a filled slot refuses registrations only,
// while a hold refuses registrations and removals.
TEST(ArchiveDownloadOwner, OneDownloadAtATimeAndNoneWhileAStopHolds) {
  ArchiveDownloadOwner owner;
  auto first = register_active_download(owner, new_download());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(register_active_download(owner, new_download()).error().code, "archive-download-busy");
  auto removal = lock_download_owner(owner);  // a saved download may go while another downloads
  ASSERT_TRUE(removal.has_value());
  removal->end();
  // Set as a returned run would; without it the end would mark cleanup as pending and keep the
  // slot.
  first->completed = true;
  end_active_download(owner, *first);
  EXPECT_TRUE(first->download->finished.load());
  auto idle = archive_download_status_snapshot(owner);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->has_value());  // the slot is cleared: the status answers null

  ASSERT_TRUE(hold_download_owner(owner).has_value());
  EXPECT_EQ(register_active_download(owner, new_download()).error().code, "archive-download-busy");
  EXPECT_EQ(lock_download_owner(owner).error().code, "archive-download-busy");
  release_download_hold(owner);
  release_download_hold(owner);  // never below 0
  EXPECT_EQ((*owner.state.lock())->holds, 0u);
  auto again = register_active_download(owner, new_download());
  ASSERT_TRUE(again.has_value());
  again->completed = true;
  end_active_download(owner, *again);
}

// Ending without `completed` sets cleanup_pending and keeps the slot, but still ends both guards.
// The stops below therefore return with an error and do not wait forever.
TEST(ArchiveDownloadOwner, ARunThatNeverReturnedBlocksTheOwnerUntilTheProcessEnds) {
  ArchiveDownloadOwner owner;
  auto lost = register_active_download(owner, new_download());
  ASSERT_TRUE(lost.has_value());
  ASSERT_TRUE(report_download_progress(*lost->download, {}, DownloadPhase::Downloading, 10, 100));
  end_active_download(owner, *lost);  // completed never set
  EXPECT_TRUE(lost->download->cleanup_pending.load());
  EXPECT_EQ(register_active_download(owner, new_download()).error().code, "archive-download-busy");
  EXPECT_EQ(testing::await_in_test(archive_download_cleanup(owner)).error().code, "archive-download-cleanup-failed");
  EXPECT_EQ(testing::await_in_test(archive_download_shutdown(owner)).error().code, "archive-download-cleanup-failed");
  auto status = archive_download_status_snapshot(owner);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->received_bytes.value, 10u);  // the last progress stays reported
  // A failing stop gives back its hold too.
  EXPECT_EQ((*owner.state.lock())->holds, 0u);
}

// The steps share one download, so each row is judged against the last row that was taken: 30 is
// refused because 40 went before it, and 50 of 200 because the total was fixed at 100.
TEST(ArchiveDownloadOwner, ProgressOnlyMovesForwardAndEveryTakenUpdateIsEmitted) {
  auto download = new_download();
  std::vector<std::string> events;
  const DownloadProgressEmitter emit = [&](const ArchiveDownloadProgress& p) { events.push_back(record::write_text(p)); };
  struct Step {
    const char* name;
    DownloadPhase phase;
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    bool taken;
  };
  using P = DownloadPhase;
  const std::vector<Step> steps{
      {"preparing without a total", P::Preparing, 0, std::nullopt, true},
      {"downloading without a total", P::Downloading, 0, std::nullopt, false},
      {"downloading", P::Downloading, 0, 100, true},
      {"received grows", P::Downloading, 40, 100, true},
      {"received falls", P::Downloading, 30, 100, false},
      {"received past the total", P::Downloading, 101, 100, false},
      {"the total changes", P::Downloading, 50, 200, false},
      {"back to preparing", P::Preparing, 50, 100, false},
      {"verifying", P::Verifying, 100, 100, true},
      {"saving", P::Saving, 100, 100, true},
      {"downloading again", P::Downloading, 100, 100, false},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(report_download_progress(*download, emit, step.phase, step.received, step.total), step.taken)
        << step.name;
  }
  // The taken rows are preparing, downloading at 0 and at 40, verifying and saving, so index 3 is
  // the verifying event. Refused rows add nothing.
  ASSERT_EQ(events.size(), 5u);
  // The byte counts are written as decimal strings, and an absent total as null rather than left
  // out.
  EXPECT_EQ(events.front(), R"({"schemaVersion":1,"requestId":"request-1","fileRef":")" + std::string(64, 'f') +
                                R"(","jobId":")" + std::string(64, 'a') +
                                R"(","phase":"preparing","receivedBytes":"0","totalBytes":null})");
  EXPECT_NE(events[3].find(R"("phase":"verifying","receivedBytes":"100","totalBytes":"100")"), std::string::npos);
}

TEST(ArchiveDownloadOwner, TransferEventsComeAtMostEvery250Ms) {
  auto download = new_download();
  // Fixes the total first; the reporter must pass the same one or its updates are refused. The
  // largest count below, 7,000, stays under it.
  ASSERT_TRUE(report_download_progress(*download, {}, DownloadPhase::Downloading, 0, 1'000'000));
  std::vector<std::chrono::steady_clock::time_point> times;
  // Taken before the reporter is built, so the wait measured from here is never shorter than the
  // reporter's own.
  const auto built = std::chrono::steady_clock::now();
  auto report = make_transfer_progress(download, [&](const ArchiveDownloadProgress&) {
    times.push_back(std::chrono::steady_clock::now());
  }, 1'000'000);
  for (std::uint64_t i = 1; i <= 70; ++i) {
    report(i * 100);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(times.empty());
  // Seventy calls about 10 ms apart span some 700 ms, which leaves room for reports near 250 and
  // 500 ms.
  EXPECT_LE(times.size(), 3u);
  EXPECT_GE(times.front() - built, 250ms);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 250ms);
}

TEST(ArchiveDownloadOwner, TheContinueCheckEndsOnCancelAdmissionOrTheTwoHourDeadline) {
  auto download = new_download();
  const auto started = download->started;
  // 7,199.9 s is cut to 7,199 whole seconds, just under the limit. Passing the time in avoids
  // waiting two hours.
  EXPECT_TRUE(check_download_deadline(*download, started + std::chrono::milliseconds(7'199'900)).has_value());
  EXPECT_EQ(check_download_deadline(*download, started + 7200s).error().code, "archive-download-deadline");
  std::string admission = "ok";
  // The string is captured by reference, so changing it below changes the answer of a check
  // already built.
  auto check = download_continue_check([&]() -> Result<void> {
    if (admission == "ok") return {};
    return fail(admission);
  }, download);
  EXPECT_TRUE(check().has_value());
  admission = "application-closing";
  EXPECT_EQ(check().error().code, "application-closing");
  admission = "ok";
  download->canceled = true;
  EXPECT_EQ(check().error().code, "canceled");
}

TEST(ArchiveDownloadOwner, ARemovalStopsTheDownloadOnlyWhenItsScopeNamesIt) {
  ArchiveDownloadOwner owner;
  const std::string file(64, 'f'), title(64, '7');
  auto registration = register_active_download(owner, new_download(file));
  ASSERT_TRUE(registration.has_value());
  **registration->download->title_ref.lock() = title;
  using K = DownloadStopScope::Kind;
  // The second scope gives the file's reference as a title. It must not match, as each kind is
  // compared with its own field.
  for (const DownloadStopScope& other : {DownloadStopScope{K::File, std::string(64, 'e')},
                                         DownloadStopScope{K::Title, file}}) {
    EXPECT_TRUE(testing::await_in_test(stop_matching_archive_download(owner, other)).has_value());
    EXPECT_FALSE(registration->download->canceled.load());
    EXPECT_EQ((*owner.state.lock())->holds, 0u);
  }
  // Stands in for the run: once cancelled it ends its registration, and with it the two guards the
  // stop is waiting for.
  std::thread run([&] {
    while (!registration->download->canceled.load()) std::this_thread::sleep_for(1ms);
    registration->completed = true;
    end_active_download(owner, *registration);
  });
  EXPECT_TRUE(testing::await_in_test(stop_matching_archive_download(owner, {K::Title, title})).has_value());
  run.join();
  EXPECT_EQ((*owner.state.lock())->holds, 0u);
  EXPECT_TRUE(register_active_download(owner, new_download()).has_value());  // admitted once the stop answered
}

TEST(ArchiveDownloadOwner, AStopWithNothingRunningWaitsForRemovalsInProgress) {
  ArchiveDownloadOwner owner;
  // The guard is the one a real removal takes, counted on the tracker the stop waits for. With no
  // active download there is nothing to cancel first.
  auto removal = std::make_shared<shell::OperationGuard>(*lock_download_owner(owner));
  std::atomic<bool> removal_done{false};
  std::thread remove([&, removal] {
    std::this_thread::sleep_for(50ms);
    removal_done = true;
    removal->end();
  });
  removal.reset();
  auto stopped = testing::await_in_test(archive_download_cleanup(owner));
  remove.join();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(removal_done.load());
  EXPECT_EQ(archive_download_store::write_downloads_stopped_json(*stopped),
            R"({"schemaVersion":1,"stopped":true,"cleanupPending":false})");
}

}  // namespace
}  // namespace zorvex::archives
