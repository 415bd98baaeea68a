// The now-and-next summary of catalog channels: the mapping and source states, the current and
// next programme at an instant with their edges, the batch's limits and cancellation.
#include "guide/guide_summary.h"
#include "guide/guide_test_support.h"

#include <gtest/gtest.h>

#include "database/connections.h"
#include "database/test_support.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::testing::exec;
using database::testing::ScratchDirectory;

// The instants below are offsets from this one, and the comments and titles name them by the hour:
// 10:00 plus one kHour is 11:00, plus two is 12:00.
constexpr std::int64_t kTen = 1'700'000'000'000;  // "10:00"
constexpr std::int64_t kHour = 3'600'000;
// The same value as kSummaryNextHorizonMs, so programmes placed with it fall right on the edge of
// how far ahead the next programme is looked for.
constexpr std::int64_t kWeek = 604'800'000;

// c1 of s1 is mapped to g1's news.one (the ready database's rows).
class GuideSummaries : public ::testing::Test {
 protected:
  // The revision and the published revision are set equal here, which is what makes the source
  // "current". The tests that want another state change this one row.
  void SetUp() override {
    database::testing::make_ready_database(directory_);
    auto c = open();
    exec(c, "INSERT INTO guide_mapping VALUES('s1','c1','g1','news.one');"
            "UPDATE guide_source SET revision=2,published_revision=2,updated_ms=5 WHERE id='g1'");
  }
  Connection open() {
    auto connection = database::open_main_database(directory_.database(), false, 5);
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }
  // Adds one programme to the mapped channel. The title goes into the SQL as it stands, so it must
  // hold no single quote, and a missing stop is stored as NULL, meaning that the end is unknown.
  void program(int ordinal, std::int64_t start, std::optional<std::int64_t> stop, std::string title) {
    auto c = open();
    exec(c, "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) "
            "VALUES('g1'," + std::to_string(ordinal) + ",'news.one'," + std::to_string(start) + "," +
                (stop ? std::to_string(*stop) : "NULL") + ",'" + title + "','x')");
  }
  // Opens its own connection for each question, so the summary sees what a test's other connection
  // has already committed. Cancellation is ruled out here and has its own test.
  Result<GuideSummary> at(std::int64_t instant, std::string channel = "c1") {
    auto c = open();
    return build_selected_summary(c, {"s1", channel, instant, "r-1"}, [] { return false; });
  }
  // Destroyed with the fixture, after the connections local to SetUp and to a test body are gone.
  ScratchDirectory directory_;
};

// Walks one mapping through its states by changing the same source row step by step, so the order
// of the updates matters: each expectation rests on the statement just before it.
TEST_F(GuideSummaries, MappingAndSourceStates) {
  auto c = open();
  exec(c, "INSERT INTO removed VALUES('gone',0);"
          "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES('c9','s1','p9','Nine','x',9)");
  auto removed = at(kTen, "gone");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->mapping_status, "channel-unavailable");
  EXPECT_EQ(removed->cache_status, "unavailable");
  EXPECT_FALSE(removed->mapping || removed->current_status || removed->source_revision);
  // c9 is a stored channel without a mapping row, which sets "unmapped" apart from the removed
  // channel's "channel-unavailable".
  EXPECT_EQ(at(kTen, "c9")->mapping_status, "unmapped");

  auto mapped = at(kTen);
  ASSERT_TRUE(mapped.has_value()) << mapped.error().code;
  EXPECT_EQ(mapped->mapping_status, "mapped");
  EXPECT_EQ(mapped->cache_status, "current");
  // With no programme stored for the channel the answer is "empty". The "gap" of the next test
  // needs programmes elsewhere in the guide.
  EXPECT_EQ(mapped->current_status, "empty");
  EXPECT_EQ(mapped->next_status, "none");

  exec(c, "UPDATE guide_source SET published_revision=NULL WHERE id='g1'");
  EXPECT_EQ(at(kTen)->cache_status, "unavailable");
  // Published revision 1 behind revision 2 still leaves a guide to show, so the answer is "stale"
  // and not "unavailable", as it is for NULL.
  exec(c, "UPDATE guide_source SET published_revision=1 WHERE id='g1'");
  EXPECT_EQ(at(kTen)->cache_status, "stale");
  exec(c, "DELETE FROM guide_source WHERE id='g1'");
  auto orphan = at(kTen);
  ASSERT_TRUE(orphan.has_value());
  EXPECT_EQ(orphan->mapping_status, "source-unavailable");
  // The mapping outlives its source: the summary still says where the channel pointed, while the
  // source's own facts stay absent.
  ASSERT_TRUE(orphan->mapping.has_value());
  EXPECT_EQ(orphan->mapping->xmltv_channel_id, "news.one");
  EXPECT_FALSE(orphan->source_revision.has_value());
}

// Far starts at 1,700,608,400,000, one hour and seven days after 10:00. Asking at 10:00, at 11:00
// and one millisecond later puts it past, on and just inside the horizon, a distance of
// 604,799,999 ms in the last case.
TEST_F(GuideSummaries, CurrentAndNextAtTheEdges) {
  program(0, kTen, kTen + kHour, "Ten");
  program(1, kTen + kHour + kWeek, kTen + kHour + kWeek + kHour, "Far");
  auto ten = at(kTen);
  ASSERT_TRUE(ten.has_value()) << ten.error().code;
  EXPECT_EQ(ten->current_status, "current");
  ASSERT_TRUE(ten->current.has_value());
  EXPECT_EQ(ten->current->title, "Ten");
  EXPECT_EQ(ten->next_status, "none");  // Far starts more than seven days after 10:00
  // Coverage is not cut at the horizon: Far's stop is its end, although Far is too distant to be
  // the next programme.
  EXPECT_EQ(ten->coverage, (GuideCoverage{kTen, kTen + kHour + kWeek + kHour}));
  auto eleven = at(kTen + kHour);
  EXPECT_EQ(eleven->current_status, "gap");  // the stop is exclusive
  EXPECT_EQ(eleven->next_status, "none");    // Far starts exactly seven days after 11:00
  auto later = at(kTen + kHour + 1);
  EXPECT_EQ(later->next_status, "next");  // one millisecond less than seven days
  EXPECT_EQ(later->next->title, "Far");

  program(2, kTen, kTen + kHour, "Ten");  // the same programme twice still counts once
  EXPECT_EQ(at(kTen)->current_status, "current");
  // From 10 ms past ten, Ten and Other are both on until eleven. Two different programmes at once
  // leave no single current one, so the status says so and current stays empty.
  program(3, kTen + 10, kTen + kHour, "Other");
  EXPECT_EQ(at(kTen + 20)->current_status, "overlap");
  EXPECT_FALSE(at(kTen + 20)->current.has_value());
  // Open starts at 12:00 and has no stop. At 13:00 nothing tells whether it is still on, so it is
  // reported as a status and not as the current programme.
  program(4, kTen + 2 * kHour, std::nullopt, "Open");
  auto open_ended = at(kTen + 3 * kHour);
  EXPECT_EQ(open_ended->current_status, "unknown-end");
  EXPECT_FALSE(open_ended->current.has_value());
}

// Stored programme rows are read as outside input: a row that breaks the rules fails the summary
// with the database code, whether it is the current or the next programme, and stays stored.
TEST_F(GuideSummaries, StoredProgrammeRowsAreChecked) {
  // Numbering from 100 to 132 gives each key three digits, so the 33 pairs stay in ascending text
  // order and differ from an accepted key by their count.
  std::string pairs_33 = "[";
  for (int i = 0; i < 33; ++i) pairs_33 += (i ? ",[\"k" : "[\"k") + std::to_string(100 + i) + "\",null]";
  pairs_33 += "]";
  const struct {
    const char* name;
    std::string set;
    const char* code;
  } cases[] = {
      {"the canonical key of a category", "categories_key='[[\"news\",null]]'", "ok"},
      {"a title of 16,384 bytes", "title='" + std::string(16'384, 't') + "'", "ok"},
      {"a key not in canonical form", "categories_key='[[\"News\",null]]'", "guide-database-operation-failed"},
      {"a key out of order", "categories_key='[[\"b\",null],[\"a\",null]]'", "guide-database-operation-failed"},
      {"a key that is no list", "categories_key='{}'", "guide-database-operation-failed"},
      {"33 categories", "categories_key='" + pairs_33 + "'", "guide-database-operation-failed"},
      {"a key past 64 KiB", "categories_key='[[\"" + std::string(65'536, 'k') + "\",null]]'",
       "guide-database-operation-failed"},
      {"a key that is no text", "categories_key=X'5B5D'", "guide-database-operation-failed"},
      {"a title of 16,385 bytes", "title='" + std::string(16'385, 't') + "'", "guide-database-operation-failed"},
      {"a title that is no text", "title=X'54656E'", "guide-database-operation-failed"},
      {"a stop that is no number", "stop_ms='late'", "guide-database-operation-failed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = open();
    exec(c, "DELETE FROM guide_program");
    program(0, kTen, kTen + kHour, "Ten");
    program(1, kTen + 2 * kHour, kTen + 3 * kHour, "Noon");
    // The first pass breaks the row of the current programme. It is repaired at the end of the
    // pass, so in the second pass the next programme's row is the only broken one.
    for (int ordinal : {0, 1}) {  // the current programme at 10:30, then the next one
      exec(c, "UPDATE guide_program SET " + k.set + " WHERE ordinal=" + std::to_string(ordinal));
      EXPECT_EQ(result_code(at(kTen + kHour / 2)), k.code) << "ordinal " << ordinal;
      EXPECT_EQ(database::testing::count_of(c, "SELECT count(*) FROM guide_program"), 2);
      // Repairs row 0 whichever column the case had changed. Row 1 needs no repair, because the
      // next case deletes both rows first.
      exec(c, "UPDATE guide_program SET title='Ten',stop_ms=" + std::to_string(kTen + kHour) +
                  ",categories_key='[]' WHERE ordinal=0");
    }
  }
}

TEST_F(GuideSummaries, RequestChecksBatchesAndCancellation) {
  auto c = open();
  const auto never = [] { return false; };
  struct Case {
    const char* name;
    SummaryRequest request;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"ok", {"s1", "c1", kTen, std::string(128, 'A')}, "ok"},
      {"129 characters", {"s1", "c1", kTen, std::string(129, 'A')}, "guide-invalid-request-id"},
      {"a dot", {"s1", "c1", kTen, "a.b"}, "guide-invalid-request-id"},
      {"blank channel", {"s1", " ", kTen, "r"}, "guide-invalid-field"},
      {"instant out of range", {"s1", "c1", 253'402'351'200'001, "r"}, "guide-invalid-instant"},
  };
  for (const auto& k : cases) EXPECT_EQ(result_code(build_selected_summary(c, k.request, never)), k.code) << k.name;
  EXPECT_EQ(result_code(build_selected_summary(c, {"s1", "c1", kTen, "r"}, [] { return true; })), "canceled");

  // One more than kMaxVisibleSummaries, and with 65 different ids, so the refusal cannot come from
  // the duplicate check.
  std::vector<SummaryIdentity> many;
  for (int i = 0; i < 65; ++i) many.push_back({"s1", "c" + std::to_string(i)});
  EXPECT_EQ(result_code(build_visible_summaries(c, {many, kTen, "r"}, never)), "guide-summary-channel-limit");
  EXPECT_EQ(result_code(build_visible_summaries(c, {{{"s1", "c1"}, {"s1", "c1"}}, kTen, "r"}, never)),
            "guide-summary-duplicate-channel");
  // An unknown channel does not fail the batch: it gets a row of its own with its own status, at
  // its place in the request.
  auto batch = build_visible_summaries(c, {{{"s1", "c1"}, {"s1", "none"}}, kTen, "r"}, never);
  ASSERT_TRUE(batch.has_value()) << batch.error().code;
  ASSERT_EQ(batch->rows.size(), 2u);
  EXPECT_EQ(batch->rows[0].mapping_status, "mapped");
  EXPECT_EQ(batch->rows[1].mapping_status, "channel-unavailable");
  // Cancelled once the first row was read: the batch answers "canceled".
  int asked = 0;
  // The counter answers false three times and true from the fourth question on, so the batch gets
  // under way before it is cancelled.
  EXPECT_EQ(result_code(build_visible_summaries(c, {{{"s1", "c1"}, {"s1", "none"}}, kTen, "r"}, [&] { return ++asked > 3; })),
            "canceled");
}

}  // namespace
}  // namespace zorvex::guide
