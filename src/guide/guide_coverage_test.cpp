// A source's coverage: its programme counts and span, the projection record and whether it is
// current, and the mapped targets, over a ready main database whose guide source g1 is mapped to
// the catalog channel c1.
#include "guide/guide_coverage.h"

#include <gtest/gtest.h>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"
#include "guide/retention_scope.h"

namespace zorvex::guide {
namespace {

using database::testing::exec;

// A day in milliseconds: 24 * 3'600 * 1'000 = 86'400'000.
constexpr std::int64_t kDay = 86'400'000;
// The fixed instant is 20'000 * 86'400'000 + 43'200'000 = 1'728'043'200'000 ms, so the
// expectations do not move with the real clock.
constexpr std::int64_t kNow = 20'000 * kDay + 12 * 3'600'000;  // noon UTC

// Success becomes "ok", so one comparison covers both outcomes and a mismatch prints the code that
// came back.
std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

class GuideCoverage : public ::testing::Test {
 protected:
  void SetUp() override {
    archives::testing::make_ready_database(directory_);
    db_ = std::make_unique<database::Connection>(database::testing::open_raw(directory_.database()));
    exec(*db_,
         "PRAGMA foreign_keys=ON;"
         "UPDATE guide_source SET revision=1,published_revision=1 WHERE id='g1';"
         "INSERT INTO guide_mapping VALUES('s1','c1','g1','news.one');");
  }
  // The clock answers kNow both times it is asked, so the retention scope and the mapped targets
  // are judged at the same instant.
  Result<GuideSourceCoverage> read(std::string_view id = "g1") {
    return read_guide_source_coverage(*db_, id, [] { return Result<std::int64_t>{kNow}; });
  }
  std::unique_ptr<database::Connection> db_;
  database::testing::ScratchDirectory directory_;
};

TEST_F(GuideCoverage, WithoutProgrammesOrProjectionTheOptionalKeysStayOut) {
  auto coverage = read();
  ASSERT_TRUE(coverage.has_value()) << coverage.error().code;
  EXPECT_FALSE(coverage->projection_compatible);
  const std::string text = record::write_text(*coverage);
  // The search text keeps the closing quote, so it matches the key "projection" but not
  // "projectionCompatible", which is written in every case.
  EXPECT_EQ(text.find("projection\""), std::string::npos) << text;
  EXPECT_EQ(text.find("projectionInterestCount"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sourceRevision":1,"publishedRevision":1,)"), std::string::npos) << text;
  // Absent times are written as null here, unlike the projection keys, which are left out. The
  // closing brace pins unknownEndCount as the last member.
  EXPECT_NE(text.find(R"("programCount":0,"firstStartMs":null,"lastStartMs":null,"lastStopMs":null,)"
                      R"("unknownEndCount":0})"),
            std::string::npos)
      << text;
  EXPECT_EQ(coverage->mapped_targets.assessed_ms, kNow);
  EXPECT_EQ(coverage->mapped_targets.known_end_count, 0);
  // Without programmes no target has a known end, so the missing ends equal the targets, however
  // many the mapping yields.
  EXPECT_EQ(coverage->mapped_targets.missing_end_count, coverage->mapped_targets.target_count);
  // A reverse search limited to position 0 is a prefix test: mappedTargets has to come first.
  EXPECT_EQ(text.rfind(R"({"mappedTargets":{"version":1,"assessedMs":)", 0), 0u) << text;
}

TEST_F(GuideCoverage, ACurrentProjectionAddsItsInterestCount) {
  // The second programme starts when the first stops and has no stop of its own, so start, stop
  // and unknown-end figures can be told apart.
  exec(*db_,
       "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) VALUES"
       "('g1',0,'news.one'," + std::to_string(kNow) + "," + std::to_string(kNow + 3'600'000) + ",'t','t'),"
       "('g1',1,'news.one'," + std::to_string(kNow + 3'600'000) + ",NULL,'u','u')");
  // The scope is built at the same kNow that read() uses, and the interest comes from the real
  // functions, so the stored record can match what the coverage derives.
  auto scope = require_guide_source(*db_, "g1", kNow);
  ASSERT_TRUE(scope.has_value()) << scope.error().code;
  auto ids = source_channel_ids(*db_, "g1");
  ASSERT_TRUE(ids.has_value());
  const std::atomic<bool> never{false};
  auto interest = retention_interest(*scope, *ids, nullptr, nullptr, never, nullptr);
  ASSERT_TRUE(interest.has_value()) << interest.error().code;
  RetainedGuide retained;
  retained.interest = interest->interest;
  retained.authority_stamp = interest->authority_stamp;
  retained.identity_complete = true;
  retained.input_programs = 2;
  ASSERT_EQ(code_of(upsert_guide_projection(*db_, *scope, retained, 1)), "ok");

  auto coverage = read();
  ASSERT_TRUE(coverage.has_value()) << coverage.error().code;
  EXPECT_TRUE(coverage->projection_compatible);
  EXPECT_EQ(coverage->projection_interest_count, static_cast<std::int64_t>(interest->interest.size()));
  ASSERT_TRUE(coverage->projection.has_value());
  EXPECT_EQ(coverage->projection->input_programs, 2);
  EXPECT_EQ(coverage->program_count, 2);
  EXPECT_EQ(coverage->first_start_ms, kNow);
  EXPECT_EQ(coverage->last_start_ms, kNow + 3'600'000);
  // The latest known stop is that of the first programme. The open-ended one adds nothing here and
  // is counted as an unknown end instead.
  EXPECT_EQ(coverage->last_stop_ms, kNow + 3'600'000);
  EXPECT_EQ(coverage->unknown_end_count, 1);
  const std::string text = record::write_text(*coverage);
  // A missing interest count would give npos, the largest position, and so fail this comparison as
  // well.
  EXPECT_LT(text.find("projectionInterestCount"), text.find(R"("projection":{"policyVersion":1)")) << text;
}

TEST_F(GuideCoverage, Refusals) {
  // The clock works here and the source is missing; below the source exists and the clock fails,
  // so each refusal has one cause.
  EXPECT_EQ(code_of(read("nope")), "guide-source-missing");
  EXPECT_EQ(code_of(read_guide_source_coverage(*db_, "g1", [] { return Result<std::int64_t>(fail("guide-clock-unavailable")); })),
            "guide-clock-unavailable");
}

}  // namespace
}  // namespace zorvex::guide
