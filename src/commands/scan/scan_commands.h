// The scan capability probes: the front end asks which optional scan features this core has
// before it uses them. Each answers at once with a constant the front end checks key by key; a
// missing probe switches the feature off there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::scan_commands {

void scan_batch_capabilities(shell::App& app, shell::CommandCall& call);
void scan_window_capabilities(shell::App& app, shell::CommandCall& call);
void scan_checkpoint_capabilities(shell::App& app, shell::CommandCall& call);
void scan_candidate_manifest_capabilities(shell::App& app, shell::CommandCall& call);
// Arguments windowVersion and takeTimingVersion (u8, optional).
void scan_resume_capabilities(shell::App& app, shell::CommandCall& call);

// The reply of scan_resume_capabilities for the versions the front end asked about.
std::string scan_resume_capabilities_reply(std::optional<std::uint8_t> window_version,
                                           std::optional<std::uint8_t> take_timing_version);

}  // namespace zorvex::scan_commands
