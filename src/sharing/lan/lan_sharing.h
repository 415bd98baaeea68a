// What the host's front end does with a running LAN share server: hand out view-only or
// controller invitations, list the paired devices and disconnect one. Each step takes the
// server slot, then the run's state lock, and holds the state only for synchronous work.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "sharing/lan/lan_manager.h"
#include "sharing/lan/lan_state.h"

namespace zorvex::sharing::lan {

// The grant of a controller invitation: 1 to 100,000 channel ids (each 1 to 256 bytes without
// control characters, 1,048,576 bytes in all) and their optional labels. Errors:
// "controller-channel-scope-invalid", "controller-labels-invalid".
Result<ControllerGrant> controller_grant(const std::vector<std::string>& channel_ids,
                                         const std::vector<ControllerChannel>& labels);

// A new single-use invitation code (64 hex); a grant makes the next paired browser a
// controller, none clears a pending controller invitation. Errors: "lan-not-running",
// "lan-state-unavailable", "lan-entropy-unavailable", "invite-refused".
boost::asio::awaitable<Result<std::string>> lan_invite(std::shared_ptr<LanManager> manager,
                                                       std::optional<ControllerGrant> grant);

// The viewer ids of the paired browsers (never their cookies). Errors: "lan-not-running",
// "lan-state-unavailable".
boost::asio::awaitable<Result<std::vector<std::string>>> lan_viewers(std::shared_ptr<LanManager> manager);

// Disconnects the browser of that viewer id; an unknown id changes nothing. Errors:
// "lan-not-running", "lan-state-unavailable", a consumer-registry code.
boost::asio::awaitable<Result<void>> lan_revoke(std::shared_ptr<LanManager> manager, std::string viewer_id);

struct SharedMedia {
  std::uint64_t revision = 0;
  std::string media_id;
};

// Publishes the channel the host plays (an absolute http or https address, 8,192 bytes at most;
// plain http only when the run allows it). Errors: "lan-publication-invalid",
// "upstream-url-refused", "lan-not-running", "lan-state-unavailable", "lan-upstream-http-denied",
// "lan-obsolete-host-generation", "lan-entropy-unavailable", "publication-refused",
// "revision-exhausted", a consumer-registry code, an admission code of the pairing host.
boost::asio::awaitable<Result<SharedMedia>> lan_publish(std::shared_ptr<LanManager> manager, std::string url,
                                                        std::optional<std::uint64_t> generation);

struct SelectionChange {
  std::uint64_t generation = 0;
  std::uint64_t publication_revision = 0;
};

// The host's playback selection moved on: the publication is withdrawn unless preserved, and
// pending commands are dropped except the one named (which stays active). Errors:
// "lan-host-generation-invalid", "lan-not-running", "lan-state-unavailable",
// "lan-obsolete-host-generation", "control-command-inactive", a consumer-registry code.
boost::asio::awaitable<Result<SelectionChange>> lan_selection_changed(std::shared_ptr<LanManager> manager,
                                                                      std::uint64_t generation,
                                                                      std::optional<std::string> command_id,
                                                                      bool preserve_publication);

// Whether a pending remote-control command may still be applied: before its deadline, under the
// current publication, its controller still granted and paired with a live session. False when
// no server runs or the state is unavailable.
boost::asio::awaitable<bool> lan_control_active(std::shared_ptr<LanManager> manager, std::string command_id);
// Whether the pending command's controller may select that channel now (sessions not consulted).
boost::asio::awaitable<bool> lan_control_allows(std::shared_ptr<LanManager> manager, std::string command_id,
                                                std::string channel_id);
// The next queued command within 250 ms, if any and still active. Errors: "lan-not-running".
boost::asio::awaitable<Result<std::optional<RemoteControlCommand>>> lan_next_control(std::shared_ptr<LanManager> manager);
// Tells the command's controller whether it was applied (only while still active); the answer is
// what the controller was told. Errors: "lan-not-running", "lan-state-unavailable".
boost::asio::awaitable<Result<bool>> lan_acknowledge_control(std::shared_ptr<LanManager> manager, std::string command_id,
                                                             bool applied);

// The command as the host receives it: commandId, sequence, revision, action, then channelId,
// muted, volume when present and allowedChannelIds when not empty.
std::string write_remote_control_json(const std::optional<RemoteControlCommand>& command);

}  // namespace zorvex::sharing::lan
