// The resume plan: the in-memory view of a stored packed checkpoint that a bounded resume works
// from between its opening and its close. It keeps one metadata hash, primary URL hash and
// progress slot per candidate, the checkpoint without its bulky lists, the identities that
// several candidates share, the remembered probe verdicts per probe target and the four
// progress counts, bound to the exact storage state it was read from. Every later use proves
// first that the plan still describes the stored state; a commit that went through advances it
// in place. Nothing here takes a lock or touches storage: the registry's plan lock serializes
// the callers.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/sensitive_string.h"
#include "common/sha256.h"
#include "scan/checkpoint_header.h"
#include "scan/checkpoint_members.h"
#include "scan/manifest_origin.h"
#include "scan/probe_verdicts.h"
#include "scan/resume_take_reply.h"

namespace zorvex::scan {

inline constexpr std::uint64_t kPlanLifetimeMs = 604800000;   // seven days
inline constexpr std::size_t kPlanTextLimit = 1048576;         // plan header, summary, commit request
inline constexpr std::size_t kProbeMemoLimit = 100000;

struct PlanRevisions {
  std::uint64_t storage_generation = 0;
  std::uint64_t catalog_revision = 0;
  std::uint64_t health_revision = 0;
  std::uint64_t checkpoint_revision = 0;
  friend bool operator==(const PlanRevisions&, const PlanRevisions&) = default;
};

struct PlanSlot {
  std::optional<std::string> observation;  // compact text of the stored observation tuple
  bool published = false;
};

struct ProbeMemoEntry {
  std::uint64_t observed_at = 0;
  MemoVerdict verdict;
};

struct ResumePlan {
  std::vector<Sha256Digest> metadata_hashes;
  std::vector<Sha256Digest> primary_url_hashes;
  std::vector<Sha256Digest> probe_keys;  // the probe memo key of each candidate
  std::vector<PlanSlot> slots;
  boost::json::object header;
  std::set<Sha256Digest> ambiguous_provider_keys;
  std::set<Sha256Digest> ambiguous_channel_keys;
  PlanRevisions revisions;
  std::uint64_t expires_at = 0;
  std::uint64_t unique_targets = 0;
  std::map<Sha256Digest, ProbeMemoEntry> probe_memo;
  std::uint64_t total = 0;
  std::uint64_t checked = 0;
  std::uint64_t responded = 0;
  std::uint64_t published = 0;
};

struct PlanProfile {
  std::string platform;
  std::string observer_profile;
};

// "reachability-v3/native-media-resources-v1/max-<budget>/sequential".
std::string resume_observer_profile(std::uint64_t budget_ms);

// Builds the plan of a stored checkpoint text read in the same transaction as `revisions`.
// Polls `step_check` before every 64th candidate and once at the end. Errors:
// "scan-resume-plan-invalid", "scan-resume-profile-stale", "scan-resume-header-limit", the codes
// of the checkpoint validation ("scan-manifest-format-unsupported" for another schema,
// "scan-checkpoint-invalid", ...) and of `step_check`.
Result<ResumePlan> prepare_resume_plan(std::string_view checkpoint_text, const CheckpointContext& authority,
                                       const PlanProfile& profile, const PlanRevisions& revisions,
                                       std::uint64_t now_ms, const CancelCheck& step_check);

// The plan summary of the open reply. Errors: "scan-resume-plan-invalid",
// "scan-resume-header-limit".
Result<boost::json::object> build_resume_plan(const ResumePlan& plan, std::string_view plan_id);

// Errors: "scan-resume-plan-stale" (storage generation, catalog or checkpoint revision moved, or
// the health revision went down), "scan-checkpoint-expired", "scan-resume-plan-invalid".
Result<void> check_plan_age(const ResumePlan& plan, const PlanRevisions& current, std::uint64_t now_ms);

// Entry i must be candidate i with the plan's hashes; the origin token is not compared.
// Errors: "scan-resume-directory-mismatch".
Result<void> check_plan_directory(const ResumePlan& plan, std::span<const OriginRow> directory);

// What is left to do for a candidate: probe it, publish it, or nothing.
std::optional<TakeWork> plan_work_kind(const ResumePlan& plan, std::uint64_t index);

struct ChannelIdentityKeys {
  Sha256Digest provider_key{};
  Sha256Digest channel_key{};
};

// Errors: "scan-resume-plan-invalid" (a name or category that is not a string).
Result<ChannelIdentityKeys> channel_identity_keys(const boost::json::value& channel);
// NFKC, white space trimmed from both ends, full lower case. Errors: "scan-resume-plan-invalid".
Result<std::string> normalize_identity_text(const boost::json::value& value);
Sha256Digest candidate_metadata_hash(const boost::json::value& value);
// 64 lower-case hexadecimal digits as 32 bytes. Errors: "scan-resume-plan-invalid".
Result<Sha256Digest> parse_url_hash(const boost::json::value& value);
boost::json::object write_plan_counts(std::uint64_t total, std::uint64_t checked, std::uint64_t responded,
                                      std::uint64_t published);

// True for the verdicts that count as a response ("Reachable", "PlayedHere").
bool responding_verdict(std::string_view verdict);

// The candidate at `index` is still the plan's, and its addresses prove its reference.
// Errors: "scan-resume-candidate-stale", the codes of verify_candidate_urls.
Result<void> check_take_candidate(const ResumePlan& plan, std::uint64_t index, const boost::json::value& candidate,
                                  std::span<const SensitiveString> urls);

// What the storage resume commit answers besides its revisions.
struct CommitProgress {
  std::vector<boost::json::array> observations;  // tuples [index, observedAt, verdict, evidence]
  std::vector<std::uint64_t> publication_indices;
  PlanRevisions before;
  PlanRevisions after;
  std::uint64_t schema_version = 1;
};

struct CommittedRevisions {
  std::string catalog_revision;
  std::string health_revision;
  std::optional<std::string> checkpoint_revision;
  bool committed = false;
};

// Checks that the commit follows from the plan, then advances its slots, counts and revisions;
// a failure leaves the plan as it was. Errors: "scan-resume-commit-stale",
// "scan-resume-plan-invalid", "scan-resume-progress-conflict",
// "scan-resume-publication-unconfirmed".
Result<void> apply_commit_progress(ResumePlan& plan, const CommittedRevisions& answer, const CommitProgress& progress);

}  // namespace zorvex::scan
