// Source activation: the checked entries of up to 100 promoted source snapshots become the work
// list of a new scan job. For every requested source the entries that need a (re)check and that
// the query or an alias provider selects are kept once per stream address, ranked by a signed
// 16-bit priority (entries whose catalog address changed first, demoted providers last), and
// written as the candidates of a packed scan checkpoint with which a candidate manifest is
// begun; one activation row per candidate remembers the entry and snapshot revision it came
// from.
//
// fill_source_activation_rows is the first storage job of the activation command: it validates
// the request, opens its own connection behind the verified backup and runs the whole selection
// in one "BEGIN IMMEDIATE" transaction, so any failure leaves the database as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"
#include "database/storage_cell.h"
#include "scan/manifest_store.h"
#include "sources/activation_records.h"

namespace zorvex::sources {

// What the selection runs with besides the request and the authority.
struct ActivationContext {
  database::Connection* connection = nullptr;  // inside the caller's write transaction
  database::InterruptCheck check;
  std::string platform;
  std::string observer_profile;
  std::vector<boost::json::value> definitions;  // one per requested source, in request order
  std::string job_id;
};

// 0 exact (after folding case and spacing), 1 prefix, 2 every query word in the name (or an
// alias provider), 3 otherwise or a blank query.
int name_match_class(std::string_view query, std::string_view name, bool alias);
// 0 same state, 1 same country, 2 another country, 3 no preferred region or no channel country.
int region_match_class(const boost::json::value& channel, const boost::json::value* preferred_region);

// The selection, the checkpoint and the manifest's beginning inside the caller's transaction.
// Answers the begun manifest, or an outcome without a manifest id when nothing was selected.
// Errors: "catalog-revision-stale", "scan-checkpoint-revision-stale",
// "scan-checkpoint-revision-invalid", "scan-checkpoint-policy-stale", the stored job review's,
// "source-snapshot-source-refused", "source-activation-invalid", "scan-checkpoint-too-large",
// "scan-checkpoint-full-recheck-empty", "catalog-query-invalid", "scan-resume-reconcile-invalid",
// the manifest beginning's, the storage codes, the check's.
Result<ActivationOutcome> activate_source_snapshot(const scan::ManifestAuthority& authority,
                                                   const ActivationRequest& request,
                                                   const ActivationContext& context);

// The stored definition of every requested source at its requested snapshot revision.
// Errors: "source-activation-invalid", "scan-checkpoint-revision-invalid",
// "source-snapshot-revision-stale", the source record codes, storage codes (a source without a
// snapshot is "sqlite-operation-failed").
Result<std::vector<boost::json::value>> load_activation_sources(database::Connection& connection,
                                                                const ActivationRequest& request);

struct ActivationFill {
  ActivationRequest request;
  ActivationOutcome outcome;
};

// The first activation job. `check` is the command's admission. Errors: the request's, the
// backup gate's, activate_source_snapshot's, guard_activation_schema's, the check's.
Result<ActivationFill> fill_source_activation_rows(const database::ReadyStorage& storage, ActivationRequest request,
                                                   std::string_view platform, const database::InterruptCheck& check);

}  // namespace zorvex::sources
