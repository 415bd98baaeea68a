// The station page command: its argument checks, the answers without a page (the browser bridge
// and this build's window have none), and the actions on a page through a recording surface.
#include "platform/station_page.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvex::platform::station_page {
namespace {

using Box = std::optional<std::array<double, 4>>;

std::string code_of(const Result<Request>& r) { return r ? "ok" : r.error().code; }

TEST(StationPage, ArgumentChecks) {
  struct Case {
    const char* name;
    const char* action;
    std::optional<std::string> url;
    Box rect;
    std::optional<std::array<double, 2>> viewport;
    const char* code;
  };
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
  auto rounded = check_request("place", std::nullopt, Box({{1.5, 2.4, 0.4, 10.5}}), std::nullopt);
  ASSERT_TRUE(rounded.has_value());
  EXPECT_EQ((std::array{rounded->rect.x, rounded->rect.y, rounded->rect.width, rounded->rect.height}),
            (std::array<std::int32_t, 4>{2, 2, 0, 11}));
}

Result<std::string> act(Surface* surface, const char* action, std::optional<std::string> url = std::nullopt, Box rect = std::nullopt) {
  auto request = check_request(action, url, rect, std::nullopt);
  if (!request) return std::unexpected(request.error());
  return run(surface, *request);
}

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

class RecordingSurface : public Surface {
 public:
  bool page = false;
  std::vector<std::string> calls;
  PageStatus shown;
  bool exists() override { return page; }
  Result<void> open(const std::string& url, const Rect& rect) override {
    calls.push_back("open " + url + " " + std::to_string(rect.width) + "x" + std::to_string(rect.height));
    page = true;
    return {};
  }
  Result<void> place(const Rect& rect) override {
    calls.push_back("place " + std::to_string(rect.x) + "," + std::to_string(rect.y));
    return {};
  }
  void focus() override { calls.push_back("focus"); }
  void set_visible(bool visible) override { calls.push_back(visible ? "show" : "hide"); }
  Result<void> history(bool back) override {
    calls.push_back(back ? "back" : "forward");
    return {};
  }
  Result<void> video_only(bool on) override {
    calls.push_back(on ? "video" : "page");
    return {};
  }
  Result<void> remote(std::string_view command) override {
    calls.push_back("remote " + std::string(command));
    return fail("web-page-failed");
  }
  void close() override {
    calls.push_back("close");
    page = false;
  }
  PageStatus status() override { return shown; }
};

TEST(StationPage, ActionsOnAPage) {
  RecordingSurface surface;
  EXPECT_EQ(act(&surface, "open", "https://station.example/", Box({{0, 0, 0.4, 300}})).value(), R"({"opened":true,"schemaVersion":1})");
  // A zero width keeps the page where it was.
  EXPECT_EQ(act(&surface, "place", std::nullopt, Box({{5, 6, 0, 100}})).value(), R"({"placed":true,"schemaVersion":1})");
  EXPECT_EQ(act(&surface, "place", std::nullopt, Box({{5, 6, 10, 100}})).value(), R"({"placed":true,"schemaVersion":1})");
  EXPECT_EQ(act(&surface, "back").value(), R"({"moved":true,"schemaVersion":1})");
  EXPECT_EQ(act(&surface, "play").error().code, "web-page-failed");
  EXPECT_EQ(act(&surface, "page").value(), R"({"schemaVersion":1,"videoOnly":false})");
  surface.shown = {"https://station.example/live", "Live\nNow " + std::string(200, 'x') + "\xc2\x85"};
  EXPECT_EQ(act(&surface, "status").value(),
            R"({"open":true,"schemaVersion":1,"title":"LiveNow )" + std::string(152, 'x') + R"(","url":"https://station.example/live"})");
  EXPECT_EQ(act(&surface, "close").value(), R"({"closed":true,"schemaVersion":1})");
  EXPECT_EQ(act(&surface, "status").value(), R"({"open":false,"schemaVersion":1})");
  EXPECT_EQ(surface.calls, (std::vector<std::string>{"open https://station.example/ 0x300", "focus", "place 5,6", "back",
                                                     "remote play", "page", "close"}));
}

}  // namespace
}  // namespace zorvex::platform::station_page
