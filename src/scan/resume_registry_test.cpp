#include "scan/resume_registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/await_in_test.h"

namespace zorvex::scan {
namespace {

using namespace std::chrono_literals;

const ResumeSlot& slot_of(ScanResumeRegistry& registry) { return (*registry.state.lock())->slot; }

TEST(ScanResumeRegistry, OneOpeningAtATimeAndADroppedOpeningFreesTheSlot) {
  auto registry = std::make_shared<ScanResumeRegistry>();
  EXPECT_EQ(admit_resume_open(registry, "bad id").error().code, "invalid-request-id");
  {
    auto guard = admit_resume_open(registry, "open-1");
    ASSERT_TRUE(guard);
    EXPECT_EQ(admit_resume_open(registry, "open-2").error().code, "scan-resume-owner-busy");
    EXPECT_EQ(registry->activity->in_flight(), 1u);
  }
  EXPECT_TRUE(std::holds_alternative<ResumeIdle>(slot_of(*registry)));
  EXPECT_EQ(registry->activity->in_flight(), 0u);
}

TEST(ScanResumeRegistry, ACancelledOpeningFailsAtInstall) {
  auto registry = std::make_shared<ScanResumeRegistry>();
  auto guard = admit_resume_open(registry, "open-1");
  ASSERT_TRUE(guard);
  ASSERT_TRUE(cancel_scan_resume_request(*registry, "open-1"));
  EXPECT_EQ(install_resume_plan(*guard, "plan-1").error().code, "canceled");
  guard = fail("dropped");
  EXPECT_TRUE(std::holds_alternative<ResumeIdle>(slot_of(*registry)));
}

TEST(ScanResumeRegistry, LeasesKeepACancelledPlanUntilTheLastEnds) {
  auto registry = std::make_shared<ScanResumeRegistry>();
  auto guard = admit_resume_open(registry, "open-1");
  ASSERT_TRUE(guard);
  EXPECT_EQ(install_resume_plan(*guard, "plan 1").error().code, "scan-resume-plan-invalid");
  ASSERT_TRUE(install_resume_plan(*guard, "plan-1"));
  guard = fail("consumed");
  EXPECT_TRUE(std::holds_alternative<ResumeOpen>(slot_of(*registry)));  // a consumed guard keeps the plan

  EXPECT_EQ(lookup_resume_plan(registry, "plan-2").error().code, "scan-resume-plan-stale");
  auto lease = lookup_resume_plan(registry, "plan-1");
  ASSERT_TRUE(lease);
  EXPECT_TRUE(check_canceled(*lease));
  ASSERT_TRUE(cancel_scan_resume_request(*registry, "open-1"));
  EXPECT_EQ(check_canceled(*lease).error().code, "canceled");
  EXPECT_EQ(lookup_resume_plan(registry, "plan-1").error().code, "scan-resume-plan-stale");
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
  auto lease = std::make_shared<Result<ResumeLease>>(lookup_resume_plan(registry, "plan-1"));
  ASSERT_TRUE(*lease);
  std::thread ender([lease] {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(check_canceled(**lease).error().code, "canceled");
    *lease = fail("ended");
  });
  EXPECT_EQ(testing::await_in_test(stop_resume_registry(registry)), std::nullopt);
  ender.join();
  EXPECT_TRUE(std::holds_alternative<ResumeIdle>(slot_of(*registry)));
  EXPECT_EQ(admit_resume_open(registry, "open-2").error().code, "application-closing");
  EXPECT_EQ(lookup_resume_plan(registry, "plan-1").error().code, "application-closing");
}

TEST(ScanResumeRegistry, RandomTokensAre64LowerHexDigits) {
  const auto a = random_hex_token();
  const auto b = random_hex_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zorvex::scan
