// The progress counts of the stored checkpoint: the rows as the query leaves them, and the
// structural count over both document forms.
#include "scan/checkpoint_summary.h"

#include <gtest/gtest.h>

#include "common/json/writer.h"
#include "database/test_support.h"
#include "scan/checkpoint_store.h"
#include "scan/checkpoint_test_support.h"

namespace zorvex::scan {
namespace {

using namespace testing::names;
using database::Connection;
using database::testing::exec;
using database::testing::open_raw;
using database::testing::ScratchDirectory;
using testing::packed_sample;
using testing::resumable_sample;

std::string text_of(const value& document) { return zorvex::json::json_value_to_text(document); }

// The job id is taken from the document itself, so row and document agree; a test that wants a
// mismatch builds its rows by hand. Catalog revision 17 and checkpoint revision 4 return as text
// in the summary.
CheckpointSummaryRows rows_of(const value& document) {
  return {std::string(document.at("jobId").as_string()), text_of(document), 17, 4, 1, false};
}

// 10 candidates, `observed` observations of which the first `responding` respond, the first
// `published` published.
value packed_progress(std::size_t observed, std::size_t responding, std::size_t published) {
  // The sample is asked for no observations and no published entries, so that the loops below
  // alone set the counts.
  value document = packed_sample({.candidates = 10, .categories = 2, .observed = 0, .published = 0}).document;
  auto& observations = document.as_object()["observations"].as_array();
  for (std::size_t i = 0; i < observed; ++i) {
    // The count reads the first element as the position and the third as the verdict, and does not
    // look at the other two.
    observations.push_back(array{i, kNowMs - 10, i < responding ? "Reachable" : "TimedOut", nullptr});
  }
  auto& indices = document.as_object()["publishedIndices"].as_array();
  // The published positions start at 0, as the responding ones do, so the document is valid while
  // `published` is not above the number that respond.
  for (std::size_t i = 0; i < published; ++i) indices.emplace_back(i);
  return document;
}

TEST(CheckpointSummary, CountsBothFormsAndTellsAnUnfinishedScan) {
  struct Case {
    const char* name;
    value document;
    std::uint64_t total, checked, responded, published;
    bool unfinished;
  };
  // The second case leaves 3 of 4 responding candidates published and the third leaves 9 of 10
  // checked, so each half of the condition for `unfinished` is decided alone. The schema 2 sample
  // meets both halves.
  const Case cases[] = {
      {"all checked and published", packed_progress(10, 4, 4), 10, 10, 4, 4, false},
      {"one responding unpublished", packed_progress(10, 4, 3), 10, 10, 4, 3, true},
      {"one unchecked", packed_progress(9, 4, 4), 10, 9, 4, 4, true},
      {"schema 2", resumable_sample().document, 3, 2, 2, 1, true},
  };
  for (const auto& c : cases) {
    auto summary = evaluate_checkpoint_summary(rows_of(c.document), {});
    ASSERT_TRUE(summary.has_value()) << c.name;
    EXPECT_EQ(summary->checkpoint_status, "valid") << c.name;
    // stored_version follows the document, 3 or 2 here, while the schemaVersion of the reply
    // itself stays 1.
    EXPECT_EQ(summary->stored_version, c.document.at("schemaVersion").to_number<std::uint8_t>()) << c.name;
    EXPECT_EQ((std::array{summary->total, summary->checked, summary->responded, summary->published}),
              (std::array{c.total, c.checked, c.responded, c.published}))
        << c.name;
    EXPECT_EQ(summary->unfinished, c.unfinished) << c.name;
  }
  // Comparing the whole text also fixes the member names, their order, and the revisions being
  // written as strings.
  EXPECT_EQ(record::write_text(*evaluate_checkpoint_summary(rows_of(packed_progress(10, 4, 3)), {})),
            R"({"schemaVersion":1,"checkpointStatus":"valid","storedVersion":3,"total":10,"checked":10,)"
            R"("responded":4,"published":3,"unfinished":true,"catalogRevision":"17","checkpointRevision":"4"})");
}

TEST(CheckpointSummary, BrokenRowsAndDocumentsReadAsInvalid) {
  // Ten candidates: 0 and 1 responded, 2 timed out, and 0 is published. The edits below depend on
  // these positions.
  const value packed = packed_progress(3, 2, 1);
  // Edits a copy, so `packed` stays intact from case to case, and returns the text as a row would
  // hold it.
  const auto changed = [&](auto change) {
    value document = packed;
    change(document.as_object());
    return text_of(document);
  };
  const std::string text = text_of(packed);
  struct Case {
    const char* name;
    CheckpointSummaryRows rows;
    const char* status;
  };
  // The cases run roughly in the order of the checks: the row, the parse, the head of the
  // document, then candidates, observations and published entries. The first one is "absent"
  // because both texts are missing without oversize being set.
  const Case cases[] = {
      {"nothing stored", {std::nullopt, std::nullopt, 17, 4, 1, false}, "absent"},
      {"job without contents", {"job-1", std::nullopt, 17, 4, 1, false}, "invalid"},
      {"oversized job id", {std::nullopt, text, 17, 4, 1, true}, "invalid"},
      {"row layout 2", {"job-1", text, 17, 4, 2, false}, "invalid"},
      {"not JSON", {"job-1", "{", 17, 4, 1, false}, "invalid"},
      {"job id one byte off", {"job-2", text, 17, 4, 1, false}, "invalid"},
      {"schemaVersion 2.0", {"job-1", changed([](object& d) { d["schemaVersion"] = 2.0; }), 17, 4, 1, false},
       "invalid"},
      {"schemaVersion 4", {"job-1", changed([](object& d) { d["schemaVersion"] = 4; }), 17, 4, 1, false}, "invalid"},
      {"a repeated key",
       {"job-1", changed([](object& d) {
          auto& candidates = d["review"].as_object()["candidates"].as_array();
          // Candidate 0 already has this key, so the map refuses candidate 1.
          candidates[1].as_array()[0] = "key-0";
        }),
        17, 4, 1, false},
       "invalid"},
      {"a key with a tab",
       {"job-1", changed([](object& d) {
          d["review"].as_object()["candidates"].as_array()[1].as_array()[0] = "key\t1";
        }),
        17, 4, 1, false},
       "invalid"},
      {"a key of 257 bytes",
       {"job-1", changed([](object& d) {
          // One byte over the 256 that checkpoint_key_text accepts.
          d["review"].as_object()["candidates"].as_array()[1].as_array()[0] = std::string(257, 'k');
        }),
        17, 4, 1, false},
       "invalid"},
      {"an observation past the candidates",
       {"job-1", changed([](object& d) { d["observations"].as_array()[2].as_array()[0] = 10; }), 17, 4, 1, false},
       "invalid"},
      {"a NotChecked verdict",
       {"job-1", changed([](object& d) { d["observations"].as_array()[2].as_array()[2] = "NotChecked"; }), 17, 4, 1,
        false},
       "invalid"},
      {"a timed-out candidate published",
       {"job-1", changed([](object& d) { d["publishedIndices"] = array{2}; }), 17, 4, 1, false}, "invalid"},
      {"a candidate published twice",
       {"job-1", changed([](object& d) { d["publishedIndices"] = array{0, 0}; }), 17, 4, 1, false}, "invalid"},
  };
  for (const auto& c : cases) {
    auto summary = evaluate_checkpoint_summary(c.rows, {});
    ASSERT_TRUE(summary.has_value()) << c.name;
    EXPECT_EQ(summary->checkpoint_status, c.status) << c.name;
    EXPECT_FALSE(summary->stored_version.has_value()) << c.name;
    // No partial counts may leak out. When the published list breaks a rule, three observations
    // have already been counted, yet the summary still reads 0, because that progress is dropped
    // with the Broken result.
    EXPECT_EQ(summary->total + summary->checked + summary->responded + summary->published, 0u) << c.name;
    EXPECT_FALSE(summary->unfinished) << c.name;
    // The revisions come from the row and are set before the document is judged, so a caller gets
    // them even for an invalid checkpoint.
    EXPECT_EQ(summary->checkpoint_revision, "4") << c.name;
  }
}

TEST(CheckpointSummary, ACancelEndsAWalkWithin128Entries) {
  value document = packed_sample({.candidates = 1000, .categories = 2, .observed = 0, .published = 0}).document;
  int calls = 0;
  // Call 1 is the poll before the count, call 2 comes at entry 0 and call 3 at entry 128, so the
  // last 872 of the 1000 candidates are not visited.
  auto summary = evaluate_checkpoint_summary(rows_of(document), [&calls]() -> Result<void> {
    if (++calls == 3) return fail("canceled");  // before entry 128 of the candidates
    return {};
  });
  EXPECT_EQ(code_of(summary), "canceled");
  // Still 3 after the return: the early exit skips the closing poll of
  // evaluate_checkpoint_summary.
  EXPECT_EQ(calls, 3);
}

TEST(CheckpointSummary, TheRowsAsTheQueryLeavesThem) {
  ScratchDirectory directory;
  database::testing::build_database_at(directory.database(), 5);
  Connection connection = open_raw(directory.database());
  // The checkpoint table is created further down, so the revision 0 seen here is the default of
  // CheckpointSummaryRows and not a stored value.
  auto missing = read_checkpoint_summary_rows(connection);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->catalog_revision, 3);
  EXPECT_EQ(missing->checkpoint_revision, 0);
  EXPECT_FALSE(missing->job_id || missing->contents || missing->oversize);
  EXPECT_EQ(evaluate_checkpoint_summary(*missing, {})->checkpoint_status, "absent");
  ASSERT_TRUE(create_checkpoint_table(connection).has_value());
  // In SQLite's printf the precision of %c repeats the character, which gives a job id of 129
  // bytes, one past the limit. The contents fit and are still returned, so the two limits act
  // separately.
  exec(connection, "UPDATE scan_checkpoint SET revision=6,job_id=printf('%.129c','j'),contents='{}'");
  auto long_job = read_checkpoint_summary_rows(connection);
  ASSERT_TRUE(long_job.has_value());
  EXPECT_FALSE(long_job->job_id.has_value());
  EXPECT_EQ(long_job->contents, "{}");
  EXPECT_TRUE(long_job->oversize);
  EXPECT_EQ(long_job->checkpoint_revision, 6);
  EXPECT_EQ(evaluate_checkpoint_summary(*long_job, {})->checkpoint_status, "invalid");
  // A missing table is an ordinary state, but a table without its row is an error.
  exec(connection, "DELETE FROM scan_checkpoint");
  EXPECT_EQ(code_of(read_checkpoint_summary_rows(connection)), "scan-checkpoint-storage-failed");
  // The row has to be back first: without it the read would fail on the missing row before it
  // reaches the check for negative revisions.
  exec(connection, "INSERT INTO scan_checkpoint VALUES(1,1,0,NULL,NULL);UPDATE metadata SET catalog_revision=-1");
  EXPECT_EQ(code_of(read_checkpoint_summary_rows(connection)), "storage-revision-invalid");
}

}  // namespace
}  // namespace zorvex::scan
