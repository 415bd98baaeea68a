// The account gate and the authority wait-end line.
#include "accounts/account_operations.h"

#include <gtest/gtest.h>

namespace zorvex::accounts {
namespace {

TEST(AccountOperations, GateHasOnePermitAndNeverWaits) {
  AccountOperationGate gate;
  {
    auto first = gate.try_take();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(gate.try_take().error().code, "account-busy");
    auto moved = std::move(*first);  // the moved-from permit returns nothing
    EXPECT_EQ(gate.try_take().error().code, "account-busy");
  }
  EXPECT_TRUE(gate.try_take().has_value());
}

TEST(AccountOperations, WaitEndElapsedMilliseconds) {
  using namespace std::chrono;
  const steady_clock::time_point start{seconds(100)};
  struct Case {
    nanoseconds waited;
    std::uint64_t ms;
  };
  const Case cases[] = {{milliseconds(2500), 2500}, {microseconds(999), 0}, {nanoseconds(1'999'999), 1},
                        {hours(24 * 365 * 200), 6'307'200'000'000}, {-seconds(1), 0}};
  for (const Case& c : cases) EXPECT_EQ(authority_wait_elapsed_ms(start, start + c.waited), c.ms) << c.waited.count();
  ::testing::internal::CaptureStderr();
  log_authority_wait_end(steady_clock::now());
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("[Zorv authority] event=wait-end reason=owned-writer elapsed_ms=", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with("\n"));
}

}  // namespace
}  // namespace zorvex::accounts
