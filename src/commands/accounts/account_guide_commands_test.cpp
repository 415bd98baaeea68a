// The account guide commands through the real command table against the loopback test
// provider: a refresh of each account kind and the four reads of what it stored; the guide files
// refused with their codes, each leaving the stored guide as it was and no temporary file; the
// refusals before any network access; the checks of form of the reads.
#include "commands/accounts/account_guide_commands.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <thread>

#include "accounts/account_guide_owner.h"
#include "accounts/account_xmltv_reader.h"
#include "accounts/live_catalog.h"
#include "accounts/testing/test_provider.h"
#include "commands/accounts/account_command_test_support.h"
#include "database/connections.h"
#include "database/query_helpers.h"

namespace zorvex::account_commands {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using accounts::testing::ProviderEndpoint;
using testing::body_of;

constexpr std::size_t kStreams = 30;
// With a programme an hour for 24 hours, twelve guide channels make 12 * 24 = 288 programmes when
// each has a guide id.
constexpr std::size_t kGuideChannels = 12;
constexpr std::size_t kGuideHours = 24;

// The two kinds of secret that guide_address tells apart, so a test over both covers both ways to
// find the guide.
enum class Kind : std::uint8_t { Xtream, Playlist };

accounts::testing::TestProviderSettings provider_settings() {
  accounts::testing::TestProviderSettings settings;
  settings.streams = kStreams;
  settings.categories = 4;
  settings.guide_channels = kGuideChannels;
  settings.guide_hours = kGuideHours;
  return settings;
}

// Wall clock milliseconds since the epoch, the same scale as fetchedMs and the window fields, so
// they can be compared directly.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A gzip stream of "<tv>", `spaces` spaces and "</tv>", made piece by piece.
std::string gzip_of_spaces(std::uint64_t spaces) {
  z_stream stream{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer in place of its own. Level 1
  // favours speed, which matters for the very large case.
  deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  std::string buffer(1 << 16, '\0');
  const auto feed = [&](std::string_view input, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    // A full output buffer means deflate may hold more, so the loop goes on until a call leaves
    // room. By then the input has been used up, and the next piece can be set.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      // Only the filled part is kept: with 100 bytes of the 65,536 left free, 65,436 are appended.
      out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  feed("<tv>", Z_NO_FLUSH);
  // One block of 1 MiB is fed repeatedly, so the unpacked text is not held in memory as a whole;
  // just the small compressed output grows.
  const std::string block(1 << 20, ' ');
  for (std::uint64_t left = spaces; left > 0;) {
    // The last piece may be shorter: 2.5 MiB of spaces go in as 1, 1 and 0.5 MiB, while 10 spaces
    // are a single piece of 10 bytes. Zero spaces skip the loop.
    const std::uint64_t size = std::min<std::uint64_t>(left, block.size());
    feed(std::string_view(block).substr(0, size), Z_NO_FLUSH);
    left -= size;
  }
  // Z_FINISH ends the deflate data and writes the gzip trailer; without it the stream would count
  // as cut off.
  feed("</tv>", Z_FINISH);
  deflateEnd(&stream);
  return out;
}

// Joins the command table to a loopback provider. A test saves an account through the real
// commands, refreshes its guide, and looks at the reply, the database and the temporary directory.
class AccountGuideCommands : public testing::AccountCommandTest {
 protected:
  AccountGuideCommands() {
    // The members are built before this body runs, so the provider's network can be put into the
    // settings before the app receives them. A command run earlier would not reach the loopback
    // provider.
    settings->network = provider.network();
    app.manage(settings);
  }

  // Returns the new account's id after a refresh of its media. That refresh comes first because a
  // guide refresh takes its guide ids from storage and answers "account-guide-no-ids" when there
  // are none.
  std::string save(Kind kind) {
    const std::string request =
        kind == Kind::Xtream
            ? R"({"schemaVersion":1,"name":"Panel","kind":"xtream","allowHttp":true,"serverUrl":")" +
                  provider.server_url() + R"(","username":"alice","password":"s3cr3t"})"
            : R"({"schemaVersion":1,"name":"List","kind":"playlist","allowHttp":true,"playlistUrl":")" +
                  provider.playlist_url() + "\"}";
    const bj::value saved = body_of(call("save_iptv_account", R"({"requestId":"r-save","request":)" + request + "}"));
    // A failed save gives an empty id, and the refresh below then reports the failure instead of
    // the lookup throwing.
    const std::string id = saved.is_object() ? std::string(saved.at("metadata").at("id").as_string()) : "";
    const std::string reference = R"({"schemaVersion":1,"accountId":")" + id + R"(","expectedRevision":"1"})";
    // rfind with position 0 can match only at the start, so the result 0 means that the outcome
    // begins with "ok: ".
    EXPECT_EQ(call("refresh_iptv_account", R"({"requestId":"r-media","request":)" + reference + "}").rfind("ok: ", 0),
              0u);
    return id;
  }

  // The outcome of a refresh: "ok: " and the reply, or the bare error code.
  std::string refresh_guide(const std::string& id, bool automatic = false, std::string_view revision = "1") {
    std::string outcome = refresh_outcome(id, automatic, revision);
    // The prefix "error: " has 7 characters, so "error: account-guide-busy" becomes
    // "account-guide-busy".
    return outcome.starts_with("error: ") ? outcome.substr(7) : outcome;
  }
  std::string refresh_outcome(const std::string& id, bool automatic, std::string_view revision) {
    // A manual refresh leaves the automatic field out instead of sending false, so these calls
    // also cover its default.
    return call("refresh_iptv_account_guide",
                R"({"requestId":"r-guide","request":{"schemaVersion":1,"accountId":")" + id +
                    R"(","expectedRevision":")" + std::string(revision) + "\"" +
                    (automatic ? R"(,"automatic":true)" : "") + "}}");
  }
  std::string read(std::string_view command, const std::string& id, const std::string& more = "") {
    std::string outcome = read_outcome(command, id, more);
    return outcome.starts_with("error: ") ? outcome.substr(7) : outcome;
  }
  std::string read_outcome(std::string_view command, const std::string& id, const std::string& more) {
    // `more` is put right behind the closing quote of the account id, so it must be empty or begin
    // with a comma.
    return call(command, R"({"requestId":"r-read","request":{"schemaVersion":1,"accountId":")" + id + "\"" + more +
                             "}}");
  }
  // One hour back to six hours ahead of now, a span of seven hours. That is enough hourly
  // programmes for two pages of three.
  std::string window() const {
    const std::int64_t now = now_ms();
    return R"(,"fromMs":)" + std::to_string(now - 3'600'000) + R"(,"toMs":)" + std::to_string(now + 6 * 3'600'000);
  }
  // A fingerprint of the stored guide, read from the database without the commands. It holds the
  // revision and fetch time, so even a rewrite with the same programmes would change it. In
  // SQLite, joining with NULL gives NULL, so if either table is empty the answer is "-".
  std::string stored_guide() {
    auto connection = database::open_main_database(scratch.database(), true, 5);
    EXPECT_TRUE(connection.has_value());
    auto value = database::query_value<std::optional<std::string>>(
        *connection,
        "SELECT (SELECT group_concat(account_id||revision||fetched_ms||programs||channels||skipped) FROM "
        "account_guide_v1)||'|'||(SELECT group_concat(epg_id||start_ms||ordinal||title,',') FROM "
        "account_guide_program_v1)");
    return value && *value ? **value : "-";
  }
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code form, a directory that cannot be opened gives an empty listing instead
    // of an exception.
    for (const auto& entry : fs::directory_iterator(scratch.path() / "local" / "com.vyt.tv", error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("account-guide-")) names.push_back(name);
    }
    return names;
  }

  // Declared before the settings, so it is built first and destroyed after them.
  accounts::testing::TestProvider provider{provider_settings()};
  std::shared_ptr<accounts::LiveCatalogSettings> settings = std::make_shared<accounts::LiveCatalogSettings>();
};

// Both kinds run in one app, one after the other, so the second account also shows that its
// revisions start at 1 apart from the first account's.
TEST_F(AccountGuideCommands, RefreshesThenReadsStatusChannelsListedAndPages) {
  for (const Kind kind : {Kind::Xtream, Kind::Playlist}) {
    SCOPED_TRACE(kind == Kind::Xtream ? "xtream" : "playlist");
    const std::string id = save(kind);
    EXPECT_EQ(read("read_iptv_account_guide_status", id), "ok: null");
    // Taken before the refresh as a lower bound, since the exact fetch time cannot be known.
    const std::int64_t before = now_ms();
    const bj::value status = body_of(refresh_guide(id));
    ASSERT_TRUE(status.is_object()) << replies.back();
    // Every fifth stream of the panel has no guide id, so its channels 5 and 10 of the first twelve
    // carry no guide; every playlist entry has one.
    const auto channels =
        static_cast<std::int64_t>(kind == Kind::Xtream ? kGuideChannels - kGuideChannels / 5 : kGuideChannels);
    EXPECT_EQ(status.at("revision").as_int64(), 1);
    // For the panel 12 - 12 / 5 = 10 channels remain, which makes 10 * 24 = 240 programmes; the
    // playlist keeps 12 and has 288.
    EXPECT_EQ(status.at("programs").as_int64(), channels * static_cast<std::int64_t>(kGuideHours));
    EXPECT_EQ(status.at("channels").as_int64(), channels);
    EXPECT_EQ(status.at("skipped").as_int64(), 0);
    EXPECT_GE(status.at("fetchedMs").as_int64(), before);
    // The reply of the refresh and the later status read must be the same JSON, so a client may
    // use either.
    EXPECT_EQ(body_of(read("read_iptv_account_guide_status", id)), status);
    EXPECT_TRUE(temporary_files().empty());

    const bj::value listed_channels = body_of(read("read_iptv_account_guide_channels", id));
    ASSERT_TRUE(listed_channels.is_array());
    ASSERT_EQ(listed_channels.as_array().size(), static_cast<std::size_t>(channels));
    const bj::object& first = listed_channels.as_array()[0].as_object();
    EXPECT_EQ(first.at("name").as_string(), "Channel 1");
    EXPECT_EQ(first.at("epgId").as_string(), "channel-1.example");
    const std::string channel_id(first.at("id").as_string());

    const bj::value listed =
        body_of(read("read_iptv_account_guide_listed", id, window() + R"(,"search":"show 1.")"));
    ASSERT_TRUE(listed.is_object()) << replies.back();
    EXPECT_EQ(listed.at("revision").as_int64(), 1);
    // "show" and "1." : only channel 1's programmes are called "Show 1.<hour>"; "1." splits at the
    // full stop, so the term never matches and nothing is listed.
    EXPECT_TRUE(listed.at("channelIds").as_array().empty());
    // This phrase is expected to match programmes of every channel with a guide, so both lists are
    // as long as the channel count.
    const bj::value shows = body_of(read("read_iptv_account_guide_listed", id, window() + R"(,"search":"about show")"));
    EXPECT_EQ(shows.at("channelIds").as_array().size(), static_cast<std::size_t>(channels));
    EXPECT_EQ(shows.at("epgIds").as_array().size(), static_cast<std::size_t>(channels));

    const std::string page_args = window() + R"(,"epgId":"channel-1.example","limit":3)";
    const bj::value page = body_of(read("read_iptv_account_guide_programs", id, page_args));
    ASSERT_TRUE(page.is_object()) << replies.back();
    const bj::array& programs = page.at("programs").as_array();
    ASSERT_EQ(programs.size(), 3u);
    EXPECT_EQ(programs[0].at("categories"), bj::parse(R"([{"text":"News","language":"en"}])"));
    // Without replay the field is left out of the JSON, not sent as null.
    EXPECT_FALSE(programs[0].as_object().contains("replay"));
    // The cursor is the last row's start and ordinal. If the third programme starts at 12:00, the
    // next page must begin at 13:00, which shows that the row is neither repeated nor skipped
    // over.
    const std::int64_t last_start = programs[2].at("startMs").as_int64();
    const bj::value next = body_of(read("read_iptv_account_guide_programs", id,
                                        page_args + R"(,"afterStartMs":)" + std::to_string(last_start) +
                                            R"(,"afterOrdinal":0)"));
    ASSERT_EQ(next.at("programs").as_array().size(), 3u);
    EXPECT_EQ(next.at("programs").as_array()[0].at("startMs").as_int64(), last_start + 3'600'000);
    // The same page scoped to its channel under the watch history view.
    const bj::value history = body_of(read(
        "read_iptv_account_guide_programs", id,
        page_args + R"(,"channelId":")" + channel_id + R"(","historyIds":[")" + channel_id + R"("],"hideAdult":false)"));
    // The history names the same channel as the request, so the added scope must not change the
    // page.
    EXPECT_EQ(history.at("programs"), page.at("programs"));

    // A second refresh replaces the guide and counts its revision up, while the account's own
    // revision sent with the request stays 1.
    const bj::value second = body_of(refresh_guide(id));
    EXPECT_EQ(second.at("revision").as_int64(), 2);
  }
  // Two kinds with two refreshes each make 4 guide requests; the reads in between added none.
  EXPECT_EQ(provider.requests_for(ProviderEndpoint::guide), 4u);
}

// One good refresh comes first, so that each refused file has a stored guide it could have
// damaged.
TEST_F(AccountGuideCommands, RefusedGuideFilesKeepTheStoredGuide) {
  const std::string id = save(Kind::Xtream);
  ASSERT_EQ(refresh_guide(id).rfind("ok: ", 0), 0u) << replies.back();
  const std::string stored = stored_guide();
  // The cut gzip keeps 12 bytes, the 10 of the gzip header and 2 of data. The oversized one
  // unpacks to the limit plus 9 bytes, 4 for "<tv>" and 5 for "</tv>", though its download is
  // small, so it tests the limit on unpacked content.
  const struct {
    std::string name;
    std::string body;
    std::string code;
  } cases[] = {
      {"internal subset", "<!DOCTYPE tv [<!ENTITY x \"y\">]><tv>&x;</tv>", "account-guide-malformed"},
      {"external entity", "<!DOCTYPE tv [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><tv>&x;</tv>",
       "account-guide-malformed"},
      {"unknown entity", "<tv><programme channel=\"channel-1.example\" start=\"20240101000000\"><title>&nbsp;</title>"
                         "</programme></tv>",
       "account-guide-malformed"},
      {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><tv/>", "account-guide-encoding-unsupported"},
      {"not xml", "<html><body>maintenance</body></html>", "account-guide-malformed"},
      {"cut gzip", gzip_of_spaces(10).substr(0, 12), "account-guide-malformed"},
      {"over 768 MiB once unpacked", gzip_of_spaces(accounts::kAccountGuideContentMax), "account-guide-too-large"},
  };
  for (const auto& c : cases) {
    // The refreshes are manual, so the due check does not stop them and each new reply is really
    // fetched.
    provider.set_reply(ProviderEndpoint::guide, c.body);
    EXPECT_EQ(refresh_guide(id), c.code) << c.name;
    EXPECT_EQ(stored_guide(), stored) << c.name;
    EXPECT_TRUE(temporary_files().empty()) << c.name;
  }
}

TEST_F(AccountGuideCommands, RefusalsBeforeTheNetwork) {
  const std::string id = save(Kind::Xtream);
  // Never refreshed: an automatic refresh fetches no first guide.
  EXPECT_EQ(refresh_guide(id, true), "account-guide-not-cached");
  // The account was saved at revision 1, so expecting 2 is a conflict.
  EXPECT_EQ(refresh_guide(id, false, "2"), "account-revision-conflict");
  EXPECT_EQ(refresh_guide(std::string(32, 'A')), "account-reference-invalid");
  // Still zero after three refusals: none of them got as far as the provider.
  EXPECT_EQ(provider.requests_for(ProviderEndpoint::guide), 0u);
  ASSERT_EQ(refresh_guide(id).rfind("ok: ", 0), 0u) << replies.back();
  // Fetched just now: not due for three hours.
  EXPECT_EQ(refresh_guide(id, true), "account-guide-not-due");
  // The count stays at the one manual refresh, so the automatic one was refused without a request.
  EXPECT_EQ(provider.requests_for(ProviderEndpoint::guide), 1u);
  {
    // The test takes the process-wide permit itself in place of a running refresh. The inner scope
    // gives it back, and the refresh after it must succeed again.
    auto held = accounts::account_guide_owner().try_take();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(refresh_guide(id), "account-guide-busy");
  }
  EXPECT_EQ(refresh_guide(id).rfind("ok: ", 0), 0u);
}

TEST_F(AccountGuideCommands, ReadsCheckTheirFormBeforeStorage) {
  const std::string id = save(Kind::Xtream);
  // The longest window accepted: 712,801,000 - 1,000 = 712,800,000 ms, or 198 hours. The case
  // below with one millisecond more is refused.
  const std::string ok_window = R"(,"fromMs":1000,"toMs":712801000)";
  // Limits are tried in pairs, the last accepted value and the first refused: 256 and 257
  // characters of search, 16,384 and 16,385 of guide id. A cursor with just one of its two halves
  // is refused.
  const struct {
    std::string_view command;
    std::string account;
    std::string more;
    std::string answer;
  } cases[] = {
      {"read_iptv_account_guide_status", std::string(32, 'A'), "", "account-reference-invalid"},
      {"read_iptv_account_guide_listed", id, ok_window, "ok: "},
      {"read_iptv_account_guide_listed", id, R"(,"fromMs":1000,"toMs":712801001)", "account-guide-window-invalid"},
      {"read_iptv_account_guide_listed", id, R"(,"fromMs":5,"toMs":5)", "account-guide-window-invalid"},
      {"read_iptv_account_guide_listed", id, R"(,"toMs":5)", "account-guide-window-invalid"},
      {"read_iptv_account_guide_listed", id, ok_window + R"(,"search":")" + std::string(256, 'a') + "\"", "ok: "},
      {"read_iptv_account_guide_listed", id, ok_window + R"(,"search":")" + std::string(257, 'a') + "\"",
       "account-guide-search-invalid"},
      {"read_iptv_account_guide_listed", id, ok_window + R"(,"search":"a\tb")", "account-guide-search-invalid"},
      {"read_iptv_account_guide_listed", id, ok_window + R"(,"hideAdult":false)", "guide-invalid-history-scope"},
      {"read_iptv_account_guide_programs", id, ok_window + R"(,"epgId":")" + std::string(16'384, 'e') + "\"", "ok: "},
      {"read_iptv_account_guide_programs", id, ok_window + R"(,"epgId":")" + std::string(16'385, 'e') + "\"",
       "account-guide-channel-invalid"},
      {"read_iptv_account_guide_programs", id, ok_window + R"(,"epgId":"e","afterStartMs":5)",
       "account-guide-cursor-invalid"},
      {"read_iptv_account_guide_programs", id, ok_window + R"(,"epgId":"e","afterOrdinal":0)",
       "account-guide-cursor-invalid"},
      {"read_iptv_account_guide_programs", id, ok_window + R"(,"epgId":"e","pageSize":5)", "unknown field"},
  };
  for (const auto& c : cases) {
    const std::string answer = read(c.command, c.account, c.more);
    // The expected text may stand anywhere in the answer, since an unknown field is reported
    // inside a longer message. The trace is cut to 60 characters to keep the very long ids out of
    // it.
    EXPECT_NE(answer.find(c.answer), std::string::npos) << c.command << c.more.substr(0, 60) << ": " << answer;
  }
  // Without a stored guide: revision 0 and empty lists, after the history checks have run.
  EXPECT_EQ(read("read_iptv_account_guide_listed", id, ok_window),
            R"(ok: {"revision":0,"epgIds":[],"channelIds":[],"ppvChannelIds":[],"firstStartsMs":[]})");
  // The guide id "e" belongs to no channel, yet without a stored guide this is an empty page and
  // not an error.
  EXPECT_EQ(read("read_iptv_account_guide_programs", id, ok_window + R"(,"epgId":"e","ppv":true)"),
            R"(ok: {"revision":0,"programs":[]})");
  // Once a guide is stored, the same request is refused, so this check depends on the stored data
  // and not on the form of the request.
  ASSERT_EQ(refresh_guide(id).rfind("ok: ", 0), 0u);
  EXPECT_EQ(read("read_iptv_account_guide_programs", id, ok_window + R"(,"epgId":"e","ppv":true)"),
            "account-guide-channel-invalid");
}

}  // namespace
}  // namespace zorvex::account_commands
