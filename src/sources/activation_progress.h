// How an activation reports its progress to the front end: "source-activation-progress" events
// while the manifest's pages are stored ("preparing") and once before the seal ("sealing"). The
// reporter is a small state machine fed with elapsed times, so its ordering and throttling are
// tested without clocks or windows; a report that would go backwards is dropped, never sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "scan/candidate_manifest_records.h"

namespace zorvex::sources {

inline constexpr std::uint64_t kProgressThrottleMs = 250;
inline constexpr std::uint64_t kProgressCandidateLimit = 100'000;

struct ActivationProgressState {
  bool enabled = false;
  std::string request_id;
  std::uint64_t root_generation = 0;
  std::uint64_t total = 0;
  bool reported = false;
  std::uint64_t last_prepared = 0;
  scan::CandidatePreparationPhase last_phase = scan::CandidatePreparationPhase::Preparing;
  std::uint64_t last_elapsed_ms = 0;
  std::optional<std::uint64_t> emitted_at_ms;
};

// A reporter that sends events only for a request id of 1 to 128 ASCII letters, digits, "_" and
// "-", and at most 100,000 candidates.
ActivationProgressState start_activation_progress(std::string_view request_id, std::uint64_t root_generation,
                                                  std::uint64_t total);

// The payload to send now, none (unchanged, or a "preparing" report within 250 ms of the last
// event), or "source-activation-progress-invalid" (state unchanged) for a report that goes
// backwards or seals early.
Result<std::optional<scan::SourceActivationProgress>> advance_activation_progress(ActivationProgressState& state,
                                                                            std::uint64_t prepared, bool sealing,
                                                                            std::uint64_t elapsed_ms);

}  // namespace zorvex::sources
