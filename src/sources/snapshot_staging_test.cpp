// Staging a playlist: begin, pages of entries, the stage's byte account and the refusals that
// leave the stage exactly as it was; the namespace's creation and upgrade.
#include "sources/snapshot_staging.h"

#include <gtest/gtest.h>

#include "database/query_helpers.h"
#include "sources/snapshot_promotion.h"
#include "sources/snapshot_tables.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using testing::begin_request;
using testing::code_of;
using testing::channel;
using testing::page;
using testing::SnapshotFixture;

// Takes one stage from begin to full and then replaces it. next_index counts the entries taken so
// far: 0 after begin, 1 after a page of one, 3 after a further page of two, which equals
// entry_count.
TEST(SnapshotStaging, BeginThenPagesAdvanceTheStage) {
  SnapshotFixture f;
  auto begun = begin_source_snapshot_stage(f.storage(), begin_request(3), {});
  ASSERT_TRUE(begun) << begun.error().code;
  EXPECT_EQ(begun->snapshot_id.size(), 64u);
  // Revisions travel as decimal text. This source is still at 0, which is why the refusal test can
  // use "1" as a revision it never had.
  EXPECT_EQ(begun->source_revision, "0");
  EXPECT_EQ(begun->next_index, 0u);
  EXPECT_EQ(begun->entry_count, 3u);
  auto first = append_source_snapshot_entries(f.storage(), page(begun->snapshot_id, 0, {channel("A", "https://a.example/1")}), {});
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->next_index, 1u);
  // A page names the index it starts at, and that has to equal the stage's next_index; this one
  // starts at 1 because the first page held one entry.
  auto second = append_source_snapshot_entries(
      f.storage(), page(begun->snapshot_id, 1, {channel("B", "https://b.example/1"), channel("C", "https://c.example/1")}), {});
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_EQ(second->next_index, 3u);
  // The staged channel carries its source and the content-derived id, never the front end's id.
  const std::string stored = f.text("SELECT channel FROM source_snapshot_stage_entry WHERE ordinal=0");
  EXPECT_NE(stored.find(R"("sourceId":"src-1")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("id":"source-stage-)"), std::string::npos) << stored;
  // A new begin replaces the stage and its entries.
  auto again = begin_source_snapshot_stage(f.storage(), begin_request(1), {});
  ASSERT_TRUE(again);
  // The new id matters as much as the emptied tables: a page still addressed to the old id can't
  // land in the new stage.
  EXPECT_NE(again->snapshot_id, begun->snapshot_id);
  EXPECT_EQ(f.count("SELECT count(*) FROM source_snapshot_stage"), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM source_snapshot_stage_entry"), 0);
}

TEST(SnapshotStaging, RepeatedContentUsesAnOrdinalButIsStoredOnceAndCountedOnce) {
  SnapshotFixture f;
  auto begun = begin_source_snapshot_stage(f.storage(), begin_request(3), {});
  ASSERT_TRUE(begun);
  // The twin differs from the first channel only in the front end's id. That id is replaced by one
  // derived from the content, so the two count as the same entry.
  auto twin = channel("A", "https://a.example/1");
  twin["id"] = "another-front-end-id";
  auto appended = append_source_snapshot_entries(
      f.storage(), page(begun->snapshot_id, 0, {channel("A", "https://a.example/1"), twin, channel("B", "https://b.example/1")}), {});
  ASSERT_TRUE(appended) << appended.error().code;
  // next_index moves by the entries sent, not by the rows stored. Otherwise the sender's next
  // page, which counts the duplicate too, would be refused as out of order.
  EXPECT_EQ(appended->next_index, 3u);
  EXPECT_EQ(f.count("SELECT count(*) FROM source_snapshot_stage_entry"), 2);
  // The byte account grew by each stored text plus one, from its start of 2.
  EXPECT_EQ(f.count("SELECT bytes FROM source_snapshot_stage"),
            2 + f.count("SELECT sum(length(CAST(channel AS BLOB))+1) FROM source_snapshot_stage_entry"));
  // The comparison is done in SQL, so 1 means the ordinals are exactly 0 and 2. The gap at 1 is
  // the place the duplicate used up.
  EXPECT_EQ(f.count("SELECT group_concat(ordinal) = '0,2' FROM (SELECT ordinal FROM source_snapshot_stage_entry ORDER BY ordinal)"), 1);
}

TEST(SnapshotStaging, NamesFoldedAlikeShareTheMetadataKey) {
  // Differs from the next object in outer spaces and letter case only, both of which the metadata
  // key ignores. The country is part of the key, so the third object gets another one.
  const bj::object a{{"name", "  News ONE "}, {"geography", bj::object{{"country", "US"}}}};
  const bj::object b{{"name", "news one"}, {"geography", bj::object{{"country", "US"}}}};
  const bj::object other_country{{"name", "news one"}, {"geography", bj::object{{"country", "CA"}}}};
  auto ka = parse_snapshot_entry_identity("s", a);
  auto kb = parse_snapshot_entry_identity("s", b);
  auto kc = parse_snapshot_entry_identity("s", other_country);
  ASSERT_TRUE(ka && kb && kc);
  EXPECT_EQ(ka->metadata_key, kb->metadata_key);
  EXPECT_NE(ka->metadata_key, kc->metadata_key);
  EXPECT_EQ(ka->provider_key, "");
  auto provided = parse_snapshot_entry_identity("s", bj::object{{"name", "x"}, {"providerId", "p"}});
  // An empty provider id is treated like a missing one: it gives an empty key, not the digest of
  // an empty string, which unrelated channels would then share.
  auto empty_provider = parse_snapshot_entry_identity("s", bj::object{{"name", "x"}, {"providerId", ""}});
  ASSERT_TRUE(provided && empty_provider);
  EXPECT_EQ(provided->provider_key.size(), 64u);
  EXPECT_EQ(empty_provider->provider_key, "");
  // A provider id doesn't make up for a missing name, and in the next case a numeric provider id
  // is refused instead of being turned into text.
  EXPECT_EQ(code_of(parse_snapshot_entry_identity("s", bj::object{{"providerId", "p"}})), "source-snapshot-invalid");
  EXPECT_EQ(code_of(parse_snapshot_entry_identity("s", bj::object{{"name", "x"}, {"providerId", 3}})),
            "source-snapshot-invalid");
}

TEST(SnapshotStaging, RefusalsLeaveTheStageAsItWas) {
  SnapshotFixture f;
  auto begun = begin_source_snapshot_stage(f.storage(), begin_request(3), {});
  ASSERT_TRUE(begun);
  // Leaves the stage at 1 of 3, so the cases below that send a page at index 1 pass the order
  // check and are refused for the reason they name.
  ASSERT_TRUE(append_source_snapshot_entries(f.storage(), page(begun->snapshot_id, 0, {channel("A", "https://a.example/1")}), {}));
  const std::string id = begun->snapshot_id;
  auto foreign = channel("F", "https://f.example/1");
  foreign["sourceId"] = "src-2";
  auto unnamed = channel("U", "https://u.example/1");
  unnamed.erase("name");
  // Not one of the refusals: this channel is kept for the last line, where it has to be accepted.
  auto plain_http = channel("H", "http://h.example/1");
  auto no_urls = channel("N", "https://n.example/1");
  no_urls.erase("urls");
  SnapshotBegin unknown_source = begin_request(1);
  // Only the location changes and the id stays. A known id is therefore not enough; the catalog
  // has to hold the source with the same location.
  unknown_source.source.as_object()["location"] = "https://other.example/tv.m3u";
  SnapshotBegin too_many = begin_request(100'001);
  SnapshotAppend bad_entry_id = page(id, 1, {channel("B", "https://b.example/1")});
  bad_entry_id.entries[0].entry_id = "line\nbreak";
  SnapshotAppend not_object = page(id, 1, {channel("B", "https://b.example/1")});
  not_object.entries[0].channel = bj::array{};
  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::string code;
  };
  const auto append = [&](SnapshotAppend request) {
    // The request is captured by value because the closure runs later from the table, after the
    // parameter is gone. The fixture outlives the table and is captured by reference.
    return [&f, request] { return code_of(append_source_snapshot_entries(f.storage(), request, {})); };
  };
  const auto begin = [&](SnapshotBegin request) {
    return [&f, request] { return code_of(begin_source_snapshot_stage(f.storage(), request, {})); };
  };
  // The page past the total starts at the right index but would end at 1 + 3 = 4 of 3. The case
  // with no_urls puts a good channel before the bad one, so it also shows that a page is refused
  // as a whole.
  const std::vector<Case> cases = {
      {"page sent again", append(page(id, 0, {channel("A", "https://a.example/1")})), "source-snapshot-order-stale"},
      {"page past the total", append(page(id, 1, {channel("B", "https://b.example/1"), channel("C", "https://c.example/1"),
                                                   channel("D", "https://d.example/1")})),
       "source-snapshot-order-stale"},
      {"another source's channel", append(page(id, 1, {foreign})), "source-snapshot-invalid"},
      // The catalog rules judge the channel before its identity is derived.
      {"channel without a name", append(page(id, 1, {unnamed})), "scan-checkpoint-invalid"},
      {"entry id with a control character", append(bad_entry_id), "source-snapshot-invalid"},
      {"channel not an object", append(not_object), "source-snapshot-invalid"},
      {"channel breaking the catalog rules", append(page(id, 1, {channel("B", "https://b.example/1"), no_urls})),
       "scan-checkpoint-invalid"},
      {"empty page", append(page(id, 1, {})), "source-snapshot-invalid"},
      {"unknown stage", append(page(std::string(64, 'a'), 1, {channel("B", "https://b.example/1")})),
       "source-snapshot-stage-absent"},
      {"begin on a revision the source never had", begin(begin_request(1, "1")), "source-snapshot-revision-stale"},
      {"begin with a revision that is not decimal", begin(begin_request(1, "01")), "scan-checkpoint-revision-invalid"},
      {"begin above the entry limit", begin(too_many), "source-snapshot-invalid"},
      {"begin for a source the catalog does not hold", begin(unknown_source), "source-snapshot-source-refused"},
  };
  // Comparing bytes instead of a few counts also catches a stray change outside the stage's own
  // rows.
  const std::string before = f.file_bytes();
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.code) << c.what;
  EXPECT_EQ(f.file_bytes(), before);
  EXPECT_EQ(f.count("SELECT next_index FROM source_snapshot_stage"), 1);
  // The plain http address passes: the stage's source is granted HTTP for the channel rule.
  EXPECT_EQ(append(page(id, 1, {plain_http}))(), "ok");
}

TEST(SnapshotStaging, CancellationRollsThePageBack) {
  SnapshotFixture f;
  auto begun = begin_source_snapshot_stage(f.storage(), begin_request(2), {});
  ASSERT_TRUE(begun);
  int asked = 0;
  const database::InterruptCheck cancel_late = [&asked]() -> Result<void> {
    // The first three checks pass and the fourth cancels. The append has to ask at least four
    // times for this page of two, or it would succeed and the test would fail.
    if (++asked > 3) return fail("canceled");
    return {};
  };
  auto appended = append_source_snapshot_entries(
      f.storage(), page(begun->snapshot_id, 0, {channel("A", "https://a.example/1"), channel("B", "https://b.example/1")}),
      cancel_late);
  EXPECT_EQ(code_of(appended), "canceled");
  // The index and the rows have to go back together. If only the index did, resending the page
  // would meet rows left over from the canceled call.
  EXPECT_EQ(f.count("SELECT next_index FROM source_snapshot_stage"), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM source_snapshot_stage_entry"), 0);
}

TEST(SnapshotStaging, AHundredOtherSourcesRefuseTheNextBegin) {
  SnapshotFixture f;
  // Comes first because the tables don't exist until something creates the namespace, and the
  // insert below needs them.
  ASSERT_TRUE(begin_source_snapshot_stage(f.storage(), begin_request(0), {}));
  f.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100) "
         "INSERT INTO source_snapshot_source SELECT 'other-'||i,1,'{}','p','windows','x',0 FROM n");
  SnapshotBegin second = begin_request(0);
  // This source already began a stage above, yet it is refused too: what counts here is the
  // hundred other sources.
  EXPECT_EQ(code_of(begin_source_snapshot_stage(f.storage(), second, {})), "source-snapshot-source-limit");
  // With 99 others left the same request passes, which fixes the limit from both sides.
  f.exec("DELETE FROM source_snapshot_source WHERE source_id='other-100'");
  EXPECT_EQ(code_of(begin_source_snapshot_stage(f.storage(), second, {})), "ok");
}

TEST(SnapshotTables, NamespaceIsCreatedUpgradedAndGuarded) {
  SnapshotFixture f;
  // The namespace routines take a bare connection, so they can be tested here without staging
  // anything.
  auto connection = database::testing::open_raw(f.directory.database());
  auto absent = read_snapshot_namespace(connection);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // Reading only reports that the namespace is absent; it must not create tables as a side effect.
  // Creation is left to ensure_snapshot_namespace.
  EXPECT_EQ(f.count("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'source_snapshot%'"), 0);
  ASSERT_TRUE(ensure_snapshot_namespace(connection));
  EXPECT_EQ(f.count("SELECT schema_version FROM source_snapshot_namespace"), 2);
  EXPECT_EQ(f.count("SELECT count(*) FROM sqlite_schema WHERE type='index' AND name LIKE 'source_snapshot%'"), 5);
  // The transport table isn't part of what ensure_snapshot_namespace creates.
  EXPECT_EQ(f.count("SELECT count(*) FROM sqlite_schema WHERE name='source_snapshot_transport'"), 0);
  // A version 1 table without the checked content column gains it and the namespace says 2.
  database::testing::exec(connection,
                          "ALTER TABLE source_snapshot_entry DROP COLUMN checked_content_hash;"
                          "UPDATE source_snapshot_namespace SET schema_version=1");
  ASSERT_TRUE(ensure_snapshot_namespace(connection));
  EXPECT_EQ(f.count("SELECT schema_version FROM source_snapshot_namespace"), 2);
  EXPECT_EQ(*checked_content_column_exists(connection), true);
  // Version 3 is above the 2 this code writes. Reading and ensuring both have to refuse it, so
  // that a newer layout is neither misread nor altered.
  database::testing::exec(connection,
                          "DROP TABLE source_snapshot_namespace;CREATE TABLE source_snapshot_namespace(singleton "
                          "INTEGER PRIMARY KEY,schema_version INTEGER);INSERT INTO source_snapshot_namespace VALUES(1,3)");
  EXPECT_EQ(code_of(ensure_snapshot_namespace(connection)), "source-snapshot-version-unsupported");
  EXPECT_EQ(code_of(read_snapshot_namespace(connection)), "source-snapshot-version-unsupported");
}

TEST(SnapshotTables, TextCheckAndDigest) {
  struct Case {
    std::string text;
    bool passes;
  };
  // Lengths 256 and 257 lie on either side of the limit passed below. U+0085 is a control
  // character that UTF-8 encodes in two bytes, so looking only for bytes below 0x20 would miss it.
  const std::vector<Case> cases = {{"", false},           {std::string(257, 'a'), false}, {"a\nb", false},
                                   {"a\u0085b", false},   {"a\x7f", false},               {std::string(256, 'a'), true},
                                   {"Écoute ☂", true}};
  for (const auto& c : cases) EXPECT_EQ(check_snapshot_text(c.text, 256).has_value(), c.passes) << c.text;
  // The order of an object's members doesn't change the digest, but the order of an array does. A
  // channel whose addresses are rearranged therefore gets another address hash.
  EXPECT_EQ(snapshot_digest(bj::object{{"a", 1}, {"b", 2}}), snapshot_digest(bj::object{{"b", 2}, {"a", 1}}));
  EXPECT_NE(snapshot_digest(bj::array{1, 2}), snapshot_digest(bj::array{2, 1}));
}

}  // namespace
}  // namespace zorvex::sources
