/*
 * Checks the paged read of a stored publication projection, both through the registry and by
 * calling the page function directly. Small builders make stored lists and requests whose default
 * values agree with each other, so a test spells out just the values it is about. Where a plan is
 * needed, the tests put the projection straight into its state and then read it, so no commit has
 * to run. The byte bound test needs no plan at all.
 */
#include "scan/resume_projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan/resume_test_support.h"

namespace zorvex::scan {
namespace {

using testing::OpenPlan;

// The ids follow the index (row-0, row-1 and so on), so a test can tell which part of a list a
// page holds. The padding makes rows of a chosen size for the byte bound.
boost::json::array rows_of(std::size_t count, std::size_t padding = 0) {
  boost::json::array rows;
  for (std::size_t i = 0; i < count; ++i) {
    rows.push_back(boost::json::object{{"id", "row-" + std::to_string(i)}, {"pad", std::string(padding, 'x')}});
  }
  return rows;
}

// The three revisions differ from each other, so a page that mixed them up would show it in its
// text.
PublicationProjection projection(std::uint8_t schema_version, std::size_t channels, std::size_t sources) {
  PublicationProjection stored;
  stored.channels = rows_of(channels);
  stored.sources = rows_of(sources);
  stored.catalog_revision = 12;
  stored.health_revision = 7;
  stored.checkpoint_revision = 5;
  stored.schema_version = schema_version;
  return stored;
}

// The defaults are the largest limit the read accepts and the catalog revision that projection()
// stores, so a test that sets neither passes both checks.
ProjectionRead read(std::uint8_t schema_version, PublicationPageKind kind, std::uint64_t cursor,
                    std::uint64_t limit = 64, std::string revision = "12") {
  return {schema_version, "plan-1", std::move(revision), kind, cursor, limit};
}

std::vector<std::string> row_ids(const PublicationPage& page) {
  std::vector<std::string> ids;
  for (const auto& row : page.rows) ids.emplace_back(row.at("id").as_string());
  return ids;
}

TEST(PublicationProjectionRead, RefusalsInTheirOrder) {
  OpenPlan open(2);
  // Before any commit there is nothing to read; the request checks still come first.
  EXPECT_EQ(read_publication_projection(open.registry, read(1, PublicationPageKind::Sources, 0)).error().code,
            "scan-resume-projection-unavailable");
  // The refusals below are measured against this state: schema version 1, catalog revision 12, 3
  // channels and 2 sources.
  open.state().projection = projection(1, 3, 2);
  struct Case {
    const char* name;
    ProjectionRead request;
    const char* code;
  };
  // The revision 9223372036854775808 is 2^63, one above the largest signed 64-bit value. "012"
  // equals 12 as a number but is refused as text. Channel cursor 4 is past a list of 3 rows.
  const std::vector<Case> cases = {
      {"schema 3", read(3, PublicationPageKind::Sources, 0), "scan-resume-projection-invalid"},
      {"schema 0", read(0, PublicationPageKind::Sources, 0), "scan-resume-projection-invalid"},
      {"limit 0", read(1, PublicationPageKind::Sources, 0, 0), "scan-resume-projection-invalid"},
      {"limit 65", read(1, PublicationPageKind::Sources, 0, 65), "scan-resume-projection-invalid"},
      {"cursor 101 v1", read(1, PublicationPageKind::Sources, 101), "scan-resume-projection-invalid"},
      {"cursor 241 v2", read(2, PublicationPageKind::Sources, 241), "scan-resume-projection-invalid"},
      {"leading zero", read(1, PublicationPageKind::Sources, 0, 64, "012"), "scan-checkpoint-revision-invalid"},
      {"empty revision", read(1, PublicationPageKind::Sources, 0, 64, ""), "scan-checkpoint-revision-invalid"},
      {"revision too big", read(1, PublicationPageKind::Sources, 0, 64, "9223372036854775808"),
       "scan-checkpoint-revision-invalid"},
      {"other plan", {1, "plan-2", "12", PublicationPageKind::Sources, 0, 64}, "scan-resume-plan-stale"},
      {"other schema", read(2, PublicationPageKind::Sources, 0), "scan-resume-projection-invalid"},
      {"one behind", read(1, PublicationPageKind::Sources, 0, 64, "11"), "scan-resume-projection-stale"},
      {"cursor past total", read(1, PublicationPageKind::Channels, 4), "scan-resume-projection-invalid"},
  };
  for (const auto& c : cases) {
    auto page = read_publication_projection(open.registry, c.request);
    // Stops here if the read succeeded, because error() may be asked only of a failed result.
    ASSERT_FALSE(page) << c.name;
    EXPECT_EQ(page.error().code, c.code) << c.name;
  }
  // A cursor of 240 passes the request check of schema version 2 and then meets its list.
  open.state().projection = projection(2, 240, 0);
  // The cursor equals the list's length, which is the position after the last row and not yet past
  // the list.
  EXPECT_TRUE(read_publication_projection(open.registry, read(2, PublicationPageKind::Channels, 240)));
  open.state().projection->channels = rows_of(241);
  // One row above the bound refuses the read even at cursor 0: the bound applies to the stored
  // list, not to the page.
  EXPECT_EQ(read_publication_projection(open.registry, read(2, PublicationPageKind::Channels, 0)).error().code,
            "scan-resume-projection-invalid");
}

TEST(PublicationProjectionRead, PagesThroughEachList) {
  OpenPlan open(2);
  open.state().projection = projection(2, 150, 3);
  auto sources = read_publication_projection(open.registry, read(2, PublicationPageKind::Sources, 0));
  ASSERT_TRUE(sources);
  EXPECT_EQ(row_ids(*sources), (std::vector<std::string>{"row-0", "row-1", "row-2"}));
  EXPECT_TRUE(sources->done);
  // Pins the member order and the text form: revisions are written as strings, the cursors and the
  // total as numbers.
  EXPECT_TRUE(record::write_text(*sources).starts_with(
            R"({"schemaVersion":2,"planId":"plan-1","catalogRevision":"12","healthRevision":"7",)"
            R"("checkpointRevision":"5","kind":"sources","cursor":0,"nextCursor":3,"total":3,"rows":[)"));

  std::uint64_t cursor = 0;
  std::vector<std::uint64_t> page_sizes;
  // Feeds each next_cursor back as the next request's cursor (0, 64, 128) until a page reports
  // that it is done.
  for (;;) {
    auto page = read_publication_projection(open.registry, read(2, PublicationPageKind::Channels, cursor));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->cursor, cursor);
    EXPECT_EQ(page->total, 150u);
    page_sizes.push_back(page->rows.size());
    cursor = page->next_cursor;
    if (page->done) break;
  }
  // Two full pages take 128 of the 150 rows and leave 22 for the last one.
  EXPECT_EQ(page_sizes, (std::vector<std::uint64_t>{64, 64, 22}));

  // At the end: an empty page that is done.
  auto end = read_publication_projection(open.registry, read(2, PublicationPageKind::Channels, 150, 5));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->rows.empty());
  EXPECT_EQ(end->next_cursor, 150u);
  EXPECT_TRUE(end->done);
}

TEST(PublicationProjectionRead, ByteBoundEndsThePageEarly) {
  PublicationProjection stored = projection(1, 0, 0);
  stored.channels = rows_of(3, 400000);  // two rows fit into 1 MiB, three do not
  auto first = project_publication_page(stored, read(1, PublicationPageKind::Channels, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rows.size(), 2u);
  EXPECT_EQ(first->next_cursor, 2u);
  EXPECT_FALSE(first->done);
  // The bound is checked on the text of the whole page, with its revisions and cursors, not on the
  // rows alone.
  EXPECT_LE(record::write_text(*first).size(), kProjectionPageBytes);
  auto second = project_publication_page(stored, read(1, PublicationPageKind::Channels, 2));
  ASSERT_TRUE(second);
  EXPECT_EQ(row_ids(*second), (std::vector<std::string>{"row-2"}));
  EXPECT_TRUE(second->done);

  stored.channels = rows_of(2, 0);
  // The padding alone is as long as the page bound, so the row's JSON with its id and quotes
  // passes it.
  stored.channels[1].as_object()["pad"] = std::string(kProjectionPageBytes, 'y');
  auto before_large = project_publication_page(stored, read(1, PublicationPageKind::Channels, 0));
  ASSERT_TRUE(before_large);
  // The large row ends this page instead of failing it; the error comes when that row would be the
  // first of a page.
  EXPECT_EQ(before_large->rows.size(), 1u);
  EXPECT_EQ(project_publication_page(stored, read(1, PublicationPageKind::Channels, 1)).error().code,
            "scan-resume-projection-entry-too-large");
}

TEST(PublicationProjectionRead, CanceledPlanAnswersCanceled) {
  OpenPlan open(1);
  open.state().projection = projection(1, 1, 1);
  auto lease = open.lease();
  lease.handle().canceled.store(true);
  EXPECT_EQ(read_publication_projection(open.registry, read(1, PublicationPageKind::Sources, 0)).error().code,
            "scan-resume-plan-stale");
}

}  // namespace
}  // namespace zorvex::scan
