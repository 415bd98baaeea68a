// The schedule of an open resume plan: which candidates the front end may take next, and the
// book of those it took and has not settled. Candidates go out in ascending order but spread
// over origins (one new candidate per origin per take, at most two unsettled probes per
// origin), a probed origin cools before it is taken again, and every taken candidate is known
// by an unguessable reservation id until it is committed, released or deferred. A candidate a
// commit found reachable but did not publish comes back once more, already confirmed.
//
// Only touched under the plan lock; every check runs before any change, so a refusal leaves
// the owner as it was.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "scan/manifest_origin.h"
#include "scan/resume_plan.h"

namespace zorvex::scan {

inline constexpr std::uint64_t kOwnerIndexLimit = 99999;
inline constexpr std::size_t kReservationLimit = 256;
inline constexpr std::size_t kTakeLimit = 16;
inline constexpr std::size_t kProbeMarkLimit = 16;
inline constexpr std::uint64_t kMinimumCoolingMs = 350;
inline constexpr std::uint64_t kCoolingDelayLimitMs = 60000;

enum class ProbeState : std::uint8_t { Reserved = 0, Probing = 1, Confirmed = 2 };

struct Reservation {
  std::string id;
  std::uint64_t candidate_index = 0;
  Digest32 origin{};
  bool publish = false;
  ProbeState state = ProbeState::Reserved;
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct ResumeOwner {
  std::deque<std::string> committed_queue;
  std::map<std::uint64_t, bool> publish_flags;
  std::map<std::string, Reservation, std::less<>> reservations;
  std::map<Digest32, std::uint8_t> outstanding;
  std::set<std::string, std::less<>> committed_set;
  std::map<Digest32, std::set<std::uint64_t>> pending;
  std::set<std::pair<std::uint64_t, Digest32>> head_order;
  std::map<Digest32, std::uint64_t> head_index;
  std::map<Digest32, std::uint64_t> cooling;
};

struct ScheduledPlan {
  ResumeOwner owner;
  std::map<std::uint64_t, OriginRow> directory;  // every directory entry by candidate index
};

// Errors: those of check_plan_directory, "scan-resume-work-invalid", "scan-origin-order-invalid",
// "scan-resume-owner-invalid".
Result<ScheduledPlan> build_resume_owner(const ResumePlan& plan, std::span<const OriginRow> entries);

// Errors: "scan-resume-owner-invalid".
Result<Reservation> find_reservation(const ResumeOwner& owner, std::string_view id);
// Copies in request order. Errors: "scan-resume-owner-invalid", "scan-resume-probe-unjoined".
Result<std::vector<Reservation>> collect_reservations(const ResumeOwner& owner, std::span<const std::string> ids);

using TokenSource = std::function<Result<std::string>()>;

struct ReserveOutcome {
  std::vector<Reservation> reservations;
  std::optional<std::uint64_t> cooling_delay_ms;
  bool full = false;
};

// Errors: "scan-resume-owner-invalid", "scan-resume-clock-invalid", the codes of `draw`.
Result<ReserveOutcome> reserve_candidates(ResumeOwner& owner, std::size_t limit, std::span<const Digest32> blocked,
                                          std::uint64_t now_ms, bool first_timing_version, std::size_t cached_count,
                                          const TokenSource& draw);

// Time to the nearest cooling end among origins that only wait for it. Errors:
// "scan-resume-clock-invalid" (more than 60,000 ms ahead).
Result<std::optional<std::uint64_t>> cooling_delay(const ResumeOwner& owner, std::span<const Digest32> blocked,
                                                   std::uint64_t now_ms);

// Errors: "scan-resume-probe-capacity", "scan-resume-owner-invalid", "scan-resume-probe-stale".
Result<void> begin_probe_mark(ResumeOwner& owner, std::string_view id);
// The origin cools until now + max(delay, 350), never shorter than it already did.
Result<void> finish_probe_mark(ResumeOwner& owner, std::string_view id, std::uint64_t now_ms, std::uint64_t delay_ms);
Result<void> drop_probe_mark(ResumeOwner& owner, std::string_view id);

// Errors: those of collect_reservations, "scan-resume-observation-unconfirmed",
// "scan-resume-owner-invalid".
Result<void> check_commit_marks(const ResumeOwner& owner, std::span<const std::string> ids,
                                std::span<const std::uint64_t> awaiting);
Result<void> apply_resume_commit(ResumeOwner& owner, std::span<const std::string> ids,
                                 std::span<const std::uint64_t> awaiting);

// Gives the candidates back to the schedule; ids a commit already accepted are skipped.
Result<void> release_reservations(ResumeOwner& owner, std::span<const std::string> ids);
// Drops the candidates from this plan: they are not offered again.
Result<void> defer_reservations(ResumeOwner& owner, std::span<const std::string> ids);

}  // namespace zorvex::scan
