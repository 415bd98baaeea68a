// The schedule coverage of one guide channel over a window, over a ready main database whose
// guide source g1 (revision 1, published at 1) has the channel news.one: the request checks, the
// answers for a source in another state, the sweep (unions, clipped edges, programmes without an
// end, kept and counted gaps), both work limits and cancellation in the middle of a statement.
#include "guide/channel_coverage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "database/connections.h"
#include "database/guide_schema.h"
#include "database/test_support.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::testing::exec;

// Programme offsets count from here. The expected JSON texts spell out this value and the day's
// end, 1750086400000, so they must change with it.
constexpr std::int64_t kWindowStart = 1'750'000'000'000;
constexpr std::int64_t kCoverageHour = 3'600'000;

// An answer of "not-assessed" is a success too, so "ok" says nothing about the status.
std::string coverage_code(const Result<ChannelCoverage>& result) { return result ? "ok" : result.error().code; }

// Names the state SetUp leaves, revision 1 published at 1, so a test that changes one field sees
// the effect of that field alone.
CoverageRequest day_request() { return {1, "g1", "news.one", kWindowStart, kWindowStart + 24 * kCoverageHour, 1, 1}; }

class ChannelCoverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database::testing::make_ready_database(directory_);
    auto connection = database::open_main_database(directory_.database(), false, 5);
    ASSERT_TRUE(connection.has_value());
    db_ = std::make_unique<Connection>(std::move(*connection));
    // The published revision must equal the 1 in day_request; with another value or none, the
    // answer would be source-stale before a programme is read.
    exec(*db_, "UPDATE guide_source SET published_revision=1 WHERE id='g1'");
  }
  // Programmes of news.one as offsets in ms from kWindowStart; a negative stop stands for none.
  void programmes(const std::vector<std::pair<std::int64_t, std::int64_t>>& rows) {
    // Each call replaces all earlier programmes, which is why ordinals can start at 0 again. A
    // negative start is allowed, but a programme ending before the window cannot be written this
    // way, as its stop would be taken for none.
    std::string sql = "DELETE FROM guide_program;";
    int ordinal = 0;
    for (const auto& [start, stop] : rows) {
      sql += "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) "
             "VALUES('g1'," + std::to_string(ordinal++) + ",'news.one'," + std::to_string(kWindowStart + start) + "," +
             (stop < 0 ? std::string("NULL") : std::to_string(kWindowStart + stop)) + ",'t','t');";
    }
    exec(*db_, sql);
  }
  // `count` one-minute programmes of news.one, the first at kWindowStart + `from`, one every `every` ms.
  void many_programmes(std::int64_t count, std::int64_t from, std::int64_t every) {
    // The recursive query counts i from 0 to count-1 and derives both times from it, so 200,000
    // rows need one short statement. With a spacing of 60,000 ms the programmes lie back to back
    // without a gap.
    exec(*db_, "DELETE FROM guide_program;WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" +
                   std::to_string(count - 1) +
                   ") INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,"
                   "search_text) SELECT 'g1',i,'news.one'," + std::to_string(kWindowStart + from) + "+i*" +
                   std::to_string(every) + "," + std::to_string(kWindowStart + from + 60'000) + "+i*" +
                   std::to_string(every) + ",'t','t' FROM n");
  }
  Result<ChannelCoverage> assess(const CoverageRequest& request = day_request(), CoverageCancelled cancelled = {}) {
    return assess_channel_coverage(*db_, request, cancelled);
  }
  // Writes the fields in the order of the record's members with absent values as null, so a test
  // can match one run of neighbouring fields.
  std::string assessed_text(const CoverageRequest& request = day_request()) {
    auto coverage = assess(request);
    return coverage ? record::write_text(*coverage) : "error: " + coverage.error().code;
  }
  // Declared before db_ because members are destroyed in reverse order: the connection has to go
  // before the directory that holds its database.
  database::testing::ScratchDirectory directory_;
  std::unique_ptr<Connection> db_;
};

TEST_F(ChannelCoverageTest, RefusesARequestOutsideItsBounds) {
  struct Case {
    const char* name;
    std::function<void(CoverageRequest&)> change;
    const char* code;
  };
  // Two limits are tested from both sides: 604,800,000 and 604,800,001 ms, and 256 and 257 bytes.
  // The source id of 256 bytes is "ok" because it passes the checks and then merely finds no
  // source. The end past the guide's range also makes the window too long, yet the instant error
  // wins as it is checked first.
  const Case cases[] = {
      {"a window of seven days", [](CoverageRequest& r) { r.end_ms = r.start_ms + 604'800'000; }, "ok"},
      {"one ms past seven days", [](CoverageRequest& r) { r.end_ms = r.start_ms + 604'800'001; },
       "guide-invalid-query-bounds"},
      {"an empty window", [](CoverageRequest& r) { r.end_ms = r.start_ms; }, "guide-invalid-query-bounds"},
      {"a reversed window", [](CoverageRequest& r) { r.end_ms = r.start_ms - 1; }, "guide-invalid-query-bounds"},
      {"schema 2", [](CoverageRequest& r) { r.schema_version = 2; }, "guide-invalid-query-bounds"},
      {"negative expected revision", [](CoverageRequest& r) { r.expected_published_revision = -1; },
       "guide-invalid-query-bounds"},
      {"start before the guide's range", [](CoverageRequest& r) { r.start_ms = database::kGuideInstantMin - 1; },
       "guide-invalid-instant"},
      {"end past the guide's range", [](CoverageRequest& r) { r.end_ms = database::kGuideInstantMax + 1; },
       "guide-invalid-instant"},
      {"a tab in the source id", [](CoverageRequest& r) { r.source_id = "g\t1"; }, "guide-invalid-field"},
      {"a C1 control in the channel id", [](CoverageRequest& r) { r.xmltv_channel_id = "news\xC2\x85one"; },
       "guide-invalid-field"},
      {"a source id of 257 bytes", [](CoverageRequest& r) { r.source_id = std::string(257, 'g'); },
       "guide-invalid-field"},
      {"a source id of 256 bytes", [](CoverageRequest& r) { r.source_id = std::string(256, 'g'); }, "ok"},
      {"a channel id of 16,385 bytes", [](CoverageRequest& r) { r.xmltv_channel_id = std::string(16'385, 'c'); },
       "guide-invalid-field"},
      {"a blank channel id", [](CoverageRequest& r) { r.xmltv_channel_id = " \u3000 "; }, "guide-invalid-field"},
  };
  for (const Case& c : cases) {
    CoverageRequest request = day_request();
    c.change(request);
    EXPECT_EQ(coverage_code(assess(request)), c.code) << c.name;
  }
}

TEST_F(ChannelCoverageTest, ASourceInAnotherStateIsNotAssessed) {
  // What follows the revisions in an answer without numbers; three of the states below differ only
  // before it.
  const std::string tail = R"(,"coveredMs":null,"gapCount":null,"gaps":[],"gapsComplete":false,"unknownEndCount":null})";
  CoverageRequest missing = day_request();
  missing.source_id = "nowhere";
  EXPECT_EQ(assessed_text(missing),
            R"({"schemaVersion":1,"startMs":1750000000000,"endMs":1750086400000,"status":"not-assessed",)"
            R"("reason":"source-missing","sourceRevision":null,"publishedRevision":null)" + tail);
  CoverageRequest off_by_one = day_request();
  off_by_one.expected_source_revision = 2;
  EXPECT_NE(assessed_text(off_by_one).find(R"("reason":"source-stale","sourceRevision":1,"publishedRevision":1)" + tail),
            std::string::npos);
  CoverageRequest other_channel = day_request();
  other_channel.xmltv_channel_id = "news.two";
  EXPECT_NE(assessed_text(other_channel).find(R"("reason":"channel-missing","sourceRevision":1,"publishedRevision":1)"),
            std::string::npos);
  // The request below expects exactly what is stored, 2 and 1, so only the comparison of the two
  // stored revisions can make it stale.
  exec(*db_, "UPDATE guide_source SET revision=2,published_revision=1");
  CoverageRequest both_two = day_request();
  both_two.expected_source_revision = 2;
  both_two.expected_published_revision = 1;
  EXPECT_NE(assessed_text(both_two).find(R"("reason":"source-stale","sourceRevision":2,"publishedRevision":1)"),
            std::string::npos)
      << "stored and published revisions differ";
  exec(*db_, "UPDATE guide_source SET revision=1,published_revision=NULL");
  EXPECT_NE(assessed_text().find(R"("reason":"source-stale","sourceRevision":1,"publishedRevision":null)" + tail),
            std::string::npos);
  // Negative stored revisions fail before they are compared with the request, so this is an error
  // and not a stale source.
  exec(*db_, "UPDATE guide_source SET revision=-1,published_revision=-1");
  EXPECT_EQ(assessed_text(), "error: guide-invalid-stored-revision");
}

TEST_F(ChannelCoverageTest, TheSweepCountsTheUnionOfProgrammesAndTheGapsBetweenThem) {
  // With no rows the cursor never leaves the window's start, and the closing step of the sweep
  // records the window as a single gap.
  EXPECT_NE(assessed_text().find(R"("status":"assessed","reason":null,"sourceRevision":1,"publishedRevision":1,)"
                                 R"("coveredMs":0,"gapCount":1,"gaps":[{"startMs":1750000000000,"endMs":1750086400000}],)"
                                 R"("gapsComplete":true,"unknownEndCount":0})"),
            std::string::npos)
      << "no programmes";
  programmes({
      {-kCoverageHour, kCoverageHour},          // from before the window: covers its first hour
      {kCoverageHour / 2, 2 * kCoverageHour},   // overlaps the first: adds one hour
      {3 * kCoverageHour, 4 * kCoverageHour},   // after a one-hour gap
      {3 * kCoverageHour, -1},          // no end: counted, covers nothing
      {-2 * kCoverageHour, -1},         // no end, before the window: not selected
      {23 * kCoverageHour, 25 * kCoverageHour}, // past the window's end: clipped
  });
  // Traced in hours, the cursor goes 0, 1, 2, then over the gap [2,3) to 4, then over [4,23) to
  // 24. The last programme is clipped at 24, so no closing gap follows.
  auto coverage = assess();
  ASSERT_TRUE(coverage.has_value()) << coverage.error().code;
  EXPECT_EQ(coverage->status, "assessed");
  // Adding up the clipped lengths would give 4.5 hours; the half hour shared by the first two
  // programmes counts once.
  EXPECT_EQ(coverage->covered_ms, 4 * kCoverageHour);
  EXPECT_EQ(coverage->unknown_end_count, 1);
  EXPECT_EQ(coverage->gaps, (std::vector<CoverageGap>{{kWindowStart + 2 * kCoverageHour, kWindowStart + 3 * kCoverageHour},
                                                      {kWindowStart + 4 * kCoverageHour, kWindowStart + 23 * kCoverageHour}}));
  EXPECT_EQ(coverage->gap_count, 2);
  EXPECT_EQ(*coverage->covered_ms + 20 * kCoverageHour, 24 * kCoverageHour);

  programmes({{0, 24 * kCoverageHour}});
  coverage = assess();
  EXPECT_EQ(coverage->gap_count, 0);
  EXPECT_EQ(coverage->covered_ms, 24 * kCoverageHour);
  EXPECT_TRUE(coverage->gaps.empty());
}

TEST_F(ChannelCoverageTest, KeepsEightGapsAndCountsTheRest) {
  // Programmes [2k+1, 2k+2) hours leave a gap before each and one at the end.
  // Seven programmes: eight gaps, the last [14 h, 17 h) at the window's end; eight: nine gaps, the
  // eighth kept one [14 h, 15 h).
  for (const auto& [count, complete, last_end] : {std::tuple{7, true, 17}, std::tuple{8, false, 15}}) {
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    for (int k = 0; k < count; ++k) rows.push_back({(2 * k + 1) * kCoverageHour, (2 * k + 2) * kCoverageHour});
    programmes(rows);
    CoverageRequest request = day_request();
    // The last programme ends at 2*count hours and the window three hours later, so seven
    // programmes give a window of 17 hours and eight one of 19. In the second case the closing gap
    // [16 h, 19 h) is counted but not kept.
    request.end_ms = kWindowStart + (2 * count + 3) * kCoverageHour;
    auto coverage = assess(request);
    ASSERT_TRUE(coverage.has_value());
    EXPECT_EQ(coverage->gap_count, count + 1);
    EXPECT_EQ(coverage->gaps.size(), 8u);
    EXPECT_EQ(coverage->gaps_complete, complete) << count;
    EXPECT_EQ(coverage->gaps.back(), (CoverageGap{kWindowStart + 14 * kCoverageHour, kWindowStart + last_end * kCoverageHour}));
  }
}

TEST_F(ChannelCoverageTest, MoreProgrammesThanALimitAreNotAssessed) {
  CoverageRequest week = day_request();
  week.end_ms = kWindowStart + 604'800'000;
  // Exactly at the row limit: 4,096 minutes back to back, about 68 hours, fit in the week.
  many_programmes(4'096, 0, 60'000);
  auto at_limit = assess(week);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().code;
  EXPECT_EQ(at_limit->status, "assessed");
  EXPECT_EQ(at_limit->covered_ms, 4'096 * 60'000);

  // One row more trips the limit on rows. The revisions are present here, which tells this answer
  // from the one given when the step budget runs out.
  many_programmes(4'097, 0, 60'000);
  EXPECT_NE(assessed_text(week).find(R"("reason":"work-limit","sourceRevision":1,"publishedRevision":1,"coveredMs":null,)"
                                 R"("gapCount":null,"gaps":[],"gapsComplete":false)"),
            std::string::npos);

  // Few programmes in the window, but so many read past before it that the work budget runs out.
  many_programmes(200'000, -200'000LL * 60'000 - kCoverageHour, 60'000);
  // The 200,000 rows end an hour before the window or earlier. They pass the start bound but not
  // the stop test, so the statement steps over them without returning a row, and the row limit
  // cannot trigger. The ordinal 999999 stays clear of theirs, 0 to 199999.
  exec(*db_, "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) "
             "VALUES('g1',999999,'news.one'," + std::to_string(kWindowStart) + "," + std::to_string(kWindowStart + kCoverageHour) +
             ",'t','t')");
  EXPECT_NE(assessed_text().find(R"("reason":"work-limit","sourceRevision":null,"publishedRevision":null,)"),
            std::string::npos)
      << assessed_text();
}

TEST_F(ChannelCoverageTest, ACancellationStopsTheWorkWhereverItIs) {
  EXPECT_EQ(coverage_code(assess(day_request(), [] { return true; })), "guide-cancelled");
  // Cancelled at the fifth ask: inside the programme statement, through the progress callback.
  many_programmes(200'000, -200'000LL * 60'000 - kCoverageHour, 60'000);
  int asked = 0;
  EXPECT_EQ(coverage_code(assess(day_request(), [&asked] { return ++asked >= 5; })), "guide-cancelled");
  EXPECT_GE(asked, 5);
  // The hook stops asking once it has tripped. Without a prompt stop the asks would go on, about
  // one per 1,000 steps, until the step budget ended them.
  EXPECT_LT(asked, 20);
}

TEST_F(ChannelCoverageTest, AStoredEndOutsideTheGuideRangeIsAnError) {
  // The start is valid and inside the window, so the row is read and its end is what fails.
  // Clipping alone would hide the bad end, as it lies past the window's end.
  exec(*db_, "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) "
             "VALUES('g1',0,'news.one'," + std::to_string(kWindowStart) + ",253402351200001,'t','t')");
  EXPECT_EQ(assessed_text(), "error: guide-invalid-instant");
}

}  // namespace
}  // namespace zorvex::guide
