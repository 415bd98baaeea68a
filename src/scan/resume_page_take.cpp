/*
 * Compares the stored revisions with a plan key in two separate reads, so they describe one moment
 * only if the caller already holds a read snapshot on the connection, as run_resume_page_take
 * does.
 */
#include "scan/resume_page_take.h"

#include "catalog/catalog_reads.h"
#include "scan/scan_reads.h"

namespace zorvex::scan {

Result<void> check_scan_plan_revisions(database::Connection& connection, const ResumePlanKey& key) {
  auto revisions = catalog::read_catalog_health_revisions(connection);
  if (!revisions) return database::storage_failure(revisions.error());
  auto checkpoint = read_scan_checkpoint_revision(connection);
  if (!checkpoint) return database::storage_failure(checkpoint.error());
  const auto [catalog, health] = *revisions;
  // Signs are tested before the casts, since a negative health revision would turn into a huge
  // unsigned number and pass the at-least test.
  if (catalog < 0 || health < 0 || *checkpoint < 0 ||
      static_cast<std::uint64_t>(catalog) != key.catalog_revision ||
      static_cast<std::uint64_t>(health) < key.health_revision ||
      static_cast<std::uint64_t>(*checkpoint) != key.checkpoint_revision) {
    return fail("scan-resume-plan-stale");
  }
  return {};
}

}  // namespace zorvex::scan
