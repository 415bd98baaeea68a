// The start timing record: only the first tracked request of a generation writes into it, a new
// generation replaces it whole, and each writer keeps the value its field is meant to keep.
#include "accounts/account_playback_proxy/timing.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorvex::accounts {
namespace {

constexpr ProxyConnectTiming kHop{.dns_ms = 1, .connect_ms = 2, .server_wait_ms = 3, .https = false, .status = 302};

TEST(AccountProxyTiming, OnlyTheFirstTrackedRequestOfAGenerationWrites) {
  const bool first = record_proxy_timing(101, 1000);
  ASSERT_TRUE(first);
  timing_add_hop(first, 101, kHop);
  const bool second = record_proxy_timing(101, 2000);  // a later segment of the same start
  EXPECT_FALSE(second);
  timing_player_request(second, 101, 2000);
  timing_fresh_run(second, 101);
  timing_mark_preopened(second, 101);
  timing_clear_hops(second, 101);
  timing_player_first_byte(second, 101);
  auto record = read_proxy_timing();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->request_ms, 1000);
  EXPECT_FALSE(record->player_request_ms);
  EXPECT_EQ(record->fresh_runs, 0u);
  EXPECT_FALSE(record->preopened);
  EXPECT_EQ(record->hops.size(), 1u);
  EXPECT_FALSE(record->player_first_byte_ms);

  // Writers of an older generation leave a newer record alone; the newer one starts empty.
  ASSERT_TRUE(record_proxy_timing(102, 3000));
  timing_mark_preopened(first, 101);
  timing_add_hop(first, 101, kHop);
  record = read_proxy_timing();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->generation, 102u);
  EXPECT_EQ(record->request_ms, 3000);
  EXPECT_TRUE(record->hops.empty());
  EXPECT_FALSE(record->preopened);
}

TEST(AccountProxyTiming, EachWriterKeepsItsValue) {
  ASSERT_TRUE(record_proxy_timing(201, 5000));
  timing_player_request(true, 201, 5100);
  timing_player_request(true, 201, 5200);  // keeps the first
  const double before = wall_clock_ms();
  timing_upstream_headers(true, 201, 1);
  timing_upstream_headers(true, 201, std::uint64_t{1} << 32);  // takes the last, the count saturated
  timing_fresh_run(true, 201);
  timing_fresh_run(true, 201);
  timing_mark_preopened(true, 201);
  timing_add_hop(true, 201, kHop);
  timing_clear_hops(true, 201);
  timing_add_hop(true, 201, kHop);
  timing_upstream_first_byte(true, 201);
  timing_player_first_byte(true, 201);
  const auto record = read_proxy_timing();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->player_request_ms, 5100);
  ASSERT_TRUE(record->upstream_headers_ms);
  EXPECT_GE(*record->upstream_headers_ms, before);
  EXPECT_EQ(record->busy_retries, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(record->fresh_runs, 2u);
  EXPECT_TRUE(record->preopened);
  EXPECT_EQ(record->hops.size(), 1u);  // cleared, then one appended
  ASSERT_TRUE(record->upstream_first_byte_ms && record->player_first_byte_ms);
  EXPECT_LE(*record->upstream_headers_ms, *record->upstream_first_byte_ms);
  EXPECT_LE(*record->upstream_first_byte_ms, *record->player_first_byte_ms);
}

}  // namespace
}  // namespace zorvex::accounts
