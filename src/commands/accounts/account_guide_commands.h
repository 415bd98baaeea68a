// The account guide commands. refresh_iptv_account_guide downloads the provider's XMLTV guide
// (the panel's "xmltv.php", or the guide a playlist names in its header line) into a temporary
// file, reads it and replaces the account's stored guide, holding the process-wide guide owner
// permit from its first step to its answer ("account-guide-busy" for a second refresh). The four
// reads answer from the stored guide without the permit, one storage job each:
// read_iptv_account_guide_status (the summary or null), read_iptv_account_guide_channels,
// read_iptv_account_guide_listed and read_iptv_account_guide_programs. All run in the account
// frame (account_frame.h); the provider's deadline and network are as for the catalog commands.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::account_commands {

// Arguments `request` (RefreshRequest) and `requestId`; answers AccountGuideStatus.
void refresh_iptv_account_guide(shell::App& app, shell::CommandCall& call);
// Arguments `request` (ReadRequest) and `requestId`.
void read_iptv_account_guide_status(shell::App& app, shell::CommandCall& call);
void read_iptv_account_guide_channels(shell::App& app, shell::CommandCall& call);
void read_iptv_account_guide_listed(shell::App& app, shell::CommandCall& call);
void read_iptv_account_guide_programs(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::account_commands
