// The manifest lookup reply and the preparation phase: their exact texts.
#include "scan/candidate_manifest_records.h"

#include <gtest/gtest.h>

namespace zorvex::scan {
namespace {

TEST(CandidateManifestRecords, LookupAndPhaseWriteTheirExactText) {
  // The values follow the order of the struct's declaration, not that of the written keys: {12} is
  // the revision, 40 the candidate count and 8 the next index, although candidateCount is written
  // first.
  const ManifestState manifest{1, "m1", {12}, "job", std::string(64, 'd'), 40, 8};
  std::vector<ManifestEntry> entries(1);
  entries[0].candidate_index = 3;
  // Holds a quotation mark, a tab and a two-byte UTF-8 letter, so one address shows both what is
  // escaped and what passes through unchanged.
  entries[0].urls.emplace_back(std::string("a\"b\tc\xC3\xA9"));
  // Unlike the manifest's state, a page is written in declaration order, so schemaVersion comes
  // first in its text.
  const ManifestPage page{1, "m1", "job", "r", {12}, 3, 4, entries};
  struct Case {
    std::string written;
    std::string_view expected;
  };
  const Case cases[] = {
      {write_manifest_lookup(std::nullopt), R"({"schemaVersion":1,"status":"absent"})"},
      // The revision travels as text, the counts as numbers; keys in ascending byte order.
      {write_manifest_lookup(manifest),
       R"({"candidateCount":40,"jobId":"job","manifestId":"m1","manifestRevision":"12","nextIndex":8,)"
       R"("reviewDigest":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)"
       R"("schemaVersion":1,"status":"sealed"})"},
      {record::write_text(CandidatePreparationPhase::Preparing), R"("preparing")"},
      // Only the quotation mark and the control character are escaped; the letter stays UTF-8.
      {serialize_page_entries(entries), "[{\"candidateIndex\":3,\"urls\":[\"a\\\"b\\tc\xC3\xA9\"]}]"},
      {serialize_manifest_page(page),
       R"({"schemaVersion":1,"manifestId":"m1","jobId":"job","reviewDigest":"r","manifestRevision":"12",)"
       R"("startIndex":3,"nextIndex":4,"entries":[{"candidateIndex":3,"urls":["a\"b\tc)" "\xC3\xA9" R"("]}]})"},
      {record::write_text(CandidatePreparationPhase::Sealing), R"("sealing")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(CandidateManifestRecords, ActivationProgressPayload) {
  // 18446744073709551615 is the largest 64-bit unsigned value. A reader that keeps numbers as
  // doubles is exact only up to 2^53, hence the quotes around the generation; the candidate counts
  // stay plain numbers.
  const struct {
    SourceActivationProgress progress;
    std::string_view payload;
  } cases[] = {
      {{1, "activate-1", {7}, 3, 10, CandidatePreparationPhase::Preparing},
       R"({"schemaVersion":1,"requestId":"activate-1","rootGeneration":"7","preparedCandidates":3,)"
       R"("totalCandidates":10,"phase":"preparing"})"},
      // The generation is text, in full, even where a number would lose digits.
      {{1, "r", {18446744073709551615u}, 10, 10, CandidatePreparationPhase::Sealing},
       R"({"schemaVersion":1,"requestId":"r","rootGeneration":"18446744073709551615","preparedCandidates":10,)"
       R"("totalCandidates":10,"phase":"sealing"})"},
  };
  for (const auto& c : cases) {
    const ProgressEvent event = source_activation_progress(kSourceActivationProgressEvent, c.progress);
    EXPECT_EQ(event.name, "source-activation-progress");
    EXPECT_EQ(event.payload, c.payload);
  }
}

TEST(CandidateManifestRecords, PagePlaintextReadsBackOrIsRefused) {
  const std::string text = R"([{"candidateIndex":0,"urls":["https://a.example/"]}])";
  // White space after the array is accepted but not kept: writing the entries again gives the text
  // without it.
  auto entries = parse_page_entries(text + " \n");
  ASSERT_TRUE(entries);
  EXPECT_EQ(serialize_page_entries(*entries), text);
  // In turn: a letter after the array, an object in place of the array, a missing "urls", an
  // unknown key, a negative index, and a text cut after 20 characters, just behind the index 0, so
  // that the object and the array stay open.
  for (const std::string& bad : {text + "x", std::string("{}"), std::string(R"([{"candidateIndex":0}])"),
                                std::string(R"([{"candidateIndex":0,"urls":[],"more":1}])"),
                                std::string(R"([{"candidateIndex":-1,"urls":[]}])"), text.substr(0, 20)}) {
    EXPECT_EQ(parse_page_entries(bad).error().code, "scan-manifest-invalid") << bad;
  }
}

}  // namespace
}  // namespace zorvex::scan
