// The commit of a bounded resume, plan side: the request check, then, under the plan lock, the
// proof that every committed observation is the one a probe recorded for a candidate the plan
// still holds taken, the new progress counts, and the hand-over to storage, which commits the
// observations, the published channels and the checkpoint advance in one transaction. Only once
// storage has committed does the plan move: its slots, counts and revisions advance, the
// reservations settle, the committed candidates leave the take cache (their addresses wiped)
// and the publication projection is replaced. Bookkeeping that does not line up after a commit
// quarantines the plan; the stored commit and its reply stand.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "catalog/catalog_apply.h"
#include "common/error.h"
#include "common/record.h"
#include "common/sensitive_string.h"
#include "scan/resume_commit.h"
#include "scan/resume_registry.h"

namespace zorvex::scan {

inline constexpr std::uint64_t kCommitIndexLimit = 99999;
inline constexpr std::size_t kCommitRequestBytes = 1048576;

struct CommitObservation {
  std::uint64_t candidate_index = 0;
  boost::json::value observation;  // null is a value
};

struct CommitExpectedRevisions {
  std::string catalog_revision;
  std::string health_revision;
  std::string checkpoint_revision;
};

// The request of commit_scan_resume_candidates.
struct ResumeCommitRequest {
  std::uint8_t schema_version = 0;
  std::string plan_id;
  CommitExpectedRevisions expected_revisions;
  std::vector<CommitObservation> observations;
  std::vector<std::uint64_t> publication_indices;
};

// 64 observations for schema version 1, 240 for 2 (the commit window); 0 for anything else.
std::size_t commit_window(std::uint8_t schema_version);

// Counts the compact JSON of the request, members in declaration order, without building it.
// False once it would pass 1 MiB.
bool commit_request_within_limit(const ResumeCommitRequest& request);

// Reads nothing but the request. Errors: "scan-resume-commit-invalid" (schema version, plan id,
// counts, indices, size), "scan-checkpoint-revision-invalid".
Result<void> check_resume_commit_request(const ResumeCommitRequest& request);

// One committed observation as storage takes it: the plan's candidate record and the recorded
// observation (borrowed from the take cache), the addresses taken for its channel.
struct ResumeCommitItem {
  const boost::json::value* metadata = nullptr;
  std::vector<SensitiveString> urls;
  const boost::json::value* observation = nullptr;
  std::uint64_t original_index = 0;
  bool publish = false;
};

// What a storage resume commit answers.
struct ResumeCommitOutcome {
  catalog::CommitRevisions revisions;
  std::vector<boost::json::array> observation_tuples;  // sorted by candidate index
  std::vector<std::uint64_t> published_indices;        // sorted
  PlanRevisions before;
  PlanRevisions after;
  std::uint8_t shape = 1;                  // 2 when more than 64 items were committed
  scan_commit::CommitRevisions published;  // the rows this commit published, with its revisions
};

// The storage commit, with the plan (read only) and the items in request order.
using ResumeStorageCommit =
    std::function<Result<ResumeCommitOutcome>(const ResumePlan&, std::span<const ResumeCommitItem>)>;

// The new counts (total, checked, responded, published). Errors: "scan-resume-progress-conflict",
// "scan-resume-commit-invalid".
Result<boost::json::object> check_resume_commit_progress(const ResumePlan& plan, const ResumeCommitRequest& request);

// The reply: {"acknowledgedIndices","catalogRevision","checkpointRevision","committed","counts",
// "healthRevision","planId","publicationIndices"}. Errors: the request check's,
// "scan-resume-registry-lock", "canceled", "scan-resume-plan-quarantined",
// "scan-resume-owner-busy", "scan-resume-commit-stale", "scan-resume-commit-invalid", the
// progress check's, find_reservation's and check_commit_marks's, the storage commit's.
Result<boost::json::object> resume_commit_owner(const ResumeLease& lease, const ResumeCommitRequest& request,
                                                const ResumeStorageCommit& storage);

}  // namespace zorvex::scan

namespace zorvex::record {

template <>
struct RecordInfo<scan::CommitObservation> {
  using R = scan::CommitObservation;
  static constexpr std::string_view name = "Observation";
  static constexpr auto members =
      std::make_tuple(field("candidateIndex", &R::candidate_index), field("observation", &R::observation));
};

template <>
struct RecordInfo<scan::CommitExpectedRevisions> {
  using R = scan::CommitExpectedRevisions;
  static constexpr std::string_view name = "Revisions";
  static constexpr auto members =
      std::make_tuple(field("catalogRevision", &R::catalog_revision), field("healthRevision", &R::health_revision),
                      field("checkpointRevision", &R::checkpoint_revision));
};

template <>
struct RecordInfo<scan::ResumeCommitRequest> {
  using R = scan::ResumeCommitRequest;
  static constexpr std::string_view name = "Commit";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("planId", &R::plan_id),
      field("expectedRevisions", &R::expected_revisions), field("observations", &R::observations),
      field("publicationIndices", &R::publication_indices));
};

}  // namespace zorvex::record
