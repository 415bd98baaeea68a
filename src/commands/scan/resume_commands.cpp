#include "commands/scan/resume_commands.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/frame/native_state.h"
#include "commands/frame/request_frame.h"
#include "commands/frame/storage_steps.h"
#include "common/command_arguments.h"
#include "common/data_protection.h"
#include "common/record.h"
#include "scan/candidate_manifest_records.h"
#include "scan/resume_open.h"
#include "scan/resume_probe.h"
#include "scan/resume_registry.h"
#include "scan/resume_take.h"
#include "scan/resume_take_candidates.h"
#include "shell/shell.h"

namespace zorvex::scan_commands {

struct OpenRequest {
  std::uint8_t schema_version = 0;
  std::string expected_catalog_revision;
  std::string expected_checkpoint_revision;
};

struct CloseRequest {
  std::uint8_t schema_version = 0;
  std::string plan_id;
};

struct CloseOpenArguments {
  std::string opening_request_id;
};

// The open reply, in its member order.
struct PolicySource {
  std::string id;
  std::string name;
  std::string kind;
  std::string location;
  std::optional<bool> allow_http;
  std::optional<std::string> content_kind;
  std::optional<std::string> media_mime;
};

struct SourcePolicy {
  std::string definition_fingerprint;
  boost::json::value captured_fingerprint;
  PolicySource source;
};

struct PlanCounts {
  std::uint64_t total = 0;
  std::uint64_t checked = 0;
  std::uint64_t responded = 0;
  std::uint64_t published = 0;
};

struct PlanNormalization {
  std::uint64_t entries = 0;
  std::uint64_t unique_targets = 0;
  std::uint64_t duplicates = 0;
};

struct PlanRevisionTexts {
  std::string catalog_revision;
  std::string health_revision;
  std::string checkpoint_revision;
};

struct PlanReply {
  std::uint8_t schema_version = 1;
  std::string plan_id;
  std::string job_id;
  std::string review_digest;
  std::string session_revision;
  std::string query;
  std::uint64_t created_at_ms = 0;
  std::string platform;
  std::string observer_profile;
  std::uint64_t budget_ms = 0;
  std::vector<SourcePolicy> source_policies;
  PlanCounts counts;
  PlanNormalization normalization;
  PlanRevisionTexts revisions;
};

}  // namespace zorvex::scan_commands

namespace zorvex::record {

template <>
struct RecordInfo<scan_commands::OpenRequest> {
  using R = scan_commands::OpenRequest;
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

template <>
struct RecordInfo<scan_commands::CloseOpenArguments> {
  using R = scan_commands::CloseOpenArguments;
  static constexpr std::string_view name = "CloseScanResumeOpen";
  static constexpr auto members = std::make_tuple(field("openingRequestId", &R::opening_request_id));
};

template <>
struct RecordInfo<scan::SettleRequest> {
  using R = scan::SettleRequest;
  static constexpr std::string_view name = "Release";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("planId", &R::plan_id),
      field("reservationIds", &R::reservation_ids));
};

template <>
struct RecordInfo<scan_commands::PolicySource> {
  using R = scan_commands::PolicySource;
  static constexpr std::string_view name = "PolicySource";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("kind", &R::kind), field("location", &R::location),
      field("allowHttp", &R::allow_http), field("contentKind", &R::content_kind),
      field("mediaMime", &R::media_mime));
};

template <>
struct RecordInfo<scan_commands::SourcePolicy> {
  using R = scan_commands::SourcePolicy;
  static constexpr std::string_view name = "SourcePolicy";
  static constexpr auto members =
      std::make_tuple(field("definitionFingerprint", &R::definition_fingerprint),
                      field("capturedFingerprint", &R::captured_fingerprint), field("source", &R::source));
};

template <>
struct RecordInfo<scan_commands::PlanCounts> {
  using R = scan_commands::PlanCounts;
  static constexpr std::string_view name = "PlanCounts";
  static constexpr auto members = std::make_tuple(field("total", &R::total), field("checked", &R::checked),
                                                  field("responded", &R::responded),
                                                  field("published", &R::published));
};

template <>
struct RecordInfo<scan_commands::PlanNormalization> {
  using R = scan_commands::PlanNormalization;
  static constexpr std::string_view name = "PlanNormalization";
  static constexpr auto members = std::make_tuple(field("entries", &R::entries),
                                                  field("uniqueTargets", &R::unique_targets),
                                                  field("duplicates", &R::duplicates));
};

template <>
struct RecordInfo<scan_commands::PlanRevisionTexts> {
  using R = scan_commands::PlanRevisionTexts;
  static constexpr std::string_view name = "PlanRevisions";
  static constexpr auto members = std::make_tuple(field("catalogRevision", &R::catalog_revision),
                                                  field("healthRevision", &R::health_revision),
                                                  field("checkpointRevision", &R::checkpoint_revision));
};

template <>
struct RecordInfo<scan_commands::PlanReply> {
  using R = scan_commands::PlanReply;
  static constexpr std::string_view name = "ResumePlan";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("planId", &R::plan_id), field("jobId", &R::job_id),
      field("reviewDigest", &R::review_digest), field("sessionRevision", &R::session_revision),
      field("query", &R::query), field("createdAtMs", &R::created_at_ms), field("platform", &R::platform),
      field("observerProfile", &R::observer_profile), field("budgetMs", &R::budget_ms),
      field("sourcePolicies", &R::source_policies), field("counts", &R::counts),
      field("normalization", &R::normalization), field("revisions", &R::revisions));
};

}  // namespace zorvex::record

namespace zorvex::scan_commands {
namespace {

using namespace command_frame;
using database::ReadyStorage;
using storage_commands::protection_step;
using storage_commands::step_scope;
using storage_commands::storage_step;
using storage_commands::StorageJob;

template <class Request>
using Arguments = ManifestArguments<Request>;

// Every resume command but the open's clean-up runs in the request frame with this.
Request resume_request(std::string request_id, Pool pool = Pool::Blocking) {
  return {.request_id = std::move(request_id),
          .pool = pool,
          .worker_failed = "scan-manifest-worker-failed",
          .missing_state = "storage-initializing",
          .needs_storage_root = true};
}

const std::shared_ptr<scan::ScanResumeRegistry>& registry_of(const RequestScope& scope) {
  return scope.state->scan_resume_registry;
}

Result<std::string> open_plan(const StorageJob& job, const OpenRequest& request, scan::OpeningGuard& guard) {
  auto prepared = storage_step<scan::PreparedResume>(job, std::nullopt, [&](const ReadyStorage& ready) {
    return scan::prepare_resume_plan_storage(ready, request.expected_catalog_revision,
                                             request.expected_checkpoint_revision, 0, job.interrupt);
  });
  if (!prepared) return std::unexpected(prepared.error());
  scan::PreparedResume& inputs = prepared->value;
  // The plan is bound to the generation its reads ran under; the later step checks it again.
  inputs.plan.revisions.storage_generation = prepared->generation;
  auto capsule = protection_step(job, inputs.envelope.binding, inputs.envelope.capsule, scan::ProtectDirection::Unprotect);
  if (!capsule) return std::unexpected(capsule.error());
  auto rows = storage_step<std::vector<scan::OriginRow>>(job, prepared->generation, [&](const ReadyStorage& ready) {
    return scan::read_resume_plan_directory(ready, inputs, std::move(*capsule), job.interrupt);
  });
  if (capsule->capacity() != 0) protection::wipe(*capsule);
  if (!rows) return std::unexpected(rows.error());
  if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
  auto plan_id = scan::random_hex_token();
  if (!plan_id) return std::unexpected(plan_id.error());
  auto summary = scan::build_resume_plan(inputs.plan, *plan_id);
  if (!summary) return std::unexpected(summary.error());
  auto reply = record::read_value<PlanReply>(boost::json::value(std::move(*summary)));
  if (!reply) return fail("scan-resume-plan-invalid");
  auto scheduled = scan::build_resume_owner(inputs.plan, rows->value);
  if (!scheduled) return std::unexpected(scheduled.error());
  auto installed = scan::install_resume_plan(
      guard, *plan_id, scan::make_plan_state(std::move(inputs.plan), std::move(*scheduled)));
  if (!installed) return std::unexpected(installed.error());
  return record::write_text(*reply);
}

// Defer and release are one operation with a mode.
void settle_candidates(shell::App& app, shell::CommandCall& call, bool defer) {
  auto args = record::read_arguments<Arguments<scan::SettleRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_request(app, call, resume_request(args->request_id),
              [defer, request = std::move(args->request)](const RequestScope& scope) -> Result<void> {
                if (auto admitted = scope.interrupt(); !admitted) return std::unexpected(admitted.error());
                return scan::settle_reservations(registry_of(scope), request, defer);
              });
}

}  // namespace

void open_scan_resume_plan(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<Arguments<OpenRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (args->request.schema_version != 1) return std::move(call.resolver).reject("scan-resume-request-invalid");
  auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("storage-initializing");
  auto opening = scan::admit_resume_open(state->scan_resume_registry, args->request_id);
  if (!opening) return shell::reject(std::move(call.resolver), opening.error());
  // The guard lives as long as the work: dropped without an installed plan, it frees the slot.
  auto guard = std::make_shared<scan::OpeningGuard>(std::move(*opening));
  run_request(app, call, resume_request(args->request_id),
              [guard, request = std::move(args->request)](const RequestScope& scope) {
                return json_text(open_plan(scope.job(), request, *guard));
              });
}

void defer_scan_resume_candidates(shell::App& app, shell::CommandCall& call) { settle_candidates(app, call, true); }

void release_scan_resume_candidates(shell::App& app, shell::CommandCall& call) { settle_candidates(app, call, false); }

void take_scan_resume_candidates(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<Arguments<scan::TakeRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_request(app, call, resume_request(args->request_id),
              [request = std::move(args->request)](const RequestScope& scope) {
                return json_text(scan::take_resume_candidates(step_scope(scope.job()), registry_of(scope), request));
              });
}

void probe_scan_resume_candidate(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<Arguments<scan::ProbeRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_request(app, call, resume_request(args->request_id, Pool::Network),
              [request = std::move(args->request)](const RequestScope& scope) {
                return json_text(scan::probe_resume_candidate(step_scope(scope.job()), registry_of(scope), request));
              });
}

void close_scan_resume_plan(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<Arguments<CloseRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (args->request.schema_version != 1) return std::move(call.resolver).reject("scan-resume-request-invalid");
  run_request(app, call, resume_request(args->request_id, Pool::Io),
              [plan_id = std::move(args->request.plan_id)](
                  const RequestScope& scope) -> boost::asio::awaitable<Result<void>> {
                if (auto admitted = scope.interrupt(); !admitted) co_return std::unexpected(admitted.error());
                co_return co_await scan::close_resume_plan(registry_of(scope), plan_id);
              });
}

void close_scan_resume_open(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<CloseOpenArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // No admission: the clean-up is served also once closing has begun.
  Request request = resume_request({}, Pool::Io);
  request.admission = Admission::None;
  request.needs_storage_root = false;
  run_request(app, call, std::move(request),
              [request_id = std::move(args->opening_request_id)](
                  const RequestScope& scope) -> boost::asio::awaitable<Result<void>> {
                co_return co_await scan::close_resume_open(registry_of(scope), request_id);
              });
}

}  // namespace zorvex::scan_commands
