// The strict readers of the LAN request bodies: one JSON object (or a one-element array of one,
// for the pairing body) with exactly the keys named, each once, of the right type; only white
// space may follow.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvex::sharing::lan {

// {"secret": text}
std::optional<std::string> read_pair_body(std::string_view body);
// {"paused": boolean}
std::optional<bool> read_heartbeat_body(std::string_view body);

}  // namespace zorvex::sharing::lan
