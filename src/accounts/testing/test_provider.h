// Test-only: a provider on a loopback HTTP server, for every test that acquires from an account.
// It answers a panel of the player_api kind (sign-in, live categories, live streams; film and
// series categories, film lists and details, series lists and series with their seasons and
// episodes, and the files of films and episodes, test_provider_vod.cpp), the transport stream of
// any live channel under "/live/", and the M3U playlist of a playlist account for one user, with
// 10,000 live streams, 20,000 films and 2,000 series by default, and can be
// told to misbehave per endpoint: an expired account, an HTML page instead of the reply, a
// redirect to a private address (literal or by name), a 30 s stall after the response head, or a
// reply one byte over the request's limit. Wrong credentials are refused as a panel does (a
// sign-in with "auth": 0, a 401 elsewhere).
//
// Accounts address it as http://provider.example; `network()` resolves that name to a public
// address and sends every checked connection to the loopback port, so the address policy runs
// unchanged (a literal 127.0.0.1 is still refused). Programs under test reach it through
// VYT_TEST_ACCOUNT_PROVIDER_PORT=<port()> instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_http.h"
#include "common/cancellation.h"
#include "database/storage_cell.h"
#include "discovery/test_http_server.h"

namespace zorvex::accounts::testing {

inline constexpr std::string_view kProviderHost = "provider.example";
inline constexpr std::string_view kProviderOrigin = "http://provider.example";
inline constexpr std::string_view kTestAccountId = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kPrivateHost = "private.example";  // resolves to 10.0.0.7

enum class ProviderEndpoint : std::uint8_t {
  sign_in,
  categories,
  streams,
  playlist,
  vod_categories,     // get_vod_categories
  vod_streams,        // get_vod_streams with category_id
  vod_info,           // get_vod_info with vod_id
  series_categories,  // get_series_categories
  series,             // get_series with category_id
  series_info,        // get_series_info with series_id
  vod_file,           // a film's or an episode's file: <base>/movie|series/<user>/<password>/<id>.<ext>
  guide,              // xmltv.php
};

enum class ProviderFault : std::uint8_t {
  none,
  expired_account,           // sign-in: status "Expired", exp_date in the past
  html_reply,                // 200 with an HTML page
  redirect_to_private,       // 302 to http://10.0.0.7/
  redirect_to_private_name,  // 302 to http://private.example/
  stall,                     // the head, then 30 s of silence (ends when the client hangs up)
  oversize_reply,            // one byte over the endpoint's limit, without Content-Length
};

struct TestProviderSettings {
  std::string username = "alice";
  std::string password = "s3cr3t";
  std::size_t streams = 10000;
  std::size_t categories = 25;
  // The on-demand side: films and series spread over their categories by id (title n is in
  // category n % categories + 1); every series has `seasons` seasons of `episodes` episodes.
  std::size_t films = 20000;
  std::size_t film_categories = 40;
  std::size_t series = 2000;
  std::size_t series_categories = 20;
  std::size_t seasons = 3;
  std::size_t episodes = 8;
  // The generated guide (xmltv.php): programmes of the first `guide_channels` channels' guide
  // ids, hourly from two hours before the request for `guide_hours` hours.
  std::size_t guide_channels = 20;
  std::size_t guide_hours = 24;
  // When not empty, every programme of the fourth channel carries this title (a sports
  // channel's replays).
  std::string replay_title;
  // When not empty, the third channel's programmes of every other hour (from the first) carry
  // this title (a match among ordinary shows), for the sports filters of the guide.
  std::string sports_title;
  // When set, live channels play real media from this directory (test_provider_media.cpp):
  // "live.ts" for every "<n>.ts", "index.m3u8" and its segments for every "<n>.m3u8", and
  // "vod.<extension>" for every on-demand file of that extension; the
  // playlist account's channels are then listed with `playlist_container`.
  std::string media_directory;
  std::string playlist_container = "ts";
  // When not empty, the playlist account's stream addresses and the HLS playlist's segment
  // addresses carry "?token=<stream_token>", as many providers' do, and live media is refused
  // (403) without it.
  std::string stream_token;
  // The panel's allowed output formats (its sign-in reply).
  std::vector<std::string> output_formats = {"m3u8", "ts", "rtmp"};
};

struct TestProviderMedia {
  std::string body;
  std::string type;
};

// The endpoint of an on-demand player_api action; none for any other action.
std::optional<ProviderEndpoint> vod_endpoint(std::string_view action);

class TestProvider {
 public:
  explicit TestProvider(TestProviderSettings settings = {});
  TestProvider(const TestProvider&) = delete;
  TestProvider& operator=(const TestProvider&) = delete;

  const TestProviderSettings& settings() const { return settings_; }
  std::uint16_t port() const { return server_->port(); }
  std::string origin() const;        // "http://provider.example"
  std::string server_url() const;    // the panel's base, origin + "/panel/"
  std::string playlist_url() const;  // the playlist account's address, credentials in its query
  AccountNetwork network() const;

  // Thread-safe; a fault stays until it is set back to none.
  void set_fault(ProviderEndpoint endpoint, ProviderFault fault);
  // Waits `delay` before answering `endpoint` (a slow provider).
  void set_delay(ProviderEndpoint endpoint, std::chrono::milliseconds delay);
  // Serves `body` (status 200) in place of the generated reply of `endpoint`.
  void set_reply(ProviderEndpoint endpoint, std::string body);
  // Requests received so far for `endpoint`.
  std::size_t requests_for(ProviderEndpoint endpoint) const;
  std::vector<discovery::testing::ReceivedRequest> requests() const { return server_->requests(); }

  // The generated replies.
  std::string sign_in_reply() const;
  std::string categories_reply() const;
  std::string streams_reply() const;
  std::string playlist_reply() const;
  // The on-demand reply of `endpoint` for the request's query pairs (category_id, vod_id,
  // series_id); an unknown id answers what panels answer for one (an empty list or object).
  std::string vod_reply(ProviderEndpoint endpoint, const std::map<std::string, std::string>& query) const;
  // Whether `path` names a film's or an episode's file, and whether its login is the user's.
  static bool is_vod_file_path(std::string_view path);
  bool vod_file_login_known(std::string_view path) const;
  // The file's bytes: "movie <id>.<ext>" or "series <id>.<ext>".
  static std::string vod_file_reply(std::string_view path);
  // The guide as of `now_ms` (test_provider_guide.cpp).
  std::string guide_reply(std::int64_t now_ms) const;
  // The live media file of `path` from the media directory; none without one or for another path.
  std::optional<TestProviderMedia> live_media(std::string_view path) const;
  // A film's or an episode's file from the media directory ("vod.<extension>"); none without
  // one, for another path or when the test made no file of that extension.
  std::optional<TestProviderMedia> vod_media(std::string_view path) const;

 private:
  std::string token_query() const;  // "?token=..." of the stream addresses, or empty
  void serve(const discovery::testing::ReceivedRequest& request, discovery::testing::Connection& connection);

  TestProviderSettings settings_;
  mutable std::mutex mutex_;
  std::map<ProviderEndpoint, ProviderFault> faults_;              // guarded by mutex_
  std::map<ProviderEndpoint, std::string> replies_;               // guarded by mutex_
  std::map<ProviderEndpoint, std::chrono::milliseconds> delays_;  // guarded by mutex_
  std::map<ProviderEndpoint, std::size_t> counts_;                // guarded by mutex_
  std::unique_ptr<discovery::testing::TestHttpServer> server_;
};

// A request context for acquisition tests: admitted until it is cancelled or closed.
struct TestRequestContext {
  std::shared_ptr<database::RequestAdmission> context;
  std::shared_ptr<CancellationSender> sender;
  void cancel() { sender->send(); }
  void close() { context->closing->store(true); }
};
TestRequestContext make_test_request_context();

}  // namespace zorvex::accounts::testing
