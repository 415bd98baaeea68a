// The on-demand commands through the real command table against the loopback test provider, one
// account of each kind: films and series browsed from their categories to a film's details and a
// series' episodes, whose files the stream address then reaches; the provider faults with their
// codes; the refusals that come before any provider request; cancellation while the provider
// stalls; and a category of the largest size answered whole, one more title refused.
#include "commands/accounts/account_vod_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_vod.h"
#include "accounts/testing/test_provider.h"
#include "commands/accounts/account_command_test_support.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "shell/await_in_test.h"

namespace zorvex::account_commands {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using accounts::testing::ProviderEndpoint;
using accounts::testing::ProviderFault;
using testing::body_of;

// Marker values: the browsing test searches the collected replies for them to show that no answer
// carries the login.
constexpr std::string_view kUser = "planted-user-4Vd";
constexpr std::string_view kPassword = "planted/pass%Q8";  // "/" and "%" must stay inside one segment

// Which form of account save() and access_of() build: a server URL with separate login fields, or
// a single playlist address with the login in its query.
enum class Kind : std::uint8_t { Xtream, Playlist };

// The counts the tests' expectations are worked out from: 60 films over 3 categories give 20 each,
// 12 series over 2 categories give 6 each, and 2 seasons of 3 episodes give 6 episodes a series.
accounts::testing::TestProviderSettings provider_settings() {
  accounts::testing::TestProviderSettings settings;
  settings.username = std::string(kUser);
  settings.password = std::string(kPassword);
  settings.streams = 5;
  settings.films = 60;
  settings.film_categories = 3;
  settings.series = 12;
  settings.series_categories = 2;
  settings.seasons = 2;
  settings.episodes = 3;
  return settings;
}

// Percent-encodes just the two special characters kPassword holds: "planted/pass%Q8" becomes
// "planted%2Fpass%25Q8". The text is walked once, so the "%" of an inserted "%2F" is not encoded
// again. A password with other reserved characters would need more cases here.
std::string form(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '/') {
      out += "%2F";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

// Runs the commands against a provider of its own. The helpers build the request JSON as text, so
// a test can also send malformed values, and return the reply as text: a body for body_of, or
// "error: " and a code.
class AccountVodCommands : public testing::AccountCommandTest {
 protected:
  // The application gets the same settings object the fixture holds. Since vod_request_settings
  // reads it anew for each request, a test can change a deadline or the network between two
  // commands and the next one uses it.
  AccountVodCommands() {
    settings->network = provider.network();
    app.manage(settings);
  }

  // Returns the new account's id, or an empty string when the reply's body is no object.
  // `playlist_path` matters for the playlist kind alone and lets a test save an address that is no
  // get.php login.
  std::string save(Kind kind, std::string_view password = kPassword, std::string playlist_path = "/get.php") {
    std::string request;
    if (kind == Kind::Xtream) {
      request = R"({"schemaVersion":1,"name":"Panel","kind":"xtream","allowHttp":true,"serverUrl":")" +
                provider.server_url() + R"(","username":")" + std::string(kUser) + R"(","password":")" +
                std::string(password) + "\"}";
    } else {
      // The password sits in a query here, so it is encoded; in the other branch it is a plain
      // JSON field and goes in as it is.
      request = R"({"schemaVersion":1,"name":"List","kind":"playlist","allowHttp":true,"playlistUrl":")" +
                provider.origin() + playlist_path + "?username=" + std::string(kUser) +
                "&password=" + form(password) + "&type=m3u_plus\"}";
    }
    const bj::value saved = body_of(call("save_iptv_account", R"({"requestId":"r-save","request":)" + request + "}"));
    return saved.is_object() ? std::string(saved.at("metadata").at("id").as_string()) : std::string();
  }

  // Opens the request object and leaves it open: the caller appends its own fields and the closing
  // brace. The revision is a JSON string, which lets tests send "07" or a number too large for 64
  // bits.
  static std::string head(std::string_view id, std::string_view revision = "1") {
    return R"({"schemaVersion":1,"accountId":")" + std::string(id) + R"(","expectedRevision":")" +
           std::string(revision) + "\"";
  }
  // Wraps a finished request object in the command's arguments under one fixed request id. The id
  // can be used again because each call has answered before the next begins.
  std::string command(std::string_view name, const std::string& request) {
    return call(name, R"({"requestId":"r-vod","request":)" + request + "}");
  }
  // `category` is pasted in as raw JSON, so a category id has to bring its own quotes, as in
  // R"("1")", while the default stands for a JSON null.
  std::string list(std::string_view id, std::string_view section, std::string_view category = "null",
                   std::string_view revision = "1") {
    return command("account_vod_list", head(id, revision) + R"(,"section":")" + std::string(section) +
                                           R"(","categoryId":)" + std::string(category) + "}");
  }
  std::string details(std::string_view id, std::string_view section, std::string_view item) {
    return command("account_vod_details",
                   head(id) + R"(,"section":")" + std::string(section) + R"(","itemId":")" + std::string(item) + "\"}");
  }
  std::string episodes(std::string_view id, std::string_view series, std::string_view revision = "1") {
    return command("account_series_info", head(id, revision) + R"(,"seriesId":")" + std::string(series) + "\"}");
  }

  // The target of the provider's last request.
  std::string last_target() const {
    // An empty string when nothing was asked yet, so a comparison fails with a readable message
    // instead of reading past the list.
    const auto requests = provider.requests();
    return requests.empty() ? std::string() : requests.back().target;
  }

  // The account as a playback start loads it, built from what was saved.
  accounts::VodAccountAccess access_of(const std::string& id, Kind kind) const {
    // Put together by hand because the commands' answers carry no secret, while vod_stream_url
    // needs one.
    accounts::VodAccountAccess access;
    access.descriptor.id = id;
    access.descriptor.server_origin = provider.origin();
    access.descriptor.allow_http = true;
    if (kind == Kind::Xtream) {
      // The server URL includes the panel's path, which the origin set above does not.
      access.secret = accounts::Xtream{SensitiveString(provider.server_url()), SensitiveString(std::string(kUser)),
                                       SensitiveString(std::string(kPassword))};
    } else {
      // Has to match the address save() writes for this kind, including the encoding of the
      // password.
      access.secret = accounts::Playlist{SensitiveString(provider.origin() + "/get.php?username=" + std::string(kUser) +
                                                         "&password=" + form(kPassword))};
    }
    return access;
  }

  // GETs `address` from the provider under the account policy: its body, or its code.
  std::string fetch(const std::string& address) {
    // A bad address is recorded as a failure and also returned as a text no file has, so the
    // caller's comparison fails too instead of dereferencing nothing.
    auto url = discovery::parse_url(address);
    EXPECT_TRUE(url.has_value()) << address;
    if (!url) return "unparsable";
    auto request = accounts::testing::make_test_request_context();
    // 1 << 20 is 1,048,576 bytes, far more than the short texts the test provider serves as files.
    std::uint64_t budget = 1 << 20;
    accounts::AccountRequest get{*url, accounts::AccountClock::now() + 5s, provider.origin(), request.context};
    // Blocks the test until the fetch is done. Body and error code share one return type, so a
    // caller compares against a single expected string and a failure shows its code.
    auto fetched = zorvex::testing::await_in_test(
        accounts::fetch_account_bytes(app.runtime(), std::move(get), budget, budget, provider.network()));
    return fetched ? std::string(fetched->view()) : fetched.error().code;
  }

  std::string vault_secret_file(const std::string& id) {
    // The file's name is not part of any answer, so it is looked up in the account's row: the
    // stored reference plus ".zvav".
    auto connection = database::open_main_database(scratch.database(), true, 5);
    EXPECT_TRUE(connection.has_value());
    auto ref = database::query_value<std::string>(*connection,
                                                  "SELECT secret_ref FROM account_vault_meta_v1 WHERE id='" + id + "'");
    EXPECT_TRUE(ref.has_value());
    return ref ? *ref + ".zvav" : std::string();
  }

  // Default member initializers run before the constructor's body, which is why the constructor
  // can already ask the provider for its network and write to the settings.
  accounts::testing::TestProvider provider{provider_settings()};
  std::shared_ptr<accounts::VodRequestSettings> settings = std::make_shared<accounts::VodRequestSettings>();
};

// Both kinds of account browse films and series down to a film's details and a series'
// episodes; the titles' files are reached by their stream addresses; no reply names the login.
TEST_F(AccountVodCommands, BrowsesFilmsAndSeriesDownToTheirFiles) {
  // Both accounts are saved against the same provider, so the same titles and counts are expected
  // twice; what differs is the address of the script.
  for (const Kind kind : {Kind::Xtream, Kind::Playlist}) {
    SCOPED_TRACE(kind == Kind::Xtream ? "player_api" : "playlist");
    const std::string id = save(kind);
    ASSERT_FALSE(id.empty());
    // The script is sought beside the address the account was saved with: under the server URL's
    // /panel path for one kind, next to /get.php at the root for the other.
    const std::string script = kind == Kind::Xtream ? "/panel/player_api.php" : "/player_api.php";

    // No category given, so the answer has categories and an empty item list. Comparing the whole
    // object also catches any added field.
    const bj::value categories = body_of(list(id, "movies"));
    EXPECT_EQ(categories, bj::parse(R"({"schemaVersion":1,"accountId":")" + id +
                                    R"(","revision":"1","categories":[{"id":"1","name":"Films 1"},)"
                                    R"({"id":"2","name":"Films 2"},{"id":"3","name":"Films 3"}],"items":[],"skipped":0})"));
    // rfind with position 0 matches at the start alone, so this checks a prefix: script first,
    // then the login's query.
    EXPECT_EQ(last_target().rfind(script + "?username=", 0), 0u) << last_target();
    EXPECT_NE(last_target().find("&action=get_vod_categories"), std::string::npos) << last_target();

    // Category 1 holds films 3, 6, ..., 60.
    const bj::value films = body_of(list(id, "movies", R"("1")"));
    EXPECT_NE(last_target().find("&action=get_vod_streams&category_id=1"), std::string::npos) << last_target();
    ASSERT_TRUE(films.at("items").is_array());
    EXPECT_EQ(films.at("items").as_array().size(), 20u);
    // The reverse of the first answer: with a category named, the items are filled and the
    // categories stay empty.
    EXPECT_EQ(films.at("categories"), bj::array());
    EXPECT_EQ(films.at("items").as_array().front(),
              bj::parse(R"({"id":"3","name":"Film 3","year":"1993","rating":"3",)"
                        R"("poster":"https://img.provider.example/film/3.jpg","extension":"mp4"})"));
    EXPECT_EQ(films.at("items").as_array()[1].at("extension"), "mkv");  // the provider's MKV, lower-cased

    // Film 6 is the second one listed above, so the details belong to a title the browsing really
    // offered.
    EXPECT_EQ(body_of(details(id, "movies", "6")),
              bj::parse(R"({"schemaVersion":1,"accountId":")" + id +
                        R"(","revision":"1","itemId":"6","details":{"plot":"The story of film 6.","genre":"Comedy",)"
                        R"("director":"Director 6","cast":"Actor A, Actor B","year":"1996","durationSeconds":5400,)"
                        R"("backdrop":"https://img.provider.example/backdrop/6.jpg"}})"));
    EXPECT_NE(last_target().find("&action=get_vod_info&vod_id=6"), std::string::npos) << last_target();

    const bj::value shows = body_of(list(id, "series", R"("2")"));
    EXPECT_NE(last_target().find("&action=get_series&category_id=2"), std::string::npos) << last_target();
    EXPECT_EQ(shows.at("items").as_array().size(), 6u);  // series 1, 3, ..., 11
    EXPECT_EQ(shows.at("items").as_array().front(),
              bj::parse(R"({"id":"1","name":"Series 1","year":"2001","rating":"8",)"
                        R"("poster":"https://img.provider.example/series/1.jpg"})"));
    // Leaving out the category argument sends null, which turns the request back into one for the
    // section's categories.
    EXPECT_EQ(body_of(list(id, "series")).at("categories").as_array().size(), 2u);
    EXPECT_NE(last_target().find("&action=get_series_categories"), std::string::npos) << last_target();

    // The same command as for a film; the section alone switches the provider action and the name
    // of the id parameter.
    const bj::value show = body_of(details(id, "series", "3"));
    EXPECT_EQ(show.at("details").at("durationSeconds"), 2700);
    EXPECT_EQ(show.at("details").at("plot"), "A series in 2 seasons.");
    EXPECT_NE(last_target().find("&action=get_series_info&series_id=3"), std::string::npos) << last_target();

    const bj::value info = body_of(episodes(id, "3"));
    ASSERT_TRUE(info.at("episodes").is_array());
    const bj::array& list_of = info.at("episodes").as_array();
    // 2 seasons of 3 episodes. Asserted and not merely expected, because front() and back() below
    // need a list that is not empty.
    ASSERT_EQ(list_of.size(), 6u);
    // The test provider's episode ids combine series, season and episode: 301001 is series 3,
    // season 1, episode 1, and the last one, 302003, is season 2, episode 3. First and last
    // together show the order across seasons.
    EXPECT_EQ(list_of.front(), bj::parse(R"({"id":"301001","season":1,"episode":1,"title":"Series 3 S1E1",)"
                                         R"("extension":"mp4","durationSeconds":2700})"));
    EXPECT_EQ(list_of.back().at("id"), "302003");
    EXPECT_EQ(info.at("skipped"), 0);

    // The stream addresses of a listed film and a listed episode reach their files.
    const accounts::VodAccountAccess access = access_of(id, kind);
    // Film 6 is taken because the provider spells its extension in capitals: the address is built
    // from the lower-cased one and must still reach the file.
    const auto film = accounts::vod_stream_url(access, accounts::VodKind::Movie,
                                               films.at("items").as_array()[1].at("id").as_string(),
                                               films.at("items").as_array()[1].at("extension").as_string());
    ASSERT_TRUE(film.has_value()) << film.error().code;
    // The body served names the file, so this tells the right title from a mere success.
    EXPECT_EQ(fetch(std::string(film->reveal())), "movie 6.mkv") << film->reveal();
    const auto episode = accounts::vod_stream_url(access, accounts::VodKind::Episode, list_of.front().at("id").as_string(),
                                                  list_of.front().at("extension").as_string());
    ASSERT_TRUE(episode.has_value()) << episode.error().code;
    EXPECT_EQ(fetch(std::string(episode->reveal())), "series 301001.mp4") << episode->reveal();
    // The password's own "/" must not split the path: it has to appear as /planted%2Fpass%25Q8/,
    // one segment between two slashes.
    EXPECT_NE(std::string(episode->reveal()).find("/" + form(kPassword) + "/"), std::string::npos);
  }
  // Runs after both accounts, over the replies gathered so far. The password is searched by its
  // first part, so a copy whose "%" was encoded again would be found as well.
  for (const std::string& reply : replies) {
    EXPECT_EQ(reply.find(kUser), std::string::npos) << reply;
    EXPECT_EQ(reply.find("planted/pass"), std::string::npos) << reply;
  }
}

// Each provider fault answers its code from the command that meets it.
TEST_F(AccountVodCommands, ProviderFaultsAnswerTheirCodes) {
  // Saving does not try the login at the provider, so the account with the wrong password is
  // stored like the other and fails when a command first uses it.
  const std::string panel = save(Kind::Xtream);
  const std::string wrong = save(Kind::Xtream, "not-the-password");
  // One row is one fault at one endpoint and the code it must end in. The "42" row is well-formed
  // JSON of the wrong shape, to tell a failed parse from a refused structure, though both answer
  // the same code.
  const struct {
    const char* name;
    ProviderEndpoint endpoint;
    ProviderFault fault;
    std::string reply;  // served instead when not empty
    std::string code;
  } rows[] = {
      {"categories in html", ProviderEndpoint::vod_categories, ProviderFault::html_reply, "", "account-vod-invalid"},
      {"films in html", ProviderEndpoint::vod_streams, ProviderFault::html_reply, "", "account-vod-invalid"},
      {"details in html", ProviderEndpoint::vod_info, ProviderFault::html_reply, "", "account-vod-invalid"},
      {"episodes in html", ProviderEndpoint::series_info, ProviderFault::html_reply, "", "account-vod-invalid"},
      {"a number for a list", ProviderEndpoint::series, ProviderFault::none, "42", "account-vod-invalid"},
      {"oversize films", ProviderEndpoint::vod_streams, ProviderFault::oversize_reply, "",
       "account-response-too-large"},
      {"stalled categories", ProviderEndpoint::series_categories, ProviderFault::stall, "", "account-timeout"},
      {"stalled details", ProviderEndpoint::vod_info, ProviderFault::stall, "", "account-timeout"},
      {"stalled episodes", ProviderEndpoint::series_info, ProviderFault::stall, "", "account-timeout"},
      {"redirect to a private literal", ProviderEndpoint::vod_categories, ProviderFault::redirect_to_private, "",
       "account-redirect-refused"},
      {"redirect to a private name", ProviderEndpoint::vod_streams, ProviderFault::redirect_to_private_name, "",
       "account-destination-refused"},
  };
  // Picks the command and arguments that make the provider see the row's endpoint. The default
  // branch stands for series_info, the one remaining endpoint in the rows; a row for a new
  // endpoint needs its own case here.
  const auto run = [this](ProviderEndpoint endpoint, const std::string& account) {
    switch (endpoint) {
      case ProviderEndpoint::vod_categories:
        return list(account, "movies");
      case ProviderEndpoint::series_categories:
        return list(account, "series");
      case ProviderEndpoint::vod_streams:
        return list(account, "movies", R"("1")");
      case ProviderEndpoint::series:
        return list(account, "series", R"("1")");
      case ProviderEndpoint::vod_info:
        return details(account, "movies", "1");
      default:
        return episodes(account, "1");
    }
  };
  for (const auto& row : rows) {
    // Short deadlines stand in for the 30 s and 15 s ones, so a stalled reply ends quickly; the
    // other faults keep the real ones, so a loaded machine does not turn them into time-outs.
    const bool stall = row.fault == ProviderFault::stall;
    // Both limits are set in each round because the rows use either: stalled categories and
    // episodes run into list_time, stalled details into details_time.
    settings->list_time = stall ? 1500ms : 30s;
    settings->details_time = stall ? 1000ms : 15s;
    provider.set_fault(row.endpoint, row.fault);
    // The loop takes back the fault but not this reply, so no later row or check should expect the
    // endpoint's normal answer.
    if (!row.reply.empty()) provider.set_reply(row.endpoint, row.reply);
    EXPECT_EQ(run(row.endpoint, panel), "error: " + row.code) << row.name;
    // Several rows share an endpoint, and the checks after the loop need the provider to answer
    // normally again.
    provider.set_fault(row.endpoint, ProviderFault::none);
  }
  // A panel refuses a wrong password with 401 on every on-demand action.
  EXPECT_EQ(list(wrong, "movies"), "error: account-authentication-refused");
  EXPECT_EQ(episodes(wrong, "1"), "error: account-authentication-refused");
  // An unknown title answers what panels answer: empty details, no episodes.
  EXPECT_EQ(body_of(details(panel, "movies", "999999")).at("details"), bj::object());
  EXPECT_EQ(body_of(episodes(panel, "999999")).at("episodes"), bj::array());
}

// Refusals that come before any request reaches the provider.
TEST_F(AccountVodCommands, RefusalsBeforeAnyProviderRequest) {
  // Four accounts, each for a different way to fail: intact, removed, without its secret file, and
  // with a playlist address that holds no login.
  const std::string panel = save(Kind::Xtream);
  const std::string removed = save(Kind::Xtream);
  const std::string unreadable = save(Kind::Xtream);
  const std::string not_a_login = save(Kind::Playlist, kPassword, "/list.m3u");
  // head() leaves its object open, so the two braces close the request and the arguments. The
  // removal is asserted, as the removed-account row would otherwise test a live account.
  ASSERT_EQ(body_of(call("remove_iptv_account", R"({"requestId":"r-rm","request":)" + head(removed) + "}}")),
            bj::parse(R"({"schemaVersion":1,"committed":true,"cleanupPending":false})"));
  // Just the file goes; the account's row stays in the database, so the command finds the account
  // and fails at reading the secret.
  fs::remove(vault() / vault_secret_file(unreadable));
  std::string upper = panel;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Digits throughout, so the length alone can be the reason for a refusal; the "12a" row covers
  // the characters.
  const std::string long_id(33, '1');
  // The commands run while this array is built, in the order of the rows, and the loop below
  // merely compares. The largest signed 64-bit value is 9223372036854775807; the row one above it
  // answers its own code, different from that of "0" and "07", which fit but are not accepted as
  // revisions.
  const struct {
    std::string name;
    std::string reply;
    std::string expected;
  } rows[] = {
      {"a stale revision", list(panel, "movies", "null", "2"), "account-revision-conflict"},
      {"a stale revision of episodes", episodes(panel, "1", "2"), "account-revision-conflict"},
      {"revision 0", list(panel, "movies", "null", "0"), "account-reference-invalid"},
      {"revision 07", episodes(panel, "1", "07"), "account-reference-invalid"},
      {"one above the largest revision", list(panel, "movies", "null", "9223372036854775808"),
       "account-revision-invalid"},
      {"an upper-case account id", list(upper, "movies"), "account-reference-invalid"},
      {"schema version 2",
       command("account_vod_list", R"({"schemaVersion":2,"accountId":")" + panel +
                                       R"(","expectedRevision":"1","section":"movies","categoryId":null})"),
       "account-reference-invalid"},
      {"a category with a letter", list(panel, "movies", R"("12a")"), "account-vod-reference-invalid"},
      {"a category of 33 digits", list(panel, "series", "\"" + long_id + "\""), "account-vod-reference-invalid"},
      {"an item of 33 digits", details(panel, "movies", long_id), "account-vod-reference-invalid"},
      {"an empty series id", episodes(panel, ""), "account-vod-reference-invalid"},
      {"a removed account", list(removed, "movies"), "account-removed"},
      {"a never saved account", episodes(std::string(32, 'e'), "1"), "account-removed"},
      {"a secret file gone", details(unreadable, "series", "1"), "account-sign-in-required"},
      {"a playlist that is no get.php address", list(not_a_login, "movies"), "account-vod-unavailable"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.reply, "error: " + row.expected) << row.name;
  // Counts from the start of the test, so it covers the saves and the removal as well as the rows.
  EXPECT_EQ(provider.requests().size(), 0u);

  // The argument readers refuse before the command body runs.
  const std::string unknown_section = list(panel, "films");
  EXPECT_NE(unknown_section.find("unknown variant `films`, expected `movies` or `series`"), std::string::npos)
      << unknown_section;
  // Requests the details command cannot read: fields it does not know, a missing itemId, a missing
  // section too, and schema version 256, one past the 255 an 8-bit field holds. The reply must
  // contain no "account-" code, which shows that the work never got to judge the request.
  for (const std::string& request :
       {head(panel) + R"(,"section":"movies","categoryId":null,"extra":1})", head(panel) + R"(,"section":"movies"})",
        head(panel) + "}", R"({"schemaVersion":256,"accountId":")" + panel +
                               R"(","expectedRevision":"1","section":"movies","itemId":"1"})"}) {
    const std::string reply = command("account_vod_details", request);
    EXPECT_EQ(reply.rfind("error: ", 0), 0u) << request;
    EXPECT_EQ(reply.find("account-"), std::string::npos) << reply;
  }
  EXPECT_EQ(call("account_series_info", R"({"request":)" + head(panel) + R"(,"seriesId":"1"}})").rfind("error: ", 0),
            0u);  // no requestId
  // Has to stand before the last two calls, which do reach the provider.
  EXPECT_EQ(provider.requests().size(), 0u);
  // The positional form and an absent category both read as the category list.
  EXPECT_EQ(body_of(command("account_vod_list", R"([1,")" + panel + R"(","1","series",null])")).at("categories")
                .as_array()
                .size(),
            2u);
  EXPECT_EQ(body_of(command("account_vod_list", head(panel) + R"(,"section":"movies"})")).at("categories")
                .as_array()
                .size(),
            3u);
}

// A command cancelled by its request id while the provider stalls answers "canceled" (its 30 s
// deadline is far off); meanwhile other on-demand commands of the same account run and answer.
TEST_F(AccountVodCommands, CancelledWhileTheProviderStallsAndOthersRunBesideIt) {
  const std::string panel = save(Kind::Xtream);
  // Stalls the title lists alone, so the category and episode commands below still get their
  // answers.
  provider.set_fault(ProviderEndpoint::vod_streams, ProviderFault::stall);
  // Kept as a recorded call because call() would wait for the answer; this one has to stay open
  // while the test goes on. It outlives the dispatch, and its outcome is read further down.
  shell::testing::RecordedCall running("main", "account_vod_list",
                                       R"({"requestId":"r-slow","request":)" + head(panel) +
                                           R"(,"section":"movies","categoryId":"2"}})");
  zorvex::dispatch_command(app, running.call);
  // Waits up to 2000 times 5 ms, 10 s in all, until the provider has the request. Canceling
  // earlier would test a command that had not yet reached the stall.
  for (int waited = 0; provider.requests_for(ProviderEndpoint::vod_streams) == 0 && waited < 2000; ++waited) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(provider.requests_for(ProviderEndpoint::vod_streams), 1u);
  // These two answer while the first command is still held, which they could not do if the
  // account's commands waited for each other.
  EXPECT_EQ(body_of(list(panel, "series")).at("categories").as_array().size(), 2u);
  EXPECT_EQ(body_of(episodes(panel, "4")).at("episodes").as_array().size(), 6u);
  // The playlist cancel command ends on-demand work too: it goes by the request id, not by the
  // kind of command.
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"r-slow"})"), "ok: null");
  // Waits 5 s at most, well inside the command's deadline, so the outcome comes from the cancel
  // and not from a time-out.
  EXPECT_EQ(zorvex::testing::outcome_of(running, 5s), "error: canceled");
  // The id is free again once the command answered.
  provider.set_fault(ProviderEndpoint::vod_streams, ProviderFault::none);
  // The same request again under the same id, now with the provider answering: 60 films over 3
  // categories make 20.
  EXPECT_EQ(body_of(call("account_vod_list", R"({"requestId":"r-slow","request":)" + head(panel) +
                                                 R"(,"section":"movies","categoryId":"2"}})"))
                .at("items")
                .as_array()
                .size(),
            20u);
}

// A category of 20,000 films is answered whole; the provider's 20,001st film fails the command.
TEST_F(AccountVodCommands, TheLargestCategoryIsAnsweredAndOneMoreFilmRefused) {
  // Tests both sides of the limit; a single category puts all films into one reply.
  for (const std::size_t films : {std::size_t{20000}, std::size_t{20001}}) {
    accounts::testing::TestProviderSettings large = provider_settings();
    large.films = films;
    large.film_categories = 1;
    accounts::testing::TestProvider big(large);
    // save() still writes the fixture provider's address; it is this network that takes the
    // request to `big`. Each round sets it anew, since `big` ends with the round.
    settings->network = big.network();
    const std::string panel = save(Kind::Xtream);
    const std::string reply = list(panel, "movies", R"("1")");
    if (films == 20000) {
      const bj::value body = body_of(reply);
      EXPECT_EQ(body.at("items").as_array().size(), 20000u);
      // The last film has the highest id, so together with the count this shows that the end of
      // the list was not cut off.
      EXPECT_EQ(body.at("items").as_array().back().at("id"), "20000");
    } else {
      // The whole command fails: a list over the limit is not shortened to 20,000, nor is the
      // extra film counted as skipped.
      EXPECT_EQ(reply, "error: account-vod-too-large");
    }
  }
}

}  // namespace
}  // namespace zorvex::account_commands
