// The on-demand commands of a provider account: account_vod_list (a section's categories, or
// the films or series of one category), account_vod_details (a film's or a series' details)
// and account_series_info (a series' episodes). Each loads the account for itself
// (`run_vod_request`), asks the provider's player_api.php once and answers a checked reduction
// of the reply; nothing is stored and no gate is taken, so several run side by side.
//
// The deadlines and the network are production's unless the application manages an
// accounts::VodRequestSettings (tests do); without one the network is the test reroute of
// account_network_from_environment, when set.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "accounts/account_vod.h"
#include "commands/frame/request_frame.h"
#include "common/error.h"

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::account_commands {

// The account of one on-demand request (the on-demand playback start uses it too): the vault
// directory ("account-vault-path-unavailable"), the sign-in check at `revision` in a storage
// job ("account-reference-invalid", "account-sign-in-required", "account-removed",
// "account-revision-conflict", storage codes), the admission, the secret read
// ("account-sign-in-required", "account-vault-worker-failed", transport codes), and the vault
// row read again under the same storage generation ("scan-manifest-root-changed",
// "account-removed", "account-revision-conflict"). A lost job: "scan-manifest-worker-failed".
boost::asio::awaitable<Result<accounts::VodAccountAccess>> run_vod_request(const command_frame::RequestScope& scope,
                                                                           const std::string& account_id,
                                                                           std::int64_t revision);

// The settings the application manages, or production's with the environment's network.
accounts::VodRequestSettings vod_request_settings(const shell::App& app);

// Arguments `request` (VodListRequest) and `requestId`; answers VodList.
void account_vod_list(shell::App& app, shell::CommandCall& call);
// Arguments `request` (VodDetailsRequest) and `requestId`; answers VodDetailsResult.
void account_vod_details(shell::App& app, shell::CommandCall& call);
// Arguments `request` (VodSeriesRequest) and `requestId`; answers SeriesInfo.
void account_series_info(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::account_commands
