#include "scan/resume_commit.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <set>

namespace zorvex::scan::scan_commit {
namespace {

using zorvex::json::json_value_to_text;

std::string outcome(const Batch& batch) {
  auto checked = check_batch_checkpoint(batch);
  return checked ? "ok" : checked.error().code;
}

boost::json::array filled(std::size_t count) {
  return boost::json::array(count, boost::json::object{{"id", "x"}});
}

// The bytes of a patch whose one channel has an empty name, written as a plain JSON object.
std::size_t empty_patch_bytes() {
  const boost::json::value patch =
      boost::json::object{{"schemaVersion", 1},
                          {"baseSourceCount", 0},
                          {"baseChannelCount", 0},
                          {"finalSourceCount", 0},
                          {"finalChannelCount", 0},
                          {"sources", boost::json::array{}},
                          {"channels", boost::json::array{boost::json::object{{"name", ""}}}}};
  return json_value_to_text(patch).size();
}

TEST(BatchCheckpoint, ShapeAndRevisionRules) {
  struct Case {
    std::string name;
    std::function<void(Batch&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain batch", [](Batch&) {}, "ok"},
      {"64 patch channels", [](Batch& b) { b.catalog_patch.channels = filled(64); }, "ok"},
      {"65 patch channels", [](Batch& b) { b.catalog_patch.channels = filled(65); },
       "scan-batch-invalid"},
      {"101 patch sources", [](Batch& b) { b.catalog_patch.sources = filled(101); },
       "scan-batch-invalid"},
      {"101 authorised sources", [](Batch& b) { b.authorized_sources = filled(101); },
       "scan-batch-invalid"},
      {"65 health entries", [](Batch& b) { b.incoming_health = filled(65); }, "scan-batch-invalid"},
      {"schema 2", [](Batch& b) { b.schema_version = 2; }, "scan-batch-invalid"},
      {"patch schema 0", [](Batch& b) { b.catalog_patch.schema_version = 0; },
       "scan-batch-invalid"},
      {"final sources below base",
       [](Batch& b) {
         b.catalog_patch.base_source_count = 5;
         b.catalog_patch.final_source_count = 4;
       },
       "scan-batch-invalid"},
      {"final channels beyond 100000",
       [](Batch& b) { b.catalog_patch.final_channel_count = 100001; }, "scan-batch-invalid"},
      {"base channels beyond 100000",
       [](Batch& b) {
         b.catalog_patch.base_channel_count = 100001;
         b.catalog_patch.final_channel_count = 100001;
       },
       "scan-batch-invalid"},
      {"checkpoint without its revision",
       [](Batch& b) { b.scan_checkpoint = DiscardCheckpoint{"job"}; }, "scan-batch-invalid"},
      {"revision without a checkpoint", [](Batch& b) { b.expected_checkpoint_revision = "1"; },
       "scan-batch-invalid"},
      {"checkpoint with its revision",
       [](Batch& b) {
         b.scan_checkpoint = DiscardCheckpoint{"job"};
         b.expected_checkpoint_revision = "12";
       },
       "ok"},
      {"checkpoint revision with a sign",
       [](Batch& b) {
         b.scan_checkpoint = DiscardCheckpoint{"job"};
         b.expected_checkpoint_revision = "+1";
       },
       "scan-checkpoint-revision-invalid"},
      {"catalog revision 00", [](Batch& b) { b.expected_catalog_revision = "00"; },
       "scan-checkpoint-revision-invalid"},
      {"health revision beyond int64",
       [](Batch& b) { b.expected_health_revision = "9223372036854775808"; },
       "scan-checkpoint-revision-invalid"},
      {"health revision at int64 max",
       [](Batch& b) { b.expected_health_revision = "9223372036854775807"; }, "ok"},
      {"shape refused before revisions",
       [](Batch& b) {
         b.schema_version = 3;
         b.expected_catalog_revision = "x";
       },
       "scan-batch-invalid"},
  };
  for (const auto& c : cases) {
    Batch batch;
    batch.expected_catalog_revision = "0";
    batch.expected_health_revision = "7";
    c.edit(batch);
    EXPECT_EQ(outcome(batch), c.expected) << c.name;
  }
  Batch batch;
  batch.expected_catalog_revision = "41";
  batch.expected_health_revision = "0";
  const auto revisions = check_batch_checkpoint(batch);
  ASSERT_TRUE(revisions.has_value());
  EXPECT_EQ(revisions->catalog, 41);
  EXPECT_EQ(revisions->health, 0);
}

TEST(BatchCheckpoint, SizeBudget) {
  const auto batch_with = [](const std::function<void(Batch&)>& edit) {
    Batch batch;
    batch.expected_catalog_revision = "1";
    batch.expected_health_revision = "1";
    edit(batch);
    return outcome(batch);
  };
  // The patch as a whole: exactly at the budget, then one byte over.
  const std::size_t name_bytes = kSizeBudget - empty_patch_bytes();
  EXPECT_EQ(batch_with([&](Batch& b) {
              b.catalog_patch.channels.push_back(
                  boost::json::object{{"name", std::string(name_bytes, 'n')}});
            }),
            "ok");
  EXPECT_EQ(batch_with([&](Batch& b) {
              b.catalog_patch.channels.push_back(
                  boost::json::object{{"name", std::string(name_bytes + 1, 'n')}});
            }),
            "scan-batch-too-large");
  // Escapes count at their escaped length: a newline is two bytes.
  EXPECT_EQ(batch_with([&](Batch& b) {
              b.catalog_patch.channels.push_back(
                  boost::json::object{{"name", std::string(name_bytes / 2 + 1, '\n')}});
            }),
            "scan-batch-too-large");
  EXPECT_EQ(batch_with([](Batch& b) { b.next_preferences["big"] = std::string(kSizeBudget, 'p'); }),
            "scan-batch-too-large");
  EXPECT_EQ(batch_with([](Batch& b) {
              b.incoming_health.push_back(boost::json::string(kSizeBudget, 'h'));
            }),
            "scan-batch-too-large");
  EXPECT_EQ(batch_with([](Batch& b) {
              b.authorized_sources.push_back(boost::json::string(kSizeBudget, 's'));
            }),
            "scan-batch-too-large");

  const auto with_checkpoint = [&](Mutation mutation) {
    return batch_with([&](Batch& b) {
      b.scan_checkpoint = std::move(mutation);
      b.expected_checkpoint_revision = "3";
    });
  };
  EXPECT_EQ(with_checkpoint(SaveCheckpoint{std::string(kSizeBudget, 'c')}), "ok");
  EXPECT_EQ(with_checkpoint(SaveCheckpoint{std::string(kSizeBudget + 1, 'c')}),
            "scan-checkpoint-too-large");
  EXPECT_EQ(with_checkpoint(DiscardCheckpoint{std::string(kSizeBudget + 1, 'j')}), "ok");
  EXPECT_EQ(with_checkpoint(AdvanceCheckpoint{"job", "digest", boost::json::array{},
                                              boost::json::string(kSizeBudget, 'k')}),
            "scan-batch-too-large");
  EXPECT_EQ(with_checkpoint(AdvanceCheckpoint{"job", "digest", boost::json::array{},
                                              boost::json::array{"key"}}),
            "ok");
}

TEST(CommitRevisionsReply, WrittenInMemberOrderAndMeasured) {
  CommitRevisions revisions;
  revisions.catalog_revision = 9223372036854775807;
  revisions.health_revision = 0;
  revisions.checkpoint_revision = 12;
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
  for (const auto* key : {"jobId", "platform", "reviewDigest"}) {
    EXPECT_EQ(read_resume_commit_field(document, key).error().code, "scan-resume-commit-invalid")
        << key;
  }

  const auto rows = boost::json::parse(R"([
      {"id":"a","allowHttp":false},{"id":"b","allowHttp":true},{"id":"c","allowHttp":"no"},
      {"id":7},{"name":"no id"},{"id":"d"},{"id":"z","allowHttp":false}])")
                        .as_array();
  const IdTextSet ids{"a", "b", "c", "d", "7"};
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
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace zorvex::scan::scan_commit
