// The commands that reach an account's provider: inspect_iptv_account (signs in and acquires
// the live catalog, stores nothing, answers a short report) and refresh_iptv_account (acquires
// the live catalog and swaps it for the account's stored one as protected media pages). Both
// run in the account frame (account_frame.h); the refresh holds the account gate from its
// first step to its answer, the inspection takes no gate and writes nothing.
//
// The acquisition's deadline and network are production's unless the application manages an
// accounts::LiveCatalogSettings (tests do); without one the network is the test reroute of
// account_network_from_environment, when set.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::account_commands {

// Arguments `request` (InspectRequest) and `requestId`; answers AccountInspection.
void inspect_iptv_account(shell::App& app, shell::CommandCall& call);
// Arguments `request` (InspectRequest) and `requestId`; answers AccountRefreshResult.
void refresh_iptv_account(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::account_commands
