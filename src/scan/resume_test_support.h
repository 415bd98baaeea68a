// An open resume plan in a registry of its own, for the tests of the operations on open plans.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "scan/resume_take.h"

namespace zorvex::scan::testing {

constexpr std::uint64_t kCreated = 1700000000000;
constexpr std::uint64_t kNow = kCreated + 1000;
const PlanRevisions kRevisions{1, 2, 3, 4};

// An open plan of `count` candidates, candidate i at origin i (all need a probe).
struct OpenPlan {
  std::shared_ptr<ScanResumeRegistry> registry = std::make_shared<ScanResumeRegistry>();
  int drawn = 0;

  // Candidate i at origin i unless `origins` names them.
  explicit OpenPlan(std::size_t count, const std::vector<Digest32>& origins = {},
                    boost::json::object header = {{"jobId", "job-1"}, {"reviewDigest", "digest-1"}}) {
    ResumePlan plan;
    plan.total = count;
    plan.slots.resize(count);
    header["createdAtMs"] = kCreated;
    plan.header = std::move(header);
    plan.expires_at = kCreated + kPlanLifetimeMs;
    plan.revisions = kRevisions;
    std::vector<OriginRow> rows;
    for (std::uint64_t i = 0; i < count; ++i) {
      Digest32 hash{};
      hash[0] = static_cast<std::uint8_t>(i);
      hash[1] = static_cast<std::uint8_t>(i >> 8);
      plan.metadata_hashes.push_back(hash);
      plan.primary_url_hashes.push_back(hash);
      rows.push_back({hash, hash, origins.empty() ? hash : origins[i], i});
    }
    auto scheduled = build_resume_owner(plan, rows);
    EXPECT_TRUE(scheduled);
    auto guard = admit_resume_open(registry, "open-1");
    EXPECT_TRUE(guard);
    EXPECT_TRUE(install_resume_plan(*guard, "plan-1", make_plan_state(std::move(plan), std::move(*scheduled))));
  }

  ResumeLease lease() { return std::move(*lookup_resume_plan(registry, "plan-1")); }

  TokenSource tokens() {
    return [this]() -> Result<std::string> {
      char text[65];
      std::snprintf(text, sizeof text, "%064x", ++drawn);
      return std::string(text);
    };
  }

  ResumePlanState& state() { return **lease().handle().state.lock(); }

  // Takes up to `limit` candidates and caches each with `size` bytes, completed by `complete`.
  std::vector<std::string> take(std::size_t limit, std::uint64_t size = 100,
                                const std::function<void(CachedCandidate&)>& complete = {}) {
    auto held_lease = lease();
    EXPECT_TRUE(begin_take(held_lease, 2, limit));
    auto outcome = reserve_for_take(held_lease, limit, {}, kNow, kRevisions, false, tokens());
    EXPECT_TRUE(outcome);
    std::vector<std::string> held;
    std::vector<CachedCandidate> candidates;
    for (const auto& reservation : outcome->reservations) {
      held.push_back(reservation.id);
      CachedCandidate candidate;
      candidate.reservation_id = reservation.id;
      candidate.candidate_index = reservation.candidate_index;
      candidate.size = size;
      if (complete) complete(candidate);
      candidates.push_back(std::move(candidate));
    }
    const auto ids = held;
    EXPECT_TRUE(fill_take_cache(held_lease, std::move(candidates), kRevisions, held, kNow, true));
    EXPECT_TRUE(end_take(held_lease.handle(), held));
    return ids;
  }
};

}  // namespace zorvex::scan::testing
