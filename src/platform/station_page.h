// The station page: an outside web site (a local station's own site, a schedule page) shown in a
// child webview over a rectangle the front end reserves, driven by the command `web_page`. Every
// action looks the page up on the window shell's page surface; a shell without one (the browser
// bridge, and the desktop window of this build) has no page, so "open" answers
// "web-page-unavailable" and the other actions answer as for an absent page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::platform::station_page {

enum class Action { Open, Place, Enter, Back, Forward, Status, Play, Mute, Video, Page, Show, Hide, Close };

// Left, top, width and height in physical pixels of the main window's client area, rounded.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct Request {
  Action action = Action::Status;
  std::string url;
  Rect rect;
};

// The four arguments as the command reads them: a missing url is the empty text, a missing rect
// four zeros. Error: "web-page-invalid" for a rect value outside 0 to 16384 (or not finite), a
// viewport value outside 1 to 16384, an unknown action, an address past 4096 bytes, or an
// "open" address that does not start with exactly "https://" and hold at least 8 bytes.
Result<Request> check_request(std::string_view action, const std::optional<std::string>& url,
                              const std::optional<std::array<double, 4>>& rect,
                              const std::optional<std::array<double, 2>>& viewport);

struct PageStatus {
  std::string url;
  std::string title;
};

// The child webview as the window shell offers it; every call runs on the window's loop.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual bool exists() = 0;
  // Creates the page on `url` over `rect` (the whole client area when its width or height is
  // below 1), replacing an existing one. Errors: "web-page-unavailable", "web-page-invalid",
  // "web-page-failed".
  virtual Result<void> open(const std::string& url, const Rect& rect) = 0;
  virtual Result<void> place(const Rect& rect) = 0;
  virtual void focus() = 0;
  virtual void set_visible(bool visible) = 0;
  // Each runs its script in the page's top document (history, the video-only or page mode, the
  // remote message with the page's token). Error: "web-page-failed".
  virtual Result<void> history(bool back) = 0;
  virtual Result<void> video_only(bool on) = 0;
  virtual Result<void> remote(std::string_view command) = 0;
  virtual void close() = 0;
  virtual PageStatus status() = 0;
};

// Runs one checked request on the surface (none: no page) and answers the JSON result:
// {"schemaVersion":1} with the action's boolean member, members in alphabetical order, or for
// "status" {"open":false,"schemaVersion":1} / {"open":true,"schemaVersion":1,"title":..,"url":..}.
Result<std::string> run(Surface* surface, const Request& request);

}  // namespace zorvex::platform::station_page
