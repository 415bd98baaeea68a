// The manifest lookup reply and the preparation phase: their exact texts.
#include "scan/candidate_manifest_records.h"

#include <gtest/gtest.h>

namespace zorvex {
namespace {

TEST(CandidateManifestRecords, LookupAndPhaseWriteTheirExactText) {
  const ManifestState manifest{1, "m1", {12}, "job", std::string(64, 'd'), 40, 8};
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
      {record::write_text(CandidatePreparationPhase::Sealing), R"("sealing")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

}  // namespace
}  // namespace zorvex
