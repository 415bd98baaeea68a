// Clicks the first mouse button at a point of the X screen through the XTest extension, as a
// user's click on the desktop window; the desktop end-to-end test runs it under Xvfb.
//
// usage: x_click X Y
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <charconv>
#include <cstdio>
#include <string_view>

namespace {

bool parse(std::string_view text, int& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  int x = 0;
  int y = 0;
  if (argc != 3 || !parse(argv[1], x) || !parse(argv[2], y)) {
    std::fputs("usage: x_click X Y\n", stderr);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("x_click: no display\n", stderr);
    return 1;
  }
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fputs("x_click: no XTest extension\n", stderr);
    XCloseDisplay(display);
    return 1;
  }
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  XTestFakeButtonEvent(display, 1, False, 10);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
