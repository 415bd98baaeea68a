// Promotion: stable entry ids across revisions, the change counts, check results kept or
// cleared, transport rows, the retention limit, and refusals that leave the stored bytes as
// they were.
#include "sources/snapshot_promotion.h"

#include <gtest/gtest.h>

#include <map>

#include "database/query_helpers.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using testing::begin_request;
using testing::code_of;
using testing::channel;
using testing::page;
using testing::SnapshotFixture;

// Holds the six numbers of a promotion so that a test compares them in a single EXPECT_EQ.
// Expected values are written as bare brace lists, so the order here fixes their meaning: {0, 1,
// 1, 1, 0, 2} is one changed, one unchanged, one removed and a total of two.
struct Counts {
  std::uint64_t added, changed, unchanged, removed, duplicates, total;
  friend bool operator==(const Counts&, const Counts&) = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, where {3, 0,
// 0, 0, 1, 3} reads "+3 ~0 =0 -0 d1 t3" instead of a byte dump.
std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "+" << c.added << " ~" << c.changed << " =" << c.unchanged << " -" << c.removed << " d" << c.duplicates
             << " t" << c.total;
}

// Drives begin, append and promote for one fixture and remembers the revision to expect next.
// `revision` is a local mirror of the stored one: it starts at 0 for a source that was never
// promoted, and a promotion made without this helper does not advance it.
struct Promoter {
  SnapshotFixture& f;
  std::int64_t revision = 0;

  // Stages `channels` in pages of two and promotes them at the current revision.
  Result<SourceSnapshotPromoted> promote(const std::vector<bj::object>& channels) {
    // The announced count includes repeated channels. With no channels the count is 0, the loop
    // below does not run and the stage can be promoted at once.
    auto begun = begin_source_snapshot_stage(f.storage(), begin_request(channels.size(), std::to_string(revision)), {});
    if (!begun) return std::unexpected(begun.error());
    // Three channels make the pages [0,2) and [2,3); std::min keeps the last page inside the
    // vector. `i` stays in step with the stage's next index even after a repeated channel, because
    // append advances that index for duplicates too.
    for (std::size_t i = 0; i < channels.size(); i += 2) {
      std::vector<bj::object> part(channels.begin() + static_cast<std::ptrdiff_t>(i),
                                     channels.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2, channels.size())));
      auto appended = append_source_snapshot_entries(f.storage(), page(begun->snapshot_id, i, part), {});
      if (!appended) return std::unexpected(appended.error());
    }
    auto promoted = promote_source_snapshot_stage(
        f.storage(), SnapshotPromote{begun->snapshot_id, std::to_string(revision), true}, {});
    // Moves only on success, so after a refusal the next call expects the same revision again; the
    // retention test relies on this.
    if (promoted) ++revision;
    return promoted;
  }
  // Entry id by channel name, of the source's available entries.
  std::map<std::string, std::string> ids() {
    // Channels that share a name collapse into one map entry here, which is why the test with
    // equal names queries the table directly.
    std::map<std::string, std::string> out;
    auto connection = database::testing::open_raw(f.directory.database());
    auto rows = connection.prepare(
        "SELECT json_extract(channel,'$.name'),entry_id FROM source_snapshot_entry WHERE available=1");
    while (rows && *rows->step()) out[*rows->column_text(0)] = *rows->column_text(1);
    return out;
  }
};

Counts counts_of(const SourceSnapshotPromoted& p) {
  return {p.added, p.changed, p.unchanged, p.removed, p.duplicates, p.total};
}

TEST(SnapshotPromotion, RevisionsMoveOnceAndIdsStayStable) {
  SnapshotFixture f;
  Promoter p{f};
  // Read before the first promotion, so the later comparison does not depend on the number the
  // fixture starts with.
  const std::int64_t catalog_revision = f.count("SELECT catalog_revision FROM metadata");
  const std::vector<bj::object> playlist = {channel("A", "https://a.example/1", "pa"), channel("B", "https://b.example/1"),
                                              channel("C", "https://c.example/1")};
  auto first = p.promote(playlist);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->source_revision, "1");
  EXPECT_TRUE(first->committed);
  EXPECT_EQ(counts_of(*first), (Counts{3, 0, 0, 0, 0, 3}));
  EXPECT_EQ(f.count("SELECT revision FROM source_snapshot_source WHERE source_id='src-1'"), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM source_snapshot_stage"), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM source_snapshot_transport"), 3);
  EXPECT_EQ(f.count("SELECT revision FROM source_snapshot_transport_state"), 1);
  // The catalog itself is not touched by a snapshot.
  EXPECT_EQ(f.count("SELECT catalog_revision FROM metadata"), catalog_revision);
  const auto ids = p.ids();
  ASSERT_EQ(ids.size(), 3u);
  // Staged rows carry ids that begin with "source-stage-", so this prefix shows that promotion
  // replaced them with final ids.
  for (const auto& [name, id] : ids) EXPECT_TRUE(id.starts_with("source-entry-")) << name;

  // Gives each entry a check result that matches its present permission and address. The 5 is a
  // marker that the assertions after the next promotion look for.
  f.exec("UPDATE source_snapshot_entry SET check_ms=5,check_verdict='Reachable',check_permission=permission,"
         "check_address=address_hash");
  auto same = p.promote(playlist);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->source_revision, "2");
  // An identical playlist still moves the revision from 1 to 2, but its three entries all count as
  // unchanged.
  EXPECT_EQ(counts_of(*same), (Counts{0, 0, 3, 0, 0, 3}));
  EXPECT_EQ(p.ids(), ids);
  EXPECT_EQ(f.count("SELECT count(*) FROM source_snapshot_entry WHERE check_ms=5"), 3);
}

TEST(SnapshotPromotion, ChangesKeepOrClearCheckResults) {
  SnapshotFixture f;
  Promoter p{f};
  ASSERT_TRUE(p.promote({channel("A", "https://a.example/1", "pa"), channel("B", "https://b.example/1"),
                         channel("C", "https://c.example/1")}));
  const auto before = p.ids();
  f.exec("UPDATE source_snapshot_entry SET check_ms=5,check_verdict='Reachable',check_permission=permission,"
         "check_address=address_hash");
  // A's address changes (its provider id keeps it), B moves, C leaves.
  auto second = p.promote({channel("B", "https://b.example/1"), channel("A", "https://a.example/2", "pa")});
  ASSERT_TRUE(second);
  // B moved from second to first place and is still the one unchanged entry, so position alone is
  // no change. A is the changed one, C the removed one, and the total covers only the two that are
  // left.
  EXPECT_EQ(counts_of(*second), (Counts{0, 1, 1, 1, 0, 2}));
  auto after = p.ids();
  EXPECT_EQ(after.at("A"), before.at("A"));
  EXPECT_EQ(after.at("B"), before.at("B"));
  // A's result was made against the old address and must not vouch for the new one, so it is
  // cleared, while B keeps its 5.
  EXPECT_EQ(f.count("SELECT check_ms IS NULL FROM source_snapshot_entry WHERE entry_id='" + before.at("A") + "'"), 1);
  EXPECT_EQ(f.count("SELECT check_ms FROM source_snapshot_entry WHERE entry_id='" + before.at("B") + "'"), 5);
  // C's row stays in the table as unavailable; that row is what lets the old id come back below.
  EXPECT_EQ(f.count("SELECT available FROM source_snapshot_entry WHERE entry_id='" + before.at("C") + "'"), 0);
  // C returns with its old id and counts as changed (it was unavailable).
  auto third = p.promote({channel("B", "https://b.example/1"), channel("A", "https://a.example/2", "pa"),
                          channel("C", "https://c.example/1")});
  ASSERT_TRUE(third);
  EXPECT_EQ(counts_of(*third), (Counts{0, 1, 2, 0, 0, 3}));
  EXPECT_EQ(p.ids().at("C"), before.at("C"));
  // An empty playlist retires everything.
  auto empty = p.promote({});
  ASSERT_TRUE(empty);
  // Removed entries are not part of the total: three are retired and zero remain.
  EXPECT_EQ(counts_of(*empty), (Counts{0, 0, 0, 3, 0, 0}));
  EXPECT_EQ(f.count("SELECT count(*) FROM source_snapshot_entry WHERE available=1"), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM source_snapshot_transport"), 0);
}

TEST(SnapshotPromotion, AmbiguousNamesGetVariantIdsAndDuplicatesAreCounted) {
  SnapshotFixture f;
  Promoter p{f};
  // Same name and address as the first Twin but another category, so its content hash differs
  // while its metadata key does not.
  auto other_category = channel("Twin", "https://t.example/1");
  other_category["category"] = "Sports";
  auto promoted = p.promote({channel("Twin", "https://t.example/1"), channel("Twin", "https://t.example/2"),
                             channel("Twin", "https://t.example/1"), other_category});
  ASSERT_TRUE(promoted) << promoted.error().code;
  // The repeated channel is a duplicate; three distinct rows share one metadata key.
  EXPECT_EQ(counts_of(*promoted), (Counts{3, 0, 0, 0, 1, 3}));
  // Four channels were appended. The third repeats the first and adds no row, which leaves three
  // rows with three ids.
  EXPECT_EQ(f.count("SELECT count(DISTINCT entry_id) FROM source_snapshot_entry"), 3);
  EXPECT_EQ(f.count("SELECT count(DISTINCT metadata_key) FROM source_snapshot_entry"), 1);
  // Re-promoting the same list keeps every variant id.
  const std::string before = f.text("SELECT group_concat(entry_id) FROM (SELECT entry_id FROM source_snapshot_entry ORDER BY entry_id)");
  // The repeat is left out this time; the distinct content is the same, and that is what the ids
  // must follow. The inner ORDER BY makes the joined id strings comparable whatever order the rows
  // were written in.
  ASSERT_TRUE(p.promote({channel("Twin", "https://t.example/1"), channel("Twin", "https://t.example/2"), other_category}));
  EXPECT_EQ(f.text("SELECT group_concat(entry_id) FROM (SELECT entry_id FROM source_snapshot_entry ORDER BY entry_id)"),
            before);
}

TEST(SnapshotPromotion, RefusedPromotionsChangeNoStoredByte) {
  SnapshotFixture f;
  Promoter p{f};
  ASSERT_TRUE(p.promote({channel("A", "https://a.example/1")}));
  // Announces one entry and appends none until the cases are done, so they all run against the
  // same unfinished stage.
  auto begun = begin_source_snapshot_stage(f.storage(), begin_request(1, "1"), {});
  ASSERT_TRUE(begun);
  const std::string id = begun->snapshot_id;
  struct Case {
    std::string what;
    SnapshotPromote request;
    std::string setup;
    std::string code;
  };
  // Several cases break two rules at once, and their codes pin the order of the checks. With "0"
  // expected, the stage is also short of its one entry, yet the answer is the stale revision, so
  // freshness is judged before completeness. The changed grant is refused because the stage's
  // definition no longer matches a catalog source.
  const std::vector<Case> cases = {
      {"not completed", {id, "1", false}, "", "source-snapshot-incomplete"},
      {"fewer entries than announced", {id, "1", true}, "", "source-snapshot-incomplete"},
      {"stale expected revision", {id, "0", true}, "", "source-snapshot-revision-stale"},
      {"not decimal", {id, "+1", true}, "", "scan-checkpoint-revision-invalid"},
      {"unknown stage", {std::string(64, 'b'), "1", true}, "", "source-snapshot-stage-absent"},
      {"source promoted meanwhile", {id, "1", true}, "UPDATE source_snapshot_source SET revision=2",
       "source-snapshot-revision-stale"},
      {"catalog grant changed", {id, "1", true}, "UPDATE source SET allow_http=1", "source-snapshot-source-refused"},
  };
  for (const auto& c : cases) {
    if (!c.setup.empty()) f.exec("BEGIN;" + c.setup + ";COMMIT");
    // Taken after the setup, so that the setup's own write is not mistaken for a change made by
    // the refused promotion.
    const std::string before = f.file_bytes();
    EXPECT_EQ(code_of(promote_source_snapshot_stage(f.storage(), c.request, {})), c.code) << c.what;
    EXPECT_EQ(f.file_bytes(), before) << c.what;
    // Puts back both columns whichever one was changed, so that the next case starts from revision
    // 1 without the grant.
    if (!c.setup.empty()) f.exec("UPDATE source_snapshot_source SET revision=1;UPDATE source SET allow_http=0");
  }
  // The stage outlived the refusals: it takes its one entry now and is promoted under the same id.
  ASSERT_TRUE(append_source_snapshot_entries(f.storage(), page(id, 0, {channel("B", "https://b.example/1")}), {}));
  auto promoted = promote_source_snapshot_stage(f.storage(), SnapshotPromote{id, "1", true}, {});
  ASSERT_TRUE(promoted) << promoted.error().code;
  EXPECT_EQ(promoted->source_revision, "2");
  // A stage is promoted once.
  EXPECT_EQ(code_of(promote_source_snapshot_stage(f.storage(), SnapshotPromote{id, "2", true}, {})),
            "source-snapshot-stage-absent");
}

TEST(SnapshotPromotion, RetentionCountsRetiredEntriesToo) {
  SnapshotFixture f;
  Promoter p{f};
  ASSERT_TRUE(p.promote({channel("A", "https://a.example/1")}));
  // 99,990 stored entries, none of them in the next stage.
  f.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99989) "
         "INSERT INTO source_snapshot_entry(source_id,entry_id,ordinal,content_hash,address_hash,endpoint_hash,"
         "permission,provider_key,metadata_key,channel,available) SELECT 'src-1','old-'||i,i,'c','a','e','p','',"
         "'m'||i,'{}',0 FROM n");
  std::vector<bj::object> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(channel("N" + std::to_string(i), "https://n.example/" + std::to_string(i)));
  // Entry A is absent from the new list but its row still counts: 99,990 stored rows and 11 new
  // ones make 100,001, one too many.
  EXPECT_EQ(code_of(p.promote(eleven)), "source-snapshot-retention-limit");
  // Ten new entries bring the rows to exactly 100,000, which is accepted. The stage left by the
  // refused attempt is no obstacle, since begin deletes the source's earlier stage.
  eleven.pop_back();
  EXPECT_EQ(code_of(p.promote(eleven)), "ok");
}

}  // namespace
}  // namespace zorvex::sources
