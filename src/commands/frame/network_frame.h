// The frame the network commands run in: admission, the request id's
// registration, the work on the runtime's network pool raced against the id's cancellation,
// and the release of the id on every path before the one reply.
//
// The work blocks its network thread (the discovery client is blocking) and watches the stop
// token it is handed: that token fires when the request id is cancelled (cancel_playlist, or the
// registry closing at shutdown) or when the runtime stops. A cancellation answers the call at
// once, without waiting for the work to notice: a name lookup in the system resolver cannot be
// interrupted, and its late result is then dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commands/frame/request_frame.h"
#include "shell/shell.h"

namespace zorvex::command_frame {

using NetworkWork = std::function<WorkReply(std::stop_token stop)>;

enum class NetworkAdmission {
  ClosingFlag,  // the closing flag alone: the registration counts the request as in flight
  Operation,    // enter_operation: the command counts as in flight until it has answered
};

struct RegisteredCommand {
  std::string request_id;
  NetworkAdmission admission = NetworkAdmission::ClosingFlag;
  std::string canceled_code = "canceled";
  // A step between admission and registration (the media session's client); its error is the
  // command's.
  std::function<Result<void>()> before_registration;
};

// Errors answered before the work: "application-closing", "request-lock" and the codes of
// register_request_id; after it: `canceled_code`, "request-lock" (the id could not be released:
// the work's outcome is dropped).
void run_registered(shell::App& app, shell::CommandCall& call, RegisteredCommand command, NetworkWork work);

// The work of a command without admission or request id, on the network pool; its stop token
// fires when the runtime stops.
void run_unregistered(shell::App& app, shell::CommandCall& call, NetworkWork work);

}  // namespace zorvex::command_frame
