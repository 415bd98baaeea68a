// The account playback owner with real proxy sessions: generations, the busy refusal, the stops
// by generation, account and channel, the close step and the address native video may use; and
// the choice of a live channel's address.
#include "accounts/account_playback_owner/playback_owner.h"

#include <gtest/gtest.h>

#include <limits>

#include "accounts/account_playback_owner/stream_addresses.h"
#include "sharing/casting/cast_relay_test_support.h"
#include "shell/await_in_test.h"
#include "shell/runtime.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace zorvex::accounts {
namespace {

using zorvex::testing::await_in_test;

struct OwnerFixture {
  explicit OwnerFixture(std::uint64_t first_generation = 0) : owner(first_generation) {}

  discovery::testing::TestHttpServer upstream{[](const discovery::testing::ReceivedRequest&,
                                                 discovery::testing::Connection& c) {
    c.send(discovery::testing::TestHttpServer::response(200, "#EXTM3U\n#EXTINF:1,\ns.ts\n"));
  }};
  shell::Runtime runtime{shell::Runtime::Options{2, 1, 4}};
  AccountPlaybackOwner owner;

  // A start as the commands make it: the owner, a proxy session of the new generation, installed.
  Result<std::uint64_t> start(std::string account, std::string key, bool progressive = false) {
    auto run = [&]() -> boost::asio::awaitable<Result<std::uint64_t>> {
      auto begun = co_await begin_playback_start(owner);
      if (!begun) co_return std::unexpected(begun.error());
      AccountProxyConfig config{.primary_url = "http://stream.test/live/ch.m3u8",
                                .source_origin = "http://stream.test",
                                .generation = begun->generation,
                                .progressive = progressive,
                                .network = sharing::testing::routed_access(upstream.port())};
      auto proxy = co_await account_playback_proxy_listen(runtime, std::move(config));
      if (!proxy) co_return std::unexpected(proxy.error());
      const std::string address = proxy->media_address();
      AccountPlaybackSession session{std::move(account), std::move(key), address, std::move(*proxy)};
      const std::function<Result<void>()> admit = [] { return Result<void>{}; };
      auto installed = co_await install_playback_session(owner, begun->guard, session, admit);
      if (!installed) co_return std::unexpected(installed.error());
      co_return begun->generation;
    };
    return await_in_test(run());
  }
  Result<void> stop(const std::string& text) { return await_in_test(stop_playback_work(owner, text)); }
  Result<void> stop_account(const std::string& account) { return await_in_test(stop_account_playback(owner, account)); }
  Result<void> stop_channel(const std::string& account, const std::string& key) {
    return await_in_test(stop_channel_playback(owner, account, key));
  }
  std::optional<std::string> address() { return await_in_test(current_media_address(owner)); }
};

TEST(AccountPlaybackOwner, GenerationsStopsAndTheCloseStep) {
  OwnerFixture f;
  EXPECT_EQ(f.address(), std::nullopt);
  ASSERT_EQ(f.start("acct-a", "chan-1").value(), 1u);
  const auto first = f.address();
  ASSERT_TRUE(first);
  // A held owner refuses a start at once and leaves the playback alone.
  {
    auto held = f.owner.try_take();
    ASSERT_TRUE(held);
    EXPECT_EQ(f.start("acct-b", "chan-9").error().code, "account-playback-busy");
  }
  EXPECT_EQ(f.address(), first);
  // A new start shuts the old proxy down first and takes the next generation (the refused start
  // took none).
  ASSERT_EQ(f.start("acct-a", "chan-2").value(), 2u);
  EXPECT_FALSE(sharing::testing::RawConnection(sharing::testing::split_relay_address(*first).port).connected());
  for (const char* bad : {"", "0", "007", "+5", "123456789012345678901", "18446744073709551616", "3"}) {
    EXPECT_EQ(f.stop(bad).error().code, "account-playback-session-invalid") << bad;
  }
  EXPECT_TRUE(f.stop("1"));  // replaced long ago: stopped true, nothing happens
  EXPECT_TRUE(f.address());
  // Another account's stop and another channel's stop leave it running.
  EXPECT_TRUE(f.stop_account("acct-b"));
  EXPECT_TRUE(f.stop_channel("acct-a", "chan-1"));
  EXPECT_TRUE(f.address());
  EXPECT_TRUE(f.stop("2"));
  EXPECT_EQ(f.address(), std::nullopt);
  EXPECT_FALSE(f.owner.slot());

  // The close step raises the generation even with nothing playing, and stops what plays.
  EXPECT_EQ(await_in_test(stop_playback_at_close(f.owner)), std::nullopt);
  EXPECT_EQ(f.owner.generation(), 3u);
  ASSERT_TRUE(f.start("acct-a", "chan-1"));
  EXPECT_TRUE(f.stop_channel("acct-a", "chan-1"));
  EXPECT_FALSE(f.owner.slot());
  ASSERT_TRUE(f.start("acct-a", "vod-12", true));
  EXPECT_EQ(f.address(), std::nullopt);  // an on-demand title is never offered to native video
  EXPECT_TRUE(f.stop_account("acct-a"));
  EXPECT_FALSE(f.owner.slot());
}

TEST(AccountPlaybackOwner, FailedInstallationLeavesNoPlayback) {
  OwnerFixture f;
  ASSERT_TRUE(f.start("acct", "chan"));
  // An admission that fails after installation takes the session out again.
  auto refused = [&]() -> boost::asio::awaitable<Result<void>> {
    auto begun = co_await begin_playback_start(f.owner);
    if (!begun) co_return std::unexpected(begun.error());
    AccountProxyConfig config{
        .primary_url = "http://stream.test/a.m3u8", .source_origin = "http://stream.test", .generation = begun->generation};
    auto proxy = co_await account_playback_proxy_listen(f.runtime, std::move(config));
    if (!proxy) co_return std::unexpected(proxy.error());
    AccountPlaybackSession session{"acct", "chan", "x", std::move(*proxy)};
    const std::function<Result<void>()> admit = [] { return Result<void>(fail("application-closing")); };
    co_return co_await install_playback_session(f.owner, begun->guard, session, admit);
  };
  EXPECT_EQ(await_in_test(refused()).error().code, "application-closing");
  EXPECT_FALSE(f.owner.slot());
}

// At the counter's end no start can succeed any more; the running playback is left alone, and
// the close step still stops it but cannot confirm the stop.
TEST(AccountPlaybackOwner, ExhaustedGenerationsRefuseStarts) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  OwnerFixture f(kLast - 1);
  ASSERT_EQ(f.start("acct", "chan-1").value(), kLast);
  const auto playing = f.address();
  ASSERT_TRUE(playing);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the refusal released the owner: not busy
    EXPECT_EQ(f.start("acct", "chan-2").error().code, "account-playback-generation-exhausted");
  }
  EXPECT_EQ(f.owner.generation(), kLast);
  EXPECT_EQ(f.address(), playing);
  EXPECT_TRUE(f.stop("18446744073709551615"));  // the largest generation text is a valid one
  EXPECT_FALSE(f.owner.slot());

  OwnerFixture g(kLast - 1);
  ASSERT_TRUE(g.start("acct", "chan-1"));
  const auto port = sharing::testing::split_relay_address(*g.address()).port;
  EXPECT_EQ(await_in_test(stop_playback_at_close(g.owner)), "account-playback-stop-unconfirmed");
  EXPECT_FALSE(g.owner.slot());
  EXPECT_FALSE(sharing::testing::RawConnection(port).connected());
}

TEST(AccountStreamAddresses, ChoiceHintsAndMemory) {
  const std::vector<std::string> both = {"http://tv.example/live/u/p/7.ts", "http://tv.example/live/u/p/7.m3u8"};
  auto chosen = choose_stream_address(both, std::nullopt, false);
  EXPECT_EQ(chosen.address, both[0]);
  EXPECT_TRUE(chosen.alternate_available);
  EXPECT_EQ(media_hint_for_address(chosen.address), "mpegts");
  chosen = choose_stream_address(both, std::nullopt, true);
  EXPECT_EQ(chosen.address, both[1]);
  EXPECT_FALSE(chosen.alternate_available);
  EXPECT_EQ(media_hint_for_address(chosen.address), "hls");

  record_working_extension("acct-memory", both[1]);
  EXPECT_EQ(remembered_extension("acct-memory"), "m3u8");
  chosen = choose_stream_address(both, remembered_extension("acct-memory"), false);
  EXPECT_EQ(chosen.address, both[1]);
  EXPECT_EQ(choose_stream_address(both, remembered_extension("acct-memory"), true).address, both[0]);
  record_working_extension("acct-memory", "http://tv.example/live/u/p/7");  // no extension: kept
  EXPECT_EQ(remembered_extension("acct-memory"), "m3u8");
  EXPECT_EQ(remembered_extension("acct-none"), std::nullopt);

  struct Single {
    std::vector<std::string> list;
    std::string played;
    bool alternate;
  };
  const std::vector<Single> singles = {
      {{"http://tv.example/live/u/p/7.ts"}, "http://tv.example/live/u/p/7.ts", false},
      {{"http://tv.example/play/7.ts", "http://tv.example/play/7.m3u8"}, "http://tv.example/play/7.ts", false},
      {{"http://tv.example/live/u/p/7.TS", "http://tv.example/live/u/p/7.m3u8"}, "http://tv.example/live/u/p/7.TS", false},
      {{"http://tv.example/live/u/p/a%20b.ts", "http://tv.example/live/u/p/a b.m3u8"}, "http://tv.example/live/u/p/a%20b.ts",
       false},
  };
  for (const auto& s : singles) {
    for (bool alternate : {false, true}) {
      chosen = choose_stream_address(s.list, std::nullopt, alternate);
      EXPECT_EQ(chosen.address, s.played) << s.list[0];
      EXPECT_EQ(chosen.alternate_available, s.alternate) << s.list[0];
    }
  }
  EXPECT_EQ(media_hint_for_address("http://tv.example/live/u/p/7.TS"), "mpegts");
  EXPECT_EQ(media_hint_for_address("http://tv.example/live/u/p/1234"), "mpegts");
  EXPECT_EQ(media_hint_for_address("http://tv.example/live/u/p/abc"), std::nullopt);
  EXPECT_EQ(vod_media_hint("mp4"), "file");
  EXPECT_EQ(vod_media_hint("ts"), "mpegts");
  EXPECT_EQ(vod_media_hint("m3u8"), "hls");

  const struct {
    std::string address;
    std::string code;
  } stored[] = {
      {"http://tv.example/live/u/p/7.ts", "ok"},
      {"https://cdn.example/live/7.m3u8?token=abc&expires=1", "ok"},  // a provider's tokenised address
      {"http://tv.example/a\x01.ts", "account-media-invalid"},
      {"http://tv.example/a\xC2\x85.ts", "account-media-invalid"},
      {"http://tv.example/" + std::string(16'384, 'a'), "account-media-invalid"},
      {"no address", "account-media-invalid"},
      {"http://u:p@tv.example/a.ts", "account-media-https-required"},
      {"http://u@tv.example/a.ts", "account-media-https-required"},
      {"http://tv.example/a.ts#start", "account-media-https-required"},
      {"ftp://tv.example/a.ts", "account-media-https-required"},
  };
  for (const auto& c : stored) {
    const auto checked = check_stored_media_address(c.address);
    EXPECT_EQ(checked ? "ok" : checked.error().code, c.code) << c.address.substr(0, 60);
  }
}

}  // namespace
}  // namespace zorvex::accounts
#pragma GCC diagnostic pop
