// The resume schedule: spreading takes over origins, cooling, the probe marks, commits, releases
// and deferrals, and that every refusal leaves the book as it was.
#include "scan/resume_owner.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "scan/checkpoint_test_support.h"

namespace zorvex::scan {
namespace {

using testing::code_of;

const Digest32 kA = [] {
  Digest32 d{};
  d[0] = 0xA;
  return d;
}();
const Digest32 kB = [] {
  Digest32 d{};
  d[0] = 0xB;
  return d;
}();
const Digest32 kC = [] {
  Digest32 d{};
  d[0] = 0xC;
  return d;
}();

constexpr std::uint64_t kNow = 1000000;

// A plan of `origins.size()` candidates; candidate i of origin origins[i] needs a probe, and
// those in `done` are published already.
struct Fixture {
  ResumePlan plan;
  std::vector<OriginRow> rows;
  int drawn = 0;

  Fixture(const std::vector<Digest32>& origins, const std::set<std::uint64_t>& done = {},
          const std::set<std::uint64_t>& reachable = {}) {
    plan.total = origins.size();
    plan.slots.resize(origins.size());
    for (std::uint64_t i = 0; i < origins.size(); ++i) {
      Digest32 metadata{};
      metadata[1] = static_cast<std::uint8_t>(i);
      plan.metadata_hashes.push_back(metadata);
      plan.primary_url_hashes.push_back(metadata);
      plan.slots[i].published = done.contains(i);
      if (reachable.contains(i)) plan.slots[i].observation = "[" + std::to_string(i) + ",1,\"Reachable\",{}]";
      rows.push_back({metadata, metadata, origins[i], i});
    }
  }

  TokenSource tokens() {
    return [this]() -> Result<std::string> {
      char text[65];
      std::snprintf(text, sizeof text, "%064x", ++drawn);
      return std::string(text);
    };
  }
};

std::vector<std::uint64_t> indices_of(const ReserveOutcome& outcome) {
  std::vector<std::uint64_t> out;
  for (const auto& r : outcome.reservations) out.push_back(r.candidate_index);
  return out;
}

std::vector<std::string> ids_of(const ReserveOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& r : outcome.reservations) out.push_back(r.id);
  return out;
}

const Digest32 kX{};

TEST(ResumeOwner, TakesSpreadOverOriginsAndStopAtTwoUnsettledProbes) {
  // Candidates 3, 7 and 9 of origin A, 5 of origin B; the rest is done.
  Fixture f({kX, kX, kX, kA, kX, kB, kX, kA, kX, kA}, {0, 1, 2, 4, 6, 8});
  auto scheduled = build_resume_owner(f.plan, f.rows);
  ASSERT_TRUE(scheduled) << scheduled.error().code;
  ResumeOwner& owner = scheduled->owner;
  EXPECT_EQ(scheduled->directory.size(), 10u);

  auto first = reserve_candidates(owner, 16, {}, kNow, false, 0, f.tokens());
  ASSERT_TRUE(first);
  EXPECT_EQ(indices_of(*first), (std::vector<std::uint64_t>{3, 5}));
  EXPECT_FALSE(first->full);
  auto second = reserve_candidates(owner, 16, {}, kNow, false, 2, f.tokens());
  ASSERT_TRUE(second);
  EXPECT_EQ(indices_of(*second), (std::vector<std::uint64_t>{7}));
  // A has two unsettled probes: 9 waits, and no cooling delay is reported for it.
  auto third = reserve_candidates(owner, 16, {}, kNow, true, 3, f.tokens());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->reservations.empty());
  EXPECT_EQ(third->cooling_delay_ms, std::nullopt);

  // Finishing one of A's probes lets 9 out once A has cooled.
  const std::string a3 = first->reservations[0].id;
  ASSERT_TRUE(begin_probe_mark(owner, a3));
  ASSERT_TRUE(finish_probe_mark(owner, a3, kNow, 0));
  auto cooling = reserve_candidates(owner, 16, {}, kNow + 100, true, 3, f.tokens());
  ASSERT_TRUE(cooling);
  EXPECT_TRUE(cooling->reservations.empty());
  EXPECT_EQ(cooling->cooling_delay_ms, 250u);
  // Blocked, A counts for no delay.
  EXPECT_EQ(reserve_candidates(owner, 16, std::vector<Digest32>{kA}, kNow + 100, true, 3, f.tokens())->cooling_delay_ms,
            std::nullopt);
  // A later take version with candidates still cached reports no delay.
  EXPECT_EQ(reserve_candidates(owner, 16, {}, kNow + 100, false, 3, f.tokens())->cooling_delay_ms, std::nullopt);
  auto fourth = reserve_candidates(owner, 16, {}, kNow + 350, false, 3, f.tokens());
  ASSERT_TRUE(fourth);
  EXPECT_EQ(indices_of(*fourth), (std::vector<std::uint64_t>{9}));
}

TEST(ResumeOwner, TakeLimits) {
  Fixture f(std::vector<Digest32>(20, kX));
  for (std::size_t i = 0; i < 20; ++i) f.rows[i].origin_token[2] = static_cast<std::uint8_t>(i);  // 20 origins
  struct Case {
    std::size_t limit;
    std::size_t blocked;
    std::size_t cached;
    std::string code;
    std::size_t reserved;
    bool full;
  };
  const Case cases[] = {
      {16, 0, 0, "ok", 16, false},  {17, 0, 0, "scan-resume-owner-invalid", 0, false},
      {4, 17, 0, "scan-resume-owner-invalid", 0, false},
      {4, 16, 0, "ok", 4, false},   {16, 0, 250, "ok", 6, false},
      {16, 0, 256, "ok", 0, true},  {16, 0, 300, "ok", 0, true},
      {0, 0, 0, "ok", 0, true},
  };
  for (const auto& c : cases) {
    auto scheduled = build_resume_owner(f.plan, f.rows);
    ASSERT_TRUE(scheduled);
    std::vector<Digest32> blocked(c.blocked, kC);
    const ResumeOwner before = scheduled->owner;
    const auto outcome = reserve_candidates(scheduled->owner, c.limit, blocked, kNow, false, c.cached, f.tokens());
    EXPECT_EQ(code_of(outcome), c.code) << c.limit << "/" << c.blocked << "/" << c.cached;
    if (!outcome) {
      EXPECT_EQ(scheduled->owner.head_order, before.head_order);
      EXPECT_TRUE(scheduled->owner.reservations.empty());
      continue;
    }
    EXPECT_EQ(outcome->reservations.size(), c.reserved) << c.limit << "/" << c.blocked << "/" << c.cached;
    EXPECT_EQ(outcome->full, c.full);
  }
}

TEST(ResumeOwner, BadReservationTokensChangeNothing) {
  Fixture f({kA, kB});
  const std::vector<std::pair<std::string, TokenSource>> cases = {
      {"upper case", []() -> Result<std::string> { return std::string(64, 'A'); }},
      {"short", []() -> Result<std::string> { return std::string(63, 'a'); }},
      {"repeated", []() -> Result<std::string> { return std::string(64, 'a'); }},
      {"random source failed", []() -> Result<std::string> { return fail("scan-resume-random-failed"); }},
  };
  for (const auto& [name, draw] : cases) {
    auto scheduled = build_resume_owner(f.plan, f.rows);
    ASSERT_TRUE(scheduled);
    const auto outcome = reserve_candidates(scheduled->owner, 2, {}, kNow, false, 0, draw);
    EXPECT_FALSE(outcome) << name;
    EXPECT_EQ(scheduled->owner.head_order.size(), 2u) << name;
    EXPECT_TRUE(scheduled->owner.reservations.empty()) << name;
  }
}

TEST(ResumeOwner, ProbeMarksAndCooling) {
  Fixture f({kA, kA, kA, kB});
  auto scheduled = build_resume_owner(f.plan, f.rows);
  ASSERT_TRUE(scheduled);
  ResumeOwner& owner = scheduled->owner;
  auto taken = reserve_candidates(owner, 2, {}, kNow, false, 0, f.tokens());
  ASSERT_TRUE(taken);
  const std::string a = taken->reservations[0].id;
  const std::string b = taken->reservations[1].id;
  EXPECT_EQ(code_of(finish_probe_mark(owner, a, kNow, 0)), "scan-resume-probe-stale");
  EXPECT_EQ(code_of(begin_probe_mark(owner, std::string(64, 'f'))), "scan-resume-owner-invalid");
  ASSERT_TRUE(begin_probe_mark(owner, a));
  EXPECT_EQ(code_of(begin_probe_mark(owner, a)), "scan-resume-probe-stale");
  EXPECT_EQ(code_of(collect_reservations(owner, std::vector<std::string>{a})), "scan-resume-probe-unjoined");
  EXPECT_EQ(code_of(release_reservations(owner, std::vector<std::string>{b, a})), "scan-resume-probe-unjoined");
  EXPECT_TRUE(owner.reservations.contains(b));  // the refused release changed nothing

  // Delay 1,000 cools for 1,000 ms; a later, shorter one never shortens it.
  ASSERT_TRUE(finish_probe_mark(owner, a, kNow, 1000));
  EXPECT_EQ(owner.cooling.at(kA), kNow + 1000);
  EXPECT_FALSE(owner.outstanding.contains(kA));
  ASSERT_TRUE(begin_probe_mark(owner, b));
  ASSERT_TRUE(finish_probe_mark(owner, b, kNow, 0));
  EXPECT_EQ(owner.cooling.at(kB), kNow + 350);
  EXPECT_EQ(owner.cooling.at(kA), kNow + 1000);
  EXPECT_EQ(find_reservation(owner, a)->state, ProbeState::Confirmed);
  EXPECT_EQ(code_of(find_reservation(owner, "nope")), "scan-resume-owner-invalid");

  // The end time must fit in 64 bits.
  auto more = reserve_candidates(owner, 2, {}, kNow + 1000, false, 2, f.tokens());
  ASSERT_TRUE(more);
  ASSERT_EQ(indices_of(*more), (std::vector<std::uint64_t>{1}));
  ASSERT_TRUE(begin_probe_mark(owner, more->reservations[0].id));
  EXPECT_EQ(code_of(finish_probe_mark(owner, more->reservations[0].id, std::numeric_limits<std::uint64_t>::max() - 349, 0)),
            "scan-resume-owner-invalid");
  ASSERT_TRUE(drop_probe_mark(owner, more->reservations[0].id));
  EXPECT_EQ(owner.cooling.at(kA), kNow + 1000);  // dropped marks do not cool
}

TEST(ResumeOwner, SixteenProbesAtOnceAtMost) {
  std::vector<Digest32> origins(17, kX);
  Fixture f(origins);
  for (std::size_t i = 0; i < 17; ++i) f.rows[i].origin_token[2] = static_cast<std::uint8_t>(i);
  auto scheduled = build_resume_owner(f.plan, f.rows);
  ASSERT_TRUE(scheduled);
  auto taken = reserve_candidates(scheduled->owner, 16, {}, kNow, false, 0, f.tokens());
  auto last = reserve_candidates(scheduled->owner, 1, {}, kNow, false, 16, f.tokens());
  ASSERT_TRUE(taken && last);
  for (const auto& id : ids_of(*taken)) ASSERT_TRUE(begin_probe_mark(scheduled->owner, id));
  EXPECT_EQ(code_of(begin_probe_mark(scheduled->owner, last->reservations[0].id)), "scan-resume-probe-capacity");
  EXPECT_EQ(code_of(begin_probe_mark(scheduled->owner, "not-a-reservation")), "scan-resume-probe-capacity");
}

TEST(ResumeOwner, CommitsRetireOrBringBackForPublication) {
  Fixture f({kA, kB, kC}, {}, {2});
  auto scheduled = build_resume_owner(f.plan, f.rows);
  ASSERT_TRUE(scheduled);
  ResumeOwner& owner = scheduled->owner;
  EXPECT_EQ(owner.publish_flags.at(2), true);
  auto taken = reserve_candidates(owner, 3, {}, kNow, false, 0, f.tokens());
  ASSERT_TRUE(taken);
  const auto ids = ids_of(*taken);
  EXPECT_EQ(taken->reservations[2].state, ProbeState::Confirmed);  // publication only
  EXPECT_EQ(code_of(begin_probe_mark(owner, ids[2])), "scan-resume-probe-stale");
  EXPECT_EQ(code_of(check_commit_marks(owner, ids, {})), "scan-resume-observation-unconfirmed");
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(begin_probe_mark(owner, ids[i]));
    ASSERT_TRUE(finish_probe_mark(owner, ids[i], kNow, 0));
  }
  struct Case {
    std::vector<std::uint64_t> awaiting;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{{{0, 0}, "scan-resume-owner-invalid"}, {{7}, "scan-resume-owner-invalid"},
                                         {{}, "ok"}, {{0}, "ok"}}) {
    EXPECT_EQ(code_of(check_commit_marks(owner, ids, c.awaiting)), c.code);
  }
  // 0 was reachable but not published: it comes back confirmed; 1 and 2 are retired.
  ASSERT_TRUE(apply_resume_commit(owner, ids, std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(owner.reservations.empty());
  EXPECT_EQ(owner.committed_queue.size(), 3u);
  EXPECT_EQ(owner.publish_flags, (std::map<std::uint64_t, bool>{{0, true}}));
  auto again = reserve_candidates(owner, 3, {}, kNow + 350, false, 0, f.tokens());
  ASSERT_TRUE(again);
  ASSERT_EQ(indices_of(*again), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(again->reservations[0].state, ProbeState::Confirmed);
  EXPECT_EQ(code_of(begin_probe_mark(owner, again->reservations[0].id)), "scan-resume-probe-stale");
  // Committed ids: releasing is a no-op, deferring is refused.
  EXPECT_TRUE(release_reservations(owner, std::vector<std::string>{ids[1]}));
  EXPECT_EQ(code_of(defer_reservations(owner, std::vector<std::string>{ids[1]})), "scan-resume-owner-invalid");
}

TEST(ResumeOwner, ReleaseGivesBackAndDeferDrops) {
  Fixture f({kA, kA, kB});
  auto scheduled = build_resume_owner(f.plan, f.rows);
  ASSERT_TRUE(scheduled);
  ResumeOwner& owner = scheduled->owner;
  auto taken = reserve_candidates(owner, 2, {}, kNow, false, 0, f.tokens());
  ASSERT_TRUE(taken);
  const auto ids = ids_of(*taken);  // 0 (A) and 2 (B)
  struct Case {
    std::vector<std::string> ids;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{{{}, "scan-resume-owner-invalid"},
                                         {{ids[0], ids[0]}, "scan-resume-owner-invalid"},
                                         {{ids[0], "unknown"}, "scan-resume-owner-invalid"},
                                         {std::vector<std::string>(257, ids[0]), "scan-resume-owner-invalid"}}) {
    EXPECT_EQ(code_of(release_reservations(owner, c.ids)), c.code);
    EXPECT_EQ(code_of(defer_reservations(owner, c.ids)), c.code);
  }
  EXPECT_EQ(owner.reservations.size(), 2u);
  ASSERT_TRUE(release_reservations(owner, std::vector<std::string>{ids[0]}));
  ASSERT_TRUE(defer_reservations(owner, std::vector<std::string>{ids[1]}));
  EXPECT_TRUE(owner.reservations.empty());
  EXPECT_TRUE(owner.outstanding.empty());
  // 0 is offered again; 2 is not, though it keeps its publish flag.
  auto again = reserve_candidates(owner, 16, {}, kNow, false, 0, f.tokens());
  ASSERT_TRUE(again);
  EXPECT_EQ(indices_of(*again), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(owner.publish_flags.contains(2));
}

TEST(ResumeOwner, OnlyTheLast256CommittedIdsAreRemembered) {
  std::vector<Digest32> origins(257, kX);
  Fixture f(origins);
  for (std::size_t i = 0; i < origins.size(); ++i) {
    f.rows[i].origin_token[2] = static_cast<std::uint8_t>(i);
    f.rows[i].origin_token[3] = static_cast<std::uint8_t>(i >> 8);
  }
  auto scheduled = build_resume_owner(f.plan, f.rows);
  ASSERT_TRUE(scheduled);
  ResumeOwner& owner = scheduled->owner;
  std::string first;
  for (int i = 0; i < 257; ++i) {
    auto taken = reserve_candidates(owner, 1, {}, kNow, false, 0, f.tokens());
    ASSERT_TRUE(taken && taken->reservations.size() == 1);
    const auto ids = ids_of(*taken);
    if (i == 0) first = ids[0];
    ASSERT_TRUE(begin_probe_mark(owner, ids[0]));
    ASSERT_TRUE(drop_probe_mark(owner, ids[0]));
    ASSERT_TRUE(apply_resume_commit(owner, ids, {}));
  }
  EXPECT_EQ(owner.committed_queue.size(), 256u);
  EXPECT_EQ(code_of(release_reservations(owner, std::vector<std::string>{first})), "scan-resume-owner-invalid");
}

TEST(ResumeOwner, BuildRefusals) {
  Fixture f({kA, kB, kA});
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"as given", [](Fixture&) {}, "ok"},
      {"directory out of order", [](Fixture& x) { std::swap(x.rows[0], x.rows[1]); }, "scan-resume-directory-mismatch"},
      {"index past the schedule",
       [](Fixture& x) {
         x.plan.total = 100001;
         x.plan.slots.resize(100001);
         for (std::uint64_t i = 3; i < 100001; ++i) {
           x.plan.metadata_hashes.push_back({});
           x.plan.primary_url_hashes.push_back({});
           x.rows.push_back({{}, {}, kC, i});
         }
       },
       "scan-resume-owner-invalid"},
      {"index past the schedule, nothing to do there",
       [](Fixture& x) {
         x.plan.total = 100001;
         x.plan.slots.resize(100001);
         x.plan.slots[100000].published = true;
         for (std::uint64_t i = 3; i < 100001; ++i) {
           x.plan.metadata_hashes.push_back({});
           x.plan.primary_url_hashes.push_back({});
           x.rows.push_back({{}, {}, kC, i});
         }
       },
       "ok"},
  };
  for (const auto& c : cases) {
    Fixture changed = f;
    c.change(changed);
    EXPECT_EQ(code_of(build_resume_owner(changed.plan, changed.rows)), c.code) << c.name;
  }
}

}  // namespace
}  // namespace zorvex::scan
