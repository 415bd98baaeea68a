// A resume take, whole: the reservations of up to `limit` candidates of an open plan (waiting out a
// short cooling of their origins, or reporting it when the take is timed), each candidate read
// from its authenticated manifest page under the plan's storage generation, and the reply of
// their rows within 1 MiB, the candidates held in the plan's take cache until the front end
// settles them. Blocking: runs on the blocking pool with the request's admission.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "scan/resume_registry.h"
#include "scan/resume_take_rows.h"
#include "scan/storage_steps.h"

namespace zorvex::scan {

struct TakeRequest {
  std::uint8_t schema_version = 0;
  std::string plan_id;
  std::uint64_t limit = 0;
  std::vector<std::string> blocked_origins;
  std::optional<std::uint8_t> take_timing_version;
};

// The take reply's JSON text. Errors: "scan-resume-take-invalid", "scan-resume-clock-invalid",
// "scan-resume-cache-full", "scan-resume-candidate-too-large", the request's admission codes,
// those of the plan lookup, the take's plan steps, the storage steps and the page protection.
Result<std::string> take_resume_candidates(const StepScope& job, const std::shared_ptr<ScanResumeRegistry>& registry,
                                           const TakeRequest& request);

// Appends the taken row to the reply when the owner's held bytes, `pending_bytes` (the rows this
// take already accepted) and the row's own held size stay within the held budget and the reply's
// text within 1 MiB; otherwise the row's addresses are wiped and the answer is false.
Result<bool> accept_take_row(const ResumeLease& lease, TakeReply& reply, std::uint64_t pending_bytes,
                             TakenCandidate& taken);

// A take that accepted no row: capacityBlocked when a schema-2 owner already holds rows and the
// take is untimed or met the capacity limits; otherwise, when the pass `reserved` candidates that
// did not fit, "scan-resume-candidate-too-large" (schema 2) or "scan-resume-cache-full" (schema 1).
Result<void> answer_empty_take(const ResumeLease& lease, const TakeRequest& request, bool capacity_pressure,
                               bool reserved, TakeReply& reply);

}  // namespace zorvex::scan
