/*
 * Opens a saved checkpoint for resuming and keeps proving, step by step, that the result still
 * fits what is stored. Preparation reads its inputs in one snapshot, does the parsing and planning
 * outside it, then rechecks everything in a second snapshot that also picks up the sealed manifest
 * and its directory envelope. Later calls take the plan's revisions and the manifest binding made
 * there: they unlock the directory, fetch pages or check before a probe, each within a snapshot of
 * its own. Since storage may change between snapshots, each of them compares revisions again
 * before it relies on stored rows.
 */
#include "scan/resume_open.h"

#include <optional>
#include <string>

#include "catalog/checkpoint_revision.h"
#include "common/data_protection.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "scan/checkpoint_header.h"
#include "scan/checkpoint_store.h"
#include "scan/manifest_operations.h"
#include "scan/scan_reads.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::kLongBusySeconds;

// Turns a failed SQL result into the storage error code that callers see, and moves the value out
// otherwise.
template <class T>
Result<T> mapped(database::SqlResult<T> result) {
  if (!result) return std::unexpected(database::storage_operation_error(result.error()));
  return std::move(*result);
}

std::uint64_t clock_ms() { return static_cast<std::uint64_t>(catalog::stamp_time_ms()); }

// What the first snapshot reads before the plan is prepared outside it.
struct StoredInputs {
  PlanRevisions revisions;
  CheckpointRow row;
  std::string profile;
  // Held as a result and not unwrapped, so that missing preferences can travel out of the snapshot
  // and be reported only after the checkpoint row has been judged.
  Result<ManifestAuthority> authority = fail("scan-checkpoint-preferences-required");
};

// The current authority, once the sources, preferences and policy the checkpoint's header was
// reviewed under are found to still hold. Runs in the caller's snapshot.
Result<ManifestAuthority> read_reviewed_authority(Connection& connection, const bj::object& header) {
  auto authority = read_manifest_authority(connection);
  if (!authority) return authority;
  // The header is checked against the authority read just above, in the same snapshot, so the
  // preferences, catalog and revision all belong to one state.
  if (auto reviewed = check_checkpoint_header_at_revision(bj::value(header), authority->preferences,
                                                          authority->catalog, authority->catalog_revision,
                                                          static_cast<std::uint64_t>(authority->now_ms));
      !reviewed) {
    return std::unexpected(reviewed.error());
  }
  return authority;
}

// The plan is still bound to what is stored; the job's sealed manifest under the current
// authority. Runs in the caller's snapshot.
Result<StoredManifest> recheck_plan(Connection& connection, const ResumePlan& plan, const ManifestFind& binding) {
  // The generation is handed through from the plan and so always equals itself. Only the catalog,
  // health and checkpoint revisions are read anew.
  auto current = read_resume_revisions(connection, plan.revisions.storage_generation);
  if (!current) return std::unexpected(current.error());
  // Staleness and age come before the costlier reads of the authority and the manifest.
  if (auto aged = check_plan_age(plan, *current, clock_ms()); !aged) return std::unexpected(aged.error());
  auto authority = read_reviewed_authority(connection, plan.header);
  if (!authority) return std::unexpected(authority.error());
  auto manifest = find_sealed_manifest(connection, binding, *authority);
  if (!manifest) return std::unexpected(manifest.error());
  // The lookup has two layers: an outer failure means it could not be done, an empty inner value
  // means that no sealed manifest fits the binding.
  if (!*manifest) return fail("scan-manifest-absent");
  return std::move(**manifest);
}

}  // namespace

namespace {

// The stored revisions. Without `table_optional` a missing checkpoint table (or row) is a failed
// read rather than revision 0: a plan was made from a stored checkpoint, so it must still be there.
Result<PlanRevisions> read_stored_revisions(Connection& connection, std::uint64_t generation, bool table_optional) {
  auto revisions = mapped(database::query_row<std::int64_t, std::int64_t>(
      connection, "SELECT catalog_revision,health_revision FROM metadata WHERE singleton=1"));
  if (!revisions) return std::unexpected(revisions.error());
  bool exists = true;
  if (table_optional) {
    // The table is looked for first, because selecting from a missing table would be an SQL error
    // rather than an empty answer.
    auto found = mapped(scan_checkpoint_table_exists(connection));
    if (!found) return std::unexpected(found.error());
    exists = *found;
  }
  std::int64_t checkpoint = 0;
  if (exists) {
    auto stored = mapped(read_scan_checkpoint_revision(connection));
    if (!stored) return std::unexpected(stored.error());
    checkpoint = *stored;
  }
  const auto [catalog_revision, health_revision] = *revisions;
  // Has to come before the unsigned casts: a stored -1 would otherwise become 18446744073709551615
  // and pass for a revision.
  if (catalog_revision < 0 || health_revision < 0 || checkpoint < 0) return fail("scan-resume-plan-invalid");
  return PlanRevisions{generation, static_cast<std::uint64_t>(catalog_revision),
                       static_cast<std::uint64_t>(health_revision), static_cast<std::uint64_t>(checkpoint)};
}

}  // namespace

// Tolerates a missing checkpoint table and reports revision 0 for it, so a database without one
// can be compared like any other.
Result<PlanRevisions> read_resume_revisions(Connection& connection, std::uint64_t generation) {
  return read_stored_revisions(connection, generation, true);
}

// Only these three budgets have a profile. Any other value in a stored checkpoint, such as 30000,
// is refused and not rounded to a neighbour.
Result<std::string> resume_reachability_profile(std::uint64_t budget_ms) {
  if (budget_ms != 20000 && budget_ms != 45000 && budget_ms != 60000) return fail("scan-resume-profile-stale");
  return resume_observer_profile(budget_ms);
}

// Works in three stages: a snapshot for the inputs, the planning with no snapshot held, and a
// second snapshot that confirms the plan and loads the manifest. The cancel check is asked between
// the stages, so a cancelled call does not start the next one.
Result<PreparedResume> prepare_resume_plan_storage(const database::ReadyStorage& storage,
                                                   std::string_view expected_catalog_revision,
                                                   std::string_view expected_checkpoint_revision,
                                                   std::uint64_t generation, const CancelCheck& check) {
  // Both expected revisions are parsed before storage is touched, so malformed text costs no
  // database work.
  auto catalog_revision = catalog::parse_checkpoint_revision(expected_catalog_revision);
  if (!catalog_revision) return std::unexpected(catalog_revision.error());
  auto checkpoint_revision = catalog::parse_checkpoint_revision(expected_checkpoint_revision);
  if (!checkpoint_revision) return std::unexpected(checkpoint_revision.error());
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());

  auto inputs = database::run_read_snapshot<StoredInputs>(
      storage, kLongBusySeconds, [&](Connection& connection) -> Result<StoredInputs> {
        StoredInputs read;
        auto revisions = read_resume_revisions(connection, generation);
        if (!revisions) return std::unexpected(revisions.error());
        // The caller's revisions are compared before the row is read, so a caller with an old view
        // gets a stale plan and not a complaint about the contents. The casts are lossless, as the
        // values came from non-negative signed integers.
        if (static_cast<std::int64_t>(revisions->catalog_revision) != *catalog_revision ||
            static_cast<std::int64_t>(revisions->checkpoint_revision) != *checkpoint_revision) {
          return fail("scan-resume-plan-stale");
        }
        read.revisions = *revisions;
        auto row = read_checkpoint_row(connection);
        if (!row) return std::unexpected(row.error());
        if (!row->contents) return fail("scan-checkpoint-absent");
        read.row = std::move(*row);
        // SQLite extracts this one member, so the full parse of the contents can wait until the
        // snapshot is closed.
        auto budget = mapped(database::query_value<std::int64_t>(
            connection, "SELECT json_extract(contents,'$.budgetMs') FROM scan_checkpoint WHERE singleton=1"));
        if (!budget) return std::unexpected(budget.error());
        auto profile = resume_reachability_profile(static_cast<std::uint64_t>(*budget));
        // A negative budget turns into a huge unsigned number in the call above, which matches no
        // profile, so either condition refuses it.
        if (*budget < 0 || !profile) return fail("scan-resume-profile-stale");
        read.profile = std::move(*profile);
        // Missing preferences are reported after the checkpoint's own state.
        read.authority = read_manifest_authority(connection);
        // Only missing preferences are carried on. Any other failure to read the authority ends
        // the preparation here.
        if (!read.authority && read.authority.error().code != "scan-checkpoint-preferences-required") {
          return std::unexpected(read.authority.error());
        }
        if (read.authority) {
          // Read in the same snapshot as the authority, so the channels belong to the catalog
          // revision compared above.
          if (auto channels = read_authority_channels(connection, *read.authority); !channels) {
            return std::unexpected(channels.error());
          }
        }
        return read;
      });
  if (!inputs) return std::unexpected(inputs.error());
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());

  auto status = parse_checkpoint_row(inputs->row, *catalog_revision);
  if (!status) return std::unexpected(status.error());
  if (!status->checkpoint) {
    // Absent keeps its own code, and every other status without a checkpoint is reported as
    // invalid.
    return fail(status->checkpoint_status == "absent" ? "scan-checkpoint-absent" : "scan-checkpoint-invalid");
  }
  // The failure held back in the snapshot comes out here, after an absent or invalid checkpoint
  // had its turn.
  if (!inputs->authority) return std::unexpected(inputs->authority.error());
  const ManifestAuthority& authority = *inputs->authority;

  PreparedResume prepared;
  auto plan = prepare_resume_plan(*status->checkpoint, authority.checkpoint_context(),
                                  {std::string(kResumePlatform), inputs->profile}, inputs->revisions, clock_ms(),
                                  check);
  // Stands ahead of the error return, so the checkpoint text is wiped whether or not a plan came
  // out of it.
  protection::wipe(*status->checkpoint);
  if (!plan) return std::unexpected(plan.error());
  prepared.plan = std::move(*plan);
  const auto* job_id = prepared.plan.header.if_contains("jobId");
  const auto* review_digest = prepared.plan.header.if_contains("reviewDigest");
  // The binding is built from these two members, and the sealed manifest is looked up by it, so a
  // header without both as strings cannot go on.
  if (job_id == nullptr || !job_id->is_string() || review_digest == nullptr || !review_digest->is_string()) {
    return fail("scan-resume-plan-invalid");
  }
  prepared.binding = {std::string(job_id->as_string()), std::string(review_digest->as_string()),
                      std::to_string(*catalog_revision), std::to_string(*checkpoint_revision)};

  auto sealed = database::run_read_snapshot<bool>(storage, kLongBusySeconds, [&](Connection& connection) -> Result<bool> {
    // Storage may have changed while the plan was prepared with no snapshot open, so revisions,
    // age and header are checked again before the manifest is trusted.
    auto manifest = recheck_plan(connection, prepared.plan, prepared.binding);
    if (!manifest) return std::unexpected(manifest.error());
    auto envelope = read_sealed_origin_directory(connection, *manifest, check);
    if (!envelope) return std::unexpected(envelope.error());
    // Stored only after both reads succeeded, and both come from the same snapshot, so the
    // envelope belongs to this manifest.
    prepared.manifest = std::move(*manifest);
    prepared.envelope = std::move(*envelope);
    return true;
  });
  if (!sealed) return std::unexpected(sealed.error());
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  return prepared;
}

Result<std::vector<OriginRow>> read_resume_plan_directory(const database::ReadyStorage& storage,
                                                          const PreparedResume& prepared,
                                                          std::vector<std::uint8_t> capsule,
                                                          const CancelCheck& check) {
  // Declared ahead of the first return, so the capsule parameter is wiped on each way out,
  // including a cancel before any read.
  struct Wiped {
    std::vector<std::uint8_t>& bytes;
    ~Wiped() { protection::wipe(bytes); }
  } wiped{capsule};
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  auto rows = database::run_read_snapshot<std::vector<OriginRow>>(
      storage, kLongBusySeconds, [&](Connection& connection) -> Result<std::vector<OriginRow>> {
        auto manifest = recheck_plan(connection, prepared.plan, prepared.binding);
        if (!manifest) return std::unexpected(manifest.error());
        auto verified = verify_origin_directory(connection, *manifest, prepared.envelope, std::move(capsule), check);
        if (!verified) return verified;
        // A directory that verifies against its manifest must also fit this plan. Otherwise no
        // rows are handed out.
        if (auto matched = check_plan_directory(prepared.plan, *verified); !matched) {
          return std::unexpected(matched.error());
        }
        if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
        return verified;
      });
  return rows;
}

namespace {

// The stored catalog and checkpoint revisions are still the plan's and health has not gone back.
Result<void> check_bound_revisions(Connection& connection, const PlanRevisions& revisions,
                                   bool table_optional = true) {
  auto current = read_stored_revisions(connection, revisions.storage_generation, table_optional);
  if (!current) return std::unexpected(current.error());
  // Health may move forward, since it can change without touching what the plan was made from.
  // With a plan at health 5, a stored 7 passes and a stored 4 is stale, while catalog and
  // checkpoint must be equal.
  if (current->catalog_revision != revisions.catalog_revision ||
      current->checkpoint_revision != revisions.checkpoint_revision ||
      current->health_revision < revisions.health_revision) {
    return fail("scan-resume-plan-stale");
  }
  return {};
}

// The members are filled by position, so this order has to follow the declaration of ManifestRead.
// Several neighbours are strings, and a swap would still compile.
ManifestRead page_request(const ManifestFind& binding, std::string manifest_id, std::uint64_t start) {
  return {std::move(manifest_id),         binding.job_id,
          binding.review_digest,          start,
          binding.expected_catalog_revision, binding.expected_checkpoint_revision};
}

}  // namespace

// Returns the whole page that holds the index, not a single entry. Revision check, manifest lookup
// and page read share one snapshot, so the page cannot come from another state than the one
// compared.
Result<StoredManifestPage> fetch_resume_page(const database::ReadyStorage& storage, const PlanRevisions& revisions,
                                             const ManifestFind& binding, std::uint64_t index,
                                             const CancelCheck& check) {
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  auto page = database::run_read_snapshot<StoredManifestPage>(
      storage, kLongBusySeconds, [&](Connection& connection) -> Result<StoredManifestPage> {
        if (auto bound = check_bound_revisions(connection, revisions); !bound) return std::unexpected(bound.error());
        auto authority = read_manifest_authority(connection);
        if (!authority) return std::unexpected(authority.error());
        auto manifest = find_sealed_manifest(connection, binding, *authority);
        if (!manifest) return std::unexpected(manifest.error());
        if (!*manifest) return fail("scan-manifest-absent");
        // The page wanted is the one with the greatest start not above the index: with pages
        // starting at 0, 64 and 128, index 100 finds 64.
        auto start = database::query_value<std::int64_t>(
            connection,
            "SELECT start_index FROM scan_manifest_page WHERE manifest_id=?1 AND start_index<=?2 "
            "ORDER BY start_index DESC LIMIT 1",
            {std::string_view((*manifest)->id), static_cast<std::int64_t>(index)});
        if (!start) {
          // No row means that no page starts at or below the index, which is an answer of its own.
          // Other SQL failures are mapped as storage errors.
          if (start.error().kind == database::SqliteFailure::Kind::NoRow) return fail("scan-manifest-page-absent");
          return manifest_storage_failure(start);
        }
        return read_manifest_page_record(
            connection, page_request(binding, (*manifest)->id, static_cast<std::uint64_t>(*start)), *authority);
      });
  if (!page) return page;
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  return page;
}

Result<void> recheck_resume_page(const database::ReadyStorage& storage, const ManifestFind& binding,
                                 const StoredManifestPage& page, const CancelCheck& check) {
  // The request is rebuilt from the page's own manifest id and start, so the recheck asks for
  // exactly the page the caller holds.
  return run_manifest_page_recheck(storage, page_request(binding, page.manifest.id, page.start_index), page, check);
}

Result<void> verify_probe_revisions(const database::ReadyStorage& storage, const PlanRevisions& revisions,
                                    const boost::json::object& header, const CancelCheck& check) {
  if (auto polled = poll(check); !polled) return polled;
  auto checked = database::run_read_snapshot<bool>(storage, kLongBusySeconds, [&](Connection& connection) -> Result<bool> {
    // Passing false makes a missing checkpoint table or row a failed read. Treated as revision 0
    // it would only look like a stale plan.
    if (auto bound = check_bound_revisions(connection, revisions, false); !bound) {
      return std::unexpected(bound.error());
    }
    if (auto reviewed = read_reviewed_authority(connection, header); !reviewed) {
      return std::unexpected(reviewed.error());
    }
    return true;
  });
  if (!checked) return std::unexpected(checked.error());
  // Asked once more at the end, so a cancel that arrived during the snapshot is reported instead
  // of success.
  return poll(check);
}

}  // namespace zorvex::scan
