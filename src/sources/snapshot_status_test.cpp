// The status of a source's snapshot and the paged listing of entries due for a stream check.
#include "sources/snapshot_status.h"

#include <gtest/gtest.h>


#include "common/clock.h"
#include "common/record.h"
#include "sources/snapshot_promotion.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using testing::begin_request;
using testing::code_of;
using testing::channel;
using testing::kProfile;
using testing::page;
using testing::SnapshotFixture;

// Promotes `count` channels named C0, C1, ... as revision 1.
void promote_channels(SnapshotFixture& f, std::size_t count) {
  // The order of this list becomes the ordinals, so C0 is listed first and a page of 64 ends at
  // ordinal 63.
  std::vector<bj::object> channels;
  for (std::size_t j = 0; j < count; ++j) {
    channels.push_back(channel("C" + std::to_string(j), "https://c.example/" + std::to_string(j)));
  }
  testing::promote_channel_list(f, channels);
}

// Fixes source "src-1" and revision "1", so it suits a fixture with exactly one promotion. The
// lifetimes are the largest that a request accepts, and the clock is read anew on each call.
SnapshotChecksRequest listing(std::optional<std::uint64_t> after, std::uint64_t limit) {
  return {"src-1", "1", after, limit, static_cast<std::uint64_t>(unix_time_ms()), kPositiveTtlMs, kRetryAfterMs,
          kDefiniteFailureTtlMs, "linux", std::string(kProfile)};
}

TEST(SnapshotStatus, ReportsRevisionCountsAndTheStage) {
  SnapshotFixture f;
  // Nothing has been staged yet; the status is still a success, with revision "0", zero counts and
  // a null staging.
  auto none = read_source_snapshot_status(f.storage(), "src-1", {});
  ASSERT_TRUE(none) << none.error().code;
  EXPECT_EQ(record::write_text(*none),
            R"({"schemaVersion":1,"sourceId":"src-1","sourceRevision":"0","total":0,"missing":0,"staging":null})");
  promote_channels(f, 3);
  // Withdraws one of the three entries without deleting it, so total stays 3 while missing becomes
  // 1.
  f.exec("UPDATE source_snapshot_entry SET available=0 WHERE ordinal=2");
  // Opens a second stage on top of revision 1, declaring 7 entries and appending none. The status
  // must therefore show nextIndex 0 and entryCount 7 while the source itself stays at revision 1.
  auto begun = begin_source_snapshot_stage(f.storage(), begin_request(7, "1"), {});
  ASSERT_TRUE(begun);
  auto status = read_source_snapshot_status(f.storage(), "src-1", {});
  ASSERT_TRUE(status) << status.error().code;
  EXPECT_EQ(record::write_text(*status),
            R"({"schemaVersion":1,"sourceId":"src-1","sourceRevision":"1","total":3,"missing":1,"staging":)"
            R"({"schemaVersion":1,"snapshotId":")" + begun->snapshot_id +
                R"(","sourceId":"src-1","sourceRevision":"1","nextIndex":0,"entryCount":7}})");
  // The tab makes the id invalid text, which is refused before storage is read.
  EXPECT_EQ(code_of(read_source_snapshot_status(f.storage(), "bad\tid", {})), "source-snapshot-invalid");
}

// 65 entries are one more than a page can hold, the smallest number that forces a second page.
TEST(SnapshotChecks, PagesThroughDueEntriesInOrdinalOrder) {
  SnapshotFixture f;
  promote_channels(f, 65);
  auto first = list_unchecked_snapshot_entries(f.storage(), listing(std::nullopt, 64), {});
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->rows.size(), 64u);
  // The query read the 65th entry but did not return it, which is how the page knows that it is
  // not the last.
  EXPECT_FALSE(first->exhausted);
  EXPECT_EQ(first->source_revision, "1");
  ASSERT_TRUE(first->after_ordinal);
  EXPECT_EQ(*first->after_ordinal, 63u);
  EXPECT_EQ(first->rows[0].ordinal, 0u);
  EXPECT_EQ(first->rows[0].permission_fingerprint, first->rows[63].permission_fingerprint);
  // Continues from cursor 63. The cursor is exclusive, so the single remaining row has ordinal 64
  // and no entry appears twice.
  auto second = list_unchecked_snapshot_entries(f.storage(), listing(first->after_ordinal, 64), {});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->rows.size(), 1u);
  EXPECT_EQ(second->rows[0].ordinal, 64u);
  EXPECT_TRUE(second->exhausted);
  // A cursor on the last ordinal is valid and gives an empty, exhausted page. Its afterOrdinal is
  // null rather than a repeat of 64, so a caller must not take it as a new cursor.
  auto past = list_unchecked_snapshot_entries(f.storage(), listing(64u, 64), {});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->rows.empty());
  EXPECT_FALSE(past->after_ordinal);
  EXPECT_TRUE(past->exhausted);
  EXPECT_EQ(record::write_text(*past), R"({"schemaVersion":1,"sourceRevision":"1","rows":[],"afterOrdinal":null,"exhausted":true})");
}

// Rewrites the check columns of one entry for each case and looks at whether it is listed,
// covering both the age rules and the comparison with the current permission and content.
TEST(SnapshotChecks, AnEntryIsDueByItsVerdictAgeAndWhatItWasCheckedUnder) {
  SnapshotFixture f;
  promote_channels(f, 1);
  // The entry is unchecked and so certainly listed; the row supplies the real permission
  // fingerprint that the cases need to count as checked under the current permission.
  auto probe = list_unchecked_snapshot_entries(f.storage(), listing(std::nullopt, 1), {});
  ASSERT_TRUE(probe && probe->rows.size() == 1);
  const std::string permission = probe->rows[0].permission_fingerprint;
  // Taken once, while each listing reads a slightly later clock. The cases stay at least a second
  // away from their cutoffs on the side where that delay cannot change the result.
  const std::int64_t now = unix_time_ms();
  const std::int64_t day = 86'400'000;
  // Returns a quoted SQL literal, ready to be pasted into the UPDATE, with the kind and status
  // nested under the first record's evidence.
  const auto evidence = [](const std::string& kind, int status) {
    return R"('{"schemaVersion":1,"records":[{"evidence":{"kind":")" + kind + R"(","status":)" +
           std::to_string(status) + "}}]}'";
  };
  struct Case {
    std::string what;
    std::string verdict;
    std::int64_t checked_at;
    std::string evidence = "NULL";
    // The "?" is a marker that the loop replaces with the probed permission, not a bound SQL
    // parameter. Any other text is inserted as it stands, so it has to bring its own quotes.
    std::string permission_sql = "?";
    bool content_checked = true;
    bool due;
  };
  // The http cases share one verdict and differ by status. A 404 checked 3 days ago is past the
  // one-day retry but inside the 7 days of a definite failure, so it is not due; 429 and 503 at 2
  // days are due because they fall under the one-day rule.
  const std::vector<Case> cases = {
      {"fresh positive", "Reachable", now - 6 * day, "NULL", "?", true, false},
      {"old positive", "PlayedHere", now - 7 * day - 1000, "NULL", "?", true, true},
      {"recent other verdict", "TimedOut", now - day / 2, "NULL", "?", true, false},
      {"day-old other verdict", "TimedOut", now - day - 1000, "NULL", "?", true, true},
      {"definite failure within a week", "AccessDenied", now - 3 * day, "NULL", "?", true, false},
      {"definite failure after a week", "UnsupportedHere", now - 7 * day - 1000, "NULL", "?", true, true},
      {"http 404 is definite", "TemporaryUnavailable", now - 3 * day, evidence("http", 404), "?", true, false},
      {"http 429 is retried", "TemporaryUnavailable", now - 2 * day, evidence("http", 429), "?", true, true},
      {"http 503 is retried", "TemporaryUnavailable", now - 2 * day, evidence("http", 503), "?", true, true},
      {"check in the future", "Reachable", now + day, "NULL", "?", true, true},
      {"another permission", "Reachable", now - 1000, "NULL", "'other'", true, true},
      {"content changed since", "Reachable", now - 1000, "NULL", "?", false, true},
  };
  for (const auto& c : cases) {
    // Sets all the columns that decide whether an entry is due, so no case inherits anything from
    // the one before and a single fixture is enough.
    std::string sql = "UPDATE source_snapshot_entry SET check_verdict='" + c.verdict +
                      "',check_ms=" + std::to_string(c.checked_at) + ",evidence=" + c.evidence +
                      ",check_address=address_hash,check_permission=" +
                      (c.permission_sql == "?" ? "'" + permission + "'" : c.permission_sql) +
                      ",checked_content_hash=" + (c.content_checked ? "content_hash" : "'old'");
    f.exec(sql);
    auto listed = list_unchecked_snapshot_entries(f.storage(), listing(std::nullopt, 64), {});
    ASSERT_TRUE(listed) << c.what << ": " << listed.error().code;
    EXPECT_EQ(listed->rows.size(), c.due ? 1u : 0u) << c.what;
  }
  // Without the checked content column every available entry is due.
  f.exec("UPDATE source_snapshot_entry SET check_verdict='Reachable',check_ms=" + std::to_string(now - 1000) +
         ",check_permission='" + permission + "',checked_content_hash=content_hash");
  // Proves that the entry is fresh before the column goes, so its return to the listing below can
  // only come from the dropped column.
  auto fresh = list_unchecked_snapshot_entries(f.storage(), listing(std::nullopt, 64), {});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->rows.empty());
  f.exec("ALTER TABLE source_snapshot_entry DROP COLUMN checked_content_hash");
  auto without = list_unchecked_snapshot_entries(f.storage(), listing(std::nullopt, 64), {});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->rows.size(), 1u);
}

// The range cases fail before storage is opened; the later ones pass that check and fail further
// along, so the expected codes also fix the order of the checks.
TEST(SnapshotChecks, RequestsOutsideTheirRangesOrRevisionAreRefused) {
  SnapshotFixture f;
  promote_channels(f, 1);
  struct Case {
    std::string what;
    std::function<void(SnapshotChecksRequest&)> change;
    std::string code;
  };
  // The limits sit right at the edge: 0 and 65 surround the accepted 1 to 64, and the clock value
  // is exactly one above the largest accepted. The never-promoted source asks for revision "0", so
  // it gets past the revision comparison and fails on its missing definition.
  const std::vector<Case> cases = {
      {"limit 0", [](auto& r) { r.limit = 0; }, "source-snapshot-invalid"},
      {"limit 65", [](auto& r) { r.limit = 65; }, "source-snapshot-invalid"},
      {"ordinal past the range", [](auto& r) { r.after_ordinal = 100'000; }, "source-snapshot-invalid"},
      {"clock past 2^53", [](auto& r) { r.now_ms = 9'007'199'254'740'992ull; }, "source-snapshot-invalid"},
      {"stale revision", [](auto& r) { r.expected_source_revision = "2"; }, "source-snapshot-revision-stale"},
      {"not decimal", [](auto& r) { r.expected_source_revision = "x"; }, "scan-checkpoint-revision-invalid"},
      {"never promoted", [](auto& r) { r.source_id = "src-2"; r.expected_source_revision = "0"; }, "sqlite-operation-failed"},
      {"source left the catalog", [&f](auto&) { f.exec("UPDATE source SET location='https://moved.example/x'"); },
       "source-snapshot-source-refused"},
  };
  for (const auto& c : cases) {
    // The request is new for each case but the fixture is shared. The catalog change in the last
    // case persists, so a case added after it would run against the moved source.
    auto request = listing(std::nullopt, 64);
    c.change(request);
    EXPECT_EQ(code_of(list_unchecked_snapshot_entries(f.storage(), request, {})), c.code) << c.what;
  }
  EXPECT_EQ(code_of(check_runtime_profile("Windows", kProfile)), "source-snapshot-runtime-profile-invalid");
  // Differs from an accepted profile in the budget alone, showing that a well-formed name with an
  // unlisted budget is refused.
  EXPECT_EQ(code_of(check_runtime_profile("linux", "reachability-v3/native-media-resources-v1/max-30000/sequential")),
            "source-snapshot-runtime-profile-invalid");
  EXPECT_EQ(code_of(check_runtime_profile("linux", "reachability-v3/native-media-resources-v1/max-60000/sequential")),
            "ok");
}

}  // namespace
}  // namespace zorvex::sources
