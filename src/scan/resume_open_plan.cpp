#include "scan/resume_open_plan.h"

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/data_protection.h"
#include "common/record.h"
#include "scan/resume_open.h"
#include "scan/resume_owner.h"
#include "scan/resume_plan.h"
#include "scan/resume_plan_state.h"

namespace zorvex::scan {
namespace {

// The open reply, in its member order: the plan's summary is read through it, so a summary that
// does not fit the reply is refused rather than sent.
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

}  // namespace
}  // namespace zorvex::scan

namespace zorvex::record {

template <>
struct RecordInfo<scan::PolicySource> {
  using R = scan::PolicySource;
  static constexpr std::string_view name = "PolicySource";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("kind", &R::kind), field("location", &R::location),
      field("allowHttp", &R::allow_http), field("contentKind", &R::content_kind),
      field("mediaMime", &R::media_mime));
};

template <>
struct RecordInfo<scan::SourcePolicy> {
  using R = scan::SourcePolicy;
  static constexpr std::string_view name = "SourcePolicy";
  static constexpr auto members =
      std::make_tuple(field("definitionFingerprint", &R::definition_fingerprint),
                      field("capturedFingerprint", &R::captured_fingerprint), field("source", &R::source));
};

template <>
struct RecordInfo<scan::PlanCounts> {
  using R = scan::PlanCounts;
  static constexpr std::string_view name = "PlanCounts";
  static constexpr auto members = std::make_tuple(field("total", &R::total), field("checked", &R::checked),
                                                  field("responded", &R::responded),
                                                  field("published", &R::published));
};

template <>
struct RecordInfo<scan::PlanNormalization> {
  using R = scan::PlanNormalization;
  static constexpr std::string_view name = "PlanNormalization";
  static constexpr auto members = std::make_tuple(field("entries", &R::entries),
                                                  field("uniqueTargets", &R::unique_targets),
                                                  field("duplicates", &R::duplicates));
};

template <>
struct RecordInfo<scan::PlanRevisionTexts> {
  using R = scan::PlanRevisionTexts;
  static constexpr std::string_view name = "PlanRevisions";
  static constexpr auto members = std::make_tuple(field("catalogRevision", &R::catalog_revision),
                                                  field("healthRevision", &R::health_revision),
                                                  field("checkpointRevision", &R::checkpoint_revision));
};

template <>
struct RecordInfo<scan::PlanReply> {
  using R = scan::PlanReply;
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

namespace zorvex::scan {

Result<std::string> open_resume_plan(const StepScope& scope, const OpenRequest& request, OpeningGuard& guard) {
  auto prepared = storage_step<PreparedResume>(scope, std::nullopt, [&](const database::ReadyStorage& ready) {
    return prepare_resume_plan_storage(ready, request.expected_catalog_revision, request.expected_checkpoint_revision,
                                       0, scope.interrupt);
  });
  if (!prepared) return std::unexpected(prepared.error());
  PreparedResume& inputs = prepared->value;
  // The plan is bound to the generation its reads ran under; the later step checks it again.
  inputs.plan.revisions.storage_generation = prepared->generation;
  auto capsule = protection_step(scope.interrupt, inputs.envelope.binding, inputs.envelope.capsule,
                                 ProtectDirection::Unprotect);
  if (!capsule) return std::unexpected(capsule.error());
  auto rows = storage_step<std::vector<OriginRow>>(scope, prepared->generation, [&](const database::ReadyStorage& ready) {
    return read_resume_plan_directory(ready, inputs, std::move(*capsule), scope.interrupt);
  });
  if (capsule->capacity() != 0) protection::wipe(*capsule);
  if (!rows) return std::unexpected(rows.error());
  if (auto admitted = scope.interrupt(); !admitted) return std::unexpected(admitted.error());
  auto plan_id = random_hex_token();
  if (!plan_id) return std::unexpected(plan_id.error());
  auto summary = build_resume_plan(inputs.plan, *plan_id);
  if (!summary) return std::unexpected(summary.error());
  auto reply = record::read_value<PlanReply>(boost::json::value(std::move(*summary)));
  if (!reply) return fail("scan-resume-plan-invalid");
  auto scheduled = build_resume_owner(inputs.plan, rows->value);
  if (!scheduled) return std::unexpected(scheduled.error());
  auto installed = install_resume_plan(guard, *plan_id, make_plan_state(std::move(inputs.plan), std::move(*scheduled)));
  if (!installed) return std::unexpected(installed.error());
  return record::write_text(*reply);
}

}  // namespace zorvex::scan
