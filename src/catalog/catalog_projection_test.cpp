// The catalog projection and the endpoint keys on a real main database: an incremental update
// leaves exactly what a full rebuild would, the n-gram tables find channels by three and by one
// or two characters, the view revision moves only with what a viewer sees, a stale query
// version turns any write into a full rebuild, exact endpoint duplicates share a key, and the
// storage preparation repairs a stale projection.
#include "catalog/catalog_projection.h"

#include <gtest/gtest.h>

#include <map>

#include "archives/archive_library_store/archive_library.h"
#include "catalog/catalog_apply.h"
#include "catalog/catalog_endpoint_projection.h"
#include "catalog/catalog_group_state.h"
#include "database/bootstrap.h"
#include "database/query_helpers.h"
#include "database/test_support.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using database::testing::count_of;
using database::testing::exec;
using database::testing::ScratchDirectory;

// Five channels over two sources; c1 comes from the historic database builder.
constexpr std::string_view kChannels =
    "INSERT INTO source VALUES('s2','Other','https://example.test/other.m3u','url',0,'catalog','video/mp2t',1);"
    "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal,country,region,state) VALUES"
    "('c2','s1','ABC.us','Nordic News HD','News',1,'NO',NULL,NULL),"
    "('c3','s1',NULL,'Cartoon Club','Kids',2,'US','West','US-AK'),"
    "('c4','s2',NULL,'Sport Arena','Sports',3,NULL,NULL,NULL),"
    "('c5','s2',NULL,'Ｗｉｄｅ Ｎｅｗｓ','News',4,NULL,NULL,NULL);"
    "INSERT INTO channel_url VALUES('c2',0,'https://example.test/c2.m3u8'),('c3',0,'https://example.test/c3.m3u8'),"
    "('c4',0,'https://example.test/c4.m3u8'),('c5',0,'https://example.test/c5.m3u8');";

// Gives each test a scratch database with five channels and a projection that is already complete
// and current, so a test only has to make its change, bring the projection up to date and compare.
class CatalogProjectionTest : public ::testing::Test {
 protected:
  // The channels are inserted behind the projection's back, so the rebuild at the end is what
  // gives them their rows, n-grams, endpoint keys and group states.
  void SetUp() override {
    database::testing::build_database_at(directory.database(), 12);
    connection.emplace(database::testing::open_raw(directory.database()));
    exec(*connection, kChannels);
    // The rebuild neither begins nor commits, which is why it goes through in_transaction here.
    ASSERT_TRUE(in_transaction([&] { return rebuild_catalog_projection(*connection); }).has_value());
  }

  // The body in a write transaction of its own, or inside the scenario's savepoint when one is open.
  template <class Body>
  Result<void> in_transaction(Body body) {
    // An open SAVEPOINT turns autocommit off, and SQLite refuses a BEGIN inside a transaction. The
    // body then simply joins the savepoint, and the scenario's own rollback undoes it.
    if (!connection->autocommit()) return body();
    auto transaction = database::Transaction::begin(*connection, "BEGIN IMMEDIATE");
    EXPECT_TRUE(transaction.has_value());
    auto done = body();
    // Commit is reached only when the body succeeded; a failed body's result is handed back with
    // nothing committed, as the projection functions expect of their caller.
    if (done) {
      EXPECT_TRUE(transaction->commit().has_value());
    }
    return done;
  }

  // Takes the ids by value because the projection call receives only a span over them; the copy
  // lives until the transaction is done.
  Result<void> update(std::vector<std::string> ids) {
    return in_transaction([&] { return update_catalog_projection(*connection, ids); });
  }

  std::string text(const std::string& sql) {
    auto value = database::query_value<std::string>(*connection, sql);
    EXPECT_TRUE(value.has_value()) << sql;
    // A failed read is reported by the expectation above and then yields "?", so the test goes on
    // and shows its remaining differences too.
    return value ? *value : "?";
  }

  std::int64_t view_revision() {
    return count_of(*connection, "SELECT view_revision FROM catalog_projection_meta");
  }

  // Every projection column but the rowid, and the channel each n-gram probe finds, by channel.
  std::string projection_state() {
    // The inner ORDER BY fixes the order in which rows are joined, so two projections with the
    // same content give the same string. Rowids are left out because a rebuild from nothing may
    // number the rows differently.
    std::string state = text(
        "SELECT group_concat(channel_id||'|'||search_text||'|'||alias_text||'|'||provider_key||'|'||category_key||'|'"
        "||hex(source_key)||'|'||hex(name_key)||'|'||hex(geography_key)||'|'||hex(stamp),';') FROM (SELECT * FROM "
        "catalog_projection ORDER BY channel_id)");
    // The n-gram tables are contentless and cannot give their text back, so their content is
    // compared by what a fixed set of words finds. The words reach different parts of a row:
    // "alaska" comes from a geography label, "children" from a category alias, "renamed" from a
    // scenario's new name.
    for (const char* probe : {"new", "arena", "cartoon", "alaska", "abc", "children", "wide", "renamed"}) {
      state += std::string("\n") + probe + ":" + found_by("catalog_trigram", trigrams(probe));
    }
    // The tokens stand for "w", the pair "ne" and "a".
    for (const char* token : {"u000077", "b00006e000065", "u000061"}) {
      state += std::string("\n") + token + ":" + found_by("catalog_shortgram", token);
    }
    // In SQLite `||` with a NULL operand gives NULL and group_concat skips it, so a row with a
    // NULL text would drop out of the string above. The count still shows that it exists.
    return state + "\nrows:" + std::to_string(count_of(*connection, "SELECT count(*) FROM catalog_projection"));
  }

  // detail=none keeps no positions: a longer word is searched as all of its trigrams.
  static std::string trigrams(std::string_view word) {
    // "alaska" becomes "ala" AND "las" AND "ask" AND "ska". Positions are bytes, so the word must
    // be ASCII, and a word under three characters gives an empty query.
    std::string query;
    // Written as i + 3 <= size because size - 3 would wrap around for a shorter word.
    for (std::size_t i = 0; i + 3 <= word.size(); ++i) {
      query += (query.empty() ? "\"" : " AND \"") + std::string(word.substr(i, 3)) + "\"";
    }
    return query;
  }

  // Returns the matching channel ids in id order, joined by commas: empty when nothing matches,
  // "?" when the query itself failed. The match text is pasted between single quotes, so it must
  // not contain one.
  std::string found_by(const std::string& table, const std::string& match) {
    auto ids = database::query_text_column(
        *connection, "SELECT coalesce(group_concat(channel_id,','),'') FROM (SELECT channel_id FROM catalog_projection WHERE "
                         "rowid IN(SELECT rowid FROM " + table + " WHERE " + table + " MATCH '" + match +
                         "') ORDER BY channel_id)");
    EXPECT_TRUE(ids.has_value()) << match << ": " << (ids ? "" : ids.error().message);
    return ids && !ids->empty() ? ids->front() : "?";
  }

  // Forgets the projection and its query version and rebuilds it from nothing.
  std::string state_after_fresh_rebuild() {
    // With the rows gone there is no stamp left to match, so every row is computed again instead
    // of being skipped. The replaced query version makes the stored projection count as stale as
    // well.
    exec(*connection,
         "DELETE FROM catalog_trigram;DELETE FROM catalog_shortgram;DELETE FROM catalog_projection;"
         "UPDATE catalog_projection_meta SET query_version='';");
    EXPECT_TRUE(in_transaction([&] { return rebuild_catalog_projection(*connection); }).has_value());
    return projection_state();
  }

  // Declared before the connection so that it is destroyed after it: the database is closed before
  // its directory goes away.
  ScratchDirectory directory;
  // Optional because the database file has to be built in SetUp before it can be opened.
  std::optional<Connection> connection;
};

TEST_F(CatalogProjectionTest, IncrementalUpdateLeavesWhatAFullRebuildWould) {
  // One change to the catalog tables and the ids a caller would pass for it.
  struct Case {
    const char* change;
    std::string_view sql;
    std::vector<std::string> ids;
  };
  // Between them the cases cover a new row, a changed name, a vanished channel, both sources of
  // the effective category, geography labels and a changed sort ordinal. The last one passes its
  // ids in another order than the ordinals.
  const std::vector<Case> cases = {
      {"add", "INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('c6','s2','Arena Two','Sports',5);"
              "INSERT INTO channel_url VALUES('c6',0,'https://example.test/c6.m3u8');",
       {"c6"}},
      {"rename", "UPDATE channel SET name='Renamed Arena' WHERE id='c4';", {"c4"}},
      {"remove", "DELETE FROM channel WHERE id='c2';", {"c2"}},
      {"category", "UPDATE channel SET category='Cartoons' WHERE id='c4';", {"c4"}},
      {"override", "INSERT INTO channel_category_override VALUES('c2','Kids',0);", {"c2"}},
      {"geography", "UPDATE channel SET country='US',state='US-AK' WHERE id='c5';", {"c5"}},
      {"ordinal and two ids", "UPDATE channel SET ordinal=9 WHERE id='c1';UPDATE channel SET name='Wide' WHERE id='c3';",
       {"c3", "c1"}},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.change);
    // Opened outside a transaction, so it starts one; update and the rebuild below therefore run
    // inside it without a BEGIN of their own.
    exec(*connection, "SAVEPOINT scenario;");
    exec(*connection, one.sql);
    ASSERT_TRUE(update(one.ids).has_value());
    // Must be read before the next line, which erases the projection in order to rebuild it.
    const auto incremental = projection_state();
    EXPECT_EQ(incremental, state_after_fresh_rebuild());
    // ROLLBACK TO undoes the scenario but leaves the savepoint open, and RELEASE then closes it.
    // The next case starts from the SetUp state with autocommit on again.
    exec(*connection, "ROLLBACK TO scenario;RELEASE scenario;");
  }
}

// The group state of each projection row ("?" while unknown), by channel.
std::string group_states(Connection& c) {
  // The join leaves out a projection row that has no state row at all, while a state row holding
  // NULL shows as "?". The two can thus be told apart in the expected strings.
  auto value = database::query_value<std::string>(
      c, "SELECT group_concat(channel_id||'='||coalesce(state,'?'),',') FROM (SELECT p.channel_id,g.state FROM "
         "catalog_projection p JOIN catalog_group_state_v1 g ON g.rowid=p.rowid ORDER BY p.channel_id)");
  EXPECT_TRUE(value.has_value());
  return value ? *value : "";
}

// A window's scopes are updated as one: every row, rowid, n-gram, endpoint key and group state,
// and each rise of the view revision, as the scopes updated one after another leave them. The
// rowids tell whether new rows were written in the order of their scopes (c5 has the highest
// rowid, so a removal done before an earlier scope's new row would hand that row c5's rowid).
TEST_F(CatalogProjectionTest, ScopesUpdatedTogetherLeaveWhatTheyLeaveOneByOne) {
  struct Case {
    const char* change;
    std::string_view sql;
    std::vector<std::vector<std::string>> scopes;
  };
  // Addresses shared between channels are deliberate. In the first case c8 takes the address of c2
  // on the same source, so a scope that does not list c2 still changes the group c2 is in. In the
  // last one c6 does the same to c3, which an earlier scope has already handled.
  const std::vector<Case> cases = {
      {"new channels in falling ordinals across scopes",
       "INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('c6','s2','Six','News',6),"
       "('c7','s2','Seven','News',7),('c8','s1','Eight','Kids',8);"
       "INSERT INTO channel_url VALUES('c6',0,'https://example.test/c6'),('c7',0,'https://example.test/c7'),"
       "('c8',0,'https://example.test/c2.m3u8');",
       {{"c8", "c7"}, {"c6"}}},
      {"an address moved in two scopes and an id listed twice",
       "UPDATE channel_url SET url='https://example.test/moved2' WHERE channel_id='c2';"
       "UPDATE channel_url SET url='https://example.test/moved4' WHERE channel_id='c4';",
       {{"c2", "c3"}, {"c3", "c2"}, {"c4"}}},
      {"a new row before the removal of the highest rowid",
       "DELETE FROM channel WHERE id='c5';INSERT INTO channel(id,source_id,name,category,ordinal) "
       "VALUES('c6','s2','Six','News',6);INSERT INTO channel_url VALUES('c6',0,'https://example.test/c6');",
       {{"c6"}, {"c5", "c1"}}},
      {"a duplicate endpoint and a pay-per-view name",
       "INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('c6','s1','Big PPV Night','News',6);"
       "INSERT INTO channel_url VALUES('c6',0,'https://example.test/c3.m3u8');"
       "UPDATE channel SET name='Renamed' WHERE id='c3';",
       {{"c3"}, {"c6"}}},
  };
  // Stricter than projection_state alone: it adds rowids, endpoint keys, group states and the view
  // revision, so a combined update that merges two rises of the revision into one, or numbers new
  // rows in another order, is noticed.
  const auto state = [&] {
    return projection_state() + "\nrowids:" +
           text("SELECT group_concat(channel_id||'='||rowid,',') FROM (SELECT * FROM catalog_projection ORDER BY "
                "channel_id)") +
           "\nkeys:" +
           text("SELECT group_concat(channel_id||'='||hex(endpoint_key),',') FROM (SELECT * FROM "
                "catalog_endpoint_projection_v1 ORDER BY channel_id)") +
           "\nstates:" + group_states(*connection) + "\nview:" + std::to_string(view_revision());
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.change);
    exec(*connection, "SAVEPOINT scenario;");
    exec(*connection, one.sql);
    // The reference run: a separate update for each scope, in order.
    for (const auto& scope : one.scopes) ASSERT_TRUE(update(scope).has_value());
    const auto one_by_one = state();
    // No RELEASE here: the savepoint stays open, so the combined run starts from the same rows and
    // the same revision as the reference run.
    exec(*connection, "ROLLBACK TO scenario;");
    // The rollback has also undone the change itself, so it is made a second time.
    exec(*connection, one.sql);
    // The spans only view the vectors inside the case, which stay in place for the whole loop
    // body.
    const std::vector<std::span<const std::string>> scopes(one.scopes.begin(), one.scopes.end());
    ASSERT_TRUE(update_catalog_projection_scopes(*connection, scopes).has_value());
    EXPECT_EQ(state(), one_by_one);
    exec(*connection, "ROLLBACK TO scenario;RELEASE scenario;");
  }
  // Every scope is checked before anything is written.
  const std::vector<std::string> fine = {"c1"};
  // An id may come back in a later scope, as c3 and c2 do above, but not twice within one scope.
  const std::vector<std::string> twice = {"c2", "c2"};
  // The valid scope stands first, so an implementation that checked each scope just before writing
  // it would already have updated c1 when it met the second.
  const std::vector<std::span<const std::string>> refused = {fine, twice};
  // Without this rename an update of c1 would change nothing, and the comparison below could not
  // tell whether it had run.
  exec(*connection, "UPDATE channel SET name='Unseen' WHERE id='c1';");
  const auto before = state();
  auto updated = in_transaction([&] { return update_catalog_projection_scopes(*connection, refused); });
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().code, "catalog-projection-invalid-scope");
  EXPECT_EQ(state(), before);
}

// Pins the exact stored texts and key bytes, since the incremental tests compare only one
// projection with another and would accept the same wrong value in both.
TEST_F(CatalogProjectionTest, RowsHoldTheFoldedTextsAndKeys) {
  // Name, own category, effective category, network word, geography: empty parts keep their space.
  EXPECT_EQ(text("SELECT search_text FROM catalog_projection WHERE channel_id='c4'"), "sport arena sports sports  ");
  // The provider id "ABC.us" contributes the word "abc", and the country contributes both its
  // value and its label.
  EXPECT_EQ(text("SELECT search_text FROM catalog_projection WHERE channel_id='c2'"),
            "nordic news hd news news abc no norway");
  // The aliases of "Kids" are kept one to a line.
  EXPECT_EQ(text("SELECT alias_text FROM catalog_projection WHERE channel_id='c3'"), "children\nchildren's\nchildrens");
  EXPECT_EQ(text("SELECT provider_key||'/'||category_key FROM catalog_projection WHERE channel_id='c2'"), "abc.us/news");
  // Ordinal 2 as eight big-endian bytes: with a fixed width, SQLite's byte order of the keys is
  // the numeric order.
  EXPECT_EQ(text("SELECT hex(source_key) FROM catalog_projection WHERE channel_id='c3'"), "0000000000000002");
  // One 0x01 each for the absent country, region and state. A present value starts with 0x00, so
  // channels without geography sort after those with it.
  EXPECT_EQ(text("SELECT hex(substr(geography_key,1,3)) FROM catalog_projection WHERE channel_id='c4'"), "010101");
  // Full-width letters fold to ASCII for search but not for sorting.
  EXPECT_EQ(text("SELECT substr(search_text,1,9) FROM catalog_projection WHERE channel_id='c5'"), "wide news");
  // 0x01 opens a code unit and FF57 is the full-width small "w": the sort fold lowers the case of
  // U+FF37 but keeps its width.
  EXPECT_EQ(text("SELECT hex(substr(name_key,1,3)) FROM catalog_projection WHERE channel_id='c5'"), "01FF57");
}

TEST_F(CatalogProjectionTest, NgramTablesFindChannelsByThreeAndByOneOrTwoCharacters) {
  // "rdi" occurs inside "nordic", so a match does not depend on word boundaries.
  EXPECT_EQ(found_by("catalog_trigram", "\"rdi\""), "c2");
  EXPECT_EQ(found_by("catalog_trigram", trigrams("alaska")), "c3");   // subdivision label
  EXPECT_EQ(found_by("catalog_trigram", trigrams("childrens")), "c3"); // category alias
  EXPECT_EQ(found_by("catalog_shortgram", "b000068000064"), "c2");  // "hd"
  EXPECT_EQ(found_by("catalog_shortgram", "u00006b"), "c3");        // "k" of kids and alaska
  // Tokens stand in byte order, so the pairs with "b" come before the single characters with "u".
  EXPECT_EQ(shortgram_text("ab"), "b000061000062 u000061 u000062");
  // Both adjacent pairs are "aa" and all three characters are "a"; each distinct token is written
  // once.
  EXPECT_EQ(shortgram_text("aaa"), "b000061000061 u000061");
  EXPECT_EQ(shortgram_text(""), "");
  // "ab" and "ba" are different tokens, because a pair keeps its order.
  EXPECT_EQ(shortgram_text("aba"), "b000061000062 b000062000061 u000061 u000062");
  // The two UTF-8 bytes form the single code point U+00E9. It comes first in the text but last
  // among the tokens. The literal is split because a following "a" would be read as one more hex
  // digit of the escape.
  EXPECT_EQ(shortgram_text("\xC3\xA9" "a"), "b0000e9000061 u000061 u0000e9");
  // U+1F600 lies beyond 16 bits and still is one token, where the sort keys would use two UTF-16
  // code units.
  EXPECT_EQ(shortgram_text("a\xF0\x9F\x98\x80"), "b00006101f600 u000061 u01f600");
  // A removed channel is found no more.
  exec(*connection, "DELETE FROM channel WHERE id='c2';");
  ASSERT_TRUE(update({"c2"}).has_value());
  EXPECT_EQ(found_by("catalog_trigram", "\"rdi\""), "");
  EXPECT_EQ(found_by("catalog_shortgram", "b000068000064"), "");
}

TEST_F(CatalogProjectionTest, ViewRevisionMovesOnlyWhenAnEndpointKeyMoves) {
  struct Case {
    const char* change;
    std::string_view sql;
    std::vector<std::string> ids;
    // By how much one update call raises the revision.
    std::int64_t raised;
  };
  // A rename changes the row but no endpoint key, so the update leaves the revision alone. The
  // media type counts towards the key for s1 but not for s2, whose source row is marked 'catalog'.
  // In the last case two listed channels get new keys, yet the revision rises by one, not two.
  const std::vector<Case> cases = {
      {"nothing", "", {"c1", "c2"}, 0},
      {"rename only", "UPDATE channel SET name='Other Name' WHERE id='c2';", {"c2"}, 0},
      {"address", "UPDATE channel_url SET url='https://example.test/moved' WHERE channel_id='c2';", {"c2"}, 1},
      {"removed", "DELETE FROM channel WHERE id='c3';", {"c3"}, 1},
      {"media type of a catalog source", "UPDATE source SET media_mime='audio/aac' WHERE id='s2';", {"c4", "c5"}, 0},
      {"media type of another source", "UPDATE source SET media_mime='audio/aac' WHERE id='s1';", {"c2", "c3"}, 1},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.change);
    exec(*connection, "SAVEPOINT scenario;");
    exec(*connection, one.sql);
    // Read after the change and before the update, so the difference holds only what the update
    // itself adds.
    const auto before = view_revision();
    ASSERT_TRUE(update(one.ids).has_value());
    EXPECT_EQ(view_revision() - before, one.raised);
    exec(*connection, "ROLLBACK TO scenario;RELEASE scenario;");
  }
  const auto before = view_revision();
  // Comes after the last rollback, so the catalog is the one SetUp already projected and no key
  // can move.
  ASSERT_TRUE(in_transaction([&] { return rebuild_catalog_projection(*connection); }).has_value());
  EXPECT_EQ(view_revision(), before) << "a rebuild of an unchanged catalog";
}

TEST_F(CatalogProjectionTest, UnchangedRowsAreNotRewritten) {
  const auto before = text("SELECT group_concat(rowid||hex(stamp)) FROM catalog_projection");
  // Any UPDATE of a projection row now aborts the statement, so the rebuild can succeed only by
  // skipping every row whose stamp is unchanged.
  exec(*connection, "CREATE TEMP TRIGGER refuse_rewrites AFTER UPDATE ON catalog_projection BEGIN SELECT raise(ABORT,'written'); END;");
  ASSERT_TRUE(in_transaction([&] { return rebuild_catalog_projection(*connection); }).has_value());
  // The trigger does not see a row deleted and inserted again; the rowids compared here would show
  // one that came back under another number.
  EXPECT_EQ(text("SELECT group_concat(rowid||hex(stamp)) FROM catalog_projection"), before);
  // The next step needs a real rewrite, which the trigger would refuse.
  exec(*connection, "DROP TRIGGER refuse_rewrites;");
  // A changed ordinal rewrites the row under the same rowid.
  const auto rowid = count_of(*connection, "SELECT rowid FROM catalog_projection WHERE channel_id='c3'");
  exec(*connection, "UPDATE channel SET ordinal=7 WHERE id='c3';");
  ASSERT_TRUE(update({"c3"}).has_value());
  // The n-gram tables hold their entry for the channel under this same rowid, so a rewrite has to
  // keep it.
  EXPECT_EQ(count_of(*connection, "SELECT rowid FROM catalog_projection WHERE channel_id='c3'"), rowid);
  // The sort key follows the new ordinal, which shows that the ordinal is among the inputs of the
  // stamp.
  EXPECT_EQ(text("SELECT hex(source_key) FROM catalog_projection WHERE channel_id='c3'"), "0000000000000007");
}

TEST_F(CatalogProjectionTest, StaleQueryVersionTurnsAnUpdateIntoAFullRebuild) {
  const auto c4 = "SELECT search_text FROM catalog_projection WHERE channel_id='c4'";
  // Marks c4's row so that it is visible whether it was recomputed. The stamp is replaced too,
  // because a row with a matching stamp is skipped and would keep the spoilt text even in a
  // rebuild.
  const auto spoil = "UPDATE catalog_projection SET search_text='spoilt',stamp=zeroblob(32) WHERE channel_id='c4';";
  exec(*connection, spoil);
  // Lists only c2 while the stored version is still current, so c4 is out of reach.
  ASSERT_TRUE(update({"c2"}).has_value());
  EXPECT_EQ(text(c4), "spoilt") << "a current projection is updated in scope only";
  // Only the stored version changes here, no channel, so the different outcome of the same update
  // below comes from the version alone.
  exec(*connection, "UPDATE catalog_projection_meta SET query_version='v1-old';");
  auto current = catalog_projection_current(*connection);
  ASSERT_TRUE(current.has_value());
  EXPECT_FALSE(*current);
  // The same call as before, but c4 is now repaired although it is not listed.
  ASSERT_TRUE(update({"c2"}).has_value());
  EXPECT_EQ(text(c4), "sport arena sports sports  ");
  // The rebuild also stores the current version, so later updates keep to their scope again.
  EXPECT_EQ(text("SELECT query_version FROM catalog_projection_meta"), current_query_version());
  // Three characters of "v1-" and 64 hex digits of a SHA-256.
  EXPECT_EQ(current_query_version().size(), 67u);
  EXPECT_EQ(current_query_version().substr(0, 3), "v1-");
}

// Covers the refused scopes first, then a channel that cannot be keyed, then the end of the view
// revision's range.
TEST_F(CatalogProjectionTest, RefusalsWriteNothing) {
  std::vector<std::string> too_many;
  // 65 different, non-empty ids: one more than allowed, and the count is the only thing wrong with
  // them.
  for (int i = 0; i < 65; ++i) too_many.push_back("id" + std::to_string(i));
  const auto before = projection_state();
  // Besides the long list: an empty id, an id given twice, and an id of 16,385 bytes, one over the
  // limit. None of them depends on whether the channel exists.
  for (const auto& ids : {too_many, std::vector<std::string>{""}, std::vector<std::string>{"c1", "c1"},
                          std::vector<std::string>{std::string(16385, 'x')}}) {
    auto refused = update(ids);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "catalog-projection-invalid-scope");
  }
  EXPECT_EQ(projection_state(), before);
  // A valid scope this time: the refusal comes from the channel's own ordinal once its row is
  // read.
  exec(*connection, "UPDATE channel SET ordinal=-1 WHERE id='c2';");
  auto negative = update({"c2"});
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().code, "catalog-query-invalid-ordinal");
  // 2^63-1 is the largest value an SQLite integer can hold, so there is no next revision to move
  // to.
  exec(*connection, "UPDATE catalog_projection_meta SET view_revision=9223372036854775807;");
  auto exhausted = in_transaction([&] { return bump_catalog_view_revision(*connection, true); });
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().code, "catalog-view-revision-exhausted");
  // With nothing changed the revision is not touched, so even the last value is no error.
  EXPECT_TRUE(in_transaction([&] { return bump_catalog_view_revision(*connection, false); }).has_value());
}

TEST_F(CatalogProjectionTest, EndpointKeysGroupExactDuplicates) {
  // "a" and "b" have the same two addresses but different sources with equal settings. Each other
  // channel differs from "a" in one respect: the order of the addresses, a source setting that is
  // 1 instead of 0, or a missing second address.
  exec(*connection,
       "INSERT INTO source VALUES('s3','Third','https://example.test/3.m3u','url',0,NULL,NULL,2),"
       "('s4','Http','https://example.test/4.m3u','url',1,NULL,NULL,3);"
       "INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('a','s1','A','',10),('b','s3','B','',11),"
       "('reversed','s3','R','',12),('http','s4','H','',13),('shorter','s3','S','',14);"
       "INSERT INTO channel_url VALUES('a',0,'https://x.test/1'),('a',1,'https://x.test/2'),"
       "('b',0,'https://x.test/1'),('b',1,'https://x.test/2'),"
       "('reversed',0,'https://x.test/2'),('reversed',1,'https://x.test/1'),"
       "('http',0,'https://x.test/1'),('http',1,'https://x.test/2'),('shorter',0,'https://x.test/1');");
  auto changed = rebuild_endpoint_projection(*connection);
  ASSERT_TRUE(changed.has_value()) << changed.error().code;
  // The result tells whether any key moved, and the five new channels had none before.
  EXPECT_TRUE(*changed);
  auto key = [&](const char* id) {
    return text(std::string("SELECT hex(endpoint_key) FROM catalog_endpoint_projection_v1 WHERE channel_id='") + id + "'");
  };
  EXPECT_EQ(key("a"), key("b")) << "same addresses in the same order, equal source settings";
  for (const char* other : {"reversed", "http", "shorter"}) EXPECT_NE(key("a"), key(other)) << other;
  // 64 hex digits are a key of 32 bytes; c4, on the source marked 'catalog', gets the same length.
  EXPECT_EQ(key("c4").size(), 64u);
  auto representative = group_representative_of(*connection, "b");
  ASSERT_TRUE(representative.has_value());
  // Both share a key, and "a" comes first with ordinal 10 against 11.
  EXPECT_EQ(representative->value_or("none"), "a");
  exec(*connection, "INSERT INTO removed VALUES('b',0);");
  representative = group_representative_of(*connection, "b");
  ASSERT_TRUE(representative.has_value());
  // A removed channel belongs to no group. The call still succeeds, with an empty optional inside
  // the result.
  EXPECT_FALSE(representative->has_value());
  auto again = rebuild_endpoint_projection(*connection);
  ASSERT_TRUE(again.has_value());
  // Marking "b" as removed is no input of its key, so a second run finds every key as it was.
  EXPECT_FALSE(*again) << "nothing moved";
}

// A channel's first group member is the one the whole catalog's numbering names, though only
// its endpoint key's channels are read: groups split by favourite, category override and
// mapping, a removed first member, a channel alone on its key, an unkeyed one.
TEST_F(CatalogProjectionTest, GroupRepresentativesMatchTheWholeCatalogsNumbering) {
  // All of g1 to g6 share one address and so one key, which the other tables then split. g3 and g4
  // are favourites, g5 has another effective category and g2 is removed, leaving g1 and g6
  // together. g2 and g6 have the same ordinal 21.
  exec(*connection,
       "INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('g1','s1','G','',30),('g2','s1','G','',21),"
       "('g3','s1','G','',22),('g4','s1','G','',23),('g5','s1','G','',24),('g6','s1','G','',21),"
       "('alone','s1','A','',25);"
       "INSERT INTO channel_url SELECT id,0,'https://x.test/same' FROM channel WHERE id GLOB 'g[0-9]';"
       "INSERT INTO channel_url VALUES('alone',0,'https://x.test/alone');"
       "INSERT INTO favorite VALUES('g3',0),('g4',1);"
       "INSERT INTO channel_category_override VALUES('g5','Films',0);"
       "INSERT INTO removed VALUES('g2',0);");
  ASSERT_TRUE(rebuild_endpoint_projection(*connection).has_value());
  // Takes away c5's key alone, the case of a channel that exists but has not been keyed.
  exec(*connection, "DELETE FROM catalog_endpoint_projection_v1 WHERE channel_id='c5'");
  for (const char* id : {"g1", "g2", "g3", "g4", "g5", "g6", "alone", "c1", "c5", "missing"}) {
    SCOPED_TRACE(id);
    // The reference answer numbers the members of the whole catalog and takes the one at position
    // 1 in the channel's group. Ids without a group give 'none', the same word the optional falls
    // back to below.
    const std::string whole =
        text(endpoint_members_cte() + "SELECT coalesce((SELECT em.channel_id FROM endpoint_members am JOIN endpoint_members em ON " +
             std::string(kEndpointGroupJoin) + " WHERE am.channel_id='" + id + "' AND em.position=1),'none')");
    auto representative = group_representative_of(*connection, id);
    ASSERT_TRUE(representative.has_value()) << representative.error().code;
    EXPECT_EQ(representative->value_or("none"), whole);
  }
  // Ordinal 21 of g6 comes before 30 of g1.
  EXPECT_EQ(group_representative_of(*connection, "g1").value().value_or("none"), "g6");  // g2 removed, g6 then first
  EXPECT_EQ(group_representative_of(*connection, "g4").value().value_or("none"), "g3");  // the favourites' group
}

// A stored state is forgotten in the very statement that changes what it was read from, whoever
// writes, and the projection's next write reads it again; writes it does not depend on leave it.
TEST_F(CatalogProjectionTest, GroupStatesAreForgottenWithWhatTheyWereReadFrom) {
  // SetUp's rebuild has already filled the states, so each later "?" is caused by a step below.
  EXPECT_EQ(group_states(*connection), "c1=0,c2=0,c3=0,c4=0,c5=0");
  // Fills the states without updating any projection row, so the strings below change through the
  // states alone.
  const auto refill = [&] { return in_transaction([&] { return refresh_group_state(*connection); }); };
  struct Step {
    std::string change;
    // Read before the refill, it shows exactly which states the write made unknown.
    std::string forgotten;  // the states right after the write
    std::string refilled;   // after the projection filled them again
  };
  // The steps build on each other; nothing is rolled back between them. A pay-per-view name or
  // category gives 1, and a key shared with another channel gives 2. When c5 takes over c2's key
  // both are forgotten and both become 2, and when it leaves, both return to 0. c6 never gets a
  // projection row: it is missing from the strings but still turns c2 into 2. c3 stays "?" once
  // its channel is gone.
  const std::vector<Step> steps = {
      {"UPDATE channel SET name='Big PPV Night' WHERE id='c3'", "c1=0,c2=0,c3=?,c4=0,c5=0",
       "c1=0,c2=0,c3=1,c4=0,c5=0"},
      {"INSERT INTO channel_category_override VALUES('c4','Pay Per View',0)", "c1=0,c2=0,c3=1,c4=?,c5=0",
       "c1=0,c2=0,c3=1,c4=1,c5=0"},
      {"DELETE FROM channel_category_override WHERE channel_id='c4'", "c1=0,c2=0,c3=1,c4=?,c5=0",
       "c1=0,c2=0,c3=1,c4=0,c5=0"},
      {"UPDATE catalog_endpoint_projection_v1 SET endpoint_key=(SELECT endpoint_key FROM "
       "catalog_endpoint_projection_v1 WHERE channel_id='c2') WHERE channel_id='c5'",
       "c1=0,c2=?,c3=1,c4=0,c5=?", "c1=0,c2=2,c3=1,c4=0,c5=2"},
      {"UPDATE catalog_endpoint_projection_v1 SET endpoint_key=zeroblob(32) WHERE channel_id='c5'",
       "c1=0,c2=?,c3=1,c4=0,c5=?", "c1=0,c2=0,c3=1,c4=0,c5=0"},
      {"INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('c6','s1','Twin','News',5);"
       "INSERT INTO channel_url VALUES('c6',0,'https://example.test/c2.m3u8');"
       "INSERT INTO catalog_endpoint_projection_v1 SELECT 'c6',endpoint_key FROM catalog_endpoint_projection_v1 "
       "WHERE channel_id='c2'",
       "c1=0,c2=?,c3=1,c4=0,c5=0", "c1=0,c2=2,c3=1,c4=0,c5=0"},
      {"DELETE FROM catalog_endpoint_projection_v1 WHERE channel_id='c6';DELETE FROM channel_url WHERE "
       "channel_id='c6';DELETE FROM channel WHERE id='c6'",
       "c1=0,c2=?,c3=1,c4=0,c5=0", "c1=0,c2=0,c3=1,c4=0,c5=0"},
      {"DELETE FROM catalog_endpoint_projection_v1 WHERE channel_id='c3';DELETE FROM channel_url WHERE "
       "channel_id='c3';DELETE FROM channel WHERE id='c3'",
       "c1=0,c2=0,c3=?,c4=0,c5=0", "c1=0,c2=0,c3=?,c4=0,c5=0"},
      {"INSERT INTO favorite VALUES('c2',1);INSERT INTO removed VALUES('c4',0);"
       "INSERT INTO guide_mapping VALUES('s1','c2','gs','x')",
       "c1=0,c2=0,c3=?,c4=0,c5=0", "c1=0,c2=0,c3=?,c4=0,c5=0"},
  };
  for (const auto& step : steps) {
    // Written straight to the tables, with no projection function involved, so the forgetting has
    // to come from the database itself.
    exec(*connection, step.change.c_str());
    EXPECT_EQ(group_states(*connection), step.forgotten) << step.change;
    ASSERT_TRUE(refill().has_value()) << step.change;
    EXPECT_EQ(group_states(*connection), step.refilled) << step.change;
  }
  // A removed projection row takes its state along; a new one starts unknown.
  ASSERT_TRUE(update({"c3"}).has_value());
  // c3's channel was deleted in the steps; the update removes its projection row, and the state
  // goes with it.
  EXPECT_EQ(group_states(*connection), "c1=0,c2=0,c4=0,c5=0");
}

// A database from before the states, or with states of another rule, gets them anew at start-up.
TEST_F(CatalogProjectionTest, StartUpFillsMissingOrForeignGroupStates) {
  // Gives c2 a wrong but known state besides the foreign policy, so a repair that filled only
  // unknown states would leave it behind.
  exec(*connection, "UPDATE catalog_group_state_v1 SET state=1 WHERE rowid=(SELECT rowid FROM catalog_projection WHERE "
                    "channel_id='c2');UPDATE catalog_group_state_meta_v1 SET policy='another-rule'");
  auto current = group_state_current(*connection);
  ASSERT_TRUE(current.has_value());
  EXPECT_FALSE(*current);
  // The query version is still current from SetUp, so the states alone must be enough to make the
  // start-up repair act.
  ASSERT_TRUE(refresh_stale_projection(*connection, std::nullopt).has_value());
  EXPECT_EQ(group_states(*connection), "c1=0,c2=0,c3=0,c4=0,c5=0");
  current = group_state_current(*connection);
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(*current);

  // Builds a list of DROP statements from the schema itself, so the database looks like one that
  // never had the states.
  auto objects = database::query_value<std::string>(
      *connection, "SELECT group_concat('DROP '||type||' '||name,';') FROM sqlite_schema WHERE name LIKE "
                   "'catalog_group_state%' AND type IN('trigger','table')");
  ASSERT_TRUE(objects.has_value());
  exec(*connection, objects->c_str());
  current = group_state_current(*connection);
  ASSERT_TRUE(current.has_value());
  // Missing tables count as "not current" and not as an error, which lets start-up go on to create
  // them.
  EXPECT_FALSE(*current);
  // The repair has to create the dropped tables again before it can fill them.
  ASSERT_TRUE(refresh_stale_projection(*connection, std::nullopt).has_value());
  EXPECT_EQ(group_states(*connection), "c1=0,c2=0,c3=0,c4=0,c5=0");
}

TEST_F(CatalogProjectionTest, EndpointKeyingRefusesChannelsItCannotKey) {
  struct Case {
    const char* fault;
    std::string_view sql;
    const char* code;  // nullptr: keyed
  };
  // c2 already has the address with ordinal 0, so the first recursion adds 15 for a total of 16,
  // which is accepted, and the second adds 16 for 17, which is not. The gap case leaves ordinals 0
  // and 2 without 1. The printf repeats "m" 129 times, on s1 because its media type is part of the
  // key.
  const std::vector<Case> cases = {
      {"sixteen addresses",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<15) "
       "INSERT INTO channel_url SELECT 'c2',i,'https://example.test/more/'||i FROM n;",
       nullptr},
      {"seventeen addresses",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<16) "
       "INSERT INTO channel_url SELECT 'c2',i,'https://example.test/more/'||i FROM n;",
       "catalog-endpoint-invalid"},
      {"no address", "DELETE FROM channel_url WHERE channel_id='c2';", "catalog-endpoint-invalid"},
      {"ordinal gap", "INSERT INTO channel_url VALUES('c2',2,'https://example.test/gap');", "catalog-endpoint-invalid"},
      {"long media type", "UPDATE source SET media_mime=printf('%.129c','m') WHERE id='s1';", "catalog-endpoint-invalid"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.fault);
    exec(*connection, "SAVEPOINT scenario;");
    exec(*connection, one.sql);
    // Keys the whole catalog, so a single channel that cannot be keyed fails the entire call.
    auto keyed = rebuild_endpoint_projection(*connection);
    if (one.code == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(keyed.has_value()) << keyed.error().code;
    } else {
      ASSERT_FALSE(keyed.has_value());
      EXPECT_EQ(keyed.error().code, one.code);
    }
    exec(*connection, "ROLLBACK TO scenario;RELEASE scenario;");
  }
}

// Start-up with the catalog's hooks finds the stale projection, rebuilds it and raises the view
// revision; a current one is left as it is.
TEST(CatalogProjectionStartup, PreparationRebuildsAStaleProjection) {
  ScratchDirectory directory;
  // Holds only c1, with no projection row yet, so the first preparation has everything to do.
  database::testing::build_database_at(directory.database(), 16);
  // Each call sets up its own library and location, so a preparation shares nothing with the one
  // before but the files on disk.
  auto prepare = [&] {
    archives::ArchiveLibrary library(directory.path());
    database::StorageLocation location;
    location.directory = directory.path();
    location.database_present = true;
    return database::prepare_storage_root(location, library, record_bootstrap_hooks());
  };
  auto first = prepare();
  ASSERT_TRUE(first.has_value()) << first.error().code;
  {
    // The inner block closes this connection before the second preparation runs.
    Connection connection = database::testing::open_raw(directory.database());
    EXPECT_EQ(count_of(connection, "SELECT count(*) FROM catalog_projection WHERE channel_id='c1'"), 1);
    EXPECT_EQ(count_of(connection, "SELECT count(*) FROM catalog_endpoint_projection_v1"), 1);
    EXPECT_EQ(count_of(connection, "SELECT view_revision FROM catalog_projection_meta"), 1)
        << "the new endpoint key already raised it: the repair adds nothing";
    // The rename moves no endpoint key, so the rise from 1 to 2 checked below must come from the
    // repair itself.
    exec(connection, "UPDATE catalog_projection_meta SET query_version='v1-old';"
                     "UPDATE channel SET name='Renamed' WHERE id='c1';");
  }
  auto second = prepare();
  ASSERT_TRUE(second.has_value()) << second.error().code;
  Connection connection = database::testing::open_raw(directory.database());
  auto current = catalog_projection_current(connection);
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(*current);
  // Shows that the rows were really computed again, not just marked with the current version.
  EXPECT_EQ(count_of(connection, "SELECT count(*) FROM catalog_projection WHERE search_text LIKE 'renamed %'"), 1);
  EXPECT_EQ(count_of(connection, "SELECT view_revision FROM catalog_projection_meta"), 2);
  // Nothing has changed since the second run, so this one finds the version current and must not
  // raise the revision.
  auto third = prepare();
  ASSERT_TRUE(third.has_value()) << third.error().code;
  EXPECT_EQ(count_of(connection, "SELECT view_revision FROM catalog_projection_meta"), 2)
      << "a current projection is left alone";
}

TEST(CatalogProjectionStartup, RefreshGivesUpWhenAnotherWriterMovedFirst) {
  ScratchDirectory directory;
  database::testing::build_database_at(directory.database(), 16);
  Connection connection = database::testing::open_raw(directory.database());
  auto snapshot = read_projection_snapshot(connection);
  ASSERT_TRUE(snapshot.has_value());
  // The conflict check is reached only with a snapshot that says stale; one that says current
  // would be replaced by a fresh read and hide the conflict.
  ASSERT_TRUE(snapshot->stale_query_version.has_value());
  // Stands in for another writer: the revision is part of the snapshot, so the second read no
  // longer equals the first.
  exec(connection, "UPDATE metadata SET revision=revision+1;");
  auto refreshed = refresh_stale_projection(connection, *snapshot);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().code, "catalog-query-projection-stale");
  // The refusal comes before the rebuild, so not a single row was written.
  EXPECT_EQ(count_of(connection, "SELECT count(*) FROM catalog_projection"), 0);
  // Without a snapshot a fresh one is read, which matches the database as it is now, and the same
  // repair succeeds.
  EXPECT_TRUE(refresh_stale_projection(connection, std::nullopt).has_value());
  EXPECT_EQ(count_of(connection, "SELECT count(*) FROM catalog_projection"), 1);
}

}  // namespace
}  // namespace zorvex::catalog
