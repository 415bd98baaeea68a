// The commands that hand the program on: the nearby download's start, and the share sheet with a
// text or with the program file itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/error.h"
#include "sharing/nearby_download/nearby_owner.h"

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::command_frame {
struct RequestScope;
}  // namespace zorvex::command_frame

namespace zorvex::sharing_commands {

// Starts a nearby share of the program file (or answers the running one's status).
void nearby_start(shell::App& app, shell::CommandCall& call);
// The start's work, also the first step of sending the program to a television.
boost::asio::awaitable<Result<sharing::nearby_download::NearbyStatus>> start_nearby_share(
    const command_frame::RequestScope& scope, std::shared_ptr<sharing::nearby_download::NearbyOwner> owner);
// {title, text} to the desktop's e-mail composer; {"shown": true}.
void share_text(shell::App& app, shell::CommandCall& call);
// The same with the program file attached, for a copy that may be handed on.
void share_app_file(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::sharing_commands
