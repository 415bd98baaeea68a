// The viewing wake (keep-screen-on) adapter state, the receipt of set_viewing_active: a record
// table (common/record.h) whose writer gives compact JSON with the keys in the order declared
// here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/record.h"

namespace zorvex::playback {

struct ViewingWakeState {
  std::uint32_t schema_version = 1;
  std::string adapter_version = "viewing-wake-v1";
  bool requested_active = false;
  bool foreground = false;
  // null, not false: unset, or no such setting on this platform.
  std::optional<bool> window_keep_screen_on;
  std::optional<bool> web_view_keep_screen_on;
  std::optional<bool> decor_keep_screen_on;
  std::string platform = "linux";
};

// The state before the adapter has done anything: in the background, every setting unset.
ViewingWakeState initial_viewing_wake_state(bool requested_active);

}  // namespace zorvex::playback

namespace zorvex::record {

template <>
struct RecordInfo<playback::ViewingWakeState> {
  using R = playback::ViewingWakeState;
  static constexpr std::string_view name = "ViewingWakeState";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("adapterVersion", &R::adapter_version),
      field("requestedActive", &R::requested_active), field("foreground", &R::foreground),
      field("windowKeepScreenOn", &R::window_keep_screen_on, Presence::Optional, Absent::Null),
      field("webViewKeepScreenOn", &R::web_view_keep_screen_on, Presence::Optional, Absent::Null),
      field("decorKeepScreenOn", &R::decor_keep_screen_on, Presence::Optional, Absent::Null),
      field("platform", &R::platform));
};

}  // namespace zorvex::record
