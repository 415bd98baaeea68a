/*
 * Drives the scan resume registry through its states: an opening is admitted, a plan is installed,
 * leases are looked up, and then the plan is cancelled, closed or stopped. Guards and leases live
 * inside a Result, and assigning a fail(...) to it destroys them, which is how the tests end an
 * opening or a lease at a chosen moment. Where a call has to wait, a second thread ends the holder
 * after 30 ms while the main thread blocks in await_in_test. The slot variant is then read to see
 * what remained.
 */
#include "scan/resume_registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/await_in_test.h"

namespace zorvex::scan {
namespace {

using namespace std::chrono_literals;

// The lock is released when this returns, so the reference is read without it. Call it only while
// no other thread works on the registry; the tests below join their helper thread first.
const ResumeSlot& slot_of(ScanResumeRegistry& registry) { return (*registry.state.lock())->slot; }

TEST(ScanResumeRegistry, OneOpeningAtATimeAndADroppedOpeningFreesTheSlot) {
  auto registry = std::make_shared<ScanResumeRegistry>();
  // The id is refused for its space before the slot is taken, which is why the next opening is
  // admitted.
  EXPECT_EQ(admit_resume_open(registry, "bad id").error().code, "invalid-request-id");
  {
    auto guard = admit_resume_open(registry, "open-1");
    ASSERT_TRUE(guard);
    EXPECT_EQ(admit_resume_open(registry, "open-2").error().code, "scan-resume-owner-busy");
    // Still 1: the refused second opening added nothing to the activity count.
    EXPECT_EQ(registry->activity->in_flight(), 1u);
  }
  EXPECT_TRUE(std::holds_alternative<ResumeIdle>(slot_of(*registry)));
  EXPECT_EQ(registry->activity->in_flight(), 0u);
}

TEST(ScanResumeRegistry, ACancelledOpeningFailsAtInstall) {
  auto registry = std::make_shared<ScanResumeRegistry>();
  auto guard = admit_resume_open(registry, "open-1");
  ASSERT_TRUE(guard);
  // The cancel goes by request id and only marks the opening. The guard stays alive and learns of
  // it at install.
  ASSERT_TRUE(cancel_scan_resume_request(*registry, "open-1"));
  EXPECT_EQ(install_resume_plan(*guard, "plan-1").error().code, "canceled");
  guard = fail("dropped");
  EXPECT_TRUE(std::holds_alternative<ResumeIdle>(slot_of(*registry)));
}

TEST(ScanResumeRegistry, LeasesKeepACancelledPlanUntilTheLastEnds) {
  auto registry = std::make_shared<ScanResumeRegistry>();
  auto guard = admit_resume_open(registry, "open-1");
  ASSERT_TRUE(guard);
  // A refused plan id does not use up the guard, so the same guard installs a valid id next.
  EXPECT_EQ(install_resume_plan(*guard, "plan 1").error().code, "scan-resume-plan-invalid");
  ASSERT_TRUE(install_resume_plan(*guard, "plan-1"));
  guard = fail("consumed");
  EXPECT_TRUE(std::holds_alternative<ResumeOpen>(slot_of(*registry)));  // a consumed guard keeps the plan

  // With a plan open, a wrong id is "stale"; once the slot is idle, as at the end of this test,
  // the code is "unavailable".
  EXPECT_EQ(lookup_resume_plan(registry, "plan-2").error().code, "scan-resume-plan-stale");
  auto lease = lookup_resume_plan(registry, "plan-1");
  ASSERT_TRUE(lease);
  EXPECT_TRUE(check_canceled(*lease));
  // The id of the opening request still reaches the plan after its guard is gone.
  ASSERT_TRUE(cancel_scan_resume_request(*registry, "open-1"));
  EXPECT_EQ(check_canceled(*lease).error().code, "canceled");
  EXPECT_EQ(lookup_resume_plan(registry, "plan-1").error().code, "scan-resume-plan-stale");
  // New lookups already fail, yet the slot stays open because the lease still counts on it.
  EXPECT_TRUE(std::holds_alternative<ResumeOpen>(slot_of(*registry)));
  lease = fail("ended");
  EXPECT_TRUE(std::holds_alternative<ResumeIdle>(slot_of(*registry)));
  EXPECT_EQ(lookup_resume_plan(registry, "plan-1").error().code, "scan-resume-plan-unavailable");
}

TEST(ScanResumeRegistry, StopWaitsForEveryLeaseAndRefusesNewWork) {
  auto registry = std::make_shared<ScanResumeRegistry>();
  auto guard = admit_resume_open(registry, "open-1");
  ASSERT_TRUE(install_resume_plan(*guard, "plan-1"));
  guard = fail("consumed");
  // Shared ownership lets the helper thread end the lease by overwriting the Result that both
  // threads see.
  auto lease = std::make_shared<Result<ResumeLease>>(lookup_resume_plan(registry, "plan-1"));
  ASSERT_TRUE(*lease);
  // The delay lets the stop begin first. Nobody cancels explicitly here, so the "canceled" seen by
  // the lease comes from the stop itself.
  std::thread ender([lease] {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(check_canceled(**lease).error().code, "canceled");
    *lease = fail("ended");
  });
  EXPECT_EQ(testing::await_in_test(stop_resume_registry(registry)), std::nullopt);
  ender.join();
  EXPECT_TRUE(std::holds_alternative<ResumeIdle>(slot_of(*registry)));
  // The slot is idle again, but a stop is final: both calls report closing rather than success or
  // "unavailable".
  EXPECT_EQ(admit_resume_open(registry, "open-2").error().code, "application-closing");
  EXPECT_EQ(lookup_resume_plan(registry, "plan-1").error().code, "application-closing");
}

TEST(ScanResumeRegistry, ClosingAPlanWaitsForItsLeases) {
  auto registry = std::make_shared<ScanResumeRegistry>();
  ASSERT_TRUE(testing::await_in_test(close_resume_plan(registry, "plan-1")));  // nothing open
  auto guard = admit_resume_open(registry, "open-1");
  ASSERT_TRUE(guard);
  // An opening without a plan matches no plan id. The failed close leaves it usable, as the
  // install below shows.
  EXPECT_EQ(testing::await_in_test(close_resume_plan(registry, "plan-1")).error().code, "scan-resume-plan-stale");
  ASSERT_TRUE(install_resume_plan(*guard, "plan-1"));
  guard = fail("consumed");
  EXPECT_EQ(testing::await_in_test(close_resume_plan(registry, "plan-2")).error().code, "scan-resume-plan-stale");
  EXPECT_TRUE(lookup_resume_plan(registry, "plan-1"));  // the other id left it open

  auto lease = std::make_shared<Result<ResumeLease>>(lookup_resume_plan(registry, "plan-1"));
  // Set just before the lease is dropped, so finding it true after the close proves that the close
  // waited.
  std::atomic<bool> ended{false};
  std::thread ender([lease, &ended, registry] {
    std::this_thread::sleep_for(30ms);
    // During the close the plan is no longer handed out, and the running operation sees it.
    EXPECT_EQ(lookup_resume_plan(registry, "plan-1").error().code, "scan-resume-plan-stale");
    EXPECT_EQ(lock_plan(**lease, {}).error().code, "canceled");
    ended = true;
    *lease = fail("ended");
  });
  ASSERT_TRUE(testing::await_in_test(close_resume_plan(registry, "plan-1")));
  EXPECT_TRUE(ended.load());
  ender.join();
  EXPECT_TRUE(std::holds_alternative<ResumeIdle>(slot_of(*registry)));
  EXPECT_EQ(lookup_resume_plan(registry, "plan-1").error().code, "scan-resume-plan-unavailable");
}

TEST(ScanResumeRegistry, ClosingAnOpeningByItsRequestId) {
  auto registry = std::make_shared<ScanResumeRegistry>();
  struct Case {
    std::string id;
    std::string code;
  };
  // Ids are checked even when nothing is open: empty, 129 characters long or containing a dot is
  // refused, while a well-formed id that matches nothing succeeds.
  for (const auto& c : std::vector<Case>{{"", "invalid-request-id"}, {std::string(129, 'a'), "invalid-request-id"},
                                         {"a.b", "invalid-request-id"}, {"other", "ok"}}) {
    const auto closed = testing::await_in_test(close_resume_open(registry, c.id));
    EXPECT_EQ(closed ? "ok" : closed.error().code, c.code) << c.id;
  }
  auto guard = std::make_shared<Result<OpeningGuard>>(admit_resume_open(registry, "open-1"));
  ASSERT_TRUE(*guard);
  ASSERT_TRUE(testing::await_in_test(close_resume_open(registry, "open-2")));  // another id: untouched
  // The close finds an opening with no plan yet. It makes the install fail, then finishes once the
  // guard is dropped.
  std::thread opener([guard] {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(install_resume_plan(**guard, "plan-1").error().code, "canceled");
    *guard = fail("dropped");
  });
  ASSERT_TRUE(testing::await_in_test(close_resume_open(registry, "open-1")));
  opener.join();
  EXPECT_TRUE(std::holds_alternative<ResumeIdle>(slot_of(*registry)));

  // The plan that an opening installed is closed by the same request id.
  auto second = admit_resume_open(registry, "open-3");
  ASSERT_TRUE(second && install_resume_plan(*second, "plan-3"));
  second = fail("consumed");
  ASSERT_TRUE(testing::await_in_test(close_resume_open(registry, "open-3")));
  EXPECT_TRUE(std::holds_alternative<ResumeIdle>(slot_of(*registry)));
}

TEST(ScanResumeRegistry, RandomTokensAre64LowerHexDigits) {
  // The form matters beyond this test: settle_reservations refuses reservation ids that are not 64
  // lower-case hex digits, and reserve_for_take draws from this function by default.
  const auto a = random_hex_token();
  const auto b = random_hex_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zorvex::scan
