// The progress of a stored packed checkpoint: a save over a stored checkpoint of the same scan
// job must keep every observation and publication it had, and an advance adds new observations
// and newly published candidates to it. Pure operations over parsed documents; the checkpoint
// store measures, validates and writes what they return.
#pragma once

#include <boost/json/value.hpp>

#include "common/error.h"
#include "scan/checkpoint_members.h"
#include "scan/resume_commit.h"

namespace zorvex::scan {

// The new document keeps every published index and every observation of the stored one, and no
// kept observation moves back in time. Polls before every 128th observation of each document.
// Errors: "scan-checkpoint-progress-stale", "scan-checkpoint-invalid", the codes of `cancel`.
Result<void> check_packed_progress(const boost::json::value& stored, const boost::json::value& next,
                                   const CancelCheck& cancel);

// Applies an advance mutation to the stored document it takes over: observations of candidates
// not yet observed are appended, resent identical ones ignored; published keys not yet published
// are appended as indices. Polls before every 128th stored list entry and every mutation entry.
// Errors: "scan-checkpoint-invalid" (also a mutation that is no advance),
// "scan-checkpoint-progress-conflict" (a candidate's stored observation differs),
// "scan-checkpoint-too-large" (a list would pass 100,000 entries), the codes of `cancel`.
Result<boost::json::value> apply_packed_advance(boost::json::value stored,
                                                const scan_commit::Mutation& mutation,
                                                const CancelCheck& cancel);

}  // namespace zorvex::scan
