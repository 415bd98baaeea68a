// The desktop window's station page: a second WebKit view, labelled "station-page", laid over the
// main view in the window's overlay at the rectangle the core asks for. It shares the window's
// web context (cookies, cache) but none of the main view's content: no script-message handler,
// no shell script, so it can call no command. It is a viewer: https only, no new windows (an
// https one loads in place), no dialogs, context menu, developer tools, permissions or full
// screen of its own.
#pragma once

#include <memory>
#include <string>

#include "shell/page_surface.h"

typedef struct _GtkOverlay GtkOverlay;
typedef struct _WebKitWebContext WebKitWebContext;

namespace zorvex::shell {

inline constexpr const char* kStationPageLabel = "station-page";

// Where the page sits in the overlay, in the widget's (logical) pixels.
struct WidgetBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The box for a rectangle in physical pixels at the window's scale factor (at least 1): each
// value divided by the scale and rounded; a rectangle whose width or height is below 1 covers
// the whole client area (`client_width` x `client_height`, logical pixels) from its corner. A
// given width or height stays at least one pixel.
WidgetBox widget_box(const PageRect& rect, int scale, int client_width, int client_height);

// The surface over `overlay`'s main child. Without the overlay (its window gone) opening fails.
// The compiled blocking rules are kept in `filter_directory`.
std::unique_ptr<PageSurface> make_station_page_surface(GtkOverlay* overlay, WebKitWebContext* context,
                                                       const std::string& filter_directory);

// A test-only hook: with VYT_TEST_STATION_PAGE_CERT set to a PEM file, that certificate is
// accepted for https pages of 127.0.0.1 (a loopback server's own certificate); unset, nothing
// changes. A file that does not read is reported on stderr and ignored.
void allow_test_certificate(WebKitWebContext* context);

}  // namespace zorvex::shell
