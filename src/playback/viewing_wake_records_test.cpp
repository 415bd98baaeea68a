// The viewing wake receipt: unset keep-screen-on settings are null, not false.
#include "playback/viewing_wake_records.h"

#include <gtest/gtest.h>

namespace zorvex::playback {
namespace {

TEST(ViewingWakeRecords, UnsetSettingsAreNullAndSetOnesTheirValue) {
  const ViewingWakeState wake = initial_viewing_wake_state(true);
  // A copy of the first state, so requestedActive is true in both texts and only the members
  // assigned below differ. webView stays unset, which puts false, null and true side by side in
  // one receipt.
  ViewingWakeState set = wake;
  set.foreground = true;
  // An optional that holds false is still set, so it must be written as false and not as null.
  set.window_keep_screen_on = false;
  set.decor_keep_screen_on = true;
  EXPECT_EQ(record::write_text(wake),
            R"({"schemaVersion":1,"adapterVersion":"viewing-wake-v1","requestedActive":true,"foreground":false,)"
            R"("windowKeepScreenOn":null,"webViewKeepScreenOn":null,"decorKeepScreenOn":null,"platform":"linux"})");
  EXPECT_EQ(record::write_text(set),
            R"({"schemaVersion":1,"adapterVersion":"viewing-wake-v1","requestedActive":true,"foreground":true,)"
            R"("windowKeepScreenOn":false,"webViewKeepScreenOn":null,"decorKeepScreenOn":true,"platform":"linux"})");
}

}  // namespace
}  // namespace zorvex::playback
