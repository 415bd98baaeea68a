// The child page surface a window shell may offer: one outside web page laid over a rectangle of
// the main window (the station page). The shell offers it as managed state (PageSurfaceSlot); what
// the page runs and which scripts it gets are the core's (platform/station_page.h), the widget is
// the shell's (station_page_surface.cpp in the desktop window; the browser bridge has none).
//
// Main thread only: every call, and every callback, runs on the window's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zorvex::shell {

// Left, top, width and height in physical pixels of the main window's client area.
struct PageRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A script put into every document the page loads, at its creation.
struct PageScript {
  std::string source;
  bool all_frames = false;  // false: the top document only
};

struct PageStatus {
  std::string url;
  std::string title;  // as the page's `document.title` answered, uncut; empty when unreadable
};

class PageSurface {
 public:
  virtual ~PageSurface() = default;
  virtual bool exists() = 0;
  // Creates the page on `url` over `rect` (the whole client area when its width or height is
  // below 1), replacing an existing one, with `scripts` injected in their order and the requests
  // that `blocking_rules` (JSON content-blocker rules) name refused. Errors: "web-page-invalid"
  // (the address does not parse), "web-page-failed".
  virtual Result<void> open(const std::string& url, const PageRect& rect, const std::vector<PageScript>& scripts,
                            const std::string& blocking_rules) = 0;
  virtual Result<void> place(const PageRect& rect) = 0;
  virtual void focus() = 0;
  virtual void set_visible(bool visible) = 0;
  // Runs `source` in the page's top document; its value is not read. Error: "web-page-failed".
  virtual Result<void> run_script(std::string_view source) = 0;
  virtual void close() = 0;
  // Reads the address and the title (waiting at most two seconds for the title) and calls `done`
  // once; without a page both are empty.
  virtual void status(std::move_only_function<void(PageStatus)> done) = 0;
};

// The managed state (App::manage) through which a window shell offers its page surface; absent
// where the shell has none. Registered before setup runs.
struct PageSurfaceSlot {
  std::shared_ptr<PageSurface> surface;
};

}  // namespace zorvex::shell
