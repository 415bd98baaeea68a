// The write transaction of the cached matching: what it stores and raises, and that a failure
// at any point leaves nothing of the run behind. Guide source g1 is published with the channels
// p1 and p2, which the catalog channels c1 (p1) and c2 (p2) of s1 go by.
#include "guide/cached_connect.h"
#include "guide/guide_test_support.h"

#include <gtest/gtest.h>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "common/settings.h"
#include "database/test_support.h"

namespace zorvex::guide {
namespace {

using database::testing::count_of;
using database::testing::exec;

class CachedConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    archives::testing::make_ready_database(directory_);
    db_ = std::make_unique<database::Connection>(database::testing::open_raw(directory_.database()));
    exec(*db_,
         "UPDATE metadata SET catalog_revision=4;"
         "UPDATE guide_source SET revision=1,published_revision=1 WHERE id='g1';"
         "INSERT INTO guide_channel VALUES('g1','p1','[\"One\"]','one'),('g1','p2','[\"Two\"]','two');"
         "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES('c2','s1','p2','Two','c',1);");
    request_.expected_catalog_revision = "4";
    request_.sources = {{"g1", "https://example.test/g.xml", 1, 1}};
    request_.clock = [] { return Result<std::int64_t>{1'700'000'000'000}; };
  }
  std::int64_t guide_revision() { return count_of(*db_, "SELECT revision FROM guide_meta"); }
  std::int64_t view_revision() { return count_of(*db_, "SELECT view_revision FROM catalog_projection_meta"); }
  std::int64_t mappings() { return count_of(*db_, "SELECT count(*) FROM guide_mapping"); }

  CachedMatchRequest request_;
  std::unique_ptr<database::Connection> db_;
  database::testing::ScratchDirectory directory_;
};

TEST_F(CachedConnect, TheWriteStoresItsOwnRunAndRaisesEachRevisionOnce) {
  auto dry = dry_run_cached_match(*db_, request_, {});
  ASSERT_TRUE(dry.has_value()) << dry.error().code;
  EXPECT_FALSE(dry->has_value());  // something to write
  // Meanwhile c2 got a mapping: the write decides from what its own transaction reads.
  exec(*db_, "INSERT INTO guide_mapping VALUES('s1','c2','g1','p2')");
  const std::int64_t guide = guide_revision();
  const std::int64_t view = view_revision();
  auto written = write_cached_mappings(*db_, request_, {});
  ASSERT_TRUE(written.has_value()) << written.error().code;
  EXPECT_EQ(written->matched, 1);
  EXPECT_EQ(written->preserved_mappings, 1);
  EXPECT_EQ(count_of(*db_, "SELECT count(*) FROM guide_mapping WHERE app_channel_id='c1' AND xmltv_channel_id='p1'"),
            1);
  EXPECT_EQ(guide_revision(), guide + 1);
  EXPECT_EQ(view_revision(), view + 1);

  // Nothing new: nothing raised.
  auto again = write_cached_mappings(*db_, request_, {});
  ASSERT_TRUE(again.has_value()) << again.error().code;
  EXPECT_EQ(again->matched, 0);
  EXPECT_EQ(guide_revision(), guide + 1);
  EXPECT_EQ(view_revision(), view + 1);
  auto nothing = dry_run_cached_match(*db_, request_, {});
  ASSERT_TRUE(nothing.has_value() && nothing->has_value());
  EXPECT_EQ((*nothing)->preserved_mappings, 2);
}

TEST_F(CachedConnect, AFailedWriteLeavesNothing) {
  const std::int64_t guide = guide_revision();
  int probes = 0;
  ASSERT_EQ(result_code(dry_run_cached_match(*db_, request_, [&] { return ++probes, false; })), "ok");
  // Stopped at every probe of the write in turn, the inserts included.
  for (int stop_at = 1; stop_at <= probes + 4; ++stop_at) {
    int calls = 0;
    auto written = write_cached_mappings(*db_, request_, [&] { return ++calls >= stop_at; });
    if (written) {
      EXPECT_GT(stop_at, probes);  // the write asks a few times more than the dry run
      exec(*db_, "DELETE FROM guide_mapping; UPDATE guide_meta SET revision=" + std::to_string(guide));
      continue;
    }
    EXPECT_EQ(written.error().code, "guide-cancelled") << stop_at;
    EXPECT_EQ(mappings(), 0) << stop_at;
    EXPECT_EQ(guide_revision(), guide) << stop_at;
  }
  // The catalog view revision at its end: refused, and the inserted mappings go with it.
  exec(*db_, "UPDATE catalog_projection_meta SET view_revision=9223372036854775807");
  EXPECT_EQ(result_code(write_cached_mappings(*db_, request_, {})), "catalog-view-revision-exhausted");
  EXPECT_EQ(mappings(), 0);
  EXPECT_EQ(guide_revision(), guide);
  EXPECT_TRUE(db_->autocommit());
}

TEST_F(CachedConnect, SourcesCheckAndTheUnconnectedSummary) {
  EXPECT_EQ(check_cached_sources(*db_, request_, {}).value_or(true), false);
  exec(*db_, "UPDATE guide_source SET location='" + std::string(settings::kDefaultGuideSourceAddress) + "'");
  request_.sources[0].location = settings::kDefaultGuideSourceAddress;
  EXPECT_EQ(check_cached_sources(*db_, request_, {}).value_or(false), true);
  EXPECT_EQ(result_code(check_cached_sources(*db_, request_, [] { return true; })), "guide-cancelled");

  request_.sources.clear();
  exec(*db_, "INSERT INTO guide_mapping VALUES('s1','c1','g1','p1')");
  auto summary = summarize_unconnected_catalog(*db_, request_, {});
  ASSERT_TRUE(summary.has_value()) << summary.error().code;
  EXPECT_EQ(summary->unmatched, 1);  // c2
  EXPECT_EQ(summary->preserved_mappings, 1);
  EXPECT_EQ(summary->catalog_revision, "4");
  exec(*db_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99999) "
             "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) "
             "SELECT printf('x%06d',i),'s1',NULL,'n','c',i FROM n");
  EXPECT_EQ(result_code(summarize_unconnected_catalog(*db_, request_, {})), "guide-catalog-channel-limit");
  exec(*db_, "INSERT INTO removed VALUES('x000001',0)");
  EXPECT_EQ(result_code(summarize_unconnected_catalog(*db_, request_, {})), "ok");
}

}  // namespace
}  // namespace zorvex::guide
