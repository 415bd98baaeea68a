// The station page command: its argument checks, the answers without a page (the browser bridge
// has none), the actions on a page through a recording surface, and the token baked into a page.
#include "platform/station_page.h"
#include "platform/station_page_scripts/station_page_scripts.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvex::platform::station_page {
namespace {

using Box = std::optional<std::array<double, 4>>;

std::string code_of(const Result<Request>& r) { return r ? "ok" : r.error().code; }

// Each refused row breaks one rule only, so its code can be laid to that rule. The name "Open"
// fails because action names are matched with their case, and the scheme "HTTPS" is refused the
// same way. The bounds themselves, 0 and 16384 for a rect and 1 and 16384 for a viewport, are
// accepted.
TEST(StationPage, ArgumentChecks) {
  struct Case {
    const char* name;
    const char* action;
    std::optional<std::string> url;
    Box rect;
    std::optional<std::array<double, 2>> viewport;
    const char* code;
  };
  // The scheme's 8 bytes and 4089 more make one byte past the limit of 4096. The row sends it with
  // "status", which has no use for an address, so the length check is seen to hold whatever the
  // action.
  const std::string long_url = "https://" + std::string(4089, 'a');  // 4097 bytes
  const std::vector<Case> cases = {
      {"open https", "open", "https://station.example/", Box({{0, 0, 10, 10}}), std::nullopt, "ok"},
      {"open upper-case scheme", "open", "HTTPS://station.example/", std::nullopt, std::nullopt, "web-page-invalid"},
      {"open plain http", "open", "http://station.example/", std::nullopt, std::nullopt, "web-page-invalid"},
      {"open without address", "open", std::nullopt, std::nullopt, std::nullopt, "web-page-invalid"},
      {"4097-byte address for status", "status", long_url, std::nullopt, std::nullopt, "web-page-invalid"},
      {"unknown action", "Open", std::nullopt, std::nullopt, std::nullopt, "web-page-invalid"},
      {"rect -1", "place", std::nullopt, Box({{-1, 0, 1, 1}}), std::nullopt, "web-page-invalid"},
      {"rect 16384.5", "place", std::nullopt, Box({{0, 0, 16384.5, 1}}), std::nullopt, "web-page-invalid"},
      {"rect NaN", "place", std::nullopt, Box({{0, 0, std::nan(""), 1}}), std::nullopt, "web-page-invalid"},
      {"rect infinity", "place", std::nullopt, Box({{0, 0, INFINITY, 1}}), std::nullopt, "web-page-invalid"},
      {"rect 0 and 16384", "place", std::nullopt, Box({{0, 0, 16384, 16384}}), std::nullopt, "ok"},
      {"viewport 0", "place", std::nullopt, std::nullopt, std::array<double, 2>{0, 10}, "web-page-invalid"},
      {"viewport 16384", "place", std::nullopt, std::nullopt, std::array<double, 2>{1, 16384}, "ok"},
  };
  for (const auto& k : cases) EXPECT_EQ(code_of(check_request(k.action, k.url, k.rect, k.viewport)), k.code) << k.name;
  // Halves round up and not to the even neighbour: 1.5 becomes 2 and 10.5 becomes 11, while 2.4
  // falls to 2. A width of 0.4 becomes 0, which is accepted here and matters later, as `run`
  // treats an empty rect in its own way.
  auto rounded = check_request("place", std::nullopt, Box({{1.5, 2.4, 0.4, 10.5}}), std::nullopt);
  ASSERT_TRUE(rounded.has_value());
  EXPECT_EQ((std::array{rounded->rect.x, rounded->rect.y, rounded->rect.width, rounded->rect.height}),
            (std::array<std::int32_t, 4>{2, 2, 0, 11}));
}

// Runs one action and answers what `run` answered; "status" on a surface that holds its answer
// back reports "pending".
Result<std::string> act(Surface* surface, const char* action, std::optional<std::string> url = std::nullopt, Box rect = std::nullopt) {
  // Arguments that are refused end here, so an error from the check never touches the surface.
  // Tests that look at the recorded calls rely on this to tell a refusal by the check from a
  // failure inside `run`.
  auto request = check_request(action, url, rect, std::nullopt);
  if (!request) return std::unexpected(request.error());
  // "pending" stays only if `run` returns before it answers. The callback writes to this local by
  // reference, so it must not be called after `act` has returned; a test that holds an answer back
  // calls `run` itself with a longer-lived variable.
  Result<std::string> answered = fail("pending");
  run(surface, *request, [&answered](Result<std::string> answer) { answered = std::move(answer); });
  return answered;
}

// Only "open" is an error without a surface. "show", "hide", "video" and "close" answer with the
// state that was asked for, even though nothing was there to change, while "play", "place", "back"
// and "enter" answer false because nothing was done.
TEST(StationPage, WithoutAPageOpenIsUnavailableAndTheRestAnswerAsForNoPage) {
  EXPECT_EQ(act(nullptr, "open", "https://station.example/").error().code, "web-page-unavailable");
  const std::vector<std::pair<const char*, const char*>> answers = {
      {"status", R"({"open":false,"schemaVersion":1})"},   {"hide", R"({"schemaVersion":1,"shown":false})"},
      {"show", R"({"schemaVersion":1,"shown":true})"},     {"video", R"({"schemaVersion":1,"videoOnly":true})"},
      {"close", R"({"closed":true,"schemaVersion":1})"},   {"play", R"({"schemaVersion":1,"sent":false})"},
      {"place", R"({"placed":false,"schemaVersion":1})"},  {"back", R"({"moved":false,"schemaVersion":1})"},
      {"enter", R"({"entered":false,"schemaVersion":1})"},
  };
  for (const auto& [action, expected] : answers) EXPECT_EQ(act(nullptr, action).value(), expected) << action;
}

// Stands in for the shell's page and logs the calls in order. `open` and `close` flip `page`,
// which `exists` reports, so a test sees the page's life as `run` would. `status` leaves no entry
// in `calls`.
class RecordingSurface : public Surface {
 public:
  bool page = false;
  bool hold_status = false;
  std::vector<std::string> calls;
  std::vector<std::string> scripts_run;
  std::vector<shell::PageScript> injected;
  std::string rules;
  PageStatus shown;
  // The status callback parked while `hold_status` is set; the test calls it later to play the
  // part of a page that is slow to give its title.
  std::move_only_function<void(PageStatus)> held;
  bool exists() override { return page; }
  Result<void> open(const std::string& url, const Rect& rect, const std::vector<shell::PageScript>& scripts,
                    const std::string& blocking) override {
    calls.push_back("open " + url + " " + std::to_string(rect.width) + "x" + std::to_string(rect.height));
    injected = scripts;
    rules = blocking;
    page = true;
    return {};
  }
  Result<void> place(const Rect& rect) override {
    calls.push_back("place " + std::to_string(rect.x) + "," + std::to_string(rect.y));
    return {};
  }
  void focus() override { calls.push_back("focus"); }
  void set_visible(bool visible) override { calls.push_back(visible ? "show" : "hide"); }
  Result<void> run_script(std::string_view source) override {
    scripts_run.emplace_back(source);
    calls.push_back("script");
    // A remote message fails after it has been recorded, so "play" and "mute" show how a script
    // failure is passed on, while their text can still be read from `scripts_run`. Scripts without
    // that word, such as those of "back" and "page", succeed.
    if (source.find("zorvRemote") != std::string_view::npos) return fail("web-page-failed");
    return {};
  }
  void close() override {
    calls.push_back("close");
    page = false;
  }
  void status(std::move_only_function<void(PageStatus)> done) override {
    if (hold_status) held = std::move(done);
    else done(shown);
  }
};

TEST(StationPage, ActionsOnAPage) {
  RecordingSurface surface;
  // The width 0.4 rounds to 0, yet the page is still opened with it, logged as 0x300. An empty
  // rect holds back a "place" but not an "open".
  EXPECT_EQ(act(&surface, "open", "https://station.example/", Box({{0, 0, 0.4, 300}})).value(), R"({"opened":true,"schemaVersion":1})");
  // A zero width keeps the page where it was.
  EXPECT_EQ(act(&surface, "place", std::nullopt, Box({{5, 6, 0, 100}})).value(), R"({"placed":true,"schemaVersion":1})");
  EXPECT_EQ(act(&surface, "place", std::nullopt, Box({{5, 6, 10, 100}})).value(), R"({"placed":true,"schemaVersion":1})");
  EXPECT_EQ(act(&surface, "back").value(), R"({"moved":true,"schemaVersion":1})");
  EXPECT_EQ(act(&surface, "play").error().code, "web-page-failed");
  EXPECT_EQ(act(&surface, "page").value(), R"({"schemaVersion":1,"videoOnly":false})");
  // The line feed is dropped, which joins "Live" and "Now", and the title is cut to 160
  // characters: the 8 of "LiveNow " and 152 of the 200 x's.
  surface.shown = {"https://station.example/live", "Live\nNow " + std::string(200, 'x') + "\xc2\x85"};
  EXPECT_EQ(act(&surface, "status").value(),
            R"({"open":true,"schemaVersion":1,"title":"LiveNow )" + std::string(152, 'x') + R"(","url":"https://station.example/live"})");
  EXPECT_EQ(act(&surface, "close").value(), R"({"closed":true,"schemaVersion":1})");
  EXPECT_EQ(act(&surface, "status").value(), R"({"open":false,"schemaVersion":1})");
  // "open" is followed by a focus call, and the zero-width "place" leaves no entry although it
  // answered true. The three scripts come from "back", "play" and "page", in that order.
  EXPECT_EQ(surface.calls, (std::vector<std::string>{"open https://station.example/ 0x300", "focus", "place 5,6", "script",
                                                     "script", "script", "close"}));
  // Entry 1 is the message of "play"; it carries the token made by this open, so it has no fixed
  // text to compare with.
  EXPECT_EQ(surface.scripts_run[0], "history.back();");
  EXPECT_EQ(surface.scripts_run[2], std::string(page_mode_script()));
}

TEST(StationPage, StatusAnswersWhenThePageHasAnsweredItsTitle) {
  RecordingSurface surface;
  ASSERT_TRUE(act(&surface, "open", "https://station.example/").has_value());
  surface.hold_status = true;
  auto request = check_request("status", std::nullopt, std::nullopt, std::nullopt);
  std::optional<std::string> answered;
  // `run` is called directly because the answer comes after it returns; `answered` lives until the
  // end of the test, so the parked callback may still write to it.
  run(&surface, *request, [&answered](Result<std::string> answer) { answered = answer.value(); });
  EXPECT_FALSE(answered.has_value());
  ASSERT_TRUE(surface.held);
  surface.held(PageStatus{"https://station.example/", "Channel 7"});
  EXPECT_EQ(answered, R"({"open":true,"schemaVersion":1,"title":"Channel 7","url":"https://station.example/"})");
}

TEST(StationPage, EachOpenBakesAFreshTokenIntoThePageAndTheRemoteMessage) {
  RecordingSurface surface;
  ASSERT_TRUE(act(&surface, "open", "https://one.example/").has_value());
  const std::string first = current_token();
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(surface.injected.size(), 4u);
  const std::string& agent = surface.injected[0].source;
  EXPECT_EQ(agent.find("__ZORV_TOKEN__"), std::string::npos);
  // Counts how often the new token stands in the agent script, resuming one byte past each hit.
  // Three is the number of placeholders in that script, so a change there that adds or drops one
  // must change this number too.
  std::size_t baked = 0;
  for (std::size_t at = agent.find(first); at != std::string::npos; at = agent.find(first, at + 1)) ++baked;
  EXPECT_EQ(baked, 3u);
  // The agent, the full-screen refusal and the viewer lock in every frame; the ad style waits for
  // the document and stays in the top one.
  EXPECT_EQ((std::vector<bool>{surface.injected[0].all_frames, surface.injected[1].all_frames, surface.injected[2].all_frames,
                               surface.injected[3].all_frames}),
            (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(surface.injected[3].source.starts_with("document.addEventListener('DOMContentLoaded'"));
  EXPECT_NE(surface.injected[3].source.find(ad_style_script()), std::string::npos);

  EXPECT_EQ(act(&surface, "close").value(), R"({"closed":true,"schemaVersion":1})");
  // Closing leaves the token alone; only the next successful open replaces it.
  EXPECT_EQ(current_token(), first);
  ASSERT_TRUE(act(&surface, "open", "https://two.example/").has_value());
  EXPECT_NE(current_token(), first);
  // The surface refuses the message but has recorded it first, so the next line can check that
  // "mute" was sent with the second page's token and not the first one's.
  EXPECT_EQ(act(&surface, "mute").error().code, "web-page-failed");
  EXPECT_EQ(surface.scripts_run.back(), remote_statement(current_token(), "mute"));
  EXPECT_EQ(remote_statement("0a1b", "play"), R"(window.postMessage({"zorvRemote":"0a1b","cmd":"play"}, '*');)");
}

// The address passes the argument check, which looks only at its start and length, and fails when
// `run` parses it because of the space in the host. By then the old page has been closed, but no
// new token has been made.
TEST(StationPage, AnAddressThatDoesNotParseClosesTheOldPageAndKeepsTheToken) {
  RecordingSurface surface;
  ASSERT_TRUE(act(&surface, "open", "https://one.example/").has_value());
  const std::string token = current_token();
  EXPECT_EQ(act(&surface, "open", "https://one example/").error().code, "web-page-invalid");
  EXPECT_FALSE(surface.page);
  EXPECT_EQ(current_token(), token);
  // A last entry of "close" also shows that the surface was never asked to open the bad address.
  EXPECT_EQ(surface.calls.back(), "close");
}

TEST(StationPage, BlockedHostListAndItsRules) {
  // The input mixes both line endings, an empty line, blanks and a tab around hosts, and a last
  // line without a line feed, which still counts.
  EXPECT_EQ(read_blocked_hosts("# a comment\r\n\n  ads.example  \r\n#more\n\ttrack.example\nlast.example"),
            (std::vector<std::string>{"ads.example", "track.example", "last.example"}));
  const std::vector<std::string> listed = read_blocked_hosts(blocked_hosts_text());
  // Pins the length of the shipped list, so adding or removing a host means changing this number.
  EXPECT_EQ(listed.size(), 51u);
  for (const std::string& host : listed) EXPECT_EQ(host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-"), std::string::npos) << host;
  // The optional group must end in a dot, so "cdn.ad-x.example" matches and "bad-x.example" does
  // not. The closing [:/] keeps "ad-x.example.org" out. The backslashes are doubled because the
  // pattern sits inside a JSON string.
  EXPECT_EQ(blocking_rules({"ad-x.example"}),
            R"([{"trigger":{"url-filter":"^[a-z][a-z0-9+.-]*://([^/]*\\.)?ad-x\\.example[:/]","url-filter-is-case-sensitive":false},)"
            R"("action":{"type":"block"}}])");
  // Every page gets the rules of the whole list.
  RecordingSurface surface;
  ASSERT_TRUE(act(&surface, "open", "https://one.example/").has_value());
  EXPECT_EQ(surface.rules, blocking_rules(listed));
}

}  // namespace
}  // namespace zorvex::platform::station_page
