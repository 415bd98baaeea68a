// The account playback commands through the real command table against the loopback test
// provider: an on-demand film played through the proxy and stopped, the refusals that come
// before any stream is resolved, and the stop's argument rules.
#include "commands/accounts/account_playback_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <regex>
#include <string>

#include "accounts/account_playback_owner/playback_owner.h"
#include "accounts/account_vod.h"
#include "accounts/live_catalog.h"
#include "accounts/testing/test_provider.h"
#include "commands/accounts/account_command_test_support.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "sharing/casting/cast_relay_test_support.h"

namespace zorvex::account_commands {
namespace {

namespace bj = boost::json;
using testing::body_of;

constexpr std::string_view kUser = "play-user";
// Searched for in the replies, so it has to be text that would not turn up there by chance.
constexpr std::string_view kPassword = "play-pass";

accounts::testing::TestProviderSettings provider_options() {
  accounts::testing::TestProviderSettings options;
  options.username = std::string(kUser);
  options.password = std::string(kPassword);
  // The tests need at least two channels, one to play and another to remove, and the shared login
  // test plays "Channel 3".
  options.streams = 3;
  return options;
}

// Gives each test its own provider and hands the provider's network to the app twice, in the
// on-demand settings and in the live catalog settings, because the two kinds of request read
// different objects.
class AccountPlaybackCommands : public testing::AccountCommandTest {
 protected:
  explicit AccountPlaybackCommands(accounts::testing::TestProviderSettings options = provider_options()) {
    provider = std::make_unique<accounts::testing::TestProvider>(options);
    settings->network = provider->network();
    app.manage(settings);
    auto catalog = std::make_shared<accounts::LiveCatalogSettings>();
    catalog->network = provider->network();
    app.manage(catalog);
  }
  ~AccountPlaybackCommands() override {
    // The playback owner belongs to the process, not to the test, so a session left running would
    // carry over into the next test. The reply is ignored, since a test that started nothing may
    // get a refusal here.
    const std::string generation = std::to_string(accounts::account_playback_owner().generation());
    call("stop_iptv_playback", R"({"sessionGeneration":")" + generation + "\"}");
  }

  std::string save() {
    return save_account(R"({"schemaVersion":1,"name":"Panel","kind":"xtream","allowHttp":true,"serverUrl":")" +
                        provider->server_url() + R"(","username":")" + std::string(kUser) + R"(","password":")" +
                        std::string(kPassword) + "\"}");
  }
  // A playlist-link account of the same provider and login as the panel.
  std::string save_playlist() {
    return save_account(R"({"schemaVersion":1,"name":"List","kind":"playlist","allowHttp":true,"playlistUrl":")" +
                        provider->playlist_url() + "\"}");
  }
  // Returns the new account's ID, or an empty string when the command did not answer with an
  // object; callers assert on that before they go on.
  std::string save_account(const std::string& request) {
    const bj::value saved = body_of(call("save_iptv_account", R"({"requestId":"r-save","request":)" + request + "}"));
    return saved.is_object() ? std::string(saved.at("metadata").at("id").as_string()) : std::string();
  }
  // The expected revision is fixed at "1", which fits because these tests save an account once and
  // do not change it before playing.
  std::string vod(const std::string& id, std::string_view kind, std::string_view item, std::string_view extension) {
    return call("start_iptv_vod_playback", R"({"requestId":"r-play","request":{"schemaVersion":1,"accountId":")" + id +
                                               R"(","expectedRevision":"1","kind":")" + std::string(kind) +
                                               R"(","itemId":")" + std::string(item) + R"(","extension":")" +
                                               std::string(extension) + "\"}}");
  }

  // Collects the account's catalog; its media revision, "-" without one.
  std::string refresh(const std::string& id) {
    // The reply is not examined here. A refresh that stored nothing shows up as "-" from the
    // query, and the callers then print the last reply.
    call("refresh_iptv_account", R"({"requestId":"r-refresh","request":{"schemaVersion":1,"accountId":")" + id +
                                     R"(","expectedRevision":"1"}})");
    return query("SELECT revision FROM account_media_catalog_v1 WHERE account_id='" + id + "'");
  }
  // Reads a single value from the test's database. Used as a scalar subquery, a statement without
  // rows yields NULL instead of no result, and the cast lets a number such as a revision arrive as
  // text. NULL and a failed query both come back as "-".
  std::string query(const std::string& sql) {
    auto connection = database::open_main_database(scratch.database(), true, 5);
    if (!connection) return "no database";
    auto value = database::query_value<std::optional<std::string>>(*connection, "SELECT CAST((" + sql + ") AS TEXT)");
    return value && *value ? **value : std::string("-");
  }
  // Takes the media revision from refresh(), while the account revision is fixed at "1" as in
  // vod().
  std::string live(const std::string& id, const std::string& media_revision, const std::string& stream) {
    return call("start_iptv_playback", R"({"requestId":"r-live","request":{"schemaVersion":1,"accountId":")" + id +
                                           R"(","expectedAccountRevision":"1","expectedMediaRevision":")" +
                                           media_revision + R"(","streamReference":")" + stream + "\"}}");
  }

  // A native video open of an account's live media address.
  std::string native_open(const std::string& url) {
    return call("native_video", R"({"request":{"action":"open","session":2,"accountLive":true,"url":")" + url + R"("}})");
  }

  std::unique_ptr<accounts::testing::TestProvider> provider;
  // Created before the constructor body runs, which fills in the network and then shares the same
  // object with the app.
  std::shared_ptr<accounts::VodRequestSettings> settings = std::make_shared<accounts::VodRequestSettings>();
};

// Follows one film from start to fetch, lets an episode replace it, and then stops both by
// generation, the old one first.
TEST_F(AccountPlaybackCommands, FilmPlaysThroughTheProxyAndStops) {
  const std::string id = save();
  ASSERT_FALSE(id.empty());
  const bj::value started = body_of(vod(id, "movie", "1001", "mp4"));
  ASSERT_TRUE(started.is_object());
  const std::string url(started.at("mediaUrl").as_string());
  // Fixes the whole form of the address: loopback host, port, and two parts of 64 hex digits.
  // Nothing of the item or the provider has room in it.
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:[0-9]+/account/[0-9a-f]{64}/media/[0-9a-f]{64})")))
      << url;
  EXPECT_EQ(started.at("mediaHint").as_string(), "file");
  // The key has to be missing altogether; a value of false would fail here.
  EXPECT_FALSE(started.as_object().contains("alternateAvailable"));
  const std::string generation(started.at("sessionGeneration").as_string());
  EXPECT_EQ(generation, std::to_string(accounts::account_playback_owner().generation()));
  // Nothing of the provider's address or login in the reply.
  EXPECT_EQ(replies.back().find(std::string(kPassword)), std::string::npos);
  EXPECT_EQ(replies.back().find("provider.example"), std::string::npos);

  const auto address = sharing::testing::split_relay_address(url);
  const auto reply = sharing::testing::relay_exchange(address.port, sharing::testing::browser_request(address));
  EXPECT_EQ(reply.status_line(), "HTTP/1.1 200 Response");
  EXPECT_EQ(reply.header("Content-Type"), "video/mp4");
  // The body arrives in chunks, so it is decoded before the test for emptiness; the raw body would
  // contain chunk framing even without any media.
  EXPECT_FALSE(sharing::testing::dechunked(reply.body()).empty());
  EXPECT_EQ(native_open(url), "error: native-video-source-refused");  // a film is no live playback

  // A second start replaces the first: its proxy is gone.
  const bj::value second = body_of(vod(id, "episode", "2002", "ts"));
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second.at("mediaHint").as_string(), "mpegts");
  // A fresh connection attempt shows that the first listener itself is closed, not merely that the
  // owner has forgotten the session.
  EXPECT_FALSE(sharing::testing::RawConnection(address.port).connected());
  const std::string current(second.at("sessionGeneration").as_string());
  // The replaced generation is still answered with ok and its own number. If the film had
  // generation 1 and the episode 2, stopping 1 succeeds and leaves 2 in the slot.
  EXPECT_EQ(call("stop_iptv_playback", R"({"sessionGeneration":")" + generation + "\"}"),
            R"(ok: {"schemaVersion":1,"sessionGeneration":")" + generation + R"(","stopped":true})");
  EXPECT_TRUE(accounts::account_playback_owner().slot());  // an older generation changes nothing
  call("stop_iptv_playback", R"({"sessionGeneration":")" + current + "\"}");
  EXPECT_FALSE(accounts::account_playback_owner().slot());
  // The second port is checked as well, since an empty slot alone would not show that the proxy
  // stopped listening.
  EXPECT_FALSE(sharing::testing::RawConnection(sharing::testing::split_relay_address(
                                                   std::string(second.at("mediaUrl").as_string()))
                                                   .port)
                   .connected());
}

// A channel of the stored catalog plays through the proxy; removing the account stops it.
TEST_F(AccountPlaybackCommands, LiveChannelPlaysThroughTheProxyUntilTheAccountGoes) {
  // Registers the stop callbacks with the app, through which removing the account can reach the
  // playback owner.
  app.manage(std::make_shared<accounts::AccountPlaybackStop>(account_playback_stop()));
  const std::string id = save();
  ASSERT_FALSE(id.empty());
  const std::string media_revision = refresh(id);
  ASSERT_NE(media_revision, "-") << replies.back();
  const std::string stream =
      query("SELECT stream_ref FROM account_media_entry_v1 WHERE account_id='" + id + "' ORDER BY channel_id LIMIT 1");
  // A query without a row returns "-", so the length check also catches an empty catalog.
  ASSERT_EQ(stream.size(), 32u) << stream;
  // The reference has the right length but is not in the catalog, so it gets past the check of the
  // request's form and is refused by the lookup with a code of its own.
  EXPECT_EQ(live(id, media_revision, std::string(32, '0')), "error: account-media-reference-revoked");
  const bj::value started = body_of(live(id, media_revision, stream));
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started.at("mediaHint").as_string(), "mpegts");
  EXPECT_EQ(replies.back().find("provider.example"), std::string::npos) << replies.back();
  EXPECT_EQ(replies.back().find(std::string(kPassword)), std::string::npos);
  const std::string media_url(started.at("mediaUrl").as_string());
  const auto address = sharing::testing::split_relay_address(media_url);
  const auto reply = sharing::testing::relay_exchange(address.port, sharing::testing::browser_request(address));
  EXPECT_EQ(reply.status_line(), "HTTP/1.1 200 Response");
  // Native video may open exactly the media address this playback serves, while it serves.
  EXPECT_EQ(native_open(media_url), "error: native-video-unavailable");
  // Alters just the last digit: a final 0 becomes 1 and anything else becomes 0, so the address
  // keeps its form but is certain to differ.
  EXPECT_EQ(native_open(media_url.substr(0, media_url.size() - 1) + (media_url.back() == '0' ? "1" : "0")),
            "error: native-video-source-refused");
  EXPECT_EQ(reply.header("Content-Type"), "video/mp2t");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two long binary bodies.
  EXPECT_TRUE(sharing::testing::dechunked(reply.body()) == discovery::testing::ts_packets(2000, false));
  // Searches the complete reply text, so a header that named the provider would be found as well
  // as one in the body.
  EXPECT_EQ(reply.text.find("provider.example"), std::string::npos);
  const auto timing = call("account_playback_start_timing", "{}");
  // The timing report writes the generation as a bare number while the start reply has it as a
  // string, so the text is inserted without quotes.
  EXPECT_NE(timing.find(R"("generation":)" + std::string(started.at("sessionGeneration").as_string())),
            std::string::npos)
      << timing;
  EXPECT_NE(timing.find(R"("preopened":true)"), std::string::npos) << timing;

  EXPECT_TRUE(call("remove_iptv_account", R"({"requestId":"r-remove","request":{"schemaVersion":1,"accountId":")" + id +
                                              R"(","expectedRevision":"1"}})")
                  .starts_with("ok: "))
      << replies.back();
  // Looks at the end of the session from three sides: the owner's slot, the proxy's port, and
  // whether native video still accepts the address.
  EXPECT_FALSE(accounts::account_playback_owner().slot());
  EXPECT_FALSE(sharing::testing::RawConnection(address.port).connected());
  EXPECT_EQ(native_open(media_url), "error: native-video-source-refused");
}

// Removing the playing channel from the list ends its session; removing another leaves it.
TEST_F(AccountPlaybackCommands, RemovingThePlayingChannelStopsIt) {
  app.manage(std::make_shared<accounts::AccountPlaybackStop>(account_playback_stop()));
  const std::string id = save();
  ASSERT_FALSE(id.empty());
  const std::string media_revision = refresh(id);
  ASSERT_NE(media_revision, "-") << replies.back();
  // Both columns are read in the same order, so row 0 gives the reference and the ID of one
  // channel and row 1 belongs to the next.
  const auto entry = [&](const char* column, int row) {
    return query("SELECT " + std::string(column) + " FROM account_media_entry_v1 WHERE account_id='" + id +
                 "' ORDER BY channel_id LIMIT 1 OFFSET " + std::to_string(row));
  };
  const std::string stream = entry("stream_ref", 0);
  const std::string playing = entry("channel_id", 0);
  const std::string other = entry("channel_id", 1);
  // "-" would mean that the catalog has only one channel, and then there would be no other channel
  // to remove.
  ASSERT_NE(other, "-");
  // `preferences` is the revision the write expects to find: "0" before the first removal and "1"
  // after it. The two removals below therefore depend on their order.
  const auto remove = [&](const std::string& channel, const std::string& preferences) {
    return body_of(call("write_iptv_account_preferences",
                        R"({"requestId":"r-pref","request":{"schemaVersion":1,"accountId":")" + id +
                            R"(","expectedAccountRevision":"1","expectedMediaRevision":")" + media_revision +
                            R"(","expectedPreferencesRevision":")" + preferences +
                            R"(","mutation":{"kind":"remove","channelId":")" + channel + "\"}}}"));
  };
  const bj::value started = body_of(live(id, media_revision, stream));
  ASSERT_TRUE(started.is_object()) << replies.back();
  // Kept for the whole test, because connecting to this port tells whether the proxy is still
  // listening.
  const auto port = sharing::testing::split_relay_address(std::string(started.at("mediaUrl").as_string())).port;

  const bj::value first = remove(other, "0");
  ASSERT_TRUE(first.is_object()) << replies.back();
  EXPECT_FALSE(first.at("cleanupPending").as_bool());
  // The removed channel is not the one playing, so both the slot and the listener must survive the
  // change.
  EXPECT_TRUE(accounts::account_playback_owner().slot());
  EXPECT_TRUE(sharing::testing::RawConnection(port).connected());

  const bj::value second = remove(playing, "1");
  ASSERT_TRUE(second.is_object()) << replies.back();
  EXPECT_TRUE(second.at("committed").as_bool());
  EXPECT_FALSE(second.at("cleanupPending").as_bool());
  // The reply has already arrived at this point, so the session must have ended as part of the
  // command and not some time after it.
  EXPECT_FALSE(accounts::account_playback_owner().slot());
  EXPECT_FALSE(sharing::testing::RawConnection(port).connected());
}

// A panel that offers transport streams only and a playlist link of the same provider and login
// that lists HLS: each account's channel plays its own container, whichever played first.
accounts::testing::TestProviderSettings shared_login_options() {
  auto options = provider_options();
  options.output_formats = {"ts"};
  options.playlist_container = "m3u8";
  return options;
}

class SharedLoginPlayback : public AccountPlaybackCommands {
 protected:
  // The options go up through the constructor, because the base builds the provider from them
  // before this class could change anything.
  SharedLoginPlayback() : AccountPlaybackCommands(shared_login_options()) {}

  // The channel's hint and the path the proxy fetched upstream for it.
  std::pair<std::string, std::string> play(const std::string& id, const std::string& media_revision,
                                           std::string_view channel) {
    // Both catalogs use the same channel names, so the name picks the channel and the account ID
    // decides whose stream reference is returned.
    const std::string stream = query("SELECT stream_ref FROM account_media_entry_v1 WHERE account_id='" + id +
                                     "' AND name='" + std::string(channel) + "'");
    const bj::value started = body_of(live(id, media_revision, stream));
    // Puts the refusal where the hint is expected, so that the failed comparison in the test
    // prints the reason.
    if (!started.is_object()) return {"no start: " + replies.back(), ""};
    const auto address = sharing::testing::split_relay_address(std::string(started.at("mediaUrl").as_string()));
    (void)sharing::testing::relay_exchange(address.port, sharing::testing::browser_request(address));
    std::string fetched = "-";
    for (const auto& request : provider->requests()) {
      // Runs on without a break so that the last match wins: the list also holds the fetches of
      // earlier plays in the same test.
      if (request.target.find("/live/") != std::string::npos) fetched = request.target;
    }
    const auto* hint = started.as_object().if_contains("mediaHint");
    // Keeps what follows the last slash, such as "2.ts". If no live request was seen, rfind
    // returns npos, adding 1 wraps to 0, and "-" is returned whole.
    return {hint ? std::string(hint->as_string()) : "none", fetched.substr(fetched.rfind('/') + 1)};
  }
};

TEST_F(SharedLoginPlayback, EachAccountPlaysItsOwnContainer) {
  const std::string panel = save();
  const std::string playlist = save_playlist();
  ASSERT_FALSE(panel.empty());
  ASSERT_FALSE(playlist.empty()) << replies.back();
  // One provider and one login must still give two accounts, or the test would compare an account
  // with itself.
  ASSERT_NE(panel, playlist);
  // Both catalogs collected before anything plays, as a user adding both accounts would.
  const std::string panel_revision = refresh(panel);
  ASSERT_NE(panel_revision, "-") << replies.back();
  const std::string playlist_revision = refresh(playlist);
  ASSERT_NE(playlist_revision, "-") << replies.back();

  // Panel, playlist and panel again, so that each account plays once after the other. If the
  // remembered container were shared between them, the playlist could be given a .ts address or
  // the last play an .m3u8 one.
  EXPECT_EQ(play(panel, panel_revision, "Channel 2"), std::make_pair(std::string("mpegts"), std::string("2.ts")));
  EXPECT_EQ(play(playlist, playlist_revision, "Channel 2"),
            std::make_pair(std::string("hls"), std::string("2.m3u8")));
  EXPECT_EQ(play(panel, panel_revision, "Channel 3"), std::make_pair(std::string("mpegts"), std::string("3.ts")));
}

// Provider playlists often sign each stream address with a token in its query; the provider
// refuses the stream without it.
accounts::testing::TestProviderSettings tokenised_options() {
  auto options = provider_options();
  // Distinctive text, since the test looks for it in two places: it must be missing from the reply
  // and present in the upstream request.
  options.stream_token = "tok-9Qe";
  return options;
}

class TokenisedPlayback : public AccountPlaybackCommands {
 protected:
  TokenisedPlayback() : AccountPlaybackCommands(tokenised_options()) {}
};

TEST_F(TokenisedPlayback, APlaylistChannelWhoseAddressCarriesATokenPlays) {
  const std::string id = save_playlist();
  ASSERT_FALSE(id.empty()) << replies.back();
  const std::string media_revision = refresh(id);
  ASSERT_NE(media_revision, "-") << replies.back();
  const std::string stream =
      query("SELECT stream_ref FROM account_media_entry_v1 WHERE account_id='" + id + "' AND name='Channel 2'");
  const bj::value started = body_of(live(id, media_revision, stream));
  ASSERT_TRUE(started.is_object()) << replies.back();
  EXPECT_EQ(replies.back().find("tok-9Qe"), std::string::npos) << "the token stays in the core";
  const auto address = sharing::testing::split_relay_address(std::string(started.at("mediaUrl").as_string()));
  const auto reply = sharing::testing::relay_exchange(address.port, sharing::testing::browser_request(address));
  EXPECT_EQ(reply.status_line(), "HTTP/1.1 200 Response");
  EXPECT_TRUE(sharing::testing::dechunked(reply.body()) == discovery::testing::ts_packets(2000, false));
  std::string fetched;
  for (const auto& request : provider->requests()) {
    if (request.target.find("/live/") != std::string::npos) fetched = request.target;
  }
  // The ending covers the file name and the query together, so the address from the playlist has
  // to reach the provider with its token still attached.
  EXPECT_TRUE(fetched.ends_with("/2.ts?token=tok-9Qe")) << fetched;
}

// Each case spoils one thing and keeps the rest acceptable, so the returned code shows which check
// refused it.
TEST_F(AccountPlaybackCommands, RefusalsBeforeAnyStream) {
  const std::string id = save();
  ASSERT_FALSE(id.empty());
  // Stops right before the value of schemaVersion, so each case below begins with that number.
  const std::string live_head = R"({"requestId":"r-live","request":{"schemaVersion":)";
  // Has the right length and characters for a reference, so a case that uses it is not refused for
  // its form.
  const std::string stream(32, 'a');
  // In order: schema version 2, an account ID with capital letters, a reference of 31 characters,
  // a media revision with a leading zero, and finally a well-formed request for an account without
  // a catalog. The leading zero has its own code, apart from the other faults of form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {live_head + R"(2,"accountId":")" + id + R"(","expectedAccountRevision":"1","expectedMediaRevision":"1","streamReference":")" + stream + "\"}}",
       "account-catalog-request-invalid"},
      {live_head + R"(1,"accountId":"0123456789ABCDEF0123456789abcdef","expectedAccountRevision":"1","expectedMediaRevision":"1","streamReference":")" + stream + "\"}}",
       "account-catalog-request-invalid"},
      {live_head + R"(1,"accountId":")" + id + R"(","expectedAccountRevision":"1","expectedMediaRevision":"1","streamReference":")" + std::string(31, 'a') + "\"}}",
       "account-catalog-request-invalid"},
      {live_head + R"(1,"accountId":")" + id + R"(","expectedAccountRevision":"1","expectedMediaRevision":"01","streamReference":")" + stream + "\"}}",
       "account-revision-invalid"},
      // No catalog was collected for the account.
      {live_head + R"(1,"accountId":")" + id + R"(","expectedAccountRevision":"1","expectedMediaRevision":"1","streamReference":")" + stream + "\"}}",
       "account-media-not-collected"},
  };
  for (const auto& [args, code] : cases) {
    EXPECT_EQ(call("start_iptv_playback", args), "error: " + code) << args;
  }
  const auto vod_info_asked = [&] {
    // Counts a single endpoint, so other requests that reach the provider do not disturb the check
    // below.
    return provider->requests_for(accounts::testing::ProviderEndpoint::vod_info);
  };
  EXPECT_EQ(vod(id, "episode", "5", ""), "error: account-vod-format-unknown");
  EXPECT_EQ(vod_info_asked(), 0u);  // an episode without extension never asks the provider
  // With an extension given, vod_extension returns at once, so the letter in this ID and the "exe"
  // in the next line are refused when the stream address is built.
  EXPECT_EQ(vod(id, "movie", "12a", "mp4"), "error: account-vod-reference-invalid");
  EXPECT_EQ(vod(id, "movie", "12", "exe"), "error: account-vod-reference-invalid");
  EXPECT_EQ(vod(std::string(32, 'f'), "movie", "12", "mp4"), "error: account-removed");  // no such account
  // A generation is written in decimal without sign or leading zero and has to fit into 64 bits.
  // The last value is 2^64, one more than the largest std::uint64_t, and the one before it has 21
  // digits where that maximum has 20.
  for (const char* bad : {"", "0", "007", "+5", "123456789012345678901", "18446744073709551616"}) {
    EXPECT_EQ(call("stop_iptv_playback", R"({"sessionGeneration":")" + std::string(bad) + "\"}"),
              "error: account-playback-session-invalid")
        << bad;
  }
  // A number that has not been handed out yet is invalid, whereas an older one is answered with
  // ok. With the owner at 4, a stop for 5 is refused.
  EXPECT_EQ(call("stop_iptv_playback", R"({"sessionGeneration":")" +
                                           std::to_string(accounts::account_playback_owner().generation() + 1) + "\"}"),
            "error: account-playback-session-invalid");
}

}  // namespace
}  // namespace zorvex::account_commands
