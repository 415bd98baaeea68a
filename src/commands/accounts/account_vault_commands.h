// The account vault's commands: save_iptv_account (create or replace an account with its
// credentials), remove_iptv_account (the account, its secret file and its media pages) and
// list_iptv_accounts (every account with its sign-in state). Each runs in the account frame
// (account_frame.h); save and remove hold the account gate from their first step to their
// answer, the list takes no gate and no writer lock.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::account_commands {

// Arguments `request` (Put) and `requestId`; answers AccountSaveResult.
void save_iptv_account(shell::App& app, shell::CommandCall& call);
// Arguments `request` (Remove) and `requestId`; answers AccountRemoveResult.
void remove_iptv_account(shell::App& app, shell::CommandCall& call);
// Argument `requestId`; answers the AccountDescriptor array by name, then identifier.
void list_iptv_accounts(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::account_commands
