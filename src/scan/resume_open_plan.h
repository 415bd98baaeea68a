// Opening a resume plan, whole: the prepared plan read from storage, its origin directory
// unprotected and authenticated under the same storage generation, a fresh plan id, the plan's
// reply and its owner, installed in the registry through the opening's guard. Blocking: runs on
// the blocking pool with the request's admission.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "scan/resume_registry.h"
#include "scan/storage_steps.h"

namespace zorvex::scan {

struct OpenRequest {
  std::uint8_t schema_version = 0;
  std::string expected_catalog_revision;
  std::string expected_checkpoint_revision;
};

// The plan reply's JSON text; the plan is installed only when every step succeeded. Errors:
// "scan-resume-plan-invalid", the request's admission codes, prepare_resume_plan_storage's,
// read_resume_plan_directory's, the protection step's, random_hex_token's, build_resume_plan's,
// build_resume_owner's and install_resume_plan's.
Result<std::string> open_resume_plan(const StepScope& scope, const OpenRequest& request, OpeningGuard& guard);

}  // namespace zorvex::scan
