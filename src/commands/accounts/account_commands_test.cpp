/*
 * Calls the timing command through the command table and compares its exact JSON text with timings
 * recorded directly beforehand.
 */
#include "commands/accounts/account_commands.h"

#include <gtest/gtest.h>

#include "accounts/account_playback_proxy/timing.h"
#include "lib/command_table_test_support.h"

namespace zorvex::account_commands {
namespace {

using shell::testing::FakeApp;
using zorvex::testing::answer_on;

TEST(AccountCommands, PlaybackTimingAnswersNullUntilAStartWasTimed) {
  FakeApp app;
  // The timing is read without the app, so it is shared by the process: null holds here only while
  // no earlier test has recorded a start.
  EXPECT_EQ(answer_on(app, "account_playback_start_timing"), "null");
  ASSERT_TRUE(accounts::record_proxy_timing(3, 1700000000000.5));
  for (int hop = 0; hop < 13; ++hop) {
    accounts::timing_add_hop(true, 3, accounts::ProxyConnectTiming{1.5, std::nullopt, 20, true, 200});
  }
  const std::string reply = answer_on(app, "account_playback_start_timing");
  EXPECT_EQ(reply.rfind(R"({"generation":3,"requestMs":1700000000000.5,"playerRequestMs":null,"preopened":false,)", 0), 0u)
      << reply;
  // An absent connect time is written as null and the whole number 20 as 20.0.
  EXPECT_NE(reply.find(R"({"dnsMs":1.5,"connectMs":null,"serverWaitMs":20.0,"https":true,"status":200})"),
            std::string::npos);
  EXPECT_EQ(accounts::read_proxy_timing()->hops.size(), 12u);  // a thirteenth hop is dropped
}

}  // namespace
}  // namespace zorvex::account_commands
