// The cast commands of receiver discovery: discover (with its cancel in sharing_commands.h), the
// warnings of the last committed discovery, the network scope, the validation that issues a
// cast handle, and the registration of a receiver typed in by address. Each runs the casting
// frame (application admission, capability admission, casting admission and in-flight guard)
// before the work in src/sharing/casting/cast_discovery.h.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::sharing_commands {

void cast_discover(shell::App& app, shell::CommandCall& call);             // {requestId}
void cast_discovery_warnings(shell::App& app, shell::CommandCall& call);   // no arguments; never fails
void cast_network_scope(shell::App& app, shell::CommandCall& call);        // no arguments
void cast_validate_receiver(shell::App& app, shell::CommandCall& call);    // {deviceId, expectedNetwork, allowUnverifiedIdentity}
void cast_register_receiver(shell::App& app, shell::CommandCall& call);    // {address, name}

}  // namespace zorvex::sharing_commands
