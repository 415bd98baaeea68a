// The commands over an account's stored live channel catalog: list_iptv_account_channels (the
// plain listing by channel id), query_iptv_account_channels (searched, filtered, sorted and
// anchored pages), list_iptv_account_countries (channels per country) and
// write_iptv_account_preferences (favourite, removal, category override; a committed removal
// stops that channel's playback). Each reads `request` and `requestId` and runs in the account
// frame: every storage step a job of its own connection (read-only for the reads; the
// preferences write under the storage writer lock after the backup gate, bound to the storage
// generation its prepare step read).
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::account_commands {

// Arguments `request` (ListRequest) and `requestId`; answers AccountMediaPage.
void list_iptv_account_channels(shell::App& app, shell::CommandCall& call);
// Arguments `request` (Query) and `requestId`; answers AccountChannelPage.
void query_iptv_account_channels(shell::App& app, shell::CommandCall& call);
// Arguments `request` (CountryRequest) and `requestId`; answers AccountCountries.
void list_iptv_account_countries(shell::App& app, shell::CommandCall& call);
// Arguments `request` (the preferences Request) and `requestId`; answers AccountPreferencesSaved.
void write_iptv_account_preferences(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::account_commands
