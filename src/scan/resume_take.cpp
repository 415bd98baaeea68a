/*
 * Carries a plan's candidates from reservation to cache to settlement. A take calls begin_take,
 * reserve_for_take, the cache checks and fill_take_cache, and closes with end_take;
 * settle_reservations comes later, from a separate request. Each step takes the plan lock anew, so
 * cancellation is checked again whenever a step goes through lock_plan. The caller's `held` list
 * links the steps: it names the reservations the take must still return, and an id leaves it once
 * the cache owns it or it has been given back.
 */
#include "scan/resume_take.h"

#include <limits>
#include <set>

namespace zorvex::scan {
namespace {

std::unexpected<Error> take_invalid() { return fail("scan-resume-take-invalid"); }
std::unexpected<Error> release_invalid() { return fail("scan-resume-release-invalid"); }

// No busy or quarantine code is set, so those states are not refused by lock_plan. Steps inside a
// take need this, because the plan is busy through their own mark.
constexpr PlanPreamble kCanceledOnly{};

// A give-back that cannot be done leaves reservations nobody holds: the plan is not trusted
// any more.
Result<void> give_back(ResumePlanState& state, std::vector<std::string>& held) {
  if (held.empty()) return {};
  auto released = release_reservations(state.owner, held);
  held.clear();
  return released;
}

}  // namespace

Result<Digest32> decode_origin_hex(std::string_view text) {
  // The parser reads a JSON value, so the text is wrapped; whatever its error, callers see the
  // single take code.
  auto token = parse_origin_hash(boost::json::value(text));
  if (!token) return take_invalid();
  return *token;
}

Result<TakeStart> begin_take(const ResumeLease& lease, std::uint64_t schema_version, std::size_t limit) {
  auto state = lock_plan(lease, {.take_busy = "scan-resume-take-busy", .quarantined = "scan-resume-plan-quarantined"});
  if (!state) return std::unexpected(state.error());
  ResumePlanState& plan_state = **state;
  // Only version 1 is refused up front: 256 cached candidates and a limit of 1 make 257 and fail,
  // 255 and 1 pass. Version 2 goes on and may answer that capacity is blocked.
  if (schema_version == 1 && limit + plan_state.take_cache.size() >= kReservationLimit + 1) {
    return fail("scan-resume-cache-full");
  }
  const auto* job_id = plan_state.plan.header.if_contains("jobId");
  const auto* review_digest = plan_state.plan.header.if_contains("reviewDigest");
  if (job_id == nullptr || !job_id->is_string() || review_digest == nullptr || !review_digest->is_string()) {
    return take_invalid();
  }
  // Set after the last check, so a refused start leaves no mark behind and needs no end_take.
  plan_state.take_busy = true;
  return TakeStart{std::string(job_id->get_string()), std::string(review_digest->get_string()),
                   plan_state.plan.revisions};
}

Result<ReserveOutcome> reserve_for_take(const ResumeLease& lease, std::size_t limit, std::span<const Digest32> blocked,
                                        std::uint64_t now_ms, const PlanRevisions& revisions,
                                        bool first_timing_version, const TokenSource& draw) {
  auto state = lock_plan(lease, {.quarantined = "scan-resume-plan-quarantined"});
  if (!state) return std::unexpected(state.error());
  ResumePlanState& plan_state = **state;
  // The revisions are those copied at begin_take; a plan that has since moved on or aged is
  // refused before anything is reserved.
  if (auto fresh = check_plan_age(plan_state.plan, revisions, now_ms); !fresh) return std::unexpected(fresh.error());
  return reserve_candidates(plan_state.owner, limit, blocked, now_ms, first_timing_version,
                            plan_state.take_cache.size(), draw);
}

Result<bool> take_cache_room(const ResumeLease& lease, std::uint64_t pending_bytes, std::uint64_t next_bytes) {
  auto state = lock_plan(lease, kCanceledOnly);
  if (!state) return std::unexpected(state.error());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cached = (*state)->cache_bytes;
  // Written as subtractions so that no sum can wrap; the second test runs only when pending fits,
  // which keeps its own subtraction above zero. With 20971000 bytes cached and 500 pending, a next
  // of 20 reaches exactly 20 MiB and fits, 21 does not.
  if (pending_bytes > kMax - cached || next_bytes > kMax - cached - pending_bytes) return false;
  return cached + pending_bytes + next_bytes <= kTakeCacheByteLimit;
}

Result<bool> take_cache_occupied(const ResumeLease& lease) {
  auto state = lock_plan(lease, kCanceledOnly);
  if (!state) return std::unexpected(state.error());
  return !(*state)->take_cache.empty();
}

Result<bool> fill_take_cache(const ResumeLease& lease, std::vector<CachedCandidate> candidates,
                             const PlanRevisions& revisions, std::vector<std::string>& held, std::uint64_t now_ms,
                             bool finished) {
  auto state = lock_plan(lease, kCanceledOnly);
  if (!state) return std::unexpected(state.error());
  ResumePlanState& plan_state = **state;
  if (auto fresh = check_plan_age(plan_state.plan, revisions, now_ms); !fresh) return std::unexpected(fresh.error());
  if (plan_state.quarantined) return fail("scan-resume-plan-quarantined");
  // Checked for the whole batch before the first insert, so a conflict leaves the cache unchanged
  // and `held` complete for end_take.
  for (const auto& candidate : candidates) {
    if (plan_state.take_cache.contains(candidate.candidate_index)) return fail("scan-resume-cache-conflict");
  }
  for (auto& candidate : candidates) {
    // From here the cache owns the reservation; left in `held`, it would be given back while its
    // candidate is cached.
    std::erase(held, candidate.reservation_id);
    plan_state.cache_bytes += candidate.size;
    const std::uint64_t index = candidate.candidate_index;
    plan_state.take_cache.emplace(index, std::move(candidate));
  }
  if (auto returned = give_back(plan_state, held); !returned) return std::unexpected(returned.error());
  // Read after the give-back, so candidates just returned to the owner count as pending.
  return finished && plan_state.owner.head_order.empty();
}

Result<void> end_take(ResumePlanHandle& handle, std::vector<std::string>& held) {
  // Locks through the handle instead of lock_plan, so a cancelled plan is cleaned up too.
  auto state = handle.state.lock();
  if (!state) return std::unexpected(state.error());
  auto returned = give_back(**state, held);
  if (!returned) (*state)->quarantine();
  (*state)->take_busy = false;
  return returned;
}

Result<void> settle_reservations(const std::shared_ptr<ScanResumeRegistry>& registry, const SettleRequest& request,
                                 bool defer) {
  const auto& ids = request.reservation_ids;
  if (request.schema_version != 1 || ids.empty() || ids.size() > kReservationLimit) return release_invalid();
  // Catches repeated ids, which would otherwise be passed to the owner twice. The views point into
  // the request, which outlives them.
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    // Reservation ids have the form of origin tokens: 64 lower-case hexadecimal digits.
    if (!decode_origin_hex(id) || !seen.insert(id).second) return release_invalid();
  }
  auto lease = lookup_resume_plan(registry, request.plan_id);
  if (!lease) return std::unexpected(lease.error());
  auto state = lock_plan(*lease, kCanceledOnly);
  if (!state) return std::unexpected(state.error());
  ResumePlanState& plan_state = **state;
  std::vector<std::uint64_t> cached;
  std::uint64_t freed = 0;
  // Only collects indexes and bytes; nothing is erased until the owner has accepted the ids.
  for (const auto& [index, candidate] : plan_state.take_cache) {
    if (!seen.contains(candidate.reservation_id)) continue;
    if (candidate.size > std::numeric_limits<std::uint64_t>::max() - freed) return release_invalid();
    freed += candidate.size;
    cached.push_back(index);
  }
  if (freed > plan_state.cache_bytes) return release_invalid();
  // The owner goes first: if it refuses, the cache and its byte count stay as they were.
  auto settled = defer ? defer_reservations(plan_state.owner, ids) : release_reservations(plan_state.owner, ids);
  if (!settled) return settled;
  for (const std::uint64_t index : cached) plan_state.take_cache.erase(index);
  // Cannot go below zero, as a larger `freed` was refused above: 1000 cached bytes less 300 freed
  // leave 700.
  plan_state.cache_bytes -= freed;
  return {};
}

}  // namespace zorvex::scan
