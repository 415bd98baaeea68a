/*
 * Connects the resume plan commands to the scan registry kept in the native state: open installs a
 * plan, take, probe and settle work on it by plan id, and the two closes end it. Every command
 * reads its record first and then runs in the request frame, on the pool that suits its work. Open
 * is the exception in order, because it claims its place in the registry before the frame starts.
 * The closes are coroutines on the io pool, since they wait for the registry's work to finish.
 */
#include "commands/scan/resume_commands.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "commands/frame/native_state.h"
#include "commands/frame/request_frame.h"
#include "commands/frame/storage_steps.h"
#include "common/command_arguments.h"
#include "common/record.h"
#include "scan/candidate_manifest_records.h"
#include "scan/resume_open_plan.h"
#include "scan/resume_probe.h"
#include "scan/resume_registry.h"
#include "scan/resume_take.h"
#include "scan/resume_take_candidates.h"
#include "shell/shell.h"

namespace zorvex::scan_commands {

// Declared ahead of the record descriptions below, which need the complete type to name its
// members.
struct CloseRequest {
  std::uint8_t schema_version = 0;
  std::string plan_id;
};

// Holds the request id of the open to clean up, not an id for this call. It is read flat, without
// the request and requestId wrapper the other commands use.
struct CloseOpenArguments {
  std::string opening_request_id;
};

}  // namespace zorvex::scan_commands

namespace zorvex::record {

// Ties the member names on the wire to the fields of the struct. These specializations have to
// stand before the commands, because read_arguments uses them and a specialization must be
// declared before its first use.
template <>
struct RecordInfo<scan::OpenRequest> {
  using R = scan::OpenRequest;
  static constexpr std::string_view name = "Open";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision));
};

template <>
struct RecordInfo<scan_commands::CloseRequest> {
  using R = scan_commands::CloseRequest;
  static constexpr std::string_view name = "Close";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("planId", &R::plan_id));
};

// Unlike the close record, a take also carries a limit and the origins to leave out, and it has a
// timing version separate from the schema version.
template <>
struct RecordInfo<scan::TakeRequest> {
  using R = scan::TakeRequest;
  static constexpr std::string_view name = "Take";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("planId", &R::plan_id), field("limit", &R::limit),
      field("blockedOrigins", &R::blocked_origins), field("takeTimingVersion", &R::take_timing_version));
};

template <>
struct RecordInfo<scan::ProbeRequest> {
  using R = scan::ProbeRequest;
  static constexpr std::string_view name = "Probe";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("planId", &R::plan_id),
                                                  field("candidateKey", &R::candidate_key));
};

// A single member at the top level; there is no nested request here.
template <>
struct RecordInfo<scan_commands::CloseOpenArguments> {
  using R = scan_commands::CloseOpenArguments;
  static constexpr std::string_view name = "CloseScanResumeOpen";
  static constexpr auto members = std::make_tuple(field("openingRequestId", &R::opening_request_id));
};

// One record serves both defer and release, so its name is Release in either mode. The mode comes
// from the command, not from the arguments.
template <>
struct RecordInfo<scan::SettleRequest> {
  using R = scan::SettleRequest;
  static constexpr std::string_view name = "Release";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("planId", &R::plan_id),
      field("reservationIds", &R::reservation_ids));
};

}  // namespace zorvex::record

namespace zorvex::scan_commands {
namespace {

using namespace command_frame;

// The same wrapper the manifest commands use: a request record with its request id.
template <class Request>
using Arguments = scan::ManifestArguments<Request>;

// Every resume command but the open's clean-up runs in the request frame with this.
Request resume_request(std::string request_id, Pool pool = Pool::Blocking) {
  // The defaults ask for a storage root and for normal admission; close_scan_resume_open changes
  // both afterwards. The missing-state code is the one open gives when it looks up the state
  // itself.
  return {.request_id = std::move(request_id),
          .pool = pool,
          .worker_failed = "scan-manifest-worker-failed",
          .missing_state = "storage-initializing",
          .needs_storage_root = true};
}

// Returns a reference into the state held by the scope, so it must not be kept beyond that scope.
const std::shared_ptr<scan::ScanResumeRegistry>& registry_of(const RequestScope& scope) {
  return scope.state->scan_resume_registry;
}

// Defer and release are one operation with a mode.
void settle_candidates(shell::App& app, shell::CommandCall& call, bool defer) {
  auto args = record::read_arguments<Arguments<scan::SettleRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The id is copied and the request moved; they are separate members, so the order in which the
  // two arguments are built does not matter.
  run_request(app, call, resume_request(args->request_id),
              [defer, request = std::move(args->request)](const RequestScope& scope) -> Result<void> {
                // Checked before anything is settled, so a request cancelled while waiting for the
                // pool leaves its reservations as they were.
                if (auto admitted = scope.interrupt(); !admitted) return std::unexpected(admitted.error());
                return scan::settle_reservations(registry_of(scope), request, defer);
              });
}

}  // namespace

// The checks go from cheap to binding: the record, its version, the state, and last the claim in
// the registry. A request with schema version 2, for example, is refused without touching the
// registry.
void open_scan_resume_plan(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<Arguments<scan::OpenRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (args->request.schema_version != 1) return std::move(call.resolver).reject("scan-resume-request-invalid");
  // Fetched here because the registry is needed before run_request, which otherwise supplies the
  // state through its scope.
  auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("storage-initializing");
  // Claims the opening under this request's id before the work is queued, which is the id
  // close_scan_resume_open later names to find it.
  auto opening = scan::admit_resume_open(state->scan_resume_registry, args->request_id);
  if (!opening) return shell::reject(std::move(call.resolver), opening.error());
  // The guard lives as long as the work: dropped without an installed plan, it frees the slot.
  auto guard = std::make_shared<scan::OpeningGuard>(std::move(*opening));
  // The closure shares ownership of the guard, so the claim lasts while the work is queued or
  // running and is dropped with the last copy of the closure, even if the work never ran.
  run_request(app, call, resume_request(args->request_id),
              [guard, request = std::move(args->request)](const RequestScope& scope) {
                return json_text(scan::open_resume_plan(step_scope(scope.job()), request, *guard));
              });
}

// True selects defer; the release command below passes false through the same path.
void defer_scan_resume_candidates(shell::App& app, shell::CommandCall& call) { settle_candidates(app, call, true); }

void release_scan_resume_candidates(shell::App& app, shell::CommandCall& call) { settle_candidates(app, call, false); }

// Runs on the blocking pool, the default of resume_request. The schema version is not judged here
// but passed on with the whole request, unlike in open and close.
void take_scan_resume_candidates(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<Arguments<scan::TakeRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_request(app, call, resume_request(args->request_id),
              [request = std::move(args->request)](const RequestScope& scope) {
                return json_text(scan::take_resume_candidates(step_scope(scope.job()), registry_of(scope), request));
              });
}

// Uses the network pool, so waiting on a remote origin does not occupy the blocking pool that take
// and settle run on.
void probe_scan_resume_candidate(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<Arguments<scan::ProbeRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_request(app, call, resume_request(args->request_id, Pool::Network),
              [request = std::move(args->request)](const RequestScope& scope) {
                return json_text(scan::probe_resume_candidate(step_scope(scope.job()), registry_of(scope), request));
              });
}

// The version is checked before the frame starts, after which only the plan id is still needed and
// moved into the work.
void close_scan_resume_plan(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<Arguments<CloseRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (args->request.schema_version != 1) return std::move(call.resolver).reject("scan-resume-request-invalid");
  // The work is a coroutine that reads plan_id from the closure, so the closure has to stay alive
  // until the coroutine has finished.
  run_request(app, call, resume_request(args->request_id, Pool::Io),
              [plan_id = std::move(args->request.plan_id)](
                  const RequestScope& scope) -> boost::asio::awaitable<Result<void>> {
                // A request already cancelled returns here and leaves the plan open.
                if (auto admitted = scope.interrupt(); !admitted) co_return std::unexpected(admitted.error());
                co_return co_await scan::close_resume_plan(registry_of(scope), plan_id);
              });
}

// Ends an open by the request id it was started with, for a caller that has no plan id to give to
// close_scan_resume_plan.
void close_scan_resume_open(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<CloseOpenArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // No admission: the clean-up is served also once closing has begun.
  Request request = resume_request({}, Pool::Io);
  request.admission = Admission::None;
  // The work below touches only the registry, so it can run even when there is no storage root.
  request.needs_storage_root = false;
  run_request(app, call, std::move(request),
              [request_id = std::move(args->opening_request_id)](
                  const RequestScope& scope) -> boost::asio::awaitable<Result<void>> {
                // No interrupt check comes first, unlike in close_scan_resume_plan: the call has
                // an empty request id of its own, and the clean-up goes straight to the registry.
                co_return co_await scan::close_resume_open(registry_of(scope), request_id);
              });
}

}  // namespace zorvex::scan_commands
