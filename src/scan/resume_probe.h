// A resume probe, whole: the cached candidate of an open plan checked again against the stored
// revisions, a verdict remembered for its target or the network probe of its stream (abandoned
// within 20 ms once the request is refused or the plan closed), then the plan checked once more and
// the observation recorded with the candidate. Blocking for as long as a server takes to answer:
// runs on the network pool with the request's admission.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "scan/resume_registry.h"
#include "scan/storage_steps.h"

namespace zorvex::scan {

struct ProbeRequest {
  std::uint8_t schema_version = 0;
  std::string plan_id;
  std::string candidate_key;
};

// The observation's JSON text. Errors: "scan-resume-probe-invalid", "scan-resume-clock-invalid",
// "canceled", the request's admission codes, those of the plan lookup, the probe's plan steps and
// the storage steps.
Result<std::string> probe_resume_candidate(const StepScope& job, const std::shared_ptr<ScanResumeRegistry>& registry,
                                           const ProbeRequest& request);

}  // namespace zorvex::scan
