// Progress of a stored packed checkpoint: what a later save must keep, and what an advance
// adds, ignores or refuses.
#include "scan/packed_progress.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scan/checkpoint_test_support.h"

namespace zorvex::scan {
namespace {

using namespace testing::names;

// Each case edits a fresh stored and next pair and expects the exact code, with "ok" for a next
// document that may replace the stored one.
TEST(PackedProgress, NewDocumentKeepsStoredProgress) {
  struct Case {
    std::string name;
    std::function<void(value& stored, value& next)> change;
    std::string code;
  };
  // Both helpers return references into the document they are given, so a case edits that document
  // in place. In an observation tuple slot 1 is the time and slot 2 the verdict.
  const auto obs = [](value& doc) -> array& { return doc.as_object()["observations"].as_array(); };
  const auto published = [](value& doc) -> array& { return doc.as_object()["publishedIndices"].as_array(); };
  const std::vector<Case> cases = {
      {"same", [](value&, value&) {}, "ok"},
      {"stored [0], new [0, 2]", [&](value&, value& n) { published(n).push_back(2); }, "ok"},
      {"stored [0], new [2]", [&](value&, value& n) { published(n) = array{2}; }, "scan-checkpoint-progress-stale"},
      {"observation dropped", [&](value&, value& n) { obs(n).pop_back(); }, "scan-checkpoint-progress-stale"},
      {"observation one ms earlier",
       [&](value&, value& n) { obs(n)[1].as_array()[1] = kNowMs - 501; }, "scan-checkpoint-progress-stale"},
      {"observation later, verdict changed",
       [&](value&, value& n) {
         // Only the time is held to an order: moving from 500 ms to 400 ms before kNowMs is
         // progress, and the verdict may then differ from the stored one.
         obs(n)[1].as_array()[1] = kNowMs - 400;
         obs(n)[1].as_array()[2] = "TimedOut";
       },
       "ok"},
      {"stored time null asks only presence",
       [&](value& s, value& n) {
         // With a null stored time there is nothing to compare, so even a text in the new slot
         // passes as long as the candidate is still observed.
         obs(s)[1].as_array()[1] = nullptr;
         obs(n)[1].as_array()[1] = "later";
       },
       "ok"},
      {"new time not an integer", [&](value&, value& n) { obs(n)[1].as_array()[1] = 1.0e12; },
       "scan-checkpoint-progress-stale"},
      {"two new observations for one candidate",
       [&](value&, value& n) { obs(n).push_back(obs(n)[1]); }, "scan-checkpoint-invalid"},
      {"stored tuple of three slots",
       [&](value& s, value&) { obs(s)[0].as_array().pop_back(); }, "scan-checkpoint-invalid"},
  };
  for (const auto& c : cases) {
    value stored = testing::packed_sample().document;
    // The copy is deep, so a case can change one document without touching the other. Before the
    // edit the pair is equal, and the edit alone decides the code.
    value next = stored;
    c.change(stored, next);
    EXPECT_EQ(code_of(check_packed_progress(stored, next, {})), c.code) << c.name;
  }
}

// Pins the order of two failures: a lost publication is found before the cancel check is first
// asked, so a canceled caller still learns that its document is stale.
TEST(PackedProgress, StalePublicationIsReportedBeforeThePoll) {
  value stored = testing::packed_sample().document;
  value next = stored;
  // The stored document publishes index 0, so an empty list loses it.
  next.as_object()["publishedIndices"] = array{};
  const CancelCheck canceled = [] { return Result<void>(fail("canceled")); };
  EXPECT_EQ(code_of(check_packed_progress(stored, next, canceled)), "scan-checkpoint-progress-stale");
  // A document compared with itself loses nothing, so the only code that can come out is the one
  // from the poll.
  EXPECT_EQ(code_of(check_packed_progress(stored, stored, canceled)), "canceled");
}

// Builds the full object form of an observation. For candidate 0 with the default verdict it must
// match what the sample already stores, time included, because the resent case expects it to be
// ignored and not reported as a conflict.
object observation_of(std::size_t candidate, std::string verdict = "Reachable") {
  return object{{"channelId", "key-" + std::to_string(candidate)},
                {"sourceId", "src-1"},
                {"fingerprint", "fp-1"},
                {"platform", "linux-x64"},
                {"observedAt", kNowMs - 500},
                {"verdict", verdict},
                {"evidence", verdict == "Reachable" ? testing::reachable_evidence()
                                                    : value(object{{"kind", "timeout"}})}};
}

// Wraps the two lists as an advance of one fixed job. They are taken by value and moved on, so the
// table a case comes from stays unchanged.
scan_commit::Mutation advance(array observations, std::vector<std::string> keys) {
  return scan_commit::AdvanceCheckpoint{"job-1", std::string(64, 'a'), std::move(observations),
                                        std::move(keys)};
}

// Covers the three ways an entry can go: appended, ignored as already known, or refused together
// with the whole mutation.
TEST(PackedAdvance, AddsIgnoresOrRefuses) {
  struct Case {
    std::string name;
    array observations;
    std::vector<std::string> keys;
    std::string code;
    // The defaults are the sample's own counts, two observations and one publication, so a case
    // that adds nothing leaves them out. Adding one observation and two keys gives 3 and 3.
    std::size_t observations_after = 2;
    std::size_t published_after = 1;
  };
  // Both altered objects start from candidate 2, which has no stored observation, so their refusal
  // comes from the changed member and not from a conflict.
  object extra = observation_of(2);
  extra["note"] = 1;
  object other_platform = observation_of(2);
  other_platform["platform"] = "mac";
  const std::vector<Case> cases = {
      {"empty", {}, {}, "ok"},
      {"new observation and publication", array{observation_of(2)}, std::vector<std::string>{"key-1", "key-2"}, "ok", 3, 3},
      {"resent identical observation", array{observation_of(0)}, {}, "ok"},
      {"same candidate, other verdict", array{observation_of(0, "TimedOut")}, {},
       "scan-checkpoint-progress-conflict"},
      {"already published key", {}, std::vector<std::string>{"key-0"}, "ok"},
      {"key twice in one mutation", {}, std::vector<std::string>{"key-1", "key-1"}, "scan-checkpoint-invalid"},
      {"key naming no candidate", {}, std::vector<std::string>{"key-9"}, "scan-checkpoint-invalid"},
      {"observation with an extra member", array{extra}, {}, "scan-checkpoint-invalid"},
      {"observation from another platform", array{other_platform}, {}, "scan-checkpoint-invalid"},
      {"one candidate twice", array{observation_of(2), observation_of(2)}, {}, "scan-checkpoint-invalid"},
  };
  for (const auto& c : cases) {
    auto result = apply_packed_advance(testing::packed_sample().document,
                                       advance(c.observations, c.keys), {});
    ASSERT_EQ(code_of(result), c.code) << c.name;
    // A refused advance returns no document, so there are no lists to count.
    if (!result) continue;
    EXPECT_EQ(result->at("observations").as_array().size(), c.observations_after) << c.name;
    EXPECT_EQ(result->at("publishedIndices").as_array().size(), c.published_after) << c.name;
  }
  // A discard is a valid mutation of another kind, and it has to be refused here and not treated
  // as an empty advance.
  EXPECT_EQ(code_of(apply_packed_advance(testing::packed_sample().document,
                                         scan_commit::DiscardCheckpoint{"job-1"}, {})),
            "scan-checkpoint-invalid");
}

// Validates the advanced document under the context of the unadvanced sample: adding progress must
// not disturb anything that context is checked against.
TEST(PackedAdvance, AdvancedDocumentStillValidatesWithItsDigest) {
  Sample sample = testing::packed_sample();
  auto advanced = apply_packed_advance(sample.document, advance(array{observation_of(2)}, std::vector<std::string>{"key-1"}), {});
  ASSERT_TRUE(advanced);
  // New indices go behind the stored ones: index 0 was there, and "key-1" is appended as 1.
  EXPECT_EQ(advanced->at("publishedIndices"), (array{0, 1}));
  EXPECT_EQ(code_of(validate_packed_checkpoint(*advanced, sample.context(), kNowMs, {})), "ok");
}

TEST(PackedAdvance, ListsReachTheirBoundOfEntries) {
  // 99,999 stored observations and one new one fill the list to 100,000. More cannot arrive:
  // every observation names a distinct one of at most 100,000 candidates.
  Sample sample = testing::packed_sample({.candidates = 100000, .categories = 1, .observed = 99999,
                                          .published = 0});
  // Candidates count from zero, so 99999 is the last of 100,000 and the one still without an
  // observation.
  auto advanced = apply_packed_advance(sample.document,
                                       advance(array{observation_of(99999)}, std::vector<std::string>{"key-99999"}), {});
  ASSERT_TRUE(advanced) << advanced.error().code;
  EXPECT_EQ(advanced->at("observations").as_array().size(), 100000u);
  Sample crowded = testing::packed_sample({.candidates = 100001, .categories = 1, .observed = 0,
                                           .published = 0});
  // The advance itself is empty, so the refusal comes from the stored document alone, whose
  // 100,001 candidates are one too many.
  EXPECT_EQ(code_of(apply_packed_advance(crowded.document, advance({}, {}), {})),
            "scan-checkpoint-invalid");
}

// The mutation has no entries, yet the cancel check is still asked, and its code comes back
// unchanged.
TEST(PackedAdvance, PollsBeforeTheFirstCandidate) {
  const CancelCheck closing = [] { return Result<void>(fail("application-closing")); };
  EXPECT_EQ(code_of(apply_packed_advance(testing::packed_sample().document, advance({}, {}), closing)),
            "application-closing");
}

}  // namespace
}  // namespace zorvex::scan
