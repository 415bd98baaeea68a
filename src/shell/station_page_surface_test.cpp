// Where the station page sits in the window: the core's physical pixels at the window's scale.
#include "shell/station_page_surface.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvex::shell {
namespace {

// The box order x, y, width, height matches the fields of WidgetBox, so each row reads as one
// rectangle in and one out.
TEST(StationPageSurface, BoxInTheWindowsPixels) {
  struct Case {
    const char* name;
    PageRect rect;
    int scale;
    std::vector<int> box;
  };
  // At scale 2 the odd values 101, 51, 1281 and 721 give halves such as 50.5, which pins rounding
  // upwards. At scale 3 a width of 1 becomes 0.33 and would vanish without the one-pixel floor.
  const std::vector<Case> cases = {
      {"scale 1 as given", {10, 20, 640, 360}, 1, {10, 20, 640, 360}},
      {"scale 2 halves and rounds", {101, 51, 1281, 721}, 2, {51, 26, 641, 361}},
      {"a one-pixel page stays one pixel", {3, 3, 1, 1}, 3, {1, 1, 1, 1}},
      {"no width covers the client area", {40, 50, 0, 300}, 2, {0, 0, 1280, 800}},
      {"no height covers the client area", {40, 50, 300, 0}, 1, {0, 0, 1280, 800}},
      {"a scale below 1 counts as 1", {7, 8, 9, 10}, 0, {7, 8, 9, 10}},
  };
  for (const auto& k : cases) {
    const WidgetBox box = widget_box(k.rect, k.scale, 1280, 800);
    EXPECT_EQ((std::vector<int>{box.x, box.y, box.width, box.height}), k.box) << k.name;
  }
}

}  // namespace
}  // namespace zorvex::shell
