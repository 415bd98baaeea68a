// The strict readers of the LAN request bodies, by the record reader: one JSON object (or a
// one-element array of one, for the pairing body) with exactly the keys named, each once, of the
// right type; only white space may follow. Strings must be valid UTF-8 and at most 127 arrays or
// objects may be open at once (the reader's bound); the connection caps a body at 2,048 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvex::sharing::lan {

// {"secret": text}
std::optional<std::string> read_pair_body(std::string_view body);
// {"paused": boolean}
std::optional<bool> read_heartbeat_body(std::string_view body);

struct ControlBody {
  std::uint64_t sequence = 0;
  std::uint64_t revision = 0;
  std::string action;  // "select", "next", "previous", "pause", "resume", "mute" or "volume"
  std::optional<std::string> channel_id;
  std::optional<bool> muted;
  std::optional<double> volume;
};

// One object with the members above (each at most once, the first three required; null is
// absent for the optional three); members of other names are skipped whatever their value, but
// no key may stand twice.
std::optional<ControlBody> parse_remote_control_body(std::string_view body);

}  // namespace zorvex::sharing::lan
