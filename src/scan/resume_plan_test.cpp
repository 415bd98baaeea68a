// The resume plan: what its preparation builds and refuses, the summary, the age and directory
// checks, the identities it derives and the advance after a commit.
#include "scan/resume_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "common/json/writer.h"
#include "scan/checkpoint_fingerprint.h"
#include "scan/checkpoint_test_support.h"

namespace zorvex::scan {
namespace {

using namespace testing::names;

const PlanProfile kProfile{"linux-x64", "default"};
const PlanRevisions kRevisions{3, 17, 5, 9};

Result<ResumePlan> prepare(const Sample& sample, const PlanRevisions& revisions = kRevisions,
                           const CancelCheck& check = {}) {
  return prepare_resume_plan(zorvex::json::json_value_to_text(sample.document), sample.context(), kProfile,
                             revisions, kNowMs, check);
}

// Gives candidate `i` of the sample a new channel name and category, with its digest to match.
void rename_candidate(Sample& sample, std::size_t i, const std::string& name, std::size_t category) {
  array& tuple = sample.candidates()[i].as_array();
  const object channel{{"sourceId", "src-1"},
                       {"name", name},
                       {"category", sample.object()["categoryTable"].as_array()[category]},
                       {"geography", object{{"country", "US"}}}};
  tuple[3] = name;
  tuple[4] = category;
  tuple[7] = encode_packed_digest(candidate_digest(channel, array{value(testing::stream_url(i))}));
  sample.reseal();
}

// Ten candidates; 0 to 3 observed, 3 of them timed out, the others reachable; 0 and 1 published.
Sample progress_sample() {
  Sample sample = testing::packed_sample({.candidates = 10, .categories = 2, .observed = 4, .published = 2});
  auto& observations = sample.object()["observations"].as_array();
  observations[3].as_array()[2] = "TimedOut";
  observations[3].as_array()[3] = object{{"kind", "timeout"}};
  sample.reseal();
  return sample;
}

TEST(ResumePlan, CountsSlotsAndSummaryFollowTheStoredCheckpoint) {
  auto plan = prepare(progress_sample());
  ASSERT_TRUE(plan) << plan.error().code;
  EXPECT_EQ(plan->total, 10u);
  EXPECT_EQ(plan->checked, 4u);
  EXPECT_EQ(plan->responded, 3u);
  EXPECT_EQ(plan->published, 2u);
  EXPECT_EQ(plan->revisions, kRevisions);
  EXPECT_EQ(plan->expires_at, kNowMs - 1000 + kPlanLifetimeMs);
  EXPECT_FALSE(plan->header.contains("observations"));
  EXPECT_FALSE(plan->header.contains("categoryTable"));
  EXPECT_FALSE(plan->header.contains("publishedIndices"));
  EXPECT_FALSE(plan->header.at("review").as_object().contains("candidates"));
  EXPECT_TRUE(plan->ambiguous_channel_keys.empty());

  // What is left per candidate: published ones nothing, a responding one its publication, a
  // timed-out one nothing, an unobserved one its probe.
  const std::vector<std::optional<TakeWork>> expected_work{
      std::nullopt, std::nullopt, TakeWork::Publish, std::nullopt, TakeWork::Probe, TakeWork::Probe};
  for (std::size_t i = 0; i < expected_work.size(); ++i) EXPECT_EQ(plan_work_kind(*plan, i), expected_work[i]) << i;
  EXPECT_EQ(plan_work_kind(*plan, 10), std::nullopt);

  // Every remembered verdict sits under its candidate's probe target.
  ASSERT_EQ(plan->probe_memo.size(), 4u);
  EXPECT_EQ(plan->probe_memo.at(plan->probe_keys[0]).verdict, (MemoVerdict{0, 0}));
  EXPECT_EQ(plan->probe_memo.at(plan->probe_keys[3]).verdict, (MemoVerdict{3, 0}));
  EXPECT_EQ(plan->probe_memo.at(plan->probe_keys[3]).observed_at, kNowMs - 500);
  EXPECT_FALSE(plan->probe_memo.contains(plan->probe_keys[4]));

  auto summary = build_resume_plan(*plan, "plan-1");
  ASSERT_TRUE(summary) << summary.error().code;
  EXPECT_EQ(value(summary->at("counts")), boost::json::parse(R"({"total":10,"checked":4,"responded":3,"published":2})"));
  EXPECT_EQ(value(summary->at("normalization")),
            boost::json::parse(R"({"entries":10,"uniqueTargets":10,"duplicates":0})"));
  EXPECT_EQ(value(summary->at("revisions")),
            boost::json::parse(R"({"catalogRevision":"17","healthRevision":"5","checkpointRevision":"9"})"));
  EXPECT_EQ(summary->at("planId"), "plan-1");
  EXPECT_EQ(summary->at("jobId"), "job-1");
  EXPECT_EQ(summary->at("platform"), "linux-x64");
  EXPECT_EQ(summary->at("budgetMs"), 45000);
  EXPECT_EQ(summary->at("sessionRevision"), "session-1");
  const auto& policies = summary->at("sourcePolicies").as_array();
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0].at("capturedFingerprint"), "fp-1");
  EXPECT_EQ(policies[0].at("source").at("id"), "src-1");
}

TEST(ResumePlan, CandidatesOfOneTargetShareTheirMemoKey) {
  Sample sample = testing::packed_sample({.candidates = 3, .categories = 1, .observed = 0, .published = 0});
  // Candidate 2 streams from candidate 0's address.
  array& tuple = sample.candidates()[2].as_array();
  tuple[8] = array{encode_packed_digest(url_hash(testing::stream_url(0)))};
  const object channel{{"sourceId", "src-1"},
                       {"name", "Channel 2"},
                       {"category", "Category 0"},
                       {"geography", object{{"country", "US"}}}};
  tuple[7] = encode_packed_digest(candidate_digest(channel, array{value(testing::stream_url(0))}));
  sample.reseal();
  auto plan = prepare(sample);
  ASSERT_TRUE(plan) << plan.error().code;
  EXPECT_EQ(plan->unique_targets, 2u);
  EXPECT_EQ(plan->probe_keys[0], plan->probe_keys[2]);
  EXPECT_NE(plan->probe_keys[0], plan->probe_keys[1]);
  EXPECT_EQ(build_resume_plan(*plan, "p")->at("normalization").at("duplicates"), 1);
}

TEST(ResumePlan, NamesThatFoldAlikeMakeTheChannelKeyAmbiguous) {
  Sample sample = testing::packed_sample({.candidates = 4, .categories = 1, .observed = 0, .published = 0});
  rename_candidate(sample, 1, "\xEF\xAC\x81ve News", 0);  // the ligature U+FB01
  rename_candidate(sample, 2, "  FIVE news\xE3\x80\x80", 0);
  auto plan = prepare(sample);
  ASSERT_TRUE(plan) << plan.error().code;
  ASSERT_EQ(plan->ambiguous_channel_keys.size(), 1u);
  const auto keys = channel_identity_keys(object{{"sourceId", "src-1"}, {"name", "five news"}, {"category", "category 0"}});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(plan->ambiguous_channel_keys.contains(keys->channel_key));
  EXPECT_TRUE(plan->ambiguous_provider_keys.empty());  // no candidate carries a provider id
}

TEST(ResumePlan, IdentityKeys) {
  const auto keys_of = [](const char* text) { return channel_identity_keys(boost::json::parse(text)); };
  const auto base = keys_of(R"({"sourceId":"s","providerId":"x","name":"A","category":"News"})");
  ASSERT_TRUE(base);
  struct Case {
    const char* channel;
    bool same_provider;
    bool same_channel;
  };
  const Case cases[] = {
      {R"({"sourceId":"s","providerId":"x","name":" a ","category":"NEWS"})", true, true},
      {R"({"sourceId":"s","providerId":"x","name":"B","category":"News"})", true, false},
      {R"({"sourceId":"s","providerId":"y","name":"A","category":"News"})", false, false},
      {R"({"sourceId":"t","providerId":"x","name":"A","category":"News"})", false, false},
      {R"({"sourceId":"s","name":"A","category":"News"})", false, false},
  };
  for (const auto& c : cases) {
    const auto keys = keys_of(c.channel);
    ASSERT_TRUE(keys) << c.channel;
    EXPECT_EQ(keys->provider_key == base->provider_key, c.same_provider) << c.channel;
    EXPECT_EQ(keys->channel_key == base->channel_key, c.same_channel) << c.channel;
  }
  // An absent provider id and an empty one share the channel key, not the provider key.
  const auto absent = keys_of(R"({"sourceId":"s","name":"A","category":"News"})");
  const auto empty = keys_of(R"({"sourceId":"s","providerId":"","name":"A","category":"News"})");
  EXPECT_EQ(absent->channel_key, empty->channel_key);
  EXPECT_NE(absent->provider_key, empty->provider_key);
  EXPECT_EQ(code_of(keys_of(R"({"sourceId":"s","name":7,"category":"News"})")), "scan-resume-plan-invalid");
  EXPECT_EQ(code_of(keys_of(R"({"sourceId":"s","name":"A"})")), "scan-resume-plan-invalid");
  // U+0085 is not trimmed; U+FEFF and U+00A0 are.
  EXPECT_EQ(*normalize_identity_text(value("\xC2\xA0X\xEF\xBB\xBF")), "x");
  EXPECT_EQ(*normalize_identity_text(value("X\xC2\x85")), "x\xC2\x85");
}

TEST(ResumePlan, PreparationRefusals) {
  struct Case {
    std::string name;
    std::function<void(Sample&)> change;
    PlanRevisions revisions = kRevisions;
    std::string code;
  };
  constexpr std::uint64_t kMax = 9223372036854775807u;
  const std::vector<Case> cases = {
      {"as stored", [](Sample&) {}, kRevisions, "ok"},
      {"revisions at the maximum", [](Sample&) {}, {0, kMax, kMax, kMax}, "ok"},
      {"catalog revision past the maximum", [](Sample&) {}, {0, kMax + 1, 0, 0}, "scan-resume-plan-invalid"},
      {"health revision past the maximum", [](Sample&) {}, {0, 0, kMax + 1, 0}, "scan-resume-plan-invalid"},
      {"checkpoint revision past the maximum", [](Sample&) {}, {0, 0, 0, kMax + 1}, "scan-resume-plan-invalid"},
      {"another platform", [](Sample& s) { s.object()["platform"] = "windows"; }, kRevisions,
       "scan-resume-profile-stale"},
      {"another observer profile", [](Sample& s) { s.object()["observerProfile"] = "other"; }, kRevisions,
       "scan-resume-profile-stale"},
      {"schema 2", [](Sample& s) { s = testing::resumable_sample(); }, kRevisions,
       "scan-manifest-format-unsupported"},
      {"candidate name not a text", [](Sample& s) { s.candidates()[1].as_array()[3] = 7; }, kRevisions,
       "scan-checkpoint-invalid"},
  };
  for (const auto& c : cases) {
    Sample sample = testing::packed_sample();
    c.change(sample);
    sample.reseal();
    EXPECT_EQ(code_of(prepare(sample, c.revisions)), c.code) << c.name;
  }
}

TEST(ResumePlan, StepCheckEndsThePreparation) {
  Sample sample = testing::packed_sample({.candidates = 130, .categories = 1, .observed = 0, .published = 0});
  int polls = 0;
  const auto counting = [&polls]() -> Result<void> {
    ++polls;
    return {};
  };
  ASSERT_TRUE(prepare(sample, kRevisions, counting));
  const int total_polls = polls;
  // Candidates 0, 64 and 128 and once at the end, besides the checkpoint validation's own.
  polls = 0;
  int seen = 0;
  const auto failing_last = [&]() -> Result<void> {
    if (++seen == total_polls) return fail("application-closing");
    return {};
  };
  EXPECT_EQ(code_of(prepare(sample, kRevisions, failing_last)), "application-closing");
  EXPECT_EQ(code_of(prepare(sample, kRevisions, []() -> Result<void> { return fail("canceled"); })), "canceled");
}

TEST(ResumePlan, PlanIdRule) {
  auto plan = prepare(testing::packed_sample());
  ASSERT_TRUE(plan);
  const std::pair<std::string, std::string> cases[] = {
      {std::string(128, 'a'), "ok"},          {"A-z_09", "ok"},
      {std::string(129, 'a'), "scan-resume-plan-invalid"}, {"", "scan-resume-plan-invalid"},
      {"plan.1", "scan-resume-plan-invalid"}, {"plan 1", "scan-resume-plan-invalid"},
  };
  for (const auto& [id, code] : cases) EXPECT_EQ(code_of(build_resume_plan(*plan, id)), code) << id;
}

TEST(ResumePlan, AgeCheck) {
  auto plan = prepare(testing::packed_sample());
  ASSERT_TRUE(plan);
  const std::uint64_t created = kNowMs - 1000;
  struct Case {
    std::string name;
    PlanRevisions current;
    std::uint64_t now;
    std::string code;
  };
  const Case cases[] = {
      {"unchanged at creation", kRevisions, created, "ok"},
      {"health revision grew", {3, 17, 6, 9}, kNowMs, "ok"},
      {"last valid millisecond", kRevisions, created + kPlanLifetimeMs - 1, "ok"},
      {"seven days on", kRevisions, created + kPlanLifetimeMs, "scan-checkpoint-expired"},
      {"clock before creation", kRevisions, created - 1, "scan-checkpoint-expired"},
      {"health revision went down", {3, 17, 4, 9}, kNowMs, "scan-resume-plan-stale"},
      {"catalog revision moved", {3, 18, 5, 9}, kNowMs, "scan-resume-plan-stale"},
      {"checkpoint revision moved", {3, 17, 5, 10}, kNowMs, "scan-resume-plan-stale"},
      {"storage restarted", {4, 17, 5, 9}, kNowMs, "scan-resume-plan-stale"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(check_plan_age(*plan, c.current, c.now)), c.code) << c.name;
}

TEST(ResumePlan, DirectoryMustMatchCandidateByCandidate) {
  auto plan = prepare(testing::packed_sample());
  ASSERT_TRUE(plan);
  std::vector<OriginRow> rows;
  for (std::uint64_t i = 0; i < plan->total; ++i) {
    rows.push_back({plan->metadata_hashes[i], plan->primary_url_hashes[i], {}, i});
  }
  struct Case {
    std::string name;
    std::function<void(std::vector<OriginRow>&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, "ok"},
      {"another origin token", [](auto& r) { r[1].origin_token[0] = 1; }, "ok"},
      {"reordered", [](auto& r) { std::swap(r[0], r[1]); }, "scan-resume-directory-mismatch"},
      {"order swapped, indices kept",
       [](auto& r) {
         std::swap(r[0], r[1]);
         std::swap(r[0].ordinal, r[1].ordinal);
       },
       "scan-resume-directory-mismatch"},
      {"one missing", [](auto& r) { r.pop_back(); }, "scan-resume-directory-mismatch"},
      {"one extra", [](auto& r) { r.push_back(r.back()); }, "scan-resume-directory-mismatch"},
      {"metadata hash differs", [](auto& r) { r[2].metadata_hash[31] ^= 1; }, "scan-resume-directory-mismatch"},
      {"URL hash differs", [](auto& r) { r[2].primary_url_hash[0] ^= 1; }, "scan-resume-directory-mismatch"},
  };
  for (const auto& c : cases) {
    auto changed = rows;
    c.change(changed);
    EXPECT_EQ(code_of(check_plan_directory(*plan, changed)), c.code) << c.name;
  }
}

TEST(ResumePlan, UrlHashText) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(parse_url_hash(value(hex)));
  for (const value& bad : {value(std::string(63, 'a')), value(std::string(65, 'a')), value(std::string(64, 'A')),
                           value(std::string(64, 'g')), value(7), value()}) {
    EXPECT_EQ(code_of(parse_url_hash(bad)), "scan-resume-plan-invalid") << bad;
  }
}

struct CommitCase {
  std::string name;
  std::function<void(CommittedRevisions&, CommitProgress&)> change;
  std::string code;
};

array observation_tuple(std::uint64_t index, const char* verdict) {
  const value evidence = std::string_view(verdict) == "Reachable" ? testing::reachable_evidence()
                                                                    : value(object{{"kind", "timeout"}});
  return array{index, kNowMs, verdict, evidence};
}

TEST(ResumePlan, CommitProgressRefusalsLeaveThePlanAsItWas) {
  const auto base = prepare(progress_sample());
  ASSERT_TRUE(base) << base.error().code;
  const std::string stored_text = *base->slots[2].observation;

  const auto many = [](std::size_t count) {
    std::vector<array> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(observation_tuple(i % 10, "Reachable"));
    return out;
  };
  const std::vector<CommitCase> cases = {
      {"plain", [](auto&, auto&) {}, "ok"},
      {"catalog revision unchanged",
       [](auto& a, auto& p) {
         p.after.catalog_revision = 17;
         a.catalog_revision = "17";
       },
       "ok"},
      {"schema version 2", [](auto&, auto& p) { p.schema_version = 2; }, "ok"},
      {"schema version 3", [](auto&, auto& p) { p.schema_version = 3; }, "scan-resume-commit-stale"},
      {"not committed", [](auto& a, auto&) { a.committed = false; }, "scan-resume-commit-stale"},
      {"checkpoint moved by two",
       [](auto& a, auto& p) {
         p.after.checkpoint_revision = 11;
         a.checkpoint_revision = "11";
       },
       "scan-resume-commit-stale"},
      {"checkpoint revision absent", [](auto& a, auto&) { a.checkpoint_revision.reset(); }, "scan-resume-commit-stale"},
      {"answer text differs", [](auto& a, auto&) { a.health_revision = "7"; }, "scan-resume-commit-stale"},
      {"storage generation changed", [](auto&, auto& p) { p.after.storage_generation = 4; }, "scan-resume-commit-stale"},
      {"before differs from the plan", [](auto&, auto& p) { p.before.catalog_revision = 16; },
       "scan-resume-commit-stale"},
      {"catalog moved by two",
       [](auto& a, auto& p) {
         p.after.catalog_revision = 19;
         a.catalog_revision = "19";
       },
       "scan-resume-commit-stale"},
      {"health went down",
       [](auto& a, auto& p) {
         p.after.health_revision = 4;
         a.health_revision = "4";
       },
       "scan-resume-commit-stale"},
      {"65 observations under version 1", [&](auto&, auto& p) { p.observations = many(65); },
       "scan-resume-commit-stale"},
      {"241 observations under version 2",
       [&](auto&, auto& p) {
         p.schema_version = 2;
         p.observations = many(241);
       },
       "scan-resume-commit-stale"},
      {"repeated observation index",
       [](auto&, auto& p) { p.observations.push_back(observation_tuple(5, "Reachable")); },
       "scan-resume-plan-invalid"},
      {"observation past the candidates",
       [](auto&, auto& p) { p.observations.push_back(observation_tuple(10, "Reachable")); },
       "scan-resume-plan-invalid"},
      {"stored observation resent unchanged",
       [&](auto&, auto& p) { p.observations.push_back(boost::json::parse(stored_text).as_array()); }, "ok"},
      {"stored observation contradicted",
       [](auto&, auto& p) { p.observations.push_back(observation_tuple(2, "TimedOut")); },
       "scan-resume-progress-conflict"},
      {"publishing a timed-out candidate", [](auto&, auto& p) { p.publication_indices = {3}; },
       "scan-resume-publication-unconfirmed"},
      {"publishing an unobserved candidate", [](auto&, auto& p) { p.publication_indices = {7}; },
       "scan-resume-publication-unconfirmed"},
      {"publishing a timed-out observation of this commit",
       [](auto&, auto& p) {
         p.observations.push_back(observation_tuple(7, "TimedOut"));
         p.publication_indices = {7};
       },
       "scan-resume-publication-unconfirmed"},
      {"publication index repeated", [](auto&, auto& p) { p.publication_indices = {5, 5}; },
       "scan-resume-plan-invalid"},
      {"publication index past the candidates", [](auto&, auto& p) { p.publication_indices = {10}; },
       "scan-resume-plan-invalid"},
  };
  for (const auto& c : cases) {
    ResumePlan plan = *base;
    CommittedRevisions answer{"18", "6", "10", true};
    CommitProgress progress;
    progress.before = kRevisions;
    progress.after = {3, 18, 6, 10};
    progress.observations = {observation_tuple(5, "Reachable"), observation_tuple(6, "TimedOut")};
    progress.publication_indices = {5, 2, 0};
    c.change(answer, progress);
    const auto applied = apply_commit_progress(plan, answer, progress);
    EXPECT_EQ(code_of(applied), c.code) << c.name;
    if (!applied) {
      EXPECT_EQ(plan.revisions, base->revisions) << c.name;
      EXPECT_EQ(plan.checked, base->checked) << c.name;
      EXPECT_EQ(plan.published, base->published) << c.name;
      for (std::size_t i = 0; i < plan.slots.size(); ++i) {
        EXPECT_EQ(plan.slots[i].observation, base->slots[i].observation) << c.name << " " << i;
        EXPECT_EQ(plan.slots[i].published, base->slots[i].published) << c.name << " " << i;
      }
    }
  }
}

TEST(ResumePlan, CommitProgressAdvancesSlotsCountsAndRevisions) {
  Sample sample = testing::packed_sample({.candidates = 10, .categories = 2, .observed = 4, .published = 2});
  auto plan = prepare(sample);
  ASSERT_TRUE(plan);
  CommitProgress progress;
  progress.before = kRevisions;
  progress.after = {3, 18, 5, 10};
  progress.observations = {observation_tuple(5, "Reachable"), observation_tuple(6, "TimedOut"),
                           observation_tuple(2, "Reachable")};
  progress.observations[2] = boost::json::parse(*plan->slots[2].observation).as_array();  // resent as stored
  progress.publication_indices = {5, 2, 1};
  ASSERT_TRUE(apply_commit_progress(*plan, {"18", "5", "10", true}, progress));
  EXPECT_EQ(plan->revisions, (PlanRevisions{3, 18, 5, 10}));
  EXPECT_EQ(plan->checked, 6u);
  EXPECT_EQ(plan->responded, 5u);
  EXPECT_EQ(plan->published, 4u);  // 1 was published already
  EXPECT_TRUE(plan->slots[5].published);
  EXPECT_TRUE(plan->slots[2].published);
  EXPECT_FALSE(plan->slots[6].published);
  EXPECT_EQ(plan->slots[6].observation, zorvex::json::json_value_to_text(observation_tuple(6, "TimedOut")));
  EXPECT_EQ(plan_work_kind(*plan, 6), std::nullopt);
  EXPECT_EQ(plan_work_kind(*plan, 7), TakeWork::Probe);
  // The plan now stands at the new revisions, so the same commit again is stale.
  EXPECT_EQ(code_of(apply_commit_progress(*plan, {"18", "5", "10", true}, progress)), "scan-resume-commit-stale");
}

}  // namespace
}  // namespace zorvex::scan
