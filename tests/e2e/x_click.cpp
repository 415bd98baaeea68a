// Clicks the first mouse button at a point of the X screen through the XTest extension, as a
// user's click on the desktop window, or resizes the screen's top-level windows, as a user
// dragging the window's edge would; the desktop end-to-end test runs it under Xvfb.
//
// usage: x_click X Y | x_click resize WIDTH HEIGHT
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

// Xvfb runs no window manager, so the top-level windows are the root's mapped children.
int resize(Display* display, int width, int height) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 1;
  int resized = 0;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    XResizeWindow(display, children[i], static_cast<unsigned>(width), static_cast<unsigned>(height));
    ++resized;
  }
  if (children != nullptr) XFree(children);
  XSync(display, False);
  return resized > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int x = 0;
  int y = 0;
  const bool resizing = argc == 4 && std::string_view(argv[1]) == "resize";
  const int first = resizing ? 2 : 1;
  if ((argc != 3 && !resizing) || !parse(argv[first], x) || !parse(argv[first + 1], y)) {
    std::fputs("usage: x_click X Y | x_click resize WIDTH HEIGHT\n", stderr);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("x_click: no display\n", stderr);
    return 1;
  }
  if (resizing) {
    const int result = resize(display, x, y);
    XCloseDisplay(display);
    if (result != 0) std::fputs("x_click: no window to resize\n", stderr);
    return result;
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
