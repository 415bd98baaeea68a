// The storage side of opening a resume plan and of checking it again later: the first step reads
// the stored revisions and checkpoint, prepares the plan and, in a second snapshot, finds the
// job's sealed manifest and its origin directory envelope; after the caller has unprotected the
// envelope's capsule, the second step authenticates the directory rows and matches them with
// the plan. Every step opens its own read-only connection: nothing here writes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/desktop_platform.h"
#include "common/error.h"
#include "database/sqlite.h"
#include "database/storage_cell.h"
#include "scan/candidate_manifest_records.h"
#include "scan/manifest_origin.h"
#include "scan/manifest_pages.h"
#include "scan/manifest_store.h"
#include "scan/resume_plan.h"

namespace zorvex::scan {

// The platform every resumed observation belongs to.
inline constexpr std::string_view kResumePlatform = kDesktopPlatform;

// The stored catalog, health and checkpoint revisions (checkpoint 0 without its table), with the
// generation given. Errors: "scan-resume-plan-invalid" (a negative revision), mapped storage codes.
Result<PlanRevisions> read_resume_revisions(database::Connection& connection, std::uint64_t generation);

// The observer profile of a probe budget. Errors: "scan-resume-profile-stale" (not 20000, 45000
// or 60000 ms).
Result<std::string> resume_reachability_profile(std::uint64_t budget_ms);

// What the opening carries from its first storage step to the second.
struct PreparedResume {
  ResumePlan plan;
  ManifestFind binding;  // job id, review digest and the bound revisions as texts
  StoredManifest manifest;
  OriginEnvelope envelope;
};

// Errors: "scan-checkpoint-revision-invalid", "scan-resume-plan-stale", "scan-resume-plan-invalid",
// "scan-checkpoint-absent", "scan-checkpoint-invalid", "scan-checkpoint-preferences-required",
// "scan-checkpoint-expired", "scan-resume-profile-stale", "scan-manifest-absent", the plan
// preparation's, the manifest lookup's and the directory read's codes, mapped storage codes.
Result<PreparedResume> prepare_resume_plan_storage(const database::ReadyStorage& storage,
                                                   std::string_view expected_catalog_revision,
                                                   std::string_view expected_checkpoint_revision,
                                                   std::uint64_t generation, const CancelCheck& check);

// The authenticated directory rows, matched with the plan; the capsule is wiped on every path.
// Errors: the plan age codes, "scan-manifest-absent", verify_origin_directory's,
// "scan-resume-directory-mismatch", mapped storage codes.
Result<std::vector<OriginRow>> read_resume_plan_directory(const database::ReadyStorage& storage,
                                                          const PreparedResume& prepared,
                                                          std::vector<std::uint8_t> capsule,
                                                          const CancelCheck& check);

// The sealed manifest page that holds candidate `index` of the plan's job, read while the stored
// revisions still bind the plan (catalog and checkpoint equal, health not lower). Errors:
// "scan-resume-plan-stale", "scan-manifest-absent", "scan-manifest-page-absent", the page
// read's codes, mapped storage codes.
Result<StoredManifestPage> fetch_resume_page(const database::ReadyStorage& storage, const PlanRevisions& revisions,
                                             const ManifestFind& binding, std::uint64_t index,
                                             const CancelCheck& check);
// The page's manifest is still that sealed manifest and every row behind the page is unchanged.
// Errors: load_bound_manifest's, recheck_manifest_page's.
Result<void> recheck_resume_page(const database::ReadyStorage& storage, const ManifestFind& binding,
                                 const StoredManifestPage& page, const CancelCheck& check);

// The probe's plan check: the stored revisions still bind the plan (a missing checkpoint table is a
// failed read), and the sources, preferences and policy its checkpoint `header` was reviewed under
// still hold. Errors: "scan-resume-plan-stale", check_checkpoint_header_at_revision's
// ("scan-checkpoint-policy-stale", ...), the manifest authority's, mapped storage codes, the check's.
Result<void> verify_probe_revisions(const database::ReadyStorage& storage, const PlanRevisions& revisions,
                                    const boost::json::object& header, const CancelCheck& check);

}  // namespace zorvex::scan
