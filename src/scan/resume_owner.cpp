#include "scan/resume_owner.h"

#include <algorithm>
#include <limits>

#include <boost/json/value.hpp>

namespace zorvex::scan {
namespace {

std::unexpected<Error> owner_invalid() { return fail("scan-resume-owner-invalid"); }

void reindex_origin(ResumeOwner& owner, const Digest32& origin) {
  if (const auto head = owner.head_index.find(origin); head != owner.head_index.end()) {
    owner.head_order.erase({head->second, origin});
    owner.head_index.erase(head);
  }
  const auto pending = owner.pending.find(origin);
  if (pending == owner.pending.end()) return;
  if (pending->second.empty()) {
    owner.pending.erase(pending);
    return;
  }
  const std::uint64_t smallest = *pending->second.begin();
  owner.head_order.insert({smallest, origin});
  owner.head_index[origin] = smallest;
}

std::uint8_t outstanding_of(const ResumeOwner& owner, const Digest32& origin) {
  const auto found = owner.outstanding.find(origin);
  return found == owner.outstanding.end() ? 0 : found->second;
}

void lower_outstanding(ResumeOwner& owner, const Digest32& origin) {
  const auto found = owner.outstanding.find(origin);
  if (found == owner.outstanding.end()) return;
  if (found->second <= 1) {
    owner.outstanding.erase(found);
  } else {
    --found->second;
  }
}

bool is_blocked(std::span<const Digest32> blocked, const Digest32& origin) {
  return std::find(blocked.begin(), blocked.end(), origin) != blocked.end();
}

// A reservation given up before it was probed no longer counts against its origin.
void forget_reservation(ResumeOwner& owner, const Reservation& reservation) {
  owner.reservations.erase(reservation.id);
  if (!reservation.publish && reservation.state == ProbeState::Reserved) {
    lower_outstanding(owner, reservation.origin);
  }
}

Result<Reservation*> probing_reservation(ResumeOwner& owner, std::string_view id) {
  const auto found = owner.reservations.find(id);
  if (found == owner.reservations.end()) return owner_invalid();
  if (found->second.state != ProbeState::Probing) return fail("scan-resume-probe-stale");
  return &found->second;
}

}  // namespace

Result<ScheduledPlan> build_resume_owner(const ResumePlan& plan, std::span<const OriginRow> entries) {
  if (auto matched = check_plan_directory(plan, entries); !matched) return std::unexpected(matched.error());
  ScheduledPlan scheduled;
  std::vector<std::pair<const OriginRow*, bool>> work;
  for (const auto& entry : entries) {
    const auto kind = plan_work_kind(plan, entry.ordinal);
    if (kind) work.emplace_back(&entry, *kind == TakeWork::Publish);
    if (!scheduled.directory.emplace(entry.ordinal, entry).second) return fail("scan-origin-order-invalid");
  }
  ResumeOwner& owner = scheduled.owner;
  for (const auto& [entry, publish] : work) {
    if (entry->ordinal > kOwnerIndexLimit || owner.publish_flags.contains(entry->ordinal)) return owner_invalid();
    owner.publish_flags.emplace(entry->ordinal, publish);
    owner.pending[entry->origin_token].insert(entry->ordinal);
  }
  for (const auto& [origin, indices] : owner.pending) {
    owner.head_order.insert({*indices.begin(), origin});
    owner.head_index.emplace(origin, *indices.begin());
  }
  return scheduled;
}

Result<Reservation> find_reservation(const ResumeOwner& owner, std::string_view id) {
  const auto found = owner.reservations.find(id);
  if (found == owner.reservations.end()) return owner_invalid();
  return found->second;
}

Result<std::vector<Reservation>> collect_reservations(const ResumeOwner& owner, std::span<const std::string> ids) {
  if (ids.empty() || ids.size() > kReservationLimit) return owner_invalid();
  std::vector<Reservation> collected;
  collected.reserve(ids.size());
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) return owner_invalid();
    const auto found = owner.reservations.find(id);
    if (found == owner.reservations.end()) return owner_invalid();
    if (found->second.state == ProbeState::Probing) return fail("scan-resume-probe-unjoined");
    collected.push_back(found->second);
  }
  return collected;
}

Result<std::optional<std::uint64_t>> cooling_delay(const ResumeOwner& owner, std::span<const Digest32> blocked,
                                                   std::uint64_t now_ms) {
  std::optional<std::uint64_t> nearest;
  for (const auto& [index, origin] : owner.head_order) {
    if (outstanding_of(owner, origin) >= 2 || is_blocked(blocked, origin)) continue;
    const auto cooling = owner.cooling.find(origin);
    if (cooling == owner.cooling.end() || cooling->second <= now_ms) continue;
    nearest = nearest ? std::min(*nearest, cooling->second) : cooling->second;
  }
  if (!nearest) return std::optional<std::uint64_t>{};
  const std::uint64_t delay = *nearest - now_ms;
  if (delay > kCoolingDelayLimitMs) return fail("scan-resume-clock-invalid");
  return std::optional<std::uint64_t>{delay};
}

Result<ReserveOutcome> reserve_candidates(ResumeOwner& owner, std::size_t limit, std::span<const Digest32> blocked,
                                          std::uint64_t now_ms, bool first_timing_version, std::size_t cached_count,
                                          const TokenSource& draw) {
  const std::size_t room = cached_count > kReservationLimit ? 0 : kReservationLimit - cached_count;
  const std::size_t count = std::min(limit, room);
  ReserveOutcome outcome;
  if (count == 0) {
    outcome.full = true;
    return outcome;
  }
  if (count > kTakeLimit || blocked.size() > kTakeLimit || owner.reservations.size() + count > kReservationLimit) {
    return owner_invalid();
  }
  std::vector<std::pair<std::uint64_t, Digest32>> selected;
  for (const auto& [index, origin] : owner.head_order) {
    if (selected.size() == count) break;
    if (outstanding_of(owner, origin) > 1 || is_blocked(blocked, origin)) continue;
    if (const auto cooling = owner.cooling.find(origin); cooling != owner.cooling.end() && cooling->second > now_ms) {
      continue;
    }
    selected.emplace_back(index, origin);
  }
  std::set<std::string> drawn;
  for (const auto& [index, origin] : selected) {
    auto token = draw();
    if (!token) return std::unexpected(token.error());
    const auto flag = owner.publish_flags.find(index);
    if (!parse_origin_hash(boost::json::value(*token)) || owner.reservations.contains(*token) || !drawn.insert(*token).second ||
        flag == owner.publish_flags.end()) {
      return owner_invalid();
    }
    outcome.reservations.push_back({*token, index, origin, flag->second, ProbeState::Reserved});
  }
  for (auto& reservation : outcome.reservations) {
    const auto pending = owner.pending.find(reservation.origin);
    if (pending == owner.pending.end()) return owner_invalid();
    pending->second.erase(reservation.candidate_index);
    reindex_origin(owner, reservation.origin);
    if (reservation.publish) {
      reservation.state = ProbeState::Confirmed;
    } else {
      ++owner.outstanding[reservation.origin];
    }
    owner.reservations.emplace(reservation.id, reservation);
  }
  if (outcome.reservations.empty() && (first_timing_version || cached_count == 0)) {
    auto delay = cooling_delay(owner, blocked, now_ms);
    if (!delay) return std::unexpected(delay.error());
    outcome.cooling_delay_ms = *delay;
  }
  return outcome;
}

Result<void> begin_probe_mark(ResumeOwner& owner, std::string_view id) {
  const auto probing = std::count_if(owner.reservations.begin(), owner.reservations.end(),
                                     [](const auto& entry) { return entry.second.state == ProbeState::Probing; });
  if (static_cast<std::size_t>(probing) >= kProbeMarkLimit) return fail("scan-resume-probe-capacity");
  const auto found = owner.reservations.find(id);
  if (found == owner.reservations.end()) return owner_invalid();
  if (found->second.publish || found->second.state != ProbeState::Reserved) return fail("scan-resume-probe-stale");
  found->second.state = ProbeState::Probing;
  return {};
}

Result<void> finish_probe_mark(ResumeOwner& owner, std::string_view id, std::uint64_t now_ms, std::uint64_t delay_ms) {
  auto reservation = probing_reservation(owner, id);
  if (!reservation) return std::unexpected(reservation.error());
  const std::uint64_t cool = std::max(delay_ms, kMinimumCoolingMs);
  if (now_ms > std::numeric_limits<std::uint64_t>::max() - cool) return owner_invalid();
  const std::uint64_t until = now_ms + cool;
  (*reservation)->state = ProbeState::Confirmed;
  const Digest32 origin = (*reservation)->origin;
  lower_outstanding(owner, origin);
  auto [cooling, inserted] = owner.cooling.emplace(origin, until);
  if (!inserted) cooling->second = std::max(cooling->second, until);
  return {};
}

Result<void> drop_probe_mark(ResumeOwner& owner, std::string_view id) {
  auto reservation = probing_reservation(owner, id);
  if (!reservation) return std::unexpected(reservation.error());
  (*reservation)->state = ProbeState::Confirmed;
  lower_outstanding(owner, (*reservation)->origin);
  return {};
}

Result<void> check_commit_marks(const ResumeOwner& owner, std::span<const std::string> ids,
                                std::span<const std::uint64_t> awaiting) {
  auto collected = collect_reservations(owner, ids);
  if (!collected) return std::unexpected(collected.error());
  for (const auto& reservation : *collected) {
    if (reservation.state != ProbeState::Confirmed) return fail("scan-resume-observation-unconfirmed");
  }
  std::set<std::uint64_t> seen;
  for (const std::uint64_t index : awaiting) {
    const bool reserved = std::any_of(collected->begin(), collected->end(),
                                      [index](const Reservation& r) { return r.candidate_index == index; });
    if (!seen.insert(index).second || !reserved) return owner_invalid();
  }
  return {};
}

Result<void> apply_resume_commit(ResumeOwner& owner, std::span<const std::string> ids,
                                 std::span<const std::uint64_t> awaiting) {
  if (auto checked = check_commit_marks(owner, ids, awaiting); !checked) return checked;
  auto collected = collect_reservations(owner, ids);
  if (!collected) return std::unexpected(collected.error());
  for (const auto& reservation : *collected) {
    owner.reservations.erase(reservation.id);
    owner.committed_set.insert(reservation.id);
    owner.committed_queue.push_back(reservation.id);
    while (owner.committed_queue.size() > kReservationLimit) {
      owner.committed_set.erase(owner.committed_queue.front());
      owner.committed_queue.pop_front();
    }
    if (std::find(awaiting.begin(), awaiting.end(), reservation.candidate_index) != awaiting.end()) {
      owner.publish_flags[reservation.candidate_index] = true;
      owner.pending[reservation.origin].insert(reservation.candidate_index);
      reindex_origin(owner, reservation.origin);
    } else {
      owner.publish_flags.erase(reservation.candidate_index);
    }
  }
  return {};
}

Result<void> release_reservations(ResumeOwner& owner, std::span<const std::string> ids) {
  if (ids.empty() || ids.size() > kReservationLimit) return owner_invalid();
  std::set<std::string_view> seen;
  std::vector<std::string> remaining;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) return owner_invalid();
    if (owner.reservations.contains(id)) {
      remaining.push_back(id);
    } else if (!owner.committed_set.contains(id)) {
      return owner_invalid();
    }
  }
  if (remaining.empty()) return {};
  auto collected = collect_reservations(owner, remaining);
  if (!collected) return std::unexpected(collected.error());
  for (const auto& reservation : *collected) {
    forget_reservation(owner, reservation);
    owner.pending[reservation.origin].insert(reservation.candidate_index);
    reindex_origin(owner, reservation.origin);
  }
  return {};
}

Result<void> defer_reservations(ResumeOwner& owner, std::span<const std::string> ids) {
  auto collected = collect_reservations(owner, ids);
  if (!collected) return std::unexpected(collected.error());
  for (const auto& reservation : *collected) forget_reservation(owner, reservation);
  return {};
}

}  // namespace zorvex::scan
