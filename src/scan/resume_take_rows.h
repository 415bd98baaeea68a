// The rows of a resume take: a reserved candidate, its decoded manifest record and its manifest
// entry turned into the row the front end gets and the copy the plan keeps until the candidate is
// settled. Both carry the stream addresses; wipe_take_row clears the reply's copy.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>

#include "common/error.h"
#include "scan/candidate_manifest_records.h"
#include "scan/resume_owner.h"
#include "scan/resume_plan_state.h"
#include "scan/resume_registry.h"
#include "scan/resume_take_reply.h"

namespace zorvex::scan {

struct TakenCandidate {
  TakeRow row;
  CachedCandidate cached;
};

// Under the plan lock: the reservation still stands for this entry, the entry's first address
// has the reserved origin, the candidate is still the plan's and the plan still has this work
// for it. Errors: "scan-resume-registry-lock", "canceled", "scan-resume-take-invalid",
// "scan-origin-binding-mismatch", the codes of origin_token_for_url and check_take_candidate,
// "scan-resume-plan-invalid".
Result<TakenCandidate> build_take_candidate(const ResumeLease& lease, const Reservation& reservation,
                                            const boost::json::value& decoded, const ManifestEntry& entry);

// Overwrites the stream addresses in the row's candidate with zeros.
void wipe_take_row(TakeRow& row) noexcept;

}  // namespace zorvex::scan
