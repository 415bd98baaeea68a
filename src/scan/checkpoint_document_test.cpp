// The checkpoint document of schemas 1 and 2: the text entry, the dispatch of schema 3, and
// the refusals of candidates, observations and published keys with their codes.
#include "scan/checkpoint_document.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "scan/checkpoint_test_support.h"

namespace zorvex::scan {
namespace {

using namespace testing::names;

// Schema 1: the candidates carry their addresses and no reference; no review digest.
Sample plain_sample() {
  // Starts from the resumable sample and changes what separates the two schemas, so both sets of
  // refusals run against the same candidates, observations and catalog.
  Sample sample = testing::resumable_sample();
  sample.object()["schemaVersion"] = 1;
  sample.object().erase("reviewDigest");
  std::size_t i = 0;
  for (auto& candidate : sample.candidates()) {
    auto& c = candidate.as_object();
    c.erase("reference");
    // The index follows candidate order: candidate 0 gets stream_url(0), candidate 1 gets
    // stream_url(1). A published candidate needs its address in the catalog channel too, which the
    // last case of PlainRefusals shows by replacing it there.
    c["channel"].as_object()["urls"] = array{testing::stream_url(i++)};
  }
  return sample;
}

// Returns a reference into the sample, so a case edits the document in place. The index must
// exist, because array's operator[] does not check it.
object& candidate(Sample& s, std::size_t i) { return s.candidates()[i].as_object(); }
object& observation(Sample& s, std::size_t i) {
  return s.object()["observations"].as_array()[i].as_object();
}

// `change` edits a newly made sample and `code` is what code_of must then return, "ok" meaning
// that the document is accepted.
struct Case {
  std::string name;
  std::function<void(Sample&)> change;
  std::string code;
};

// Makes a new sample for each case, so one change cannot leak into the next. The check is an
// EXPECT, so a failing case is reported by name and the rest still run.
void run_cases(const std::function<Sample()>& make, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Sample sample = make();
    c.change(sample);
    // Has to follow the change: it brings the review digest up to date, so that an edited
    // candidate is refused for the edit and not for a digest that no longer fits.
    sample.reseal();
    EXPECT_EQ(code_of(validate_checkpoint(sample.document, sample.context(), kNowMs, {})), c.code)
        << c.name;
  }
}

TEST(CheckpointDocument, ResumableRefusals) {
  // The lambda makes the call without arguments. resumable_sample also takes options, as the
  // cancellation test uses it, so its name alone does not convert to std::function<Sample()>.
  run_cases([] { return testing::resumable_sample(); }, {
      {"valid", [](Sample&) {}, "ok"},
      {"schemaVersion 2.0", [](Sample& s) { s.object()["schemaVersion"] = 2.0; }, "scan-checkpoint-invalid"},
      {"schemaVersion 4", [](Sample& s) { s.object()["schemaVersion"] = 4; }, "scan-checkpoint-invalid"},
      {"schemaVersion as text", [](Sample& s) { s.object()["schemaVersion"] = "2"; }, "scan-checkpoint-invalid"},
      {"member differing from jobId in case", [](Sample& s) { s.object()["JobId"] = "x"; }, "scan-checkpoint-invalid"},
      {"observations absent", [](Sample& s) { s.object().erase("observations"); }, "scan-checkpoint-invalid"},
      {"channel sourceId differs",
       [](Sample& s) { candidate(s, 0)["channel"].as_object()["sourceId"] = "src-2"; }, "scan-checkpoint-invalid"},
      {"two candidates with one key", [](Sample& s) { candidate(s, 1)["key"] = "key-0"; }, "scan-checkpoint-invalid"},
      {"sessionRevision differs", [](Sample& s) { candidate(s, 1)["sessionRevision"] = "x"; }, "scan-checkpoint-invalid"},
      {"sourceFingerprint differs", [](Sample& s) { candidate(s, 1)["sourceFingerprint"] = "x"; }, "scan-checkpoint-invalid"},
      {"observation for no candidate", [](Sample& s) { observation(s, 0)["channelId"] = "key-9"; }, "scan-checkpoint-invalid"},
      {"second observation of a candidate",
       [](Sample& s) { s.object()["observations"].as_array().push_back(observation(s, 0)); }, "scan-checkpoint-invalid"},
      {"observation platform differs", [](Sample& s) { observation(s, 0)["platform"] = "mac"; }, "scan-checkpoint-invalid"},
      {"observation with an extra member", [](Sample& s) { observation(s, 0)["note"] = 1; }, "scan-checkpoint-invalid"},
      {"published key twice",
       [](Sample& s) { s.object()["publishedKeys"].as_array().push_back("key-0"); }, "scan-checkpoint-invalid"},
      {"published key without observation",
       [](Sample& s) { s.object()["publishedKeys"].as_array().push_back("key-2"); }, "scan-checkpoint-invalid"},
      {"published key observed TimedOut",
       [](Sample& s) {
         // The evidence changes together with the verdict, so the observation stays consistent and
         // the case aims at the key that is still listed as published.
         observation(s, 0)["verdict"] = "TimedOut";
         observation(s, 0)["evidence"] = object{{"kind", "timeout"}};
       },
       "scan-checkpoint-invalid"},
      {"published channel left the catalog",
       [](Sample& s) { s.catalog.as_object()["channels"].as_array().clear(); }, "scan-checkpoint-unpublished-channel"},
      {"catalog without channels, nothing published",
       [](Sample& s) {
         // With no published key there is no channel to look up, so the refusal shows that the
         // catalog must have its channels array even then.
         s.object()["publishedKeys"] = array{};
         s.catalog.as_object().erase("channels");
       },
       "scan-checkpoint-invalid"},
  });
}

TEST(CheckpointDocument, WithoutPreferencesPublishedKeysAreStillConfirmed) {
  Sample sample = testing::resumable_sample();
  // Captures the sample by reference, so each call sees the edits made up to that point. The edits
  // below add up; nothing is reset between them.
  const auto without = [&] {
    return code_of(validate_checkpoint(sample.document, sample.without_preferences(), kNowMs, {}));
  };
  sample.object()["catalogRevision"] = "3";  // not compared without preferences
  EXPECT_EQ(without(), "ok");
  auto& source = sample.catalog.as_object()["sources"].as_array()[0].as_object();
  // The location is one of the fields that source_fingerprint hashes, so moving the list makes the
  // current source differ from the one that was scanned.
  source["location"] = "https://lists.example/moved.m3u";
  EXPECT_EQ(without(), "scan-checkpoint-policy-stale");
  // The source is still the moved one here, so two faults are present at once. The expected code
  // fixes their order: a missing published channel is reported ahead of a stale source.
  sample.catalog.as_object()["channels"].as_array().clear();
  EXPECT_EQ(without(), "scan-checkpoint-unpublished-channel");
}

TEST(CheckpointDocument, ReviewDigestMustBeLowerCaseAndCurrent) {
  Sample sample = testing::resumable_sample();
  std::string digest(sample.object()["reviewDigest"].as_string());
  // Goes through unsigned char because toupper is undefined for a negative char. The digest keeps
  // its value and changes in letter case alone, so a comparison that ignores case would wrongly
  // accept it.
  for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  sample.object()["reviewDigest"] = digest;
  EXPECT_EQ(code_of(validate_checkpoint(sample.document, sample.context(), kNowMs, {})),
            "scan-checkpoint-invalid");
  sample.reseal();
  // The query is part of review_fingerprint. It is changed after the reseal and the digest is left
  // as it was, so this time the digest is well formed but out of date.
  sample.review()["query"] = "changed";
  EXPECT_EQ(code_of(validate_checkpoint(sample.document, sample.context(), kNowMs, {})),
            "scan-checkpoint-invalid");
}

TEST(CheckpointDocument, FileSourceIsNotResumable) {
  Sample sample = testing::resumable_sample();
  auto& definition = sample.object()["sourceDefinitions"].as_array()[0].as_object();
  definition["source"].as_object()["kind"] = "file";
  // The header refuses it first for a resumable document.
  EXPECT_EQ(code_of(validate_checkpoint(sample.document, sample.context(), kNowMs, {})),
            "scan-checkpoint-source-not-resumable");
}

TEST(CheckpointDocument, PlainRefusals) {
  // The address cases edit candidate 2, whose key has no observation and is not published. The
  // check against the catalog's published channels therefore does not get in the way of the
  // address rules.
  run_cases(plain_sample, {
      {"valid", [](Sample&) {}, "ok"},
      {"reviewDigest null", [](Sample& s) { s.object()["reviewDigest"] = nullptr; }, "scan-checkpoint-invalid"},
      {"candidate with a reference",
       [](Sample& s) { candidate(s, 0)["reference"] = object{}; }, "scan-checkpoint-invalid"},
      {"channel with its own id", [](Sample& s) { candidate(s, 0)["channel"].as_object()["id"] = "x"; },
       "scan-checkpoint-invalid"},
      {"http address allowed for candidates",
       [](Sample& s) { candidate(s, 2)["channel"].as_object()["urls"] = array{"http://stream.example/2.m3u8"}; }, "ok"},
      {"account API address",
       [](Sample& s) { candidate(s, 2)["channel"].as_object()["urls"] = array{"https://x.example/get.php"}; },
       "scan-checkpoint-source-not-resumable"},
      {"17 addresses",
       [](Sample& s) { candidate(s, 2)["channel"].as_object()["urls"] = array(17, value("https://x.example/a")); },
       "scan-checkpoint-invalid"},
      {"address not a text", [](Sample& s) { candidate(s, 2)["channel"].as_object()["urls"] = array{1}; },
       "scan-checkpoint-invalid"},
      {"catalog record refuses a repeated address",
       [](Sample& s) {
         // Two entries are far below the count refused above, so it is the repetition that is
         // refused here.
         candidate(s, 2)["channel"].as_object()["urls"] = array{"https://x.example/a", "https://x.example/a"};
       },
       "scan-checkpoint-invalid"},
      {"published channel lost the address",
       [](Sample& s) {
         // The channel is still in the catalog with the same name and source. The refusal shows
         // that a published key needs its address there as well, not just the channel's identity.
         s.catalog.as_object()["channels"].as_array()[0].as_object()["urls"] = array{"https://x.example/b"};
       },
       "scan-checkpoint-unpublished-channel"},
  });
}

TEST(CheckpointDocument, TextEntry) {
  Sample sample = testing::resumable_sample();
  const std::string text = json::json_value_to_text(sample.document);
  auto read = parse_and_validate_checkpoint(" \n" + text + "\t ", sample.context(), kNowMs, {});
  // ASSERT, because the result is dereferenced below.
  ASSERT_TRUE(read) << read.error().code;
  // The result carries the current revision as text, everything else as it came.
  value expected = sample.document;
  expected.as_object()["catalogRevision"] = "17";
  EXPECT_EQ(*read, expected);
  // A complete document followed by one more character is refused: the text must hold a single
  // value and nothing after it but white space.
  EXPECT_EQ(code_of(parse_and_validate_checkpoint(text + "x", sample.context(), kNowMs, {})),
            "scan-checkpoint-invalid");
  EXPECT_EQ(code_of(parse_and_validate_checkpoint("[]", sample.context(), kNowMs, {})),
            "scan-checkpoint-invalid");
  // Exactly 20 MiB is parsed (and refused as a document); one byte more is not parsed at all.
  std::string padded = text;
  // The padding is spaces, which are allowed after the value, so a text of exactly 20971520 bytes
  // is still the same valid document and gives "ok".
  padded.resize(kCheckpointTextLimit, ' ');
  EXPECT_EQ(code_of(parse_and_validate_checkpoint(padded, sample.context(), kNowMs, {})), "ok");
  padded.push_back(' ');
  EXPECT_EQ(code_of(parse_and_validate_checkpoint(padded, sample.context(), kNowMs, {})),
            "scan-checkpoint-too-large");
  // The text is still one byte over the limit when this is used, so getting the cancel code shows
  // that cancellation is checked before the size.
  const CancelCheck closing = [] { return Result<void>(fail("application-closing")); };
  EXPECT_EQ(code_of(parse_and_validate_checkpoint(padded, sample.context(), kNowMs, closing)),
            "application-closing");
}

TEST(CheckpointDocument, SchemaThreeGoesToThePackedCheckUnchanged) {
  Sample sample = testing::packed_sample();
  auto read = validate_checkpoint(sample.document, sample.context(), kNowMs, {});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, sample.document);  // catalogRevision not rewritten
  // The document is passed on without a reseal, and the refusal shows that schema 3 is really
  // checked and not just returned as it came.
  sample.object()["publishedKeys"] = array{};
  EXPECT_EQ(code_of(validate_checkpoint(sample.document, sample.context(), kNowMs, {})),
            "scan-checkpoint-invalid");
}

TEST(CheckpointDocument, CancellationBeforeCandidates0And128) {
  // 129 is the smallest count that has an index 128, and so the smallest that reaches the second
  // check in the candidate loop. Nothing is observed or published, which keeps those parts from
  // adding work.
  Sample sample = testing::resumable_sample({.candidates = 129, .categories = 1, .observed = 0, .published = 0});
  int polls = 0;
  // Counts the calls and lets the work go on, so the total covers a complete validation.
  const CancelCheck counting = [&]() -> Result<void> {
    ++polls;
    return {};
  };
  const std::string text = json::json_value_to_text(sample.document);
  // Uses the text entry so that its own check ahead of the size limit is counted: 1 for the entry,
  // 2 for the candidates and 2 for the catalog channels.
  ASSERT_TRUE(parse_and_validate_checkpoint(text, sample.context(), kNowMs, counting));
  // Entry, candidates 0 and 128, catalog channels 0 and 128.
  EXPECT_EQ(polls, 5);
}

}  // namespace
}  // namespace zorvex::scan
