// The plan side of a resume take and of the defer and release commands: the take-busy mark that
// keeps takes of one plan apart and commits out of them, the reservations a take makes, and the
// bounded cache of taken candidates (256 candidates, 20 MiB) that holds them until the front end
// settles them. Each operation holds the plan lock only for its own step.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "scan/resume_registry.h"

namespace zorvex::scan {

// 64 lower-case hexadecimal digits as an origin token. Errors: "scan-resume-take-invalid".
Result<Digest32> decode_origin_hex(std::string_view text);

struct TakeStart {
  std::string job_id;
  std::string review_digest;
  PlanRevisions revisions;
};

// Sets take busy. Errors: "canceled", "scan-resume-take-busy", "scan-resume-plan-quarantined",
// "scan-resume-cache-full" (schema version 1 and limit + cached candidates of 257 or more),
// "scan-resume-take-invalid".
Result<TakeStart> begin_take(const ResumeLease& lease, std::uint64_t schema_version, std::size_t limit);

// Errors: "canceled", "scan-resume-plan-quarantined", the plan age codes, the owner's codes.
Result<ReserveOutcome> reserve_for_take(const ResumeLease& lease, std::size_t limit, std::span<const Digest32> blocked,
                                        std::uint64_t now_ms, const PlanRevisions& revisions,
                                        bool first_timing_version, const TokenSource& draw = random_hex_token);

// Whether cache bytes + pending + next stays within 20 MiB (false on overflow). Errors: "canceled".
Result<bool> take_cache_room(const ResumeLease& lease, std::uint64_t pending_bytes, std::uint64_t next_bytes);
// Errors: "canceled".
Result<bool> take_cache_occupied(const ResumeLease& lease);

// Stores the taken candidates and gives back what the take still holds; answers the done flag:
// `finished` and no origin with a pending candidate. On a failure before anything is stored the
// candidates are dropped. Errors: "canceled", the plan age codes, "scan-resume-plan-quarantined",
// "scan-resume-cache-conflict", the owner's codes.
Result<bool> fill_take_cache(const ResumeLease& lease, std::vector<CachedCandidate> candidates,
                             const PlanRevisions& revisions, std::vector<std::string>& held, std::uint64_t now_ms,
                             bool finished);

// Runs on every way out of a take: gives back what it still holds and clears take busy; a failed
// give-back quarantines the plan. Errors: "scan-resume-registry-lock", the owner's codes.
Result<void> end_take(ResumePlanHandle& handle, std::vector<std::string>& held);

struct SettleRequest {
  std::uint8_t schema_version = 0;
  std::string plan_id;
  std::vector<std::string> reservation_ids;
};

// Defer (dropped from the plan) or release (offered again) taken candidates and free their
// cache bytes. Errors: "scan-resume-release-invalid", the lookup codes,
// "scan-resume-registry-lock", "canceled", the owner's codes.
Result<void> settle_reservations(const std::shared_ptr<ScanResumeRegistry>& registry, const SettleRequest& request,
                                 bool defer);

}  // namespace zorvex::scan
