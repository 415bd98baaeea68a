/*
 * Cleans up stored guide programmes in three storage jobs: a look at which sources exist, the
 * making of a plan, and the maintenance that applies it. The crosswalk is fetched between the
 * first two, and only if the plan needs it. The first failing stage ends the work before the next
 * one starts. A fatal verification is different: it comes back inside a successful result,
 * together with what became of the quarantine.
 */
#include "guide/native_guide/guide_retention_cleanup.h"

#include <utility>

#include "database/connections.h"
#include "database/maintenance.h"
#include "database/runners.h"
#include "database/storage_writer_lock.h"
#include "guide/cached_connect.h"
#include "guide/guide_sources.h"
#include "guide/native_guide/tracked_jobs.h"

namespace zorvex::guide {
namespace {

// The connection lives only as long as the call, so the callback's result must own its data.
template <class Reads>
auto on_main_reader(const database::ReadyStorage& ready, Reads reads)
    -> decltype(reads(std::declval<database::Connection&>())) {
  auto connection = database::open_main_database(ready.root.database(), true, database::kBusySeconds);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return reads(*connection);
}

// Whether the built-in default source is stored: only then does the plan need the crosswalk.
Result<bool> default_source_stored(database::Connection& reader) {
  // An empty list answers false, and the cleanup then goes on without a crosswalk.
  auto sources = list_guide_sources(reader);
  if (!sources) return std::unexpected(std::move(sources.error()));
  for (const auto& source : *sources) {
    if (is_builtin_default_source(source)) return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<const CrosswalkIdentities>> require_crosswalk_identities(
    const database::InterruptCheck& admission) {
  auto crosswalk = fetch_reviewed_crosswalk(admission);
  if (!crosswalk) return std::unexpected(std::move(crosswalk.error()));
  // The fetch can succeed and still bring no identities; turning that into an error here means a
  // successful result holds a non-null pointer.
  if (!crosswalk->identities) return fail("guide-retention-identity-unavailable");
  return std::move(crosswalk->identities);
}

Result<GuideRetentionResult> guide_retention_cleanup_work(database::RequestAdmission& admission,
                                                          const std::atomic<bool>& cancel) {
  // The job is over before the crosswalk is fetched, so that wait does not run inside a storage
  // job.
  auto stored = tracked_job<bool>(admission, std::nullopt, [](const database::ReadyStorage& ready) {
    return on_main_reader(ready, default_source_stored);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::uint64_t generation = stored->generation;

  // Stays null when the built-in default source is not stored, and the plan is then made with a
  // null pointer.
  std::shared_ptr<const CrosswalkIdentities> identities;
  if (stored->value) {
    auto fetched = require_crosswalk_identities([&admission] { return database::admit_request(admission); });
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    identities = std::move(*fetched);
  }

  // Read after the fetch, so the wait for the crosswalk does not make the plan's time older.
  auto now = guide_now_ms();
  if (!now) return std::unexpected(std::move(now.error()));

  auto plan = tracked_value<RetentionPlan>(admission, generation, [&](const database::ReadyStorage& ready) {
    return on_main_reader(ready, [&](database::Connection& reader) {
      return plan_guide_retention(reader, *now, identities.get(), cancel);
    });
  });
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The plan moves into shared, constant ownership, so the steps can keep it and none of them can
  // alter it.
  const auto steps = guide_retention_steps(std::make_shared<const RetentionPlan>(std::move(*plan)));

  auto maintained =
      tracked_job<database::MaintenanceReport>(admission, generation, [&](const database::ReadyStorage& ready) {
        return database::locked_storage_maintenance(database::process_storage_writer_lock(), ready, steps, cancel,
                                                    [&admission] { return database::admit_request(admission); });
      });
  if (!maintained) return std::unexpected(std::move(maintained.error()));

  GuideRetentionResult result{std::move(maintained->value), maintained->generation, false, std::nullopt};
  if (result.maintenance.fatal_verification) {
    // The storage the failed verification was found in goes out of service, unless it moved on.
    auto recorded = database::storage_maintenance_outcome(*admission.storage, result.root_generation);
    // A failure to record the outcome goes into the receipt and is not returned as an error, so
    // the caller still gets the maintenance report.
    if (recorded) {
      result.quarantined = *recorded;
    } else {
      result.quarantine_error = recorded.error().code;
    }
  }
  return result;
}

}  // namespace zorvex::guide
