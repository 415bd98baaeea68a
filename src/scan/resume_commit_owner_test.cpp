/*
 * Runs resume_commit_owner against a small open plan and checks what a commit changes, what a
 * refusal leaves alone, and which error wins when several apply. CommitFixture takes every
 * candidate into the cache and, unless told otherwise, marks each one probed; request() then
 * builds a commit whose observations equal the cached ones, and storage() plays the database by
 * returning a computed outcome and counting its calls. Tests break one part of that agreement at a
 * time, so the fixture's keys, fingerprints, platform and revisions have to stay in step with each
 * other. The plan state is read back through open.state() after the commit.
 */
#include "scan/resume_commit_owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/writer.h"
#include "scan/resume_test_support.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;
using testing::kRevisions;
using testing::OpenPlan;

// The refusal cases below change one letter to upper case or drop one character, and both results
// are refused as plan ids.
const std::string kPlanId(64, 'a');

// Each field repeats what the fixture puts in the candidate or the plan header: index 2 gives
// channelId "key-2" and observedAt 1002. The cached copy and the request copy both come from here,
// so they are equal until a test edits one of them.
bj::object observation_of(std::uint64_t index, std::string_view verdict = "Reachable") {
  return {{"channelId", "key-" + std::to_string(index)}, {"sourceId", "src"}, {"fingerprint", "fp"},
          {"platform", "linux"}, {"observedAt", 1000 + index}, {"verdict", verdict},
          {"evidence", bj::object{{"kind", "media-resources-responded"}}}};
}

// A plan of `count` candidates, each taken (100 bytes in the cache) and, unless `probed` is
// false, probed with the observation above.
struct CommitFixture {
  OpenPlan open;
  std::vector<std::string> ids;
  int storage_calls = 0;

  explicit CommitFixture(std::size_t count, bool probed = true)
      : open(count, {}, bj::object{{"jobId", "job-1"}, {"reviewDigest", "digest-1"}, {"platform", "linux"}}) {
    // The callback fills each cached candidate so that its key, source and fingerprint agree with
    // observation_of for the same index. The returned ids are what the probe marks below are set
    // on.
    ids = open.take(count, 100, [&](CachedCandidate& candidate) {
      const auto i = candidate.candidate_index;
      candidate.candidate = bj::object{{"key", "key-" + std::to_string(i)}, {"sourceId", "src"},
                                       {"sourceFingerprint", "fp"}};
      candidate.channel = bj::object{{"channel", bj::object{{"urls", bj::array{"https://h/" + std::to_string(i)}}}}};
      if (probed) candidate.observation = observation_of(i);
    });
    // An unprobed fixture stops here: its candidates are in the cache but carry no observation and
    // no probe marks.
    if (!probed) return;
    auto& owner = open.state().owner;
    for (const auto& id : ids) {
      // The mark is begun and then finished for each id, which leaves no probe running when a test
      // commits.
      EXPECT_TRUE(begin_probe_mark(owner, id));
      EXPECT_TRUE(finish_probe_mark(owner, id, testing::kNow, 0));
    }
  }

  // The expected revisions are catalog 2, health 3 and checkpoint 4, written as text. Observations
  // keep the order of `indices`, which lets a test see that the reply acknowledges them in request
  // order.
  ResumeCommitRequest request(std::vector<std::uint64_t> indices, std::vector<std::uint64_t> published) const {
    ResumeCommitRequest r{1, kPlanId, {"2", "3", "4"}, {}, std::move(published)};
    for (const auto index : indices) r.observations.push_back({index, observation_of(index)});
    return r;
  }

  // Storage that commits: catalog and health one up, checkpoint one up, the published rows.
  ResumeStorageCommit storage(Result<void> answer = {}, std::uint64_t checkpoint_step = 1) {
    // The callable captures the fixture by pointer to count its calls, so it must not outlive the
    // fixture; the answer and the step are copied into it.
    return [this, answer, checkpoint_step](const ResumePlan&,
                                           std::span<const ResumeCommitItem> items) -> Result<ResumeCommitOutcome> {
      // Counted before the answer is looked at, so a failing storage call still shows up as 1
      // while a refusal ahead of storage leaves 0.
      ++storage_calls;
      if (!answer) return std::unexpected(answer.error());
      ResumeCommitOutcome outcome;
      // With the default step the checkpoint goes from 4 to 5; a step of 2 gives 6. The text here
      // and the numbers in `after` must describe the same revisions.
      outcome.revisions = {true, "3", "4", std::to_string(4 + checkpoint_step)};
      outcome.before = kRevisions;
      outcome.after = {1, 3, 4, 4 + checkpoint_step};
      for (const auto& item : items) {
        const auto& o = *item.observation;
        outcome.observation_tuples.push_back(bj::array{item.original_index, o.at("observedAt"), o.at("verdict"),
                                                       o.at("evidence")});
        // Every item gets its observation tuple, but only a published one adds an index and a
        // channel row.
        if (!item.publish) continue;
        outcome.published_indices.push_back(item.original_index);
        outcome.published.channels.push_back(bj::object{{"id", item.metadata->at("key")},
                                                         {"urls", bj::array{item.urls.at(0).reveal()}}});
      }
      outcome.published.sources.push_back(bj::object{{"id", "src"}});
      return outcome;
    };
  }

  Result<bj::object> commit(const ResumeCommitRequest& r, const ResumeStorageCommit& store) {
    return resume_commit_owner(open.lease(), r, store);
  }
};

TEST(ResumeCommitOwner, CommitAdvancesThePlanAndKeepsWhatItPublished) {
  // Three candidates are taken, 2 and 0 are committed in that order, and only 2 is published.
  // Candidate 1 stays out of the commit to show that its cache entry survives.
  CommitFixture f(3);
  auto reply = f.commit(f.request({2, 0}, {2}), f.storage());
  ASSERT_TRUE(reply) << reply.error().code;
  EXPECT_EQ(json::json_value_to_text(*reply),
            R"({"acknowledgedIndices":[2,0],"catalogRevision":"3","checkpointRevision":"5","committed":true,)"
            R"("counts":{"checked":2,"published":1,"responded":2,"total":3},"healthRevision":"4",)"
            R"("planId":")" + kPlanId + R"(","publicationIndices":[2]})");
  auto& state = f.open.state();
  EXPECT_FALSE(state.quarantined);
  EXPECT_EQ(state.plan.revisions, (PlanRevisions{1, 3, 4, 5}));
  // Three entries of 100 bytes were cached and two were committed, so one entry and 100 bytes
  // remain.
  EXPECT_EQ(state.take_cache.size(), 1u);
  EXPECT_TRUE(state.take_cache.contains(1));
  EXPECT_EQ(state.cache_bytes, 100u);
  EXPECT_TRUE(state.plan.slots[2].published);
  EXPECT_FALSE(state.plan.slots[0].published);
  // Candidate 0 responded but waits for a later commit to publish it.
  EXPECT_EQ(plan_work_kind(state.plan, 0), TakeWork::Publish);
  ASSERT_TRUE(state.projection);
  EXPECT_EQ(state.projection->catalog_revision, 3u);
  EXPECT_EQ(state.projection->schema_version, 1);
  EXPECT_EQ(json::json_value_to_text(bj::value(state.projection->channels)),
            R"([{"id":"key-2","urls":["https://h/2"]}])");

  // The revisions from before that commit are stale now.
  EXPECT_EQ(f.commit(f.request({1}, {}), f.storage()).error().code, "scan-resume-commit-stale");
}

TEST(ResumeCommitOwner, RefusalsLeaveThePlanAsItWas) {
  struct Case {
    const char* name;
    // Gets both the request and the fixture, because some refusals need the cache or the plan
    // altered rather than the request.
    std::function<void(ResumeCommitRequest&, CommitFixture&)> change;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"schema 3", [](auto& r, auto&) { r.schema_version = 3; }, "scan-resume-commit-invalid"},
      {"upper-case plan id", [](auto& r, auto&) { r.plan_id = std::string(63, 'a') + "A"; },
       "scan-resume-commit-invalid"},
      {"short plan id", [](auto& r, auto&) { r.plan_id.pop_back(); }, "scan-resume-commit-invalid"},
      {"no observation", [](auto& r, auto&) { r.observations.clear(); r.publication_indices.clear(); },
       "scan-resume-commit-invalid"},
      {"65 in schema 1",
       [](auto& r, auto&) {
         r.observations.clear();
         r.publication_indices.clear();
         // Indices 0 to 64 are all different, so the duplicate rule is not what this case trips
         // over.
         for (std::uint64_t i = 0; i < 65; ++i) r.observations.push_back({i, observation_of(i)});
       },
       "scan-resume-commit-invalid"},
      {"index 100000", [](auto& r, auto&) { r.observations[0].candidate_index = 100000; },
       "scan-resume-commit-invalid"},
      {"index twice", [](auto& r, auto&) { r.observations[1].candidate_index = 0; }, "scan-resume-commit-invalid"},
      {"publication not observed", [](auto& r, auto&) { r.publication_indices = {2}; },
       "scan-resume-commit-invalid"},
      {"publication twice", [](auto& r, auto&) { r.publication_indices = {0, 0}; }, "scan-resume-commit-invalid"},
      {"leading zero", [](auto& r, auto&) { r.expected_revisions.health_revision = "03"; },
       "scan-checkpoint-revision-invalid"},
      {"request above 1 MiB",
       [](auto& r, auto&) { r.observations[0].observation.as_object()["pad"] = std::string(1048576, 'x'); },
       "scan-resume-commit-invalid"},
      {"catalog one behind", [](auto& r, auto&) { r.expected_revisions.catalog_revision = "1"; },
       "scan-resume-commit-stale"},
      {"evidence differs",
       [](auto& r, auto&) { r.observations[1].observation.as_object()["evidence"] = bj::object{{"kind", "other"}}; },
       "scan-resume-commit-invalid"},
      {"not taken", [](auto&, auto& f) { f.open.state().take_cache.erase(1); f.open.state().cache_bytes -= 100; },
       "scan-resume-commit-invalid"},
      {"cache total off", [](auto&, auto& f) { f.open.state().cache_bytes += 1; }, "scan-resume-commit-invalid"},
      {"published not responding",
       [](auto& r, auto& f) {
         // The verdict is changed in the request and in the cached observation alike. Changing one
         // side only would be refused as a mismatch and would not reach the rule about publishing.
         r.observations[0].observation.as_object()["verdict"] = "TimedOut";
         f.open.state().take_cache.at(0).observation->insert_or_assign("verdict", "TimedOut");
       },
       "scan-resume-commit-invalid"},
      {"not checked verdict",
       [](auto& r, auto& f) {
         // Nothing is published here, so the refusal comes from the verdict itself and not from
         // the rule that a published row must respond.
         r.publication_indices.clear();
         r.observations[0].observation.as_object()["verdict"] = "NotChecked";
         f.open.state().take_cache.at(0).observation->insert_or_assign("verdict", "NotChecked");
       },
       "scan-resume-commit-invalid"},
      {"already published", [](auto&, auto& f) { f.open.state().plan.slots[1].published = true; },
       "scan-resume-progress-conflict"},
      {"publish work, negative verdict",
       [](auto& r, auto& f) {
         r.publication_indices.clear();
         // A stored tuple of index, time, verdict and evidence with a reachable verdict leaves
         // only publishing to be done for candidate 1, and a timed-out observation contradicts
         // that.
         f.open.state().plan.slots[1].observation = R"([1,5,"Reachable",null])";
         r.observations[1].observation.as_object()["verdict"] = "TimedOut";
         f.open.state().take_cache.at(1).observation->insert_or_assign("verdict", "TimedOut");
       },
       "scan-resume-progress-conflict"},
      {"platform differs", [](auto&, auto& f) { f.open.state().plan.header["platform"] = "android"; },
       "scan-resume-commit-invalid"},
      {"reservation gone", [](auto&, auto& f) { f.open.state().owner.reservations.clear(); },
       "scan-resume-owner-invalid"},
      {"take busy", [](auto&, auto& f) { f.open.state().take_busy = true; }, "scan-resume-owner-busy"},
      {"quarantined and busy",
       [](auto&, auto& f) {
         // Both flags are set to show that quarantine is reported ahead of busy.
         f.open.state().take_busy = true;
         f.open.state().quarantined = true;
       },
       "scan-resume-plan-quarantined"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, since the changes damage the plan state and must not leak into
    // the next case.
    CommitFixture f(2);
    auto r = f.request({0, 1}, {0});
    c.change(r, f);
    // Read after the change, because some cases alter the cache total themselves; the comparison
    // is about what the refused commit did.
    const auto cache_before = f.open.state().cache_bytes;
    const auto revisions_before = f.open.state().plan.revisions;
    auto reply = f.commit(r, f.storage());
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().code, c.code) << c.name;
    // The refusal has to come before storage is asked to write.
    EXPECT_EQ(f.storage_calls, 0) << c.name;
    EXPECT_EQ(f.open.state().cache_bytes, cache_before) << c.name;
    EXPECT_EQ(f.open.state().plan.revisions, revisions_before) << c.name;
    EXPECT_FALSE(f.open.state().projection) << c.name;
  }
}

TEST(ResumeCommitOwner, TakenButNotProbedCannotCommit) {
  CommitFixture f(1, false);
  EXPECT_EQ(f.commit(f.request({0}, {}), f.storage()).error().code, "scan-resume-commit-invalid");
}

TEST(ResumeCommitOwner, CanceledComesBeforeQuarantineAndBusy) {
  CommitFixture f(1);
  auto lease = f.open.lease();
  f.open.state().take_busy = true;
  f.open.state().quarantined = true;
  lease.handle().canceled.store(true);
  // Called directly rather than through the fixture's commit(), which would ask for a lease of its
  // own, so that the lease passed is the one whose handle was canceled.
  EXPECT_EQ(resume_commit_owner(lease, f.request({0}, {0}), f.storage()).error().code, "canceled");
}

TEST(ResumeCommitOwner, StorageFailureKeepsCacheReservationsAndCounts) {
  CommitFixture f(2);
  // Storage is reached and fails with its own code, which the reply passes on unchanged.
  auto reply = f.commit(f.request({0, 1}, {1}), f.storage(fail("sqlite-busy")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "sqlite-busy");
  EXPECT_EQ(f.storage_calls, 1);
  auto& state = f.open.state();
  // Both entries and both reservations must still be there, since the retry below sends the same
  // observations again.
  EXPECT_EQ(state.take_cache.size(), 2u);
  EXPECT_EQ(state.owner.reservations.size(), 2u);
  EXPECT_EQ(state.plan.checked, 0u);
  EXPECT_FALSE(state.quarantined);
  // The same commit goes through afterwards.
  EXPECT_TRUE(f.commit(f.request({0, 1}, {1}), f.storage()));
}

TEST(ResumeCommitOwner, BookkeepingThatDoesNotLineUpQuarantinesButTheReplyStands) {
  CommitFixture f(2);
  // Storage answers a checkpoint two steps ahead: the plan cannot follow.
  auto reply = f.commit(f.request({0}, {0}), f.storage({}, 2));
  // Storage has already answered with a finished commit, so the caller gets success and checkpoint
  // 4 + 2 = 6 even though the plan can no longer be used.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("checkpointRevision"), "6");
  auto& state = f.open.state();
  EXPECT_TRUE(state.quarantined);
  // The committed candidate leaves the cache despite the quarantine, and the one outside the
  // commit stays.
  EXPECT_EQ(state.take_cache.size(), 1u);
  EXPECT_EQ(f.commit(f.request({1}, {1}), f.storage()).error().code, "scan-resume-plan-quarantined");
}

}  // namespace
}  // namespace zorvex::scan
