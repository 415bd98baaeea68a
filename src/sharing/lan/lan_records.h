// The JSON forms of the LAN share server: the request bodies it reads, the replies it writes and
// the remote-control command the host takes. Module-internal (it brings in the record reader);
// the types themselves live in lan_state.h and lan_bodies.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.h"
#include "sharing/lan/lan_bodies.h"
#include "sharing/lan/lan_state.h"

namespace zorvex::sharing::lan {

struct PairBody {
  std::string secret;
};

struct HeartbeatBody {
  bool paused = false;
};

struct PairReply {
  bool paired = true;
  std::string viewer_id;
  std::string role;  // "viewer" or "controller"
  std::uint64_t lease_milliseconds = 0;
};

// The state poll's answer: both null while nothing is published.
struct RelayMedia {
  std::optional<std::uint64_t> revision;
  std::optional<std::string> media_path;
};

struct ControlApplied {
  std::string command_id;
  bool applied = true;
};

struct LanErrorBody {
  std::string error;
};

}  // namespace zorvex::sharing::lan

namespace zorvex::record {

template <>
struct RecordInfo<sharing::lan::ControllerChannel> {
  static constexpr std::string_view name = "ControllerChannel";
  static constexpr auto members = std::make_tuple(field("id", &sharing::lan::ControllerChannel::id),
                                                  field("name", &sharing::lan::ControllerChannel::name));
};

template <>
struct RecordInfo<sharing::lan::PairBody> {
  static constexpr std::string_view name = "PairBody";
  static constexpr auto members = std::make_tuple(field("secret", &sharing::lan::PairBody::secret));
};

template <>
struct RecordInfo<sharing::lan::HeartbeatBody> {
  static constexpr std::string_view name = "HeartbeatBody";
  static constexpr auto members = std::make_tuple(field("paused", &sharing::lan::HeartbeatBody::paused));
};

// Other members are skipped (a newer viewer page may send more); the action is checked after
// reading, against the seven the host applies.
template <>
struct RecordInfo<sharing::lan::ControlBody> {
  using B = sharing::lan::ControlBody;
  static constexpr std::string_view name = "ControlBody";
  static constexpr auto members =
      std::make_tuple(field("sequence", &B::sequence), field("revision", &B::revision), field("action", &B::action),
                      field("channelId", &B::channel_id), field("muted", &B::muted), field("volume", &B::volume));
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};

template <>
struct RecordInfo<sharing::lan::PairReply> {
  using R = sharing::lan::PairReply;
  static constexpr std::string_view name = "PairReply";
  static constexpr auto members = std::make_tuple(field("paired", &R::paired), field("viewerId", &R::viewer_id),
                                                  field("role", &R::role),
                                                  field("leaseMilliseconds", &R::lease_milliseconds));
};

template <>
struct RecordInfo<sharing::lan::RelayMedia> {
  using R = sharing::lan::RelayMedia;
  static constexpr std::string_view name = "RelayMedia";
  static constexpr auto members =
      std::make_tuple(field("revision", &R::revision, Presence::Optional, Absent::Null),
                      field("mediaPath", &R::media_path, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<sharing::lan::ControlApplied> {
  using R = sharing::lan::ControlApplied;
  static constexpr std::string_view name = "ControlApplied";
  static constexpr auto members = std::make_tuple(field("commandId", &R::command_id), field("applied", &R::applied));
};

template <>
struct RecordInfo<sharing::lan::LanErrorBody> {
  static constexpr std::string_view name = "LanErrorBody";
  static constexpr auto members = std::make_tuple(field("error", &sharing::lan::LanErrorBody::error));
};

// The optional members are left out when absent, and so is the list outside "next" and
// "previous" (the host then knows no scope applies).
template <>
struct RecordInfo<sharing::lan::RemoteControlCommand> {
  using C = sharing::lan::RemoteControlCommand;
  static constexpr std::string_view name = "RemoteControlCommand";
  static constexpr auto members =
      std::make_tuple(field("commandId", &C::command_id), field("sequence", &C::sequence),
                      field("revision", &C::revision), field("action", &C::action),
                      field("channelId", &C::channel_id), field("muted", &C::muted), field("volume", &C::volume),
                      field("allowedChannelIds", &C::allowed_channel_ids));
};

}  // namespace zorvex::record
