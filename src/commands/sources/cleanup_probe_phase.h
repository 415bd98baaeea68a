// The probe phase of a cleanup finish: the sealed round's probe targets checked over the
// network one at a time, under a budget of completed probes and of time. A target key or an
// (allowHttp, address) pair is probed once; probes of one origin are spaced apart, and an origin
// that asked to be left alone (or did not answer) is not probed again in this finish. While it
// waits the phase re-checks admission at every tick, so a cancelled request ends it promptly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "database/backup_gate.h"
#include "sources/cleanup_seal.h"

namespace zorvex::source_commands {

// What one probe observed. No status: no usable answer.
struct CleanupProbeOutcome {
  std::optional<std::uint16_t> status;
  bool content_recognized = false;
  bool transient = false;  // 429, 503, a Retry-After, or no answer
};

// One probe, blocking; it should end soon after `stop` is requested. An error fails the finish.
using CleanupProbe =
    std::function<Result<CleanupProbeOutcome>(const sources::CleanupProbeTarget&, std::stop_token)>;

struct ProbePhaseLimits {
  std::size_t probe_limit = sources::kCleanupProbeLimit;
  std::chrono::milliseconds budget{20'000};
  std::chrono::milliseconds origin_spacing{350};
  std::chrono::milliseconds tick{50};
};

// The origin ("scheme://host[:port]", "null" when opaque) of an address, none when it does not
// parse.
std::optional<std::string> probe_origin_key(std::string_view url);

// The results in the order the targets were taken, with the completed probe count and whether a
// budget ran out. Errors: "source-cleanup-target-key-invalid", "source-cleanup-clock-invalid",
// the admission's and the probe's codes.
Result<sources::CleanupApply> run_cleanup_probe_phase(
    const std::vector<sources::CleanupProbeTarget>& targets, const CleanupProbe& probe,
    const database::InterruptCheck& admit, const ProbePhaseLimits& limits = {});

}  // namespace zorvex::source_commands
