/*
 * Answers HTTP requests the way an IPTV panel would, so account code can run against a server the
 * test controls. The server calls `serve` for each request; it maps the path and the query's
 * action to an endpoint, or answers directly for live media, unknown actions and unknown paths.
 * For an endpoint it copies the fault, canned reply and delay the test has set, under the mutex
 * the setters also take. Those then apply in a fixed order: delay, fault, credential check, canned
 * reply, and last a reply generated from the settings. The generated sign-in, category, stream and
 * playlist texts are built from the settings alone, so repeated requests get the same content.
 */
#include "accounts/testing/test_provider.h"

#include <boost/json.hpp>

#include <chrono>

#include "accounts/account_vod.h"
#include "accounts/account_guide_owner.h"
#include "accounts/live_catalog.h"

namespace zorvex::accounts::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using discovery::testing::Connection;
using discovery::testing::ReceivedRequest;
using discovery::testing::TestHttpServer;

// Decodes one name or value of a query, so "a%2Bb+c" becomes "a+b c". A "%" with fewer than two
// characters after it is copied as it stands.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Skips the two hex digits; the loop's own increment then passes the "%", three characters
      // in all.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits the query before decoding, so an escaped "&" or "=" inside a value does not end it:
// "/x?a=1%262&b" gives a = "1&2" and b = "". When a name is repeated, the last value wins.
std::map<std::string, std::string> query_pairs(std::string_view target) {
  std::map<std::string, std::string> pairs;
  const auto question = target.find('?');
  if (question == std::string_view::npos) return pairs;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Without a further "&", `amp` is npos and the pair is the whole rest of the query.
    const auto pair = query.substr(0, amp);
    const auto equals = pair.find('=');
    pairs[form_decode(pair.substr(0, equals))] =
        equals == std::string_view::npos ? "" : form_decode(pair.substr(equals + 1));
    // Must come before the remove_prefix below: npos + 1 wraps to 0, which would remove nothing
    // and repeat the last pair forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

// Returns a view into `target`, which has to outlive it; a target without "?" comes back whole.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The largest reply the client accepts from the endpoint, which `send_fault` exceeds by one byte.
// On-demand lists, details and files share one limit.
std::uint64_t limit_of(ProviderEndpoint endpoint) {
  switch (endpoint) {
    case ProviderEndpoint::sign_in:
      return kSignInReplyLimit;
    case ProviderEndpoint::categories:
      return kCategoriesReplyLimit;
    case ProviderEndpoint::streams:
      return kStreamsReplyLimit;
    case ProviderEndpoint::playlist:
      return kPlaylistReplyLimit;
    case ProviderEndpoint::guide:
      return kAccountGuideDownloadLimit;
    default:  // the on-demand side
      return kVodReplyLimit;
  }
}

// Cycles through the seven names. Callers count from 1, so index 1 is "Sports", 6 is "Local" and 7
// is "News" again.
const char* category_name(std::size_t index) {
  static constexpr const char* kNames[] = {"News", "Sports", "Movies", "Kids", "Music", "Documentary", "Local"};
  return kNames[index % std::size(kNames)];
}

void send_fault(ProviderFault fault, ProviderEndpoint endpoint, Connection& connection) {
  switch (fault) {
    case ProviderFault::html_reply:
      connection.send(TestHttpServer::response(
          200, "<!DOCTYPE html><html><body><h1>Panel maintenance</h1></body></html>", "Content-Type: text/html\r\n"));
      return;
    case ProviderFault::redirect_to_private:
      connection.send(TestHttpServer::response(302, "", "Location: http://10.0.0.7/player_api.php\r\n"));
      return;
    case ProviderFault::redirect_to_private_name:
      connection.send(TestHttpServer::response(302, "", "Location: http://private.example/player_api.php\r\n"));
      return;
    case ProviderFault::stall:
      // The head announces 4096 bytes and none follow, so the client is left waiting for a body
      // while the connection is held.
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n");
      connection.hold(30s);
      return;
    case ProviderFault::oversize_reply: {
      // No announced length: the client has to count what arrives.
      connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      const std::string piece(65536, 'x');
      // One byte past the limit is the smallest reply that has to be refused, which tests the
      // exact boundary.
      std::uint64_t left = limit_of(endpoint) + 1;
      while (left > 0) {
        const auto size = std::min<std::uint64_t>(left, piece.size());
        // A failed send ends the loop, so a client that stops reading at its limit does not keep
        // this handler busy with the rest.
        if (!connection.send(std::string_view(piece).substr(0, size))) return;
        left -= size;
      }
      return;
    }
    // Nothing is sent for these two. `serve` does not pass them here: it answers normally for one
    // and edits the sign-in reply for the other.
    case ProviderFault::none:
    case ProviderFault::expired_account:
      return;
  }
}

}  // namespace

// The handler captures `this` and may run on the server's side while the test calls the setters.
// `server_` is the last member declared, so the mutex, maps and settings exist before it starts
// and outlive it on destruction.
TestProvider::TestProvider(TestProviderSettings settings)
    : settings_(std::move(settings)),
      server_(std::make_unique<TestHttpServer>(
          [this](const ReceivedRequest& request, Connection& connection) { serve(request, connection); })) {}

std::string TestProvider::origin() const { return std::string(kProviderOrigin); }
std::string TestProvider::server_url() const { return origin() + "/panel/"; }
// The credentials are inserted unescaped and `query_pairs` form-decodes them on arrival, so a
// test's user name and password must read the same after decoding; a "+" would come back as a
// space.
std::string TestProvider::playlist_url() const {
  return origin() + "/get.php?username=" + settings_.username + "&password=" + settings_.password +
         "&type=m3u_plus&output=ts";
}

AccountNetwork TestProvider::network() const {
  AccountNetwork network;
  // Only the two test names resolve. Any other host fails as a DNS error, so a test cannot reach a
  // real server through this lookup.
  network.lookup = [](const std::string& host, std::uint16_t) -> Result<std::vector<discovery::IpAddress>> {
    if (host == kProviderHost) return std::vector{discovery::IpAddress::v4(0x5DB8D822)};  // 93.184.216.34
    if (host == kPrivateHost) return std::vector{discovery::IpAddress::v4(0x0A000007)};   // 10.0.0.7
    return fail("dns-failure", host);
  };
  network.route = discovery::testing::loopback_route(port());
  return network;
}

// Applies to requests that take the lock afterwards; one that has already copied its settings in
// `serve` finishes with the old ones. Setting an endpoint again replaces its earlier fault.
void TestProvider::set_fault(ProviderEndpoint endpoint, ProviderFault fault) {
  std::lock_guard lock(mutex_);
  faults_[endpoint] = fault;
}

// A delay of zero turns the pause off again.
void TestProvider::set_delay(ProviderEndpoint endpoint, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delays_[endpoint] = delay;
}

// An empty body still counts as a reply and is served. The credential check still comes first, and
// expired_account has no effect on a canned sign-in reply, since it edits only the generated one.
void TestProvider::set_reply(ProviderEndpoint endpoint, std::string body) {
  std::lock_guard lock(mutex_);
  replies_[endpoint] = std::move(body);
}

// Counts requests when they are matched to an endpoint, before the delay, fault and credential
// check, so refused and failed ones are included. Live media, unknown actions and 404s are not
// counted.
std::size_t TestProvider::requests_for(ProviderEndpoint endpoint) const {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(endpoint);
  return found == counts_.end() ? 0 : found->second;
}

std::string TestProvider::sign_in_reply() const {
  // Mixes JSON types on purpose for the reader: "auth" is a number, while "exp_date" and
  // "max_connections" are numbers written as text.
  bj::object user{{"username", settings_.username},
                  {"password", settings_.password},
                  {"message", "Welcome"},
                  {"auth", 1},
                  {"status", "Active"},
                  {"exp_date", "4102444800"},  // 2100-01-01
                  {"is_trial", "0"},
                  {"active_cons", "0"},
                  {"created_at", "1700000000"},
                  {"max_connections", "2"},
                  {"allowed_output_formats", bj::value_from(settings_.output_formats)}};
  bj::object server{{"url", std::string(kProviderHost)},
                    {"port", "80"},
                    {"server_protocol", "http"},
                    {"timezone", "UTC"},
                    {"timestamp_now", 1700000000}};
  return bj::serialize(bj::object{{"user_info", std::move(user)}, {"server_info", std::move(server)}});
}

std::string TestProvider::categories_reply() const {
  bj::array categories;
  for (std::size_t index = 1; index <= settings_.categories; ++index) {
    // Ids run from 1 to `categories` as text, matching the category_id values in `streams_reply`.
    // The number in the name keeps names distinct once the seven words repeat: "Sports 1", "Sports
    // 8".
    categories.push_back(bj::object{{"category_id", std::to_string(index)},
                                    {"category_name", std::string(category_name(index)) + " " + std::to_string(index)},
                                    {"parent_id", 0}});
  }
  return bj::serialize(categories);
}

// Every third stream id is text and every fifth guide id is null, so stream 7 has the number 7,
// stream 9 the text "9", and stream 15 both a text id and no guide id. Categories are spread by
// index % categories + 1: with 25, stream 1 is in category 2 and stream 25 in category 1.
// `categories` must not be zero while there are streams.
std::string TestProvider::streams_reply() const {
  bj::array streams;
  streams.reserve(settings_.streams);
  for (std::size_t index = 1; index <= settings_.streams; ++index) {
    // Panels mix number and text forms of the same fields.
    bj::value id = index % 3 == 0 ? bj::value(std::to_string(index)) : bj::value(index);
    bj::value epg = index % 5 == 0 ? bj::value(nullptr) : bj::value("channel-" + std::to_string(index) + ".example");
    streams.push_back(bj::object{{"num", index},
                                 {"name", "Channel " + std::to_string(index)},
                                 {"stream_type", "live"},
                                 {"stream_id", std::move(id)},
                                 {"stream_icon", ""},
                                 {"epg_channel_id", std::move(epg)},
                                 {"added", "1700000000"},
                                 {"category_id", std::to_string(index % settings_.categories + 1)},
                                 {"custom_sid", ""},
                                 {"tv_archive", 0},
                                 {"direct_source", ""},
                                 {"tv_archive_duration", 0}});
  }
  return bj::serialize(streams);
}

std::string TestProvider::playlist_reply() const {
  const std::string credentials = settings_.username + "/" + settings_.password;
  // The header names the guide at the root, "/xmltv.php", which `serve` accepts alongside the
  // panel's own "/panel/xmltv.php".
  std::string out = "#EXTM3U x-tvg-url=\"" + origin() + "/xmltv.php?username=" + settings_.username +
                    "&password=" + settings_.password + "\"\n";
  for (std::size_t index = 1; index <= settings_.streams; ++index) {
    const std::string number = std::to_string(index);
    out += "#EXTINF:-1 tvg-id=\"channel-" + number + ".example\" tvg-name=\"Channel " + number +
           "\" tvg-logo=\"\" group-title=\"" + category_name(index) + "\",Channel " + number + "\n";
    // With the default settings channel 7 becomes "/live/alice/s3cr3t/7.ts" under the origin, a
    // path that `serve` recognises by its "/live/" part.
    out += origin() + "/live/" + credentials + "/" + number + "." + settings_.playlist_container + token_query() + "\n";
  }
  return out;
}

// Starts with "?", so it can only follow an address that has no query yet.
std::string TestProvider::token_query() const {
  return settings_.stream_token.empty() ? std::string() : "?token=" + settings_.stream_token;
}

void TestProvider::serve(const ReceivedRequest& request, Connection& connection) {
  const auto path = path_of(request.target);
  // Not const, because the `[]` lookups below insert an empty value for a missing name. They never
  // insert "action", so its absence can still be detected.
  auto pairs = query_pairs(request.target);
  bool known = pairs["username"] == settings_.username && pairs["password"] == settings_.password;
  // Left unset here: each branch below either assigns it or answers and returns.
  ProviderEndpoint endpoint;
  // The panel's script; a playlist account's login reaches it at the root.
  if (path == "/panel/player_api.php" || path == "/player_api.php") {
    const auto action = pairs.find("action");
    if (action == pairs.end()) {
      endpoint = ProviderEndpoint::sign_in;
    } else if (action->second == "get_live_categories") {
      endpoint = ProviderEndpoint::categories;
    } else if (action->second == "get_live_streams") {
      endpoint = ProviderEndpoint::streams;
    } else if (const auto vod = vod_endpoint(action->second)) {
      endpoint = *vod;
    } else {
      // An action the panel does not know gets an empty list, without being counted or delayed.
      connection.send(TestHttpServer::response(200, "[]"));
      return;
    }
  } else if (path == "/get.php") {
    endpoint = ProviderEndpoint::playlist;
  } else if (is_vod_file_path(path)) {
    endpoint = ProviderEndpoint::vod_file;
    // A file's address carries the login in its path, so this replaces the result taken from the
    // query. The branch stands before the token check, so on-demand files need no token.
    known = vod_file_login_known(path);
  } else if (!settings_.stream_token.empty() && (path.contains("/live/") || path.starts_with("/hls/")) &&
             pairs["token"] != settings_.stream_token) {
    connection.send(TestHttpServer::response(403, "token required"));
    return;
  } else if (auto media = live_media(path)) {
    // Real media from the test's directory comes before the generated packets, which serve as the
    // fallback for ".ts" paths.
    connection.send(TestHttpServer::response(200, media->body, "Content-Type: " + media->type + "\r\n"));
    return;
  } else if (path.contains("/live/") && path.ends_with(".ts")) {
    // A live channel's stream: a few seconds' worth of transport stream packets.
    connection.send(TestHttpServer::response(200, discovery::testing::ts_packets(2000, false),
                                             "Content-Type: video/mp2t\r\n"));
    return;
  } else if (path == "/panel/xmltv.php" || path == "/xmltv.php") {
    endpoint = ProviderEndpoint::guide;
  } else {
    connection.send(TestHttpServer::response(404, "not found"));
    return;
  }
  ProviderFault fault = ProviderFault::none;
  std::optional<std::string> reply;
  std::chrono::milliseconds delay{0};
  {
    // Copies everything this request needs and then releases the lock, so a long pause or a 30 s
    // stall does not block the setters, `requests_for` or other requests.
    std::lock_guard lock(mutex_);
    ++counts_[endpoint];
    if (const auto found = faults_.find(endpoint); found != faults_.end()) fault = found->second;
    if (const auto found = replies_.find(endpoint); found != replies_.end()) reply = found->second;
    if (const auto found = delays_.find(endpoint); found != delays_.end()) delay = found->second;
  }
  if (delay.count() > 0) connection.pause(delay);
  // Faults come before the credential check, so they also hit requests with a wrong login. An
  // expired account goes on, because it is a well-formed sign-in reply with changed fields.
  if (fault != ProviderFault::none && fault != ProviderFault::expired_account) {
    send_fault(fault, endpoint, connection);
    return;
  }
  if (!known) {
    // A panel answers a sign-in with wrong credentials with "auth": 0, everything else with 401.
    if (endpoint == ProviderEndpoint::sign_in) {
      connection.send(
          TestHttpServer::response(200, R"({"user_info":{"auth":0}})", "Content-Type: application/json\r\n"));
    } else {
      connection.send(TestHttpServer::response(401, "Unauthorized"));
    }
    return;
  }
  if (!reply) {
    switch (endpoint) {
      case ProviderEndpoint::sign_in: {
        reply = sign_in_reply();
        if (fault == ProviderFault::expired_account) {
          // Edits the generated reply rather than building a second one, so an expired account
          // differs from an active one in just these two fields.
          auto value = bj::parse(*reply);
          auto& user = value.as_object()["user_info"].as_object();
          user["status"] = "Expired";
          user["exp_date"] = "1600000000";
          reply = bj::serialize(value);
        }
        break;
      }
      case ProviderEndpoint::categories:
        reply = categories_reply();
        break;
      case ProviderEndpoint::streams:
        reply = streams_reply();
        break;
      case ProviderEndpoint::playlist:
        reply = playlist_reply();
        break;
      case ProviderEndpoint::guide: {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        // The guide is built around the current time, so its programmes stay current whenever the
        // test runs.
        reply = guide_reply(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
        break;
      }
      case ProviderEndpoint::vod_file:
        // Without a media file for this path, the reply is a short text naming the title. Only the
        // body is kept from the media; the type is chosen below by endpoint.
        if (auto media = vod_media(path)) {
          reply = std::move(media->body);
        } else {
          reply = vod_file_reply(path);
        }
        break;
      default:  // the on-demand side
        reply = vod_reply(endpoint, pairs);
        break;
    }
  }
  // Chosen by endpoint alone, so a canned reply is also sent with its endpoint's usual type,
  // whatever it contains.
  const char* type = endpoint == ProviderEndpoint::playlist ? "Content-Type: audio/x-mpegurl\r\n"
                     : endpoint == ProviderEndpoint::vod_file ? "Content-Type: video/mp4\r\n"
                     : endpoint == ProviderEndpoint::guide    ? "Content-Type: application/xml\r\n"
                                                              : "Content-Type: application/json\r\n";
  connection.send(TestHttpServer::response(200, *reply, type));
}

// Builds a context that starts out admitted: storage ready, not closing, and a live cancellation
// channel whose receiver goes into the registration, under its lock, while the test keeps the
// sender.
TestRequestContext make_test_request_context() {
  TestRequestContext made;
  made.context = std::make_shared<database::RequestAdmission>();
  made.context->storage_ready = std::make_shared<std::atomic<bool>>(true);
  // `close()` stores true through this pointer, so it must be set before the context is handed
  // out.
  made.context->closing = std::make_shared<std::atomic<bool>>(false);
  auto [send, receive] = CancellationSender::channel();
  // Held by shared pointer, so copies of the returned struct cancel the same request.
  made.sender = std::make_shared<CancellationSender>(std::move(send));
  (*made.context->registration.lock())->receiver = std::move(receive);
  return made;
}

}  // namespace zorvex::accounts::testing
