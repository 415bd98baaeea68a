/*
 * Runs whole acquisitions against a test provider whose replies, delays and faults each test sets,
 * and checks the catalogue, the error code and the requests that reached it. `CatalogFixture` owns
 * the runtime, the provider and the request context; `account` builds the credentials, `acquire`
 * waits for the coroutine, and `outcome` shortens the result to one string for tables. Faults,
 * replies and delays stay in the provider until changed, so tests with several acquisitions depend
 * on their order.
 */
#include "accounts/live_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "accounts/testing/test_provider.h"
#include "shell/await_in_test.h"

namespace zorvex::accounts {
namespace {

using namespace std::chrono_literals;
using testing::ProviderEndpoint;
using testing::ProviderFault;
using testing::TestProvider;

// Fed in as the caller's clock, so the expiry check does not depend on the machine's; the deadline
// still runs on real time.
constexpr std::int64_t kNowMs = 1'700'000'000'000;

enum class Kind : std::uint8_t { panel, playlist };

// Members are destroyed in reverse, so the runtime, declared first, outlasts the provider and the
// request context.
struct CatalogFixture {
  shell::Runtime runtime{{.io_threads = 1, .blocking_threads = 2, .network_threads = 2}};
  TestProvider provider;
  testing::TestRequestContext request = testing::make_test_request_context();

  explicit CatalogFixture(testing::TestProviderSettings settings = {}) : provider(std::move(settings)) {}

  // An empty password means the provider's own. For a playlist the password sits inside the URL,
  // so its first occurrence there is swapped; it must be present, since `replace` throws when
  // `find` gives no position.
  LiveCatalogAccount account(Kind kind, std::string password = {}) const {
    if (password.empty()) password = provider.settings().password;
    if (kind == Kind::playlist) {
      std::string url = provider.playlist_url();
      url.replace(url.find(provider.settings().password), provider.settings().password.size(), password);
      return {std::string(testing::kTestAccountId), provider.origin(), Playlist{SensitiveString(std::move(url))}};
    }
    return {std::string(testing::kTestAccountId), provider.origin(),
            Xtream{SensitiveString(provider.server_url()), SensitiveString(provider.settings().username),
                   SensitiveString(std::move(password))}};
  }

  // Blocks the test thread until the coroutine ends. The provider's network setting is what routes
  // the requests to the test provider.
  Result<AcquiredLiveCatalog> acquire(LiveCatalogAccount account_of,
                                      std::chrono::milliseconds time = kAcquisitionTime) {
    return zorvex::testing::await_in_test(acquire_live_catalog(runtime, kNowMs, std::move(account_of), request.context,
                                                               LiveCatalogSettings{time, provider.network()}));
  }
  // Gives `ok 50` for fifty channels, or the bare error code.
  std::string outcome(Kind kind, std::chrono::milliseconds time = kAcquisitionTime) {
    const auto acquired = acquire(account(kind), time);
    return acquired ? "ok " + std::to_string(acquired->channels.size()) : acquired.error().code;
  }
};

TEST(LiveCatalog, APanelAccountSignsInAndReadsTenThousandStreams) {
  CatalogFixture fixture;
  const auto acquired = fixture.acquire(fixture.account(Kind::panel));
  ASSERT_TRUE(acquired) << acquired.error().code;
  ASSERT_EQ(acquired->channels.size(), 10000U);
  EXPECT_EQ(acquired->skipped, 0U);
  EXPECT_EQ(acquired->max_connections, std::optional<std::uint64_t>(2));
  const auto& first = acquired->channels.front();
  EXPECT_EQ(first.name, "Channel 1");
  EXPECT_EQ(first.category, "Movies 2");
  EXPECT_EQ(first.url.reveal(), "http://provider.example/panel/live/alice/s3cr3t/1.ts");
  ASSERT_EQ(first.alternates.size(), 1U);
  EXPECT_EQ(first.alternates[0].reveal(), "http://provider.example/panel/live/alice/s3cr3t/1.m3u8");
  EXPECT_EQ(acquired->channels[4].epg_id, std::nullopt);
  ASSERT_TRUE(acquired->guide_url);
  EXPECT_EQ(acquired->guide_url->reveal(), "http://provider.example/panel/xmltv.php?username=alice&password=s3cr3t");
  // The guide is only named, never fetched; the three requests ran in order.
  const auto requests = fixture.provider.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].target, "/panel/player_api.php?username=alice&password=s3cr3t");
  EXPECT_EQ(requests[1].target, "/panel/player_api.php?username=alice&password=s3cr3t&action=get_live_categories");
  EXPECT_EQ(requests[2].target, "/panel/player_api.php?username=alice&password=s3cr3t&action=get_live_streams");
}

TEST(LiveCatalog, APlaylistAccountReadsItsPlaylist) {
  CatalogFixture fixture;
  const auto acquired = fixture.acquire(fixture.account(Kind::playlist));
  ASSERT_TRUE(acquired) << acquired.error().code;
  ASSERT_EQ(acquired->channels.size(), 10000U);
  EXPECT_EQ(acquired->max_connections, std::nullopt);
  ASSERT_TRUE(acquired->guide_url);
  // Named by the playlist itself, hence without the `/panel` prefix that the panel account's guide
  // address has.
  EXPECT_EQ(acquired->guide_url->reveal(), "http://provider.example/xmltv.php?username=alice&password=s3cr3t");
  // The expected id is computed, not written out: it shows that this one part, with the account
  // and the provider identity, is what goes in.
  const std::array<std::string_view, 1> parts{"channel-1.example"};
  EXPECT_EQ(acquired->channels.front().id,
            playlist_channel_identity(testing::kTestAccountId, kPlaylistProviderIdentity, parts));
  EXPECT_EQ(acquired->channels.front().category, "Sports");
}

// Each row breaks one endpoint and leaves the others sound, so a fault in the streams is met only
// after sign-in and categories have passed. The same HTML reply gives a different code at each
// endpoint because each reply has its own reader.
TEST(LiveCatalog, ProviderFaultsAndTheirCodes) {
  const struct {
    const char* name;
    Kind kind;
    ProviderEndpoint endpoint;
    ProviderFault fault;
    std::string expected;
  } rows[] = {
      {"expired", Kind::panel, ProviderEndpoint::sign_in, ProviderFault::expired_account,
       "account-inactive-or-expired"},
      {"sign-in html", Kind::panel, ProviderEndpoint::sign_in, ProviderFault::html_reply,
       "account-auth-response-invalid"},
      {"categories html", Kind::panel, ProviderEndpoint::categories, ProviderFault::html_reply,
       "account-categories-invalid"},
      {"streams html", Kind::panel, ProviderEndpoint::streams, ProviderFault::html_reply, "account-catalog-invalid"},
      {"playlist html", Kind::playlist, ProviderEndpoint::playlist, ProviderFault::html_reply,
       "account-playlist-invalid"},
      {"sign-in to a private literal", Kind::panel, ProviderEndpoint::sign_in, ProviderFault::redirect_to_private,
       "account-redirect-refused"},
      {"streams to a private name", Kind::panel, ProviderEndpoint::streams, ProviderFault::redirect_to_private_name,
       "account-destination-refused"},
      {"playlist to a private literal", Kind::playlist, ProviderEndpoint::playlist, ProviderFault::redirect_to_private,
       "account-redirect-refused"},
      {"sign-in oversize", Kind::panel, ProviderEndpoint::sign_in, ProviderFault::oversize_reply,
       "account-response-too-large"},
      {"categories oversize", Kind::panel, ProviderEndpoint::categories, ProviderFault::oversize_reply,
       "account-response-too-large"},
      {"playlist oversize", Kind::playlist, ProviderEndpoint::playlist, ProviderFault::oversize_reply,
       "account-response-too-large"},
      {"sign-in stall", Kind::panel, ProviderEndpoint::sign_in, ProviderFault::stall, "account-timeout"},
      {"streams stall", Kind::panel, ProviderEndpoint::streams, ProviderFault::stall, "account-timeout"},
      {"playlist stall", Kind::playlist, ProviderEndpoint::playlist, ProviderFault::stall, "account-timeout"},
  };
  testing::TestProviderSettings small;
  small.streams = 50;
  CatalogFixture fixture(small);
  for (const auto& row : rows) {
    fixture.provider.set_fault(row.endpoint, row.fault);
    // A short deadline stands in for the 20 s one, so a stall ends quickly; the other faults keep
    // the real one, so a loaded machine does not turn them into time-outs.
    const std::chrono::milliseconds deadline = row.fault == ProviderFault::stall ? 1500ms : 20s;
    // EXPECT rather than ASSERT, so a failed row does not end the loop with its fault still set.
    EXPECT_EQ(fixture.outcome(row.kind, deadline), row.expected) << row.name;
    fixture.provider.set_fault(row.endpoint, ProviderFault::none);
  }
  // With each fault taken back, the same provider serves the panel again.
  EXPECT_EQ(fixture.outcome(Kind::panel), "ok 50");
}

TEST(LiveCatalog, WrongCredentialsAndExpiryStopBeforeTheCatalog) {
  testing::TestProviderSettings small;
  small.streams = 5;
  CatalogFixture fixture(small);
  auto wrong = fixture.acquire(fixture.account(Kind::panel, "wrong"));
  EXPECT_EQ(wrong.error().code, "account-authentication-refused");
  wrong = fixture.acquire(fixture.account(Kind::playlist, "wrong"));
  EXPECT_EQ(wrong.error().code, "account-authentication-refused");  // the playlist answers 401
  // A sign-in that answers but reports an expired account stops the run as a refused one does, so
  // the two counts below stay at zero over the whole test.
  fixture.provider.set_fault(ProviderEndpoint::sign_in, ProviderFault::expired_account);
  EXPECT_EQ(fixture.outcome(Kind::panel), "account-inactive-or-expired");
  EXPECT_EQ(fixture.provider.requests_for(ProviderEndpoint::categories), 0U);
  EXPECT_EQ(fixture.provider.requests_for(ProviderEndpoint::streams), 0U);
}

TEST(LiveCatalog, OneBudgetForAllDownloads) {
  testing::TestProviderSettings small;
  small.streams = 3;
  CatalogFixture fixture(small);
  // Sign-in, categories and streams of 200 KiB, 1.5 MiB and 19 MiB: the streams cross the budget.
  const auto padded = [](std::string json, std::size_t size) {
    // The spaces go in before the closing bracket, where JSON allows them, so the reply stays
    // valid and ends up exactly `size` bytes long. `size` must not be below the reply's own
    // length, or the subtraction wraps around.
    json.insert(json.size() - 1, std::string(size - json.size(), ' '));
    return json;
  };
  // Each of the three stays under its own reply limit, so only the shared budget can refuse. In
  // bytes they are 204,800, 1,572,864 and 19,922,944, together 21,700,608 against 20,971,520.
  fixture.provider.set_reply(ProviderEndpoint::sign_in, padded(fixture.provider.sign_in_reply(), 200 * 1024));
  fixture.provider.set_reply(ProviderEndpoint::categories, padded(fixture.provider.categories_reply(), 1536 * 1024));
  fixture.provider.set_reply(ProviderEndpoint::streams, padded(fixture.provider.streams_reply(), 19 * 1024 * 1024));
  EXPECT_EQ(fixture.outcome(Kind::panel), "account-response-too-large");
  // 18 MiB of streams fit what is left.
  fixture.provider.set_reply(ProviderEndpoint::streams, padded(fixture.provider.streams_reply(), 18 * 1024 * 1024));
  // 18 MiB are 18,874,368 bytes; the sum is now 20,652,032 and leaves 319,488.
  EXPECT_EQ(fixture.outcome(Kind::panel), "ok 3");

  // A playlist of exactly the limit is read; one byte more is refused.
  std::string playlist = fixture.provider.playlist_reply();
  // One filler line is 8,192 bytes: the `#`, 8,190 letters and the line end. Such lines add no
  // channel, so the count stays 3.
  const std::string filler = "#" + std::string(8190, 'f') + "\n";
  while (playlist.size() + filler.size() < kPlaylistReplyLimit) playlist += filler;
  // The loop leaves at most 8,192 bytes open. Of the rest, 2 go to `#` and the line end: with
  // 8,192 left, 8,190 letters fill it.
  playlist += "#" + std::string(kPlaylistReplyLimit - playlist.size() - 2, 'f') + "\n";
  ASSERT_EQ(playlist.size(), kPlaylistReplyLimit);
  fixture.provider.set_reply(ProviderEndpoint::playlist, playlist);
  EXPECT_EQ(fixture.outcome(Kind::playlist), "ok 3");
  // The playlist limit and the budget are the same number, so this one byte exceeds both.
  fixture.provider.set_reply(ProviderEndpoint::playlist, playlist + "#");
  EXPECT_EQ(fixture.outcome(Kind::playlist), "account-response-too-large");
}

TEST(LiveCatalog, TheDeadlineCountsFromTheStartOfTheAcquisition) {
  testing::TestProviderSettings small;
  small.streams = 5;
  CatalogFixture fixture(small);
  // Each reply alone comes well within the time; together they pass it.
  fixture.provider.set_delay(ProviderEndpoint::sign_in, 900ms);
  // 900 ms and 900 ms make 1,800 against 1,500. With the first delay gone, below, 600 ms remain
  // for everything else.
  fixture.provider.set_delay(ProviderEndpoint::categories, 900ms);
  EXPECT_EQ(fixture.outcome(Kind::panel, 1500ms), "account-timeout");
  fixture.provider.set_delay(ProviderEndpoint::sign_in, 0ms);
  EXPECT_EQ(fixture.outcome(Kind::panel, 1500ms), "ok 5");
}

TEST(LiveCatalog, CancelEndsAStalledAcquisition) {
  testing::TestProviderSettings small;
  small.streams = 5;
  CatalogFixture fixture(small);
  fixture.provider.set_fault(ProviderEndpoint::categories, ProviderFault::stall);
  // The test thread is blocked in the acquisition, so another has to cancel. The pause gives the
  // sign-in time to pass and the run to reach the stalled categories.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    fixture.request.cancel();
  });
  // Canceled, not the 5 s read time-out nor the 20 s deadline.
  EXPECT_EQ(fixture.outcome(Kind::panel), "canceled");
  // Joined before `fixture`, which the thread refers to, goes away; destroying a thread still
  // joinable would also end the process.
  canceller.join();
}

TEST(LiveCatalog, AddressesAreCheckedBeforeAnyRequest) {
  CatalogFixture fixture;
  auto account = fixture.account(Kind::panel);
  // Only the stored origin is changed; the server address stays http and no longer agrees with it.
  account.server_origin = "https://provider.example";  // the stored origin is https
  EXPECT_EQ(fixture.acquire(account).error().code, "account-origin-refused");
  account = fixture.account(Kind::panel);
  // A bare `?` with nothing behind it is enough for a refusal.
  std::get<Xtream>(account.secret).server_url = SensitiveString(fixture.provider.server_url() + "?");
  EXPECT_EQ(fixture.acquire(account).error().code, "account-server-base-invalid");
  account = fixture.account(Kind::playlist);
  // The trailing tab is refused, not trimmed.
  std::get<Playlist>(account.secret).url = SensitiveString("http://provider.example/get.php\t");
  EXPECT_EQ(fixture.acquire(account).error().code, "account-address-invalid");
  // Covers all three attempts, as they share one provider.
  EXPECT_TRUE(fixture.provider.requests().empty());
}

}  // namespace
}  // namespace zorvex::accounts
