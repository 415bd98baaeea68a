// The plan side of takes: the take-busy mark, cache limits and bytes, storing taken candidates,
// giving back what a take still holds, and the defer and release commands' body; the rows of a
// take: the reserved origin bound to the entry's address, and a row too large to hold.
#include "scan/resume_take.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "scan/checkpoint_fingerprint.h"
#include "scan/checkpoint_test_support.h"
#include "scan/manifest_origin.h"
#include "scan/resume_take_candidates.h"
#include "scan/resume_test_support.h"

namespace zorvex::scan {
namespace {

using testing::code_of;
using testing::kCreated;
using testing::kNow;
using testing::kRevisions;
using testing::OpenPlan;

TEST(ResumeTake, OriginHex) {
  const std::string good = std::string(62, '0') + "0a";
  auto token = decode_origin_hex(good);
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)[31], 0x0a);
  EXPECT_EQ((*token)[0], 0);
  for (const std::string& bad : {std::string(62, '0') + "0A", std::string(63, '0'), std::string(65, '0'),
                                 std::string(64, 'g'), std::string()}) {
    EXPECT_EQ(code_of(decode_origin_hex(bad)), "scan-resume-take-invalid") << bad;
  }
}

TEST(ResumeTake, OneTakeAtATimeAndADroppedTakeEndsToo) {
  OpenPlan open(4);
  auto lease = open.lease();
  ASSERT_TRUE(begin_take(lease, 2, 4));
  EXPECT_EQ(code_of(begin_take(open.lease(), 2, 4)), "scan-resume-take-busy");
  // The take reserved two and then failed before caching them: end_take gives them back.
  auto outcome = reserve_for_take(lease, 2, {}, kNow, kRevisions, false, open.tokens());
  ASSERT_TRUE(outcome);
  std::vector<std::string> held;
  for (const auto& r : outcome->reservations) held.push_back(r.id);
  ASSERT_TRUE(end_take(lease.handle(), held));
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(open.state().owner.reservations.empty());
  EXPECT_FALSE(open.state().take_busy);
  auto again = open.lease();
  ASSERT_TRUE(begin_take(again, 2, 4));
  auto retaken = reserve_for_take(again, 4, {}, kNow, kRevisions, false, open.tokens());
  ASSERT_TRUE(retaken);
  EXPECT_EQ(retaken->reservations.size(), 4u);  // the two given back are offered again
}

TEST(ResumeTake, CacheLimits) {
  struct Case {
    std::size_t cached;
    std::uint64_t schema;
    std::size_t limit;
    std::string begin_code;
    std::size_t reserved;
    bool full;
  };
  const Case cases[] = {
      {246, 1, 10, "ok", 10, false},
      {247, 1, 10, "scan-resume-cache-full", 0, false},
      {250, 2, 16, "ok", 6, false},
      {256, 2, 16, "ok", 0, true},
  };
  for (const auto& c : cases) {
    OpenPlan open(300);
    for (std::size_t taken = 0; taken < c.cached; taken += 16) open.take(std::min<std::size_t>(16, c.cached - taken));
    ASSERT_EQ(open.state().take_cache.size(), c.cached);
    auto lease = open.lease();
    const auto started = begin_take(lease, c.schema, c.limit);
    EXPECT_EQ(code_of(started), c.begin_code) << c.cached;
    if (!started) continue;
    EXPECT_EQ(started->job_id, "job-1");
    EXPECT_EQ(started->review_digest, "digest-1");
    const auto outcome = reserve_for_take(lease, c.limit, {}, kNow, kRevisions, false, open.tokens());
    ASSERT_TRUE(outcome) << c.cached;
    EXPECT_EQ(outcome->reservations.size(), c.reserved) << c.cached;
    EXPECT_EQ(outcome->full, c.full) << c.cached;
  }
}

TEST(ResumeTake, CacheRoomCountsEveryByte) {
  OpenPlan open(4);
  open.take(2, 1000);
  auto lease = open.lease();
  struct Case {
    std::uint64_t pending;
    std::uint64_t next;
    bool room;
  };
  const Case cases[] = {
      {0, kTakeCacheByteLimit - 2000, true},
      {1, kTakeCacheByteLimit - 2000, false},
      {kTakeCacheByteLimit - 2000, 0, true},
      {std::numeric_limits<std::uint64_t>::max(), 1, false},
      {1, std::numeric_limits<std::uint64_t>::max() - 1000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(*take_cache_room(lease, c.pending, c.next), c.room) << c.pending << "+" << c.next;
  EXPECT_TRUE(*take_cache_occupied(lease));
}

TEST(ResumeTake, StaleOrConflictingFillsStoreNothing) {
  OpenPlan open(4);
  open.take(1);
  auto lease = open.lease();
  ASSERT_TRUE(begin_take(lease, 2, 2));
  auto outcome = reserve_for_take(lease, 2, {}, kNow, kRevisions, false, open.tokens());
  ASSERT_TRUE(outcome);
  const auto make = [&](std::uint64_t index) {
    std::vector<CachedCandidate> out(1);
    out[0].reservation_id = outcome->reservations[0].id;
    out[0].candidate_index = index;
    out[0].size = 5;
    return out;
  };
  std::vector<std::string> held{outcome->reservations[0].id, outcome->reservations[1].id};
  EXPECT_EQ(code_of(fill_take_cache(lease, make(1), {1, 3, 3, 4}, held, kNow, true)), "scan-resume-plan-stale");
  EXPECT_EQ(code_of(fill_take_cache(lease, make(1), kRevisions, held, kCreated + kPlanLifetimeMs, true)),
            "scan-checkpoint-expired");
  EXPECT_EQ(code_of(fill_take_cache(lease, make(0), kRevisions, held, kNow, true)), "scan-resume-cache-conflict");
  EXPECT_EQ(open.state().take_cache.size(), 1u);
  EXPECT_EQ(held.size(), 2u);
  // Storing one gives the other back; more candidates are pending, so the take is not done.
  const auto done = fill_take_cache(lease, make(outcome->reservations[0].candidate_index), kRevisions, held, kNow, true);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(open.state().owner.reservations.size(), 2u);
  EXPECT_EQ(open.state().cache_bytes, 105u);
  ASSERT_TRUE(end_take(lease.handle(), held));
}

TEST(ResumeTake, AClosedPlanStoresNothingAndTheTakeGivesBack) {
  OpenPlan open(4);
  auto lease = open.lease();
  ASSERT_TRUE(begin_take(lease, 2, 2));
  auto outcome = reserve_for_take(lease, 2, {}, kNow, kRevisions, false, open.tokens());
  ASSERT_TRUE(outcome);
  std::vector<std::string> held{outcome->reservations[0].id, outcome->reservations[1].id};
  ASSERT_TRUE(cancel_scan_resume_request(*open.registry, "open-1"));
  std::vector<CachedCandidate> candidates(1);
  candidates[0].reservation_id = held[0];
  candidates[0].candidate_index = outcome->reservations[0].candidate_index;
  EXPECT_EQ(code_of(fill_take_cache(lease, std::move(candidates), kRevisions, held, kNow, true)), "canceled");
  EXPECT_EQ(code_of(reserve_for_take(lease, 1, {}, kNow, kRevisions, false, open.tokens())), "canceled");
  ASSERT_TRUE(end_take(lease.handle(), held));
  auto state = lease.handle().state.lock();
  EXPECT_TRUE((*state)->take_cache.empty());
  EXPECT_TRUE((*state)->owner.reservations.empty());
  EXPECT_FALSE((*state)->take_busy);
}

TEST(ResumeTake, ReleaseOffersAgainDeferDropsAndBothFreeBytes) {
  OpenPlan open(6);
  const auto ids = open.take(4, 100);  // candidates 0 to 3
  ASSERT_EQ(open.state().cache_bytes, 400u);
  struct Case {
    std::string name;
    SettleRequest request;
    std::string code;
  };
  const std::vector<Case> refusals = {
      {"schema 2", {2, "plan-1", {ids[0]}}, "scan-resume-release-invalid"},
      {"no ids", {1, "plan-1", {}}, "scan-resume-release-invalid"},
      {"repeated id", {1, "plan-1", {ids[0], ids[0]}}, "scan-resume-release-invalid"},
      {"upper-case id", {1, "plan-1", {std::string(64, 'A')}}, "scan-resume-release-invalid"},
      {"257 ids", {1, "plan-1", std::vector<std::string>(257, ids[0])}, "scan-resume-release-invalid"},
      {"other plan", {1, "plan-2", {ids[0]}}, "scan-resume-plan-stale"},
      {"unknown id", {1, "plan-1", {ids[0], std::string(64, 'f')}}, "scan-resume-owner-invalid"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(code_of(settle_reservations(open.registry, c.request, false)), c.code) << c.name;
    EXPECT_EQ(code_of(settle_reservations(open.registry, c.request, true)), c.code) << c.name;
  }
  EXPECT_EQ(open.state().cache_bytes, 400u);
  EXPECT_EQ(open.state().take_cache.size(), 4u);

  ASSERT_TRUE(settle_reservations(open.registry, {1, "plan-1", {ids[0]}}, false));
  ASSERT_TRUE(settle_reservations(open.registry, {1, "plan-1", {ids[1], ids[2]}}, true));
  EXPECT_EQ(open.state().cache_bytes, 100u);
  EXPECT_EQ(open.state().take_cache.size(), 1u);
  EXPECT_TRUE(open.state().take_cache.contains(3));
  // The released candidate comes back with the untaken ones; the deferred two do not.
  auto lease = open.lease();
  ASSERT_TRUE(begin_take(lease, 2, 16));
  auto outcome = reserve_for_take(lease, 16, {}, kNow, kRevisions, false, open.tokens());
  ASSERT_TRUE(outcome);
  std::vector<std::uint64_t> indices;
  for (const auto& r : outcome->reservations) indices.push_back(r.candidate_index);
  EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 4, 5}));
}

TEST(ResumeTake, DroppedCandidatesWipeTheirAddresses) {
  CachedCandidate candidate;
  candidate.channel = boost::json::object{{"channel", boost::json::object{{"urls", boost::json::array{"https://u:p@x/1"}}}}};
  const auto& text = candidate.channel.at("channel").at("urls").at(0).get_string();
  const char* bytes = text.data();
  const std::size_t size = text.size();
  candidate.wipe_addresses();
  EXPECT_EQ(std::string(bytes, size), std::string(size, '\0'));
}

// A plan of two candidates at the origins of their first addresses, candidate 0's stored
// metadata being `record(padding)`: its channel, address hashes and digest, and `padding` bytes
// that only the held copy of the metadata carries (the reply's row does not).
struct RowPlan {
  static constexpr std::string_view kAddresses[2] = {"https://media0.example/live/0.m3u8",
                                                     "https://media1.example/live/1.m3u8"};
  static Digest32 origin(std::size_t i) { return *origin_token_for_url(kAddresses[i]); }

  static boost::json::value record(std::string padding) {
    const boost::json::object channel{{"sourceId", "source-1"}, {"name", "Channel 0"}, {"category", "News"}};
    const boost::json::array urls{kAddresses[0]};
    return boost::json::object{
        {"key", "key-0"},
        {"sourceId", "source-1"},
        {"sourceFingerprint", "fingerprint-1"},
        {"sessionRevision", 0},
        {"channel", channel},
        {"reference",
         boost::json::object{{"urlHashes", boost::json::array{url_hash(kAddresses[0])}},
                             {"candidateDigest", candidate_digest(channel, urls)}}},
        {"padding", std::move(padding)}};
  }

  OpenPlan open{2, {origin(0), origin(1)}};

  explicit RowPlan(const boost::json::value& metadata) {
    open.state().plan.metadata_hashes[0] = candidate_metadata_hash(metadata);
  }

  static ManifestEntry entry(std::string_view address) {
    ManifestEntry entry;
    entry.urls.emplace_back(std::string(address));
    return entry;
  }

  // Nothing reserved or held and no take running: the candidate is offered again.
  void expect_given_back() {
    EXPECT_TRUE(open.state().owner.reservations.empty());
    EXPECT_TRUE(open.state().take_cache.empty());
    EXPECT_EQ(open.state().cache_bytes, 0u);
    EXPECT_FALSE(open.state().take_busy);
    auto again = open.lease();
    ASSERT_TRUE(begin_take(again, 2, 1));
    auto outcome = reserve_for_take(again, 1, {}, kNow, kRevisions, false, open.tokens());
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->reservations.size(), 1u);
    EXPECT_EQ(outcome->reservations[0].candidate_index, 0u);
  }
};

TEST(ResumeTake, TheEntrysFirstAddressMustBelongToTheReservedOrigin) {
  const boost::json::value metadata = RowPlan::record("");
  struct Case {
    std::string_view address;
    std::string code;
  };
  // The second address is of the other candidate's origin (and not the stored candidate's
  // address either: the origin is checked first).
  const Case cases[] = {{RowPlan::kAddresses[0], "ok"}, {RowPlan::kAddresses[1], "scan-origin-binding-mismatch"}};
  for (const auto& c : cases) {
    RowPlan plan(metadata);
    auto lease = plan.open.lease();
    ASSERT_TRUE(begin_take(lease, 2, 1));
    auto outcome = reserve_for_take(lease, 1, {}, kNow, kRevisions, false, plan.open.tokens());
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->reservations.size(), 1u);
    const Reservation& reservation = outcome->reservations[0];
    ASSERT_EQ(reservation.origin, RowPlan::origin(0));
    auto taken = build_take_candidate(lease, reservation, metadata, RowPlan::entry(c.address));
    EXPECT_EQ(code_of(taken), c.code) << c.address;
    if (!taken) {
      // The take ends with the error: its reservation goes back, nothing is held.
      std::vector<std::string> held{reservation.id};
      ASSERT_TRUE(end_take(lease.handle(), held));
      plan.expect_given_back();
    }
  }
}

TEST(ResumeTake, ARowAboveTheHeldBudgetAloneIsRefusedAndItsReservationGoesBack) {
  // Built once: metadata whose held copy alone is beyond the budget, though its row is small.
  const boost::json::value huge = RowPlan::record(std::string(kTakeCacheByteLimit, 'x'));
  const boost::json::value small = RowPlan::record("x");
  struct Case {
    const boost::json::value* metadata;
    std::uint8_t schema;
    std::string code;
  };
  const Case cases[] = {
      {&small, 2, "ok"},
      {&huge, 2, "scan-resume-candidate-too-large"},
      {&huge, 1, "scan-resume-cache-full"},
  };
  for (const auto& c : cases) {
    RowPlan plan(*c.metadata);
    auto lease = plan.open.lease();
    ASSERT_TRUE(begin_take(lease, c.schema, 1));
    auto outcome = reserve_for_take(lease, 1, {}, kNow, kRevisions, false, plan.open.tokens());
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->reservations.size(), 1u);
    std::vector<std::string> held{outcome->reservations[0].id};
    auto taken = build_take_candidate(lease, outcome->reservations[0], *c.metadata,
                                      RowPlan::entry(RowPlan::kAddresses[0]));
    ASSERT_TRUE(taken) << taken.error().code;
    EXPECT_EQ(taken->cached.size > kTakeCacheByteLimit, c.metadata == &huge);
    TakeReply reply;
    auto fits = accept_take_row(lease, reply, 0, *taken);
    ASSERT_TRUE(fits);
    EXPECT_EQ(*fits, c.code == "ok");
    EXPECT_EQ(reply.rows.size(), *fits ? 1u : 0u);
    if (*fits) continue;
    TakeRequest request;
    request.schema_version = c.schema;
    EXPECT_EQ(code_of(answer_empty_take(lease, request, true, true, reply)), c.code);
    EXPECT_FALSE(reply.capacity_blocked);
    ASSERT_TRUE(end_take(lease.handle(), held));
    plan.expect_given_back();
  }
}

TEST(ResumeTake, QuarantineRefusesTakesButLetsHeldWorkGoBack) {
  OpenPlan open(4);
  const auto ids = open.take(2);
  open.state().quarantine();
  auto lease = open.lease();
  EXPECT_EQ(code_of(begin_take(lease, 2, 1)), "scan-resume-plan-quarantined");
  EXPECT_EQ(code_of(reserve_for_take(lease, 1, {}, kNow, kRevisions, false, open.tokens())),
            "scan-resume-plan-quarantined");
  EXPECT_TRUE(take_cache_occupied(lease));
  EXPECT_TRUE(settle_reservations(open.registry, {1, "plan-1", ids}, false));
}

}  // namespace
}  // namespace zorvex::scan
