/*
 * Checks progress reports and decides which become events. Starting fills a state that the caller
 * keeps and passes to each advance, which validates the report, records it and then returns a
 * payload or nothing. Advancing does not consult the enabled flag, so the caller has to.
 */
#include "sources/activation_progress.h"

namespace zorvex::sources {
namespace {

using scan::CandidatePreparationPhase;
using scan::SourceActivationProgress;

bool event_request_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Error progress_invalid() { return Error{"source-activation-progress-invalid"}; }

}  // namespace

ActivationProgressState start_activation_progress(std::string_view request_id, std::uint64_t root_generation,
                                                  std::uint64_t total) {
  ActivationProgressState state;
  state.enabled = event_request_id(request_id) && total <= kProgressCandidateLimit;
  state.request_id = std::string(request_id);
  state.root_generation = root_generation;
  state.total = total;
  return state;
}

Result<std::optional<SourceActivationProgress>> advance_activation_progress(ActivationProgressState& state,
                                                                            std::uint64_t prepared, bool sealing,
                                                                            std::uint64_t elapsed_ms) {
  const auto phase = sealing ? CandidatePreparationPhase::Sealing : CandidatePreparationPhase::Preparing;
  // Refusals come before any assignment, which keeps the state intact. With a total of 100,
  // sealing at 99 is refused.
  if ((sealing && prepared != state.total) || prepared > state.total || elapsed_ms < state.last_elapsed_ms) {
    return std::unexpected(progress_invalid());
  }
  // The first report has no predecessor, so even a count of 0 is sent.
  if (state.reported) {
    if (prepared < state.last_prepared ||
        (state.last_phase == CandidatePreparationPhase::Sealing && phase != CandidatePreparationPhase::Sealing)) {
      return std::unexpected(progress_invalid());
    }
    const bool same_phase = state.last_phase == phase;
    const bool same_count = prepared == state.last_prepared;
    state.last_prepared = prepared;
    state.last_phase = phase;
    state.last_elapsed_ms = elapsed_ms;
    if (same_count && same_phase) return std::optional<SourceActivationProgress>{};
  } else {
    state.reported = true;
    state.last_prepared = prepared;
    state.last_phase = phase;
    state.last_elapsed_ms = elapsed_ms;
  }
  // After an event at 1,000 ms, a preparing report at 1,249 is held back and one at 1,250 passes;
  // sealing is not throttled. A held count is not queued, and repeating it later sends nothing.
  if (phase == CandidatePreparationPhase::Preparing && state.emitted_at_ms &&
      elapsed_ms - *state.emitted_at_ms < kProgressThrottleMs) {
    return std::optional<SourceActivationProgress>{};
  }
  state.emitted_at_ms = elapsed_ms;
  return std::optional<SourceActivationProgress>(SourceActivationProgress{
      1, state.request_id, record::DecimalU64{state.root_generation}, prepared, state.total, phase});
}

}  // namespace zorvex::sources
