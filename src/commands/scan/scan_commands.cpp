#include "commands/scan/scan_commands.h"

#include "common/command_arguments.h"
#include "shell/shell.h"

namespace zorvex::scan_commands {
namespace {

void reply(shell::CommandCall& call, std::string json) { std::move(call.resolver).resolve_json(std::move(json)); }

}  // namespace

void scan_batch_capabilities(shell::App&, shell::CommandCall& call) {
  reply(call, R"({"schemaVersion":1,"scanBatch":1})");
}

void scan_window_capabilities(shell::App&, shell::CommandCall& call) {
  reply(call, R"({"schemaVersion":1,"scanWindow":1,"maxChunks":4})");
}

void scan_checkpoint_capabilities(shell::App&, shell::CommandCall& call) {
  reply(call, R"({"schemaVersion":1,"advance":1,"packedReference":3})");
}

void scan_candidate_manifest_capabilities(shell::App&, shell::CommandCall& call) {
  reply(call, R"({"schemaVersion":1,"candidateManifest":1})");
}

std::string scan_resume_capabilities_reply(std::optional<std::uint8_t> window_version,
                                           std::optional<std::uint8_t> take_timing_version) {
  std::string text = R"({"schemaVersion":1,"boundedResume":1)";
  if (window_version == 2) {
    text += R"(,"commitWindow":{"schemaVersion":2,"maxObservations":240,"maxRequestBytes":1048576,)"
            R"("maxActiveProbes":16,"maxHeldRows":256,"maxCacheBytes":20971520,"publicationDelayMs":10000})";
    if (take_timing_version == 1) text += R"(,"takeTiming":{"schemaVersion":1,"maxCoolingDelayMs":60000})";
  }
  return text + "}";
}

void scan_resume_capabilities(shell::App&, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto window_version = args.optional<std::uint8_t>("windowVersion");
  if (!window_version) return shell::reject(std::move(call.resolver), window_version.error());
  const auto take_timing_version = args.optional<std::uint8_t>("takeTimingVersion");
  if (!take_timing_version) return shell::reject(std::move(call.resolver), take_timing_version.error());
  reply(call, scan_resume_capabilities_reply(*window_version, *take_timing_version));
}

}  // namespace zorvex::scan_commands
