/*
 * Answers five capability probes with JSON text from inside the handler, using neither the App nor
 * any storage. Four of them pass a constant object through one shared helper. The resume probe
 * first reads two optional version numbers and leaves its text to a separate function that needs
 * no call. Each handler consumes the call's resolver once, by a resolve or a reject, so nothing
 * may answer the call afterwards.
 */
#include "commands/scan/scan_commands.h"

#include <boost/json/object.hpp>

#include "common/command_arguments.h"
#include "common/json/writer.h"
#include "shell/shell.h"

namespace zorvex::scan_commands {
namespace {

// A probe's payload is a generic object, written with its members in ascending byte order of
// their names (json_value_to_text), whatever order they are named in here.
void reply(shell::CommandCall& call, const boost::json::object& payload) {
  std::move(call.resolver).resolve_json(json::json_value_to_text(payload));
}

}  // namespace

void scan_batch_capabilities(shell::App&, shell::CommandCall& call) {
  reply(call, {{"schemaVersion", 1}, {"scanBatch", 1}});
}

void scan_window_capabilities(shell::App&, shell::CommandCall& call) {
  reply(call, {{"schemaVersion", 1}, {"scanWindow", 1}, {"maxChunks", 4}});
}

void scan_checkpoint_capabilities(shell::App&, shell::CommandCall& call) {
  reply(call, {{"schemaVersion", 1}, {"advance", 1}, {"packedReference", 3}});
}

void scan_candidate_manifest_capabilities(shell::App&, shell::CommandCall& call) {
  reply(call, {{"schemaVersion", 1}, {"candidateManifest", 1}});
}

std::string scan_resume_capabilities_reply(std::optional<std::uint8_t> window_version,
                                           std::optional<std::uint8_t> take_timing_version) {
  boost::json::object payload{{"schemaVersion", 1}, {"boundedResume", 1}};
  // An empty optional never equals a number, so an absent version adds nothing, just like a
  // version other than 2. Asked with 1, the reply keeps only schemaVersion and boundedResume.
  if (window_version == 2) {
    payload["commitWindow"] = {{"schemaVersion", 2},    {"maxObservations", 240},  {"maxRequestBytes", 1048576},
                               {"maxActiveProbes", 16}, {"maxHeldRows", 256},      {"maxCacheBytes", 20971520},
                               {"publicationDelayMs", 10000}};
  }
  if (take_timing_version == 1) {
    payload["takeTiming"] = {{"schemaVersion", 1}, {"maxCoolingDelayMs", 60000}};
  }
  return json::json_value_to_text(payload);
}

void scan_resume_capabilities(shell::App&, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto window_version = args.optional<std::uint8_t>("windowVersion");
  // The outer result fails only for an argument that cannot be read, such as 256 for a u8; absent
  // or null succeeds with an empty optional. windowVersion is checked first, so its error is the
  // one reported when both are bad.
  if (!window_version) return shell::reject(std::move(call.resolver), window_version.error());
  const auto take_timing_version = args.optional<std::uint8_t>("takeTimingVersion");
  if (!take_timing_version) return shell::reject(std::move(call.resolver), take_timing_version.error());
  std::move(call.resolver).resolve_json(scan_resume_capabilities_reply(*window_version, *take_timing_version));
}

}  // namespace zorvex::scan_commands
