// The plan side of resume probes: which cached candidate a probe may take, the probe marks,
// joining probes of one target through the memo, and recording the observation.
#include "scan/resume_probe_plan.h"

#include <gtest/gtest.h>

#include "scan/checkpoint_test_support.h"
#include "scan/resume_test_support.h"

namespace zorvex::scan {
namespace {

using testing::code_of;
using testing::kNow;
using testing::OpenPlan;

namespace bj = boost::json;

// Addresses 0 and 2 share a host and so an origin token, while 1 stands alone; the tests below
// rely on this for take order and shared failure counts.
const char* const kUrls[] = {"https://a.example/1.m3u8", "https://b.example/2.m3u8", "https://a.example/3.m3u8"};

// Holds the fields that preparing reads from the plan header. The source id has to equal the
// sourceId that with_channel gives each candidate, or no definition would match.
bj::object probe_header(bool allow_http = false) {
  bj::object source{{"id", "src-1"}, {"allowHttp", allow_http}};
  return {{"jobId", "job-1"},
          {"reviewDigest", "digest-1"},
          {"budgetMs", 20000},
          {"platform", "linux-x64"},
          {"observerProfile", "default"},
          {"sourceDefinitions", bj::array{bj::object{{"source", source}}}}};
}

// Tokens come in candidate order, so entry i is the origin expected for candidate i.
std::vector<Digest32> url_origins() {
  std::vector<Digest32> origins;
  for (const char* url : kUrls) origins.push_back(*origin_token_for_url(url));
  return origins;
}

// Candidate i keyed "key-i" with stream address kUrls[i] (and `extra` after it).
std::function<void(CachedCandidate&)> with_channel(const std::vector<std::string>& extra = {}) {
  // extra is captured by copy, since the default argument is a temporary that may be gone before
  // the callback runs.
  return [extra](CachedCandidate& c) {
    bj::array urls{bj::value(kUrls[c.candidate_index])};
    for (const auto& url : extra) urls.emplace_back(url);
    const std::string key = "key-" + std::to_string(c.candidate_index);
    // The key is written in both objects because preparing searches by the channel's key but takes
    // the observation head from the candidate.
    c.candidate = bj::object{{"key", key}, {"sourceId", "src-1"}, {"sourceFingerprint", "fp-1"}};
    c.channel = bj::object{{"key", key}, {"sourceId", "src-1"}, {"channel", bj::object{{"urls", urls}}}};
  };
}

// Takes all three candidates: 0 and 2 share an origin, so the second take brings 2.
std::vector<std::string> take_all(OpenPlan& open, const std::vector<std::string>& extra = {}) {
  // The first take returns ids for candidates 0 and 1 and the second for 2, so ids[i] belongs to
  // candidate i.
  auto ids = open.take(3, 100, with_channel(extra));
  for (const auto& id : open.take(3, 100, with_channel(extra))) ids.push_back(id);
  EXPECT_EQ(ids.size(), 3u);
  return ids;
}

TEST(ResumeProbePlan, PreparesTheCachedCandidateOfItsKey) {
  OpenPlan open(3, url_origins(), probe_header());
  take_all(open);
  auto lease = open.lease();
  auto target = prepare_resume_probe(lease, "key-1", kNow);
  ASSERT_TRUE(target) << target.error().code;
  EXPECT_EQ(target->candidate_index, 1u);
  EXPECT_EQ(target->stream_address.reveal(), kUrls[1]);
  EXPECT_EQ(target->origin, url_origins()[1]);
  EXPECT_EQ(target->budget_ms, 20000u);
  EXPECT_FALSE(target->plain_http);
  EXPECT_FALSE(target->host_down);
  EXPECT_EQ(target->head.channel_id, "key-1");
  EXPECT_EQ(target->head.fingerprint, "fp-1");
  EXPECT_EQ(target->head.platform, "linux-x64");
  EXPECT_EQ(target->memo_key, probe_memo_key_for_url(kUrls[1], false, "linux-x64", "default", 20000));
  // Flipping only the HTTP permission must give another key, or a verdict reached under one
  // permission would answer for the other.
  EXPECT_NE(target->memo_key, probe_memo_key_for_url(kUrls[1], true, "linux-x64", "default", 20000));

  struct Case {
    std::string name;
    std::function<void(ResumePlanState&)> change;
    std::string key;
    std::string code;
  };
  // Candidate 1 is the one asked for in every case but the first. In the second, entry 2 is
  // renamed to key-1, so the lookup meets the key twice.
  const std::vector<Case> cases = {
      {"unknown key", [](ResumePlanState&) {}, "key-9", "scan-resume-probe-invalid"},
      {"two candidates with the key",
       [](ResumePlanState& s) { s.take_cache.at(2).channel.as_object()["key"] = "key-1"; }, "key-1",
       "scan-resume-probe-invalid"},
      {"already observed", [](ResumePlanState& s) { s.take_cache.at(1).observation = bj::object{}; }, "key-1",
       "scan-resume-probe-invalid"},
      {"publication only", [](ResumePlanState& s) { s.take_cache.at(1).work = TakeWork::Publish; }, "key-1",
       "scan-resume-probe-invalid"},
      {"reservation gone", [](ResumePlanState& s) { s.owner.reservations.clear(); }, "key-1",
       "scan-resume-owner-invalid"},
      {"address moved to another origin",
       [](ResumePlanState& s) {
         // The reservation was made for b.example and the address now leads to a.example, so the
         // recomputed origin differs.
         s.take_cache.at(1).channel.as_object()["channel"].as_object()["urls"] = bj::array{kUrls[0]};
       },
       "key-1", "scan-origin-authentication-failed"},
      {"no addresses",
       [](ResumePlanState& s) { s.take_cache.at(1).channel.as_object()["channel"].as_object()["urls"] = bj::array{}; },
       "key-1", "scan-resume-probe-invalid"},
      {"second address not a URL",
       [](ResumePlanState& s) {
         // The first address stays valid, which shows that the later ones are checked although the
         // target carries only the first.
         s.take_cache.at(1).channel.as_object()["channel"].as_object()["urls"].as_array().emplace_back("not a url");
       },
       "key-1", "scan-resume-probe-invalid"},
      {"no source definition",
       [](ResumePlanState& s) { s.plan.header["sourceDefinitions"] = bj::array{}; }, "key-1",
       "scan-resume-probe-invalid"},
      {"budget not a number", [](ResumePlanState& s) { s.plan.header["budgetMs"] = "20000"; }, "key-1",
       "scan-resume-probe-invalid"},
      {"quarantined", [](ResumePlanState& s) { s.quarantine(); }, "key-1", "scan-resume-owner-quarantined"},
  };
  for (const auto& c : cases) {
    OpenPlan fresh(3, url_origins(), probe_header());
    take_all(fresh);
    c.change(fresh.state());
    EXPECT_EQ(code_of(prepare_resume_probe(fresh.lease(), c.key, kNow)), c.code) << c.name;
  }
  // The first plan was never altered, so only its age can fail here. A clock reading of exactly
  // creation plus lifetime already counts as expired.
  EXPECT_EQ(code_of(prepare_resume_probe(lease, "key-1", testing::kCreated + kPlanLifetimeMs)),
            "scan-checkpoint-expired");
}

TEST(ResumeProbePlan, PlainHttpAndHostDown) {
  struct Case {
    bool allow_http;
    std::vector<std::string> extra;
    bool plain_http;
  };
  // The extra address comes second behind an https one, so the flag must come from looking through
  // the whole list. In the last case rtmp is a valid scheme that is not http, and the flag stays
  // false.
  const Case cases[] = {
      {false, {}, false},
      {false, {"http://c.example/x"}, true},
      {true, {"http://c.example/x"}, false},
      {false, {"rtmp://c.example/x"}, false},
  };
  for (const auto& c : cases) {
    OpenPlan open(3, url_origins(), probe_header(c.allow_http));
    take_all(open, c.extra);
    auto target = prepare_resume_probe(open.lease(), "key-0", kNow);
    ASSERT_TRUE(target) << target.error().code;
    EXPECT_EQ(target->plain_http, c.plain_http) << c.allow_http << " " << c.extra.size();
  }
  // Two failed connections in a row and the origin counts as down.
  OpenPlan open(3, url_origins(), probe_header());
  take_all(open);
  open.state().probe_origin_counts[url_origins()[0]] = 2;
  EXPECT_TRUE(prepare_resume_probe(open.lease(), "key-0", kNow)->host_down);
  EXPECT_TRUE(prepare_resume_probe(open.lease(), "key-2", kNow)->host_down);  // same origin
  EXPECT_FALSE(prepare_resume_probe(open.lease(), "key-1", kNow)->host_down);
  // One failure alone is not enough.
  open.state().probe_origin_counts[url_origins()[1]] = 1;
  EXPECT_FALSE(prepare_resume_probe(open.lease(), "key-1", kNow)->host_down);
}

TEST(ResumeProbePlan, MemoAnswersJoinsAndForgetsVerdictsFromTheFuture) {
  OpenPlan open(3, url_origins(), probe_header());
  auto lease = open.lease();
  Sha256Digest key{};
  key[0] = 1;
  auto first = claim_probe_memo(lease, key, kNow);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->claimed);
  EXPECT_FALSE(claim_probe_memo(lease, key, kNow)->claimed);  // joined: another probe runs
  release_probe_claim(lease.handle(), key);
  EXPECT_TRUE(claim_probe_memo(lease, key, kNow)->claimed);
  release_probe_claim(lease.handle(), key);

  record_probe_memo(open.state().probe_memo.verdicts, key, {kNow - 5, {3, 0}});
  auto answered = claim_probe_memo(lease, key, kNow);
  ASSERT_TRUE(answered && answered->verdict);
  // A usable verdict ends the lookup before any claim, so there is nothing to release afterwards.
  EXPECT_FALSE(answered->claimed);
  EXPECT_EQ(answered->verdict->verdict, (MemoVerdict{3, 0}));
  EXPECT_EQ(answered->verdict->observed_at, kNow - 5);
  // Seen from an earlier clock the entry is forgotten.
  EXPECT_EQ(*peek_probe_memo(lease, key, kNow - 6), std::nullopt);
  // At kNow - 6 the stamp of kNow - 5 lies 1 ms ahead, so the peek erased it from the map as well
  // as answering with nothing.
  EXPECT_FALSE(open.state().probe_memo.verdicts.contains(key));

  // At most 16 keys in flight.
  for (std::uint8_t i = 0; i < 16; ++i) {
    Sha256Digest other{};
    other[1] = i;
    ASSERT_TRUE(claim_probe_memo(lease, other, kNow)->claimed);
  }
  // key was released and its verdict forgotten, so the full set of 16 is the one reason left to
  // refuse it.
  EXPECT_FALSE(claim_probe_memo(lease, key, kNow)->claimed);
  open.state().quarantine();
  EXPECT_EQ(code_of(claim_probe_memo(lease, key, kNow)), "scan-resume-owner-quarantined");
  // This tests the result and not the verdict: the peek succeeds on a quarantined plan and finds
  // nothing.
  EXPECT_TRUE(peek_probe_memo(lease, key, kNow));
  // Quarantining dropped all 16 outstanding claims.
  EXPECT_TRUE(open.state().probe_memo.in_flight.empty());
}

TEST(ResumeProbePlan, MemoHoldsAtMostItsLimitOfKeys) {
  std::map<Sha256Digest, ProbeMemoEntry> memo;
  // The counter is spread over three bytes because 100,000 does not fit in two, whose values end
  // at 65,535. Every key is therefore distinct and the memo is exactly full.
  for (std::uint32_t i = 0; i < kProbeMemoLimit; ++i) {
    Sha256Digest key{};
    key[0] = static_cast<std::uint8_t>(i);
    key[1] = static_cast<std::uint8_t>(i >> 8);
    key[2] = static_cast<std::uint8_t>(i >> 16);
    memo.emplace(key, ProbeMemoEntry{});
  }
  Sha256Digest fresh{};
  fresh[5] = 1;
  record_probe_memo(memo, fresh, {1, {0, 0}});
  EXPECT_FALSE(memo.contains(fresh));
  record_probe_memo(memo, memo.begin()->first, {7, {5, 0}});
  EXPECT_EQ(memo.begin()->second.observed_at, 7u);
}

TEST(ResumeProbePlan, MarksAndAbandonedProbes) {
  OpenPlan open(3, url_origins(), probe_header());
  const auto ids = take_all(open);
  auto lease = open.lease();
  ASSERT_TRUE(begin_resume_probe(lease, ids[0]));
  EXPECT_EQ(code_of(begin_resume_probe(lease, ids[0])), "scan-resume-probe-stale");
  // Ending with cool set uses the given delay, so the origin's cooling ends at kNow + 2000.
  ASSERT_TRUE(end_resume_probe(lease, ids[0], true, kNow, 2000));
  EXPECT_EQ(open.state().owner.cooling.at(url_origins()[0]), kNow + 2000);
  EXPECT_EQ(code_of(end_resume_probe(lease, ids[0], false, kNow, 0)), "scan-resume-probe-stale");

  // Dropped after it began: the origin cools for the minimum.
  ASSERT_TRUE(begin_resume_probe(lease, ids[1]));
  abandon_resume_probe(lease.handle(), ids[1], kNow);
  EXPECT_EQ(open.state().owner.cooling.at(url_origins()[1]), kNow + kMinimumCoolingMs);
  EXPECT_FALSE(open.state().quarantined);
  // Abandoning what cannot be finished quarantines the plan.
  abandon_resume_probe(lease.handle(), ids[2], kNow);
  // The reservation of candidate 2 never began a probe, so its mark could not be finished.
  EXPECT_TRUE(open.state().quarantined);
}

TEST(ResumeProbePlan, RecordingKeepsTheObservationAndItsLessons) {
  OpenPlan open(3, url_origins(), probe_header());
  const auto ids = take_all(open);
  auto lease = open.lease();
  const Digest32 origin = url_origins()[0];
  Sha256Digest key{};
  key[0] = 9;
  const bj::object observation{{"verdict", "TemporaryUnavailable"}};
  const auto size = zorvex::json::json_value_to_text(observation).size();
  // In order after the observation: observed_at, the verdict, cool, connect_failure, the origin,
  // the memo key and recorded_at. Equal stamps are enough for the verdict to be remembered.
  ProbeRecord record{0, ids[0], observation, kNow, MemoVerdict{4, 0}, true, true, origin, key, kNow};
  ASSERT_TRUE(record_probe_observation(lease, record));
  EXPECT_EQ(open.state().take_cache.at(0).size, 100 + size);
  // Each of the three candidates was taken with a size of 100, so the cache held 300 bytes before
  // the observation.
  EXPECT_EQ(open.state().cache_bytes, 300 + size);
  EXPECT_EQ(open.state().probe_origin_counts.at(origin), 1);
  EXPECT_EQ(open.state().probe_memo.verdicts.at(key).verdict, (MemoVerdict{4, 0}));
  EXPECT_EQ(code_of(record_probe_observation(lease, record)), "scan-resume-probe-invalid");  // once only

  struct Case {
    std::string name;
    std::function<void(ProbeRecord&)> change;
    std::string code;
  };
  // The first case pairs candidate 1 with the reservation of candidate 2. In the last, the padding
  // alone fills the limit, and the quotes and braces around it push it over.
  const std::vector<Case> cases = {
      {"another reservation", [&](ProbeRecord& r) { r.reservation_id = ids[2]; }, "scan-resume-probe-invalid"},
      {"candidate not cached", [](ProbeRecord& r) { r.candidate_index = 7; }, "scan-resume-probe-invalid"},
      {"cache bytes overrun",
       [](ProbeRecord& r) { r.observation = bj::object{{"pad", std::string(kTakeCacheByteLimit, 'x')}}; },
       "scan-resume-cache-capacity"},
  };
  for (const auto& c : cases) {
    // All cases reuse candidate 1 in one plan, so each refusal must leave it without an
    // observation; otherwise the last would fail as invalid before its size was looked at.
    ProbeRecord changed{1, ids[1], observation, kNow, std::nullopt, true, false, url_origins()[1], key, kNow};
    c.change(changed);
    EXPECT_EQ(code_of(record_probe_observation(lease, changed)), c.code) << c.name;
  }
  // A probe that connected clears the origin's failures; a verdict stamped after the recording
  // is not remembered.
  Sha256Digest later{};
  later[0] = 10;
  // Candidate 2 shares its origin with candidate 0, so this probe clears the count that the failed
  // one raised.
  ProbeRecord connected{2, ids[2], observation, kNow + 10, MemoVerdict{0, 0}, true, false, origin, later, kNow};
  ASSERT_TRUE(record_probe_observation(lease, connected));
  EXPECT_FALSE(open.state().probe_origin_counts.contains(origin));
  EXPECT_FALSE(open.state().probe_memo.verdicts.contains(later));
}

}  // namespace
}  // namespace zorvex::scan
