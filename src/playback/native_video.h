// The native video request: the core's side of a player surface drawn over a rectangle of the
// window. This system has no such surface; the request is checked completely and a request that
// passes every check is answered "native-video-unavailable". The check of an "open" compares its
// address with what a playback owner currently serves, so a surface could only ever play what
// the core itself relays.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::playback {

// The live buffer preference of a call: automatic, or a target buffer in seconds.
struct BufferAuto {};
struct BufferManual {
  std::uint8_t target_seconds = 0;
};
using BufferPreference = std::variant<BufferAuto, BufferManual>;

struct NativeVideoRequest {
  std::string action;
  std::uint64_t session = 0;
  std::optional<std::string> url;
  std::optional<std::array<double, 4>> rect;            // left, top, width, height in CSS pixels
  std::optional<std::array<std::int32_t, 2>> viewport;  // width, height in CSS pixels
  std::optional<std::uint64_t> position_ms;
  std::optional<double> volume;
  std::optional<std::string> track;
  std::optional<bool> hls;
  std::optional<bool> archive;
  std::optional<bool> account_live;
  std::optional<bool> public_live;
  std::optional<double> rate;
  std::optional<std::uint64_t> stream_ms;
  std::optional<bool> playing;
  std::optional<BufferPreference> live_buffer;
};

// Which owner's served address an "open" is compared with: the account proxy for accountLive,
// else the archive proxy for archive, else the native live relay for hls or publicLive.
enum class NativeVideoSourceOwner : std::uint8_t { None, AccountProxy, ArchiveProxy, NativeLive };
NativeVideoSourceOwner native_video_source_owner(const NativeVideoRequest& request);

// The address shape of an account proxy's media: http://127.0.0.1:<port>/account/<64 hex>/media/<64 hex>,
// without user, password, query or fragment.
bool is_account_media_address(std::string_view url);

// The checks in their fixed order; `known_source` is the address the owner named by the request
// serves now (nothing when none). Errors: "native-video-invalid", "native-video-source-refused"
// (an "open" whose address does not match).
Result<void> validate_native_video_request(const NativeVideoRequest& request,
                                           const std::optional<std::string>& known_source);

}  // namespace zorvex::playback

namespace zorvex::record {

template <>
struct RecordInfo<playback::BufferAuto> {
  static constexpr std::string_view name = "BufferPreference::Auto";
  static constexpr auto members = std::make_tuple();
};

template <>
struct RecordInfo<playback::BufferManual> {
  static constexpr std::string_view name = "BufferPreference::Manual";
  static constexpr auto members = std::make_tuple(field("targetSeconds", &playback::BufferManual::target_seconds));
};

template <>
struct TaggedInfo<playback::BufferPreference> {
  static constexpr std::string_view name = "BufferPreference";
  static constexpr std::string_view tag = "mode";
  static constexpr std::array<std::string_view, 2> names = {"auto", "manual"};
};

template <>
struct RecordInfo<playback::NativeVideoRequest> {
  using R = playback::NativeVideoRequest;
  static constexpr std::string_view name = "Request";
  static constexpr auto members = std::make_tuple(
      field("action", &R::action), field("session", &R::session),
      field("url", &R::url, Presence::Optional, Absent::Omit),
      field("rect", &R::rect, Presence::Optional, Absent::Omit),
      field("viewport", &R::viewport, Presence::Optional, Absent::Omit),
      field("positionMs", &R::position_ms, Presence::Optional, Absent::Omit),
      field("volume", &R::volume, Presence::Optional, Absent::Omit),
      field("track", &R::track, Presence::Optional, Absent::Omit),
      field("hls", &R::hls, Presence::Optional, Absent::Omit),
      field("archive", &R::archive, Presence::Optional, Absent::Omit),
      field("accountLive", &R::account_live, Presence::Optional, Absent::Omit),
      field("publicLive", &R::public_live, Presence::Optional, Absent::Omit),
      field("rate", &R::rate, Presence::Optional, Absent::Omit),
      field("streamMs", &R::stream_ms, Presence::Optional, Absent::Omit),
      field("playing", &R::playing, Presence::Optional, Absent::Omit),
      field("liveBuffer", &R::live_buffer, Presence::Optional, Absent::Omit));
};

}  // namespace zorvex::record
