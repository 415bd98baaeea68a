/*
 * Checks the small pieces a resume commit is put together from, without a database. The reply is
 * written through the JSON writer, and its measured size is tried on both sides of the budget. The
 * selectors pick fields, rows and marked candidates out of parsed JSON, with inputs of the wrong
 * type among the good ones. The last test looks at the form and the distinctness of generated
 * UUIDs.
 */
#include "scan/resume_commit.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <set>

namespace zorvex::scan::scan_commit {
namespace {

using zorvex::json::json_value_to_text;

TEST(CommitRevisionsReply, WrittenInMemberOrderAndMeasured) {
  CommitRevisions revisions;
  // The largest signed 64-bit value shows why revisions are written as text: a reader holding JSON
  // numbers as doubles is exact only up to 2^53.
  revisions.catalog_revision = 9223372036854775807;
  revisions.health_revision = 0;
  revisions.checkpoint_revision = 12;
  // The members are given as id, b, a and expected back as a, b, id, so the order of the input
  // must not show in the reply.
  revisions.channels = boost::json::parse(R"([{"id":"c","b":1,"a":2}])").as_array();
  revisions.sources = boost::json::array{};
  zorvex::json::Writer writer;
  serialize_commit_revisions(revisions, writer);
  EXPECT_EQ(writer.text(),
            R"({"schemaVersion":1,"catalogRevision":"9223372036854775807","healthRevision":"0",)"
            R"("checkpointRevision":"12","channels":[{"a":2,"b":1,"id":"c"}],"sources":[]})");
  EXPECT_TRUE(check_commit_revisions_size(revisions));

  // One string channel of n bytes makes the reply overhead + n + 2 bytes long.
  const std::size_t overhead =
      writer.text().size() - std::string_view(R"({"a":2,"b":1,"id":"c"})").size();
  // The string takes n bytes plus two quotes, so n = kSizeBudget - overhead - 2 lands exactly on
  // the budget, which still passes. One byte more is refused.
  revisions.channels = boost::json::array{boost::json::string(kSizeBudget - overhead - 2, 'x')};
  EXPECT_TRUE(check_commit_revisions_size(revisions));
  revisions.channels = boost::json::array{boost::json::string(kSizeBudget - overhead - 1, 'x')};
  EXPECT_EQ(check_commit_revisions_size(revisions).error().code, "scan-resume-commit-too-large");
}

TEST(ResumeCommitSelectors, FieldsAndRows) {
  const auto document =
      boost::json::parse(R"({"key":"k","jobId":null,"platform":1,"observerProfile":""})")
          .as_object();
  EXPECT_EQ(read_resume_commit_field(document, "key").value(), "k");
  EXPECT_EQ(read_resume_commit_field(document, "observerProfile").value(), "");
  // Null, a number and an absent member share one error, while the empty string above counts as a
  // value.
  for (const auto* key : {"jobId", "platform", "reviewDigest"}) {
    EXPECT_EQ(read_resume_commit_field(document, key).error().code, "scan-resume-commit-invalid")
        << key;
  }

  const auto rows = boost::json::parse(R"([
      {"id":"a","allowHttp":false},{"id":"b","allowHttp":true},{"id":"c","allowHttp":"no"},
      {"id":7},{"name":"no id"},{"id":"d"},{"id":"z","allowHttp":false}])")
                        .as_array();
  // The "7" must not match the row whose id is the number 7, since ids are compared only as
  // strings.
  const IdTextSet ids{"a", "b", "c", "d", "7"};
  // Only an allowHttp of exactly false is dropped here. True and the string "no" stay, and
  // select_rows_by_id leaves all of them in place.
  EXPECT_EQ(json_value_to_text(boost::json::value(select_sources_by_id(rows, ids))),
            R"([{"id":"a"},{"allowHttp":true,"id":"b"},{"allowHttp":"no","id":"c"},{"id":"d"}])");
  EXPECT_EQ(json_value_to_text(boost::json::value(select_rows_by_id(rows, ids))),
            R"([{"allowHttp":false,"id":"a"},{"allowHttp":true,"id":"b"},)"
            R"({"allowHttp":"no","id":"c"},{"id":"d"}])");
  EXPECT_TRUE(select_rows_by_id(rows, IdTextSet{}).empty());

  const std::vector<MarkedCandidate> candidates{{true, "k0"}, {false, "k1"}, {true, "k2"}};
  const std::vector<boost::json::value> companions{"zero", "one", "two"};
  const auto marked = select_marked_rows(candidates, companions);
  ASSERT_EQ(marked.size(), 2u);
  // Rows pair up by position, so the unmarked k1 takes "one" out with it and k2 still gets "two".
  EXPECT_EQ(marked[0], std::make_pair(boost::json::value("zero"), std::string("k0")));
  EXPECT_EQ(marked[1], std::make_pair(boost::json::value("two"), std::string("k2")));
}

TEST(ResumeCommitSelectors, PublicationPageKind) {
  zorvex::json::Writer writer;
  write_publication_page_kind(writer, PublicationPageKind::Sources);
  writer.raw(',');
  write_publication_page_kind(writer, PublicationPageKind::Channels);
  EXPECT_EQ(writer.text(), R"("kind":"sources","kind":"channels")");
}

TEST(RandomUuid, VersionFourVariantTenAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto uuid = random_uuid_v4();
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[at], '-') << uuid;
    // Character 14 opens the third group and holds the version. Character 19 opens the fourth,
    // where the variant bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace zorvex::scan::scan_commit
