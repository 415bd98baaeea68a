// The packed checkpoint: what its validation refuses and with which code, the round trip of its
// stored text, the list and text limits at and one past each bound, and candidate expansion.
#include "scan/packed_checkpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "scan/checkpoint_document.h"
#include "scan/checkpoint_test_support.h"
#include "scan/checkpoint_writers.h"

namespace zorvex::scan {
namespace {

using namespace testing::names;

// Reduces a validation to one string, "ok" or the refusal's code, so a test can compare both
// outcomes the same way. The cancel check is empty, so the result depends only on the sample, its
// context and the fixed time.
std::string validate(Sample& sample, bool with_preferences = true) {
  return code_of(validate_packed_checkpoint(
      sample.document, with_preferences ? sample.context() : sample.without_preferences(), kNowMs,
      {}));
}

// One row of the refusal table. The change may touch the document, the catalog or the preferences,
// and the code is what validation must then return; rows that expect "ok" pin down what is
// deliberately accepted.
struct Refusal {
  std::string name;
  std::function<void(Sample&)> change;
  std::string code;
  // A row turns this off when the stale digest is itself the subject, or when resealing would
  // overwrite the very value the row has altered.
  bool reseal = true;  // recompute the digests after the change
};

// Each row breaks a single rule in a sample that is otherwise valid, so the returned code can be
// traced to that rule. The first row proves that the unchanged sample passes, without which the
// refusals would mean little.
TEST(PackedCheckpointValidation, RefusalsAndTheirCodes) {
  const std::vector<Refusal> cases = {
      {"valid as built", [](Sample&) {}, "ok"},
      {"member outside the fifteen", [](Sample& s) { s.object()["publishedKeys"] = array{}; },
       "scan-checkpoint-invalid"},
      {"digest in upper case",
       [](Sample& s) {
         // The digest still spells the same number, so this row shows that the text form matters
         // as well as the value. Resealing would put the lower-case text back.
         std::string digest(s.object()["reviewDigest"].as_string());
         // The cast to unsigned char is required because std::toupper is undefined for a negative
         // value other than EOF, which a plain char can hold.
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         s.object()["reviewDigest"] = digest;
       },
       "scan-checkpoint-invalid", false},
      {"candidate name changed, digest kept",
       [](Sample& s) { s.candidates()[0].as_array()[3] = "Other"; }, "scan-checkpoint-invalid",
       false},
      {"two candidates swapped, digest kept",
       [](Sample& s) { std::swap(s.candidates()[0], s.candidates()[1]); },
       "scan-checkpoint-invalid", false},
      {"review source member changed, digest kept",
       [](Sample& s) { s.review()["sources"].as_array()[0].as_object()["warnings"] = 1; },
       "scan-checkpoint-invalid", false},
      {"observation added, digest kept",
       [](Sample& s) {
         // The review digest does not cover observations, so one can be added without resealing.
         // The tuple holds the candidate's index, the time, the verdict and the evidence, and
         // candidate 2 has no observation yet.
         s.object()["observations"].as_array().push_back(
             array{2, kNowMs - 400, "TimedOut", object{{"kind", "timeout"}}});
       },
       "ok", false},
      {"header: job id of 129 bytes", [](Sample& s) { s.object()["jobId"] = std::string(129, 'j'); },
       "scan-checkpoint-invalid"},
      {"header: created in the future", [](Sample& s) { s.object()["createdAtMs"] = kNowMs + 1; },
       "scan-checkpoint-expired"},
      {"header: catalog one revision behind", [](Sample& s) { s.object()["catalogRevision"] = "16"; },
       "catalog-revision-stale"},
      {"header: revision with a leading zero", [](Sample& s) { s.object()["catalogRevision"] = "017"; },
       "scan-checkpoint-revision-invalid"},
      {"policy: region added to the preferences",
       [](Sample& s) { s.preferences.as_object()["preferredRegion"] = object{{"country", "US"}}; },
       "scan-checkpoint-policy-stale"},
      {"policy: fingerprint of another budget",
       [](Sample& s) {
         // The order matters: the digests are computed while the budget reads 60000, then the
         // budget is set to 45000. The stored fingerprint now belongs to another budget, and the
         // row does not reseal, as that would make the two agree again.
         s.object()["budgetMs"] = 60000;
         s.reseal();
         s.object()["budgetMs"] = 45000;
       },
       "scan-checkpoint-policy-stale", false},
      {"policy: catalog source moved",
       [](Sample& s) {
         // Only the catalog in the context changes here. The document is left alone, so the
         // refusal shows that the policy check compares the checkpoint with the current source
         // location.
         s.catalog.as_object()["sources"].as_array()[0].as_object()["location"] =
             "https://lists.example/other.m3u";
       },
       "scan-checkpoint-policy-stale"},
      {"category table entry repeated",
       [](Sample& s) { s.object()["categoryTable"].as_array().push_back("Category 0"); },
       "scan-checkpoint-invalid"},
      {"category unused",
       [](Sample& s) { s.object()["categoryTable"].as_array().push_back("Unused"); },
       "scan-checkpoint-invalid"},
      {"category first use out of order",
       [](Sample& s) {
         // The first candidate now uses entry 1 before any candidate has used entry 0. Both
         // indexes are in range and both entries are still used, so the order of first use is all
         // that is wrong.
         s.candidates()[0].as_array()[4] = 1;
         s.candidates()[1].as_array()[4] = 0;
       },
       "scan-checkpoint-invalid"},
      {"category index written as 1.0",
       [](Sample& s) { s.candidates()[1].as_array()[4] = 1.0; }, "scan-checkpoint-invalid"},
      {"candidate tuple of 8 slots", [](Sample& s) { s.candidates()[0].as_array().pop_back(); },
       "scan-checkpoint-invalid"},
      {"two candidates with one key", [](Sample& s) { s.candidates()[1].as_array()[0] = "key-0"; },
       "scan-checkpoint-invalid"},
      {"source index out of range", [](Sample& s) { s.candidates()[0].as_array()[1] = 1; },
       "scan-checkpoint-invalid"},
      {"state without country",
       [](Sample& s) {
         // An optional part is a list of no or one element. Country and region are empty here and
         // only the state is given, which is refused although "US-CA" is well formed.
         s.candidates()[0].as_array()[5] = testing::one(array{array{}, array{}, testing::one("US-CA")});
       },
       "scan-checkpoint-invalid"},
      {"observation for candidate 0 twice",
       [](Sample& s) {
         // The added tuple is well formed taken alone. It is refused because slot 0 repeats an
         // index that already has an observation.
         s.object()["observations"].as_array().push_back(
             array{0, kNowMs - 400, "Reachable", testing::reachable_evidence()});
       },
       "scan-checkpoint-invalid"},
      {"observation index equal to the candidate count",
       [](Sample& s) { s.object()["observations"].as_array()[1].as_array()[0] = 3; },
       "scan-checkpoint-invalid"},
      {"observation before the scan began",
       [](Sample& s) { s.object()["observations"].as_array()[0].as_array()[1] = kNowMs - 1001; },
       "scan-checkpoint-invalid"},
      {"observation verdict not implied",
       [](Sample& s) { s.object()["observations"].as_array()[0].as_array()[2] = "PlayedHere"; },
       "scan-checkpoint-invalid"},
      {"published index repeated",
       [](Sample& s) { s.object()["publishedIndices"].as_array().push_back(0); },
       "scan-checkpoint-invalid"},
      {"published without observation",
       [](Sample& s) { s.object()["publishedIndices"].as_array().push_back(2); },
       "scan-checkpoint-invalid"},
      {"published with verdict TimedOut",
       [](Sample& s) {
         // Verdict and evidence agree with each other, as in the accepted TimedOut observation
         // above. The refusal comes from candidate 0 being listed as published, which this verdict
         // does not allow.
         s.object()["observations"].as_array()[0] =
             array{0, kNowMs - 500, "TimedOut", object{{"kind", "timeout"}}};
       },
       "scan-checkpoint-invalid"},
      {"published channel left the catalog",
       [](Sample& s) { s.catalog.as_object()["channels"].as_array().erase(s.catalog.as_object()["channels"].as_array().begin()); },
       "scan-checkpoint-unpublished-channel"},
      {"published channel lost its address",
       [](Sample& s) {
         // The channel stays in the catalog under its identity but no longer offers the published
         // address, so finding the channel alone is not enough. The code is the same as for a
         // channel that has gone.
         s.catalog.as_object()["channels"].as_array()[0].as_object()["urls"] =
             array{"https://stream.example/other.m3u8"};
       },
       "scan-checkpoint-unpublished-channel"},
      {"catalog channels missing", [](Sample& s) { s.catalog.as_object().erase("channels"); },
       "scan-checkpoint-invalid"},
  };
  // A sample is built anew for each row because a change can alter the catalog and preferences
  // too, and would otherwise leak into the next row.
  for (const auto& c : cases) {
    Sample sample = testing::packed_sample();
    c.change(sample);
    // Resealing comes after the change. A stale digest also yields "scan-checkpoint-invalid", so
    // without this step many rows would pass without ever reaching the rule they name.
    if (c.reseal) sample.reseal();
    EXPECT_EQ(validate(sample), c.code) << c.name;
  }
}

// The same broken catalog is validated twice. Without preferences its missing channel list goes
// unnoticed, and with them it is refused, so the first "ok" is not due to the catalog being
// acceptable.
TEST(PackedCheckpointValidation, WithoutPreferencesTheCatalogIsNotRead) {
  Sample sample = testing::packed_sample();
  sample.catalog.as_object().erase("channels");
  EXPECT_EQ(validate(sample, false), "ok");
  EXPECT_EQ(validate(sample, true), "scan-checkpoint-invalid");
}

TEST(PackedCheckpointValidation, PublishedSourceMissingFromTheCatalogIsInvalid) {
  // A catalog without the source would fail the header; a second catalog source of another id
  // keeps the header passing while the published candidate's source is gone.
  Sample sample = testing::packed_sample();
  auto& channel = sample.catalog.as_object()["channels"].as_array()[0].as_object();
  (void)channel;
  sample.catalog.as_object()["sources"].as_array()[0].as_object()["id"] = "src-2";
  sample.preferences.as_object()["reviewedChannelProviders"] =
      array{object{{"location", "https://lists.example/tv.m3u"}, {"allowHttp", false}}};
  sample.reseal();
  // The expected code is the general one, neither "scan-checkpoint-policy-stale" from the header
  // checks nor "scan-checkpoint-unpublished-channel", which is kept for a channel that is gone or
  // has lost its address.
  EXPECT_EQ(validate(sample), "scan-checkpoint-invalid");
}

// Limits the work of matching published candidates to catalog channels, which a large catalog
// could otherwise make very slow.
TEST(PackedCheckpointValidation, ComparisonLimitCountsEveryPublishedCandidate) {
  // Each published candidate meets `decoys` catalog channels of its identity before its own.
  const auto run = [](std::size_t published, std::size_t decoys) {
    Sample sample = testing::packed_sample({.candidates = published, .categories = 1,
                                            .observed = published, .published = published});
    auto& channels = sample.catalog.as_object()["channels"].as_array();
    array walled;
    // Room for each channel and its decoys is taken at once, since the list grows to about a
    // million objects and repeated regrowth would move them all again.
    walled.reserve(channels.size() * (decoys + 1));
    for (const auto& channel : channels) {
      object decoy = channel.as_object();
      // The decoy copies the real channel and differs only in its address, so it is compared as a
      // possible match and then rejected. That makes each decoy cost one comparison.
      decoy["urls"] = array{"https://decoy.example/x.m3u8"};
      for (std::size_t d = 0; d < decoys; ++d) walled.push_back(decoy);
      walled.push_back(channel);
    }
    // The list is replaced only after the loop, because the loop is still iterating over the old
    // one.
    channels = std::move(walled);
    return validate(sample);
  };
  EXPECT_EQ(run(1, 999999), "ok");  // the 1,000,000th comparison matches
  // With 1,000,000 decoys the real channel would be comparison 1,000,001, so the limit is reported
  // even though a match does exist further on.
  EXPECT_EQ(run(1, 1000000), "scan-checkpoint-target-validation-limit");
}

TEST(PackedCheckpointValidation, CancellationIsPolledEvery128Items) {
  // A list of 129 is the shortest that polls twice, at items 0 and 128; with 128 items the second
  // poll would not be seen.
  Sample sample = testing::packed_sample({.candidates = 129, .categories = 1, .observed = 0,
                                          .published = 0});
  int polls = 0;
  // The counter is captured by reference so that polls made through a copy of this check are
  // counted too.
  const CancelCheck counting = [&]() -> Result<void> {
    ++polls;
    return {};
  };
  ASSERT_TRUE(validate_packed_checkpoint(sample.document, sample.context(), kNowMs, counting));
  // Entry, one digest poll (the input is under 64 KiB), the category table (1 entry), the
  // candidates (0 and 128), the catalog channels (0 and 128); the empty lists poll nothing.
  EXPECT_EQ(polls, 1 + 1 + 1 + 2 + 2);
  // Refuses at the very first poll. The document is valid, as the call above shows, so the
  // cancellation alone decides the result.
  const CancelCheck refusing = [] { return Result<void>(fail("canceled")); };
  EXPECT_EQ(code_of(validate_packed_checkpoint(sample.document, sample.context(), kNowMs, refusing)),
            "canceled");
}

// A broken candidate is refused where a walk over the list would meet it: before the poll at the
// 128th candidate it wins over a cancellation there, after that poll the cancellation wins. The
// cases differ in which candidate breaks and in how.
TEST(PackedCheckpointValidation, ABrokenCandidateMeetsThePollsInListOrder) {
  // The position to break, the way to break it, and the code expected when the fifth poll cancels.
  // Without a cancellation every row must be refused as invalid.
  struct Case {
    std::size_t broken;
    std::function<void(array&)> breaking;
    std::string code;
  };
  const auto blank_name = [](array& t) { t[3] = ""; };
  // Candidate 0 already has this key, so the broken position is where the key occurs for the
  // second time. For that reason no row applies it to position 0.
  const auto repeated_key = [](array& t) { t[0] = "key-0"; };
  // The text has the full 43 characters of a packed digest, so its length passes and its
  // characters cause the refusal.
  const auto foreign_digest = [](array& t) { t[7] = std::string(43, '+'); };
  // The rows sit on both sides of the poll. It is made before item 128 is checked, so a fault at
  // 127 is reported as invalid while the same fault at 128 comes after the cancellation.
  const std::vector<Case> cases = {
      {0, blank_name, "scan-checkpoint-invalid"},      {127, blank_name, "scan-checkpoint-invalid"},
      {128, blank_name, "canceled"},                   {299, blank_name, "canceled"},
      {1, repeated_key, "scan-checkpoint-invalid"},    {127, repeated_key, "scan-checkpoint-invalid"},
      {128, repeated_key, "canceled"},                 {127, foreign_digest, "scan-checkpoint-invalid"},
      {200, foreign_digest, "canceled"},
  };
  for (const auto& c : cases) {
    Sample sample = testing::packed_sample({.candidates = 300, .categories = 1, .observed = 0,
                                            .published = 0});
    c.breaking(sample.candidates()[c.broken].as_array());
    // The digest is checked before the candidates. Left stale, it would refuse every row there,
    // and the rows that expect "canceled" would never reach the fifth poll.
    sample.reseal();
    // Entry, the digest (under 64 KiB), the category table, then the candidates at 0 and 128:
    // the fifth poll is the one at the 128th candidate.
    int calls = 0;  // shared: the digest writer polls through a copy of the check
    const CancelCheck fifth_poll_cancels = [&calls]() -> Result<void> {
      return ++calls == 5 ? Result<void>(fail("canceled")) : Result<void>();
    };
    EXPECT_EQ(code_of(validate_packed_checkpoint(sample.document, {}, kNowMs, fifth_poll_cancels)), c.code)
        << c.broken << " " << c.code;
    // Run again without a cancel check, the same sample is always refused as invalid. This proves
    // that in the "canceled" rows a real fault was waiting behind the poll.
    EXPECT_EQ(code_of(validate_packed_checkpoint(sample.document, {}, kNowMs, {})), "scan-checkpoint-invalid")
        << c.broken;
  }
}

// A repeated key fails at its second occurrence, however far from the first, and the earlier of
// that position and the first tuple broken otherwise decides between the refusal and a
// cancellation at the poll before the 128th candidate.
TEST(PackedCheckpointValidation, ARepeatedKeyFailsAtItsSecondOccurrence) {
  // Describes a list with some keys overwritten and perhaps one blank name. The code is the one
  // expected when the poll at candidate 128 cancels.
  struct Case {
    std::vector<std::pair<std::size_t, std::string>> keys;  // position, key it is given
    std::optional<std::size_t> blank_name;
    std::string code;
  };
  // The smaller of the second occurrence and the blank name decides. In the first row that is
  // min(200, 100) = 100, before the poll, so the result is invalid; in the third it is min(140,
  // 130) = 130, after the poll, so it is canceled.
  const std::vector<Case> cases = {
      {{{200, "key-0"}}, 100, "scan-checkpoint-invalid"},
      {{{100, "key-0"}}, 200, "scan-checkpoint-invalid"},
      {{{140, "key-0"}}, 130, "canceled"},
      {{{130, "key-0"}}, 140, "canceled"},
      // The first occurrence comes early, the repeat late: the repeat is where it fails.
      {{{5, "key-250"}}, std::nullopt, "canceled"},
      {{{5, "key-120"}}, std::nullopt, "scan-checkpoint-invalid"},
      {{{5, "key-250"}}, 129, "canceled"},
      // Three equal keys: the second is the first failure.
      {{{10, "same"}, {60, "same"}, {200, "same"}}, std::nullopt, "scan-checkpoint-invalid"},
      {{{130, "same"}, {140, "same"}, {150, "same"}}, std::nullopt, "canceled"},
  };
  for (const auto& c : cases) {
    Sample sample = testing::packed_sample({.candidates = 300, .categories = 1, .observed = 0,
                                            .published = 0});
    // Overwriting position 5 with "key-250" leaves the original holder at 250 in place, so the
    // list then has that key at 5 and at 250 and the repeat is the later one.
    for (const auto& [position, key] : c.keys) sample.candidates()[position].as_array()[0] = key;
    if (c.blank_name) sample.candidates()[*c.blank_name].as_array()[3] = "";
    sample.reseal();
    int calls = 0;  // entry, digest, category table, candidate 0, candidate 128
    const CancelCheck fifth_poll_cancels = [&calls]() -> Result<void> {
      return ++calls == 5 ? Result<void>(fail("canceled")) : Result<void>();
    };
    const std::string label = c.keys.front().second + "@" + std::to_string(c.keys.front().first);
    EXPECT_EQ(code_of(validate_packed_checkpoint(sample.document, {}, kNowMs, fifth_poll_cancels)), c.code)
        << label;
    // Without cancellation all rows end in the same refusal, whichever of the two faults comes
    // first.
    EXPECT_EQ(code_of(validate_packed_checkpoint(sample.document, {}, kNowMs, {})), "scan-checkpoint-invalid")
        << label;
  }
}

// Writes a checkpoint, reads it back with full validation and writes it again; both texts must be
// identical. The sizes cover an empty list, a single candidate, and 200, which goes past the poll
// at 128.
TEST(PackedCheckpointText, RoundTripKeepsTheCanonicalText) {
  for (std::size_t candidates : {0u, 1u, 3u, 200u}) {
    Sample sample = testing::packed_sample({.candidates = candidates,
                                            .categories = candidates == 0 ? 0u : 2u,
                                            .observed = candidates == 0 ? 0u : 1u,
                                            .published = candidates == 0 ? 0u : 1u});
    // A single candidate can use only one category. The second table entry would be unused, which
    // validation refuses, so it is dropped before sealing.
    if (candidates == 1) sample.object()["categoryTable"].as_array().pop_back();
    sample.reseal();
    CheckpointSizeWriter writer;
    ASSERT_TRUE(write_checkpoint_json(writer, sample.document)) << candidates;
    const std::string text = writer.take();
    // The checkpoint writer and the general JSON serializer must produce the same bytes, otherwise
    // the stored text would not be canonical.
    EXPECT_EQ(text, json::json_value_to_text(sample.document)) << candidates;
    auto read = parse_and_validate_checkpoint(text, sample.context(), kNowMs, {});
    ASSERT_TRUE(read) << candidates << " " << read.error().code;
    CheckpointSizeWriter again;
    ASSERT_TRUE(write_checkpoint_json(again, *read));
    // Comparing the text after a read shows that parsing and validation neither drop nor reorder
    // anything that is written out.
    EXPECT_EQ(again.text(), text) << candidates;
  }
}

TEST(PackedCheckpointText, ListLimitsAtAndOnePastTheBound) {
  // 100,000 candidates pass; one more is refused before any candidate is decoded.
  for (const auto& [count, code] :
       std::vector<std::pair<std::size_t, std::string>>{{100000, "ok"}, {100001, "scan-checkpoint-invalid"}}) {
    Sample sample = testing::packed_sample({.candidates = count, .categories = 1, .observed = 0,
                                            .published = 0});
    sample.reseal();
    // Preferences are left out, so the catalog is not read and the result depends on the document
    // alone, which also keeps this large case cheaper.
    EXPECT_EQ(validate(sample, false), code) << count;
  }
}

// The digest input as one text, built apart from the streaming writer.
std::string review_digest_input(Sample& sample) {
  // Each source becomes a list of bare values in a fixed order. The member names are not part of
  // the digest input, so the order of the names below is what gives each value its meaning.
  array sources;
  for (const auto& source : sample.review()["sources"].as_array()) {
    array fields;
    for (const char* name : {"sourceId", "fingerprint", "status", "inspected", "matched", "warnings"}) {
      fields.push_back(source.as_object().at(name));
    }
    sources.push_back(std::move(fields));
  }
  // The counts are also reduced to bare values, in the order inspected, matched, failed, canceled.
  // Swapping two of them would change every digest.
  const auto& counts = sample.review()["counts"].as_object();
  // The leading text marks the format and is hashed with the rest, so changing it changes all
  // digests. Observations and published indices are absent, which is why progress can grow without
  // a new review digest.
  const value input = array{"zorv-scan-reference-v3", sample.object()["categoryTable"],
                            sample.review()["sessionRevision"], sample.review()["query"],
                            sample.review()["status"], std::move(sources),
                            array{counts.at("inspected"), counts.at("matched"),
                                  counts.at("failedSources"), counts.at("canceledSources")},
                            sample.review()["candidates"]};
  return json::json_value_to_text(input);
}

// Fills the digest input to exactly the bound and then adds one byte. The expected digest is
// hashed from one complete text, which checks the streaming writer independently.
TEST(PackedCheckpointText, ReviewDigestInputAtAndOnePast20MiB) {
  Sample sample = testing::packed_sample({.candidates = 1, .categories = 1, .observed = 0,
                                          .published = 0});
  EXPECT_EQ(*packed_review_digest(sample.document, {}), lower_hex(sha256(review_digest_input(sample))));
  // Unused categories pad the input in 1,000-byte pieces; the table's rules come after the
  // digest.
  auto& table = sample.object()["categoryTable"].as_array();
  // Tracks the input's length by adding up the pieces, since serializing some 20 MiB again for
  // each added entry would be far too slow.
  std::size_t size = review_digest_input(sample).size();
  // Stops while there is still room for a final piece of exact length. A piece takes at most 1,008
  // bytes (1,000 letters, five digits, two quotes and a comma), so at least 1,013 bytes remain and
  // the subtraction below cannot wrap.
  while (size + 2 * 1010 < kCheckpointTextBound) {
    // The table size is appended to make each entry different from the others.
    std::string entry = std::string(1000, 'p') + std::to_string(table.size());
    size += entry.size() + 3;  // quotes and comma
    table.push_back(value(std::move(entry)));
  }
  table.push_back(value(std::string(kCheckpointTextBound - size - 3, 'q')));
  // Confirms the running sum against the real text. If the arithmetic were off, the checks below
  // would no longer sit on the bound.
  ASSERT_EQ(review_digest_input(sample).size(), kCheckpointTextBound);
  int polls = 0;
  const CancelCheck counting = [&]() -> Result<void> {
    ++polls;
    return {};
  };
  auto digest = packed_review_digest(sample.document, counting);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, lower_hex(sha256(review_digest_input(sample))));
  // One poll per 64 KiB, each landing at most one 1,010-byte piece late.
  EXPECT_GE(polls, static_cast<int>(kCheckpointTextBound / (kDigestPollStep + 1010)));
  // With the bound at 20 MiB and a step of 64 KiB, the two limits allow between 315 and 321 polls.
  EXPECT_LE(polls, static_cast<int>(kCheckpointTextBound / kDigestPollStep) + 1);
  // Only the review digest is replaced, so validation gets past the digest comparison and reaches
  // the rules of the category table.
  sample.object()["reviewDigest"] = *digest;
  EXPECT_EQ(validate(sample), "scan-checkpoint-invalid");  // an over-long category, after the digest

  // One more letter in the last category makes the input one byte longer than the bound.
  table.back().as_string().push_back('q');
  EXPECT_EQ(packed_review_digest(sample.document, {}).error().code, "scan-checkpoint-too-large");
  // The stored digest is now stale and a category is over-long, yet the size is reported, because
  // the bound is met while the input is still being hashed.
  EXPECT_EQ(validate(sample), "scan-checkpoint-too-large");
  // A cancellation met at a poll before the bound is the result.
  const CancelCheck canceled_late = [&, calls = 0]() mutable -> Result<void> {
    // Passes the first poll and refuses the second, which comes long before 20 MiB have been
    // written, so the cancellation is met ahead of the size error.
    return ++calls > 1 ? Result<void>(fail("canceled")) : Result<void>();
  };
  EXPECT_EQ(packed_review_digest(sample.document, canceled_late).error().code, "canceled");
}

}  // namespace
}  // namespace zorvex::scan

namespace zorvex::scan {
namespace {

using namespace testing::names;

// The tuple check made in place gives the verdict the check of the expanded record gives.
TEST(PackedCandidateTuple, InPlaceCheckAgreesWithTheExpandedRecord) {
  using testing::one;
  // Packs 64 hex digits, that is 32 bytes, into the 43-character form the tuples store.
  const std::string digest = encode_packed_digest(std::string(64, 'a'));
  const std::string other_digest = encode_packed_digest(std::string(64, 'b'));
  // The change receives the tuple and the sample, because some rules depend on the document around
  // the tuple, such as the source a tuple points to.
  struct Case {
    std::string name;
    std::function<void(array&, Sample&)> change;
    bool valid;
  };
  // Builds the three geography parts in their fixed order. Each part is itself a list, empty when
  // the part is absent.
  const auto geography = [](boost::json::value country, boost::json::value region, boost::json::value state) {
    return array{std::move(country), std::move(region), std::move(state)};
  };
  // Slot 0 selects the geography part, 0 for country, 1 for region and 2 for state, and the text
  // must equal that part's value. Slot 3 is the kind, for which 1 is accepted.
  const auto provenance = [](std::uint64_t field, std::string text) {
    return array{field, std::move(text), array{}, 1, 0};
  };
  const std::vector<Case> cases = {
      {"as built", [](array&, Sample&) {}, true},
      {"eight slots", [](array& t, Sample&) { t.pop_back(); }, false},
      {"source index past the sources", [](array& t, Sample&) { t[1] = 1; }, false},
      {"source without a usable id", [](array&, Sample& s) { s.review()["sources"].as_array()[0].as_object()["sourceId"] = " "; },
       false},
      {"category index past the table", [](array& t, Sample&) { t[4] = 1; }, false},
      {"blank key", [](array& t, Sample&) { t[0] = "  "; }, false},
      {"key of 257 bytes", [](array& t, Sample&) { t[0] = std::string(257, 'k'); }, false},
      {"name with a control character", [](array& t, Sample&) { t[3] = "a\x01"; }, false},
      {"provider present", [](array& t, Sample&) { t[2] = one("prov-1"); }, true},
      {"two providers", [](array& t, Sample&) { t[2] = array{"a", "b"}; }, false},
      {"no geography", [](array& t, Sample&) { t[5] = array(); }, true},
      {"geography of two parts", [](array& t, Sample&) { t[5] = one(array{one("US"), array{}}); }, false},
      {"lower-case country", [&](array& t, Sample&) { t[5] = one(geography(array{"us"}, array{}, array{})); }, false},
      {"country of three letters",
       [&](array& t, Sample&) { t[5] = one(geography(array{"USA"}, array{}, array{})); }, false},
      {"region and state",
       [&](array& t, Sample&) { t[5] = one(geography(array{"US"}, array{"WEST_1"}, array{"US-CA"})); }, true},
      {"region with a dot", [&](array& t, Sample&) { t[5] = one(geography(array{"US"}, array{"W.1"}, array{})); },
       false},
      {"empty region", [&](array& t, Sample&) { t[5] = one(geography(array{"US"}, array{""}, array{})); }, false},
      {"state without a country", [&](array& t, Sample&) { t[5] = one(geography(array{}, array{}, array{"US-CA"})); },
       false},
      {"state of another country",
       [&](array& t, Sample&) { t[5] = one(geography(array{"US"}, array{}, array{"CA-ON"})); }, false},
      {"state of 12 bytes",
       [&](array& t, Sample&) { t[5] = one(geography(array{"US"}, array{}, array{"US-ABCDEFGHI"})); }, false},
      {"state of 3 bytes", [&](array& t, Sample&) { t[5] = one(geography(array{"US"}, array{}, array{"US-"})); },
       false},
      {"state with lower case",
       [&](array& t, Sample&) { t[5] = one(geography(array{"US"}, array{}, array{"US-ca"})); }, false},
      {"provenance of the country", [&](array& t, Sample&) { t[6] = one(one(provenance(0, "US"))); }, true},
      {"provenance with another value", [&](array& t, Sample&) { t[6] = one(one(provenance(0, "CA"))); }, false},
      {"provenance of an absent region", [&](array& t, Sample&) { t[6] = one(one(provenance(1, "US"))); },
       false},
      {"provenance without geography",
       [&](array& t, Sample&) {
         // The geography is removed while the provenance stays, so the entry refers to a country
         // that the tuple no longer has.
         t[5] = array();
         t[6] = one(one(provenance(0, "US")));
       },
       false},
      {"provenance naming a field twice",
       [&](array& t, Sample&) { t[6] = one(array{provenance(0, "US"), provenance(0, "US")}); }, false},
      {"provenance of an unknown kind",
       [&](array& t, Sample&) {
         // The entry is a correct one for the country apart from slot 3, so the kind alone causes
         // the refusal.
         auto entry = provenance(0, "US");
         entry[3] = 4;
         t[6] = one(one(entry));
       },
       false},
      {"four provenance entries",
       [&](array& t, Sample&) { t[6] = one(array{provenance(0, "US"), provenance(1, "X"), provenance(2, "Y"), provenance(0, "US")}); }, false},
      {"digest of 42 characters", [](array& t, Sample&) { t[7] = std::string(42, 'A'); }, false},
      {"digest with spare bits set", [&](array& t, Sample&) {
         std::string text = digest;
         // 43 characters carry 258 bits but a digest has 256, so the last character's two lowest
         // bits must be zero. 'B' stands for 1 and sets one of them, giving a second spelling that
         // must be refused.
         text.back() = 'B';
         t[7] = text;
       }, false},
      {"no url hash", [](array& t, Sample&) { t[8] = array{}; }, false},
      {"two distinct url hashes", [&](array& t, Sample&) { t[8] = array{digest, other_digest}; }, true},
      {"a url hash twice", [&](array& t, Sample&) { t[8] = array{digest, other_digest, digest}; }, false},
      {"17 url hashes", [&](array& t, Sample&) { t[8] = array(17, boost::json::value(digest)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample sample = testing::packed_sample({.candidates = 1, .categories = 1, .observed = 0, .published = 0});
    array tuple = sample.candidates()[0].as_array();
    // The tuple is a copy handed over separately, so changes to it leave the document's own
    // candidate as built; only a change to the sample alters the document.
    c.change(tuple, sample);
    const boost::json::value value(tuple);
    auto decoded = decode_packed_candidate(sample.document, value);
    // A failed decode and a failed record check both count as a refusal. The short circuit also
    // keeps a failed decode from being dereferenced.
    const bool expanded_valid = decoded && check_candidate_record(*decoded);
    EXPECT_EQ(expanded_valid, c.valid);
    // Only the verdicts are compared, not the error codes. Checking both against the expected
    // value also catches the case where the two checks agree but are both wrong.
    EXPECT_EQ(check_packed_candidate(sample.document, value).has_value(), c.valid);
  }
}

}  // namespace
}  // namespace zorvex::scan
