// Guide sources: the record checks in order, the two save phases and their revisions, the
// source limit, and removal with its cascades.
#include "guide/guide_sources.h"

#include <gtest/gtest.h>

#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/test_support.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::testing::count_of;
using database::testing::exec;
using database::testing::ScratchDirectory;

// Folds success and failure into one string, so a single EXPECT_EQ can state either "ok" or the
// exact error code and print the code that came instead.
std::string outcome_of(const auto& result) { return result ? "ok" : result.error().code; }

// Builds a record that passes as a first save: revision 0, no updated time, https with plain http
// not allowed. Tests change one field at a time, so a refusal can be traced to that field.
GuideSource url_source(std::string id = "s1", std::string location = "https://guide.test/tv.xml") {
  return GuideSource{std::move(id), "Nordic TV", std::move(location), "url", false, 0, std::nullopt};
}

// Each test gets its own fixture object and so its own directory and database. The helpers open a
// new connection per call, so what one step sees of another has gone through the database file and
// not through shared connection state.
class GuideSources : public ::testing::Test {
 protected:
  void SetUp() override {
    database::testing::make_ready_database(directory_);
    Connection c = open();  // the ready database carries a sample guide source of its own
    // Mappings are cleared by their own statement because removing a source leaves them in place,
    // as the removal test below shows.
    exec(c, "DELETE FROM guide_source; DELETE FROM guide_mapping;");
  }
  // The check is an EXPECT because the ASSERT macros return void and can't be used in a function
  // that returns a value.
  Connection open(bool read_only = false) {
    auto connection = database::open_main_database(directory_.database(), read_only, 5);
    EXPECT_TRUE(connection.has_value()) << connection.error().code;
    return std::move(*connection);
  }
  // Reads through its own read-only connection, so it sees committed changes only, even while a
  // test still holds a writer open. A failed read gives -1 after the failure is recorded.
  std::int64_t guide_revision() {
    Connection c = open(true);
    auto revision = read_guide_revision(c);
    EXPECT_TRUE(revision.has_value());
    return revision ? *revision : -1;
  }
  // Both phases, as the storage caller runs them.
  Result<GuideSource> save(const GuideSource& source, std::uint64_t expected) {
    Connection reader = open(true);
    // The precheck has three outcomes: an error, a stored record that already equals the wanted
    // one, or an empty optional meaning that a write is needed.
    auto unchanged = precheck_guide_source_save(reader, source, expected);
    if (!unchanged) return std::unexpected(unchanged.error());
    // The first star opens the Result and the second the optional. Returning here means that an
    // unchanged source is answered without opening a writer.
    if (*unchanged) return **unchanged;
    Connection writer = open();
    return save_guide_source(writer, source, expected);
  }
  ScratchDirectory directory_;
};

// Runs the record check alone, without a database. Apart from the fields named in its row, each
// source is the valid one from url_source, and the rows ending in "ok" mark where the refusals
// stop.
TEST(GuideSourceValidation, RefusesInTheOrderOfItsChecks) {
  struct Case {
    const char* name;
    GuideSource source;
    // The revision the caller believes is stored. It has to equal the record's own revision, so 2
    // against 1 is refused even though both numbers are valid alone.
    std::uint64_t expected;
    const char* code;
  };
  // Applies a change to a fresh valid source and returns it, so rows can't affect one another.
  auto with = [](auto change) { GuideSource s = url_source(); change(s); return s; };
  // The two highest revisions form a boundary pair. A changed source is saved with its revision
  // plus one, so INT64_MAX has no successor and is refused, while INT64_MAX - 1 can still move up
  // and passes.
  const Case cases[] = {
      {"id of 257 bytes", with([](GuideSource& s) { s.id = std::string(257, 'a'); }), 0, "guide-invalid-field"},
      {"blank name", with([](GuideSource& s) { s.name = " \t "; }), 0, "guide-invalid-field"},
      {"control in location", with([](GuideSource& s) { s.location = "https://a.test/\x01"; }), 0, "guide-invalid-field"},
      {"revision differs", with([](GuideSource& s) { s.revision = 2; }), 1, "guide-invalid-source-revision"},
      {"carries updatedMs", with([](GuideSource& s) { s.updated_ms = 5; }), 0, "guide-invalid-source-revision"},
      {"no room for one more", with([](GuideSource& s) { s.revision = INT64_MAX; }), INT64_MAX, "guide-invalid-source-revision"},
      {"upper-case kind", with([](GuideSource& s) { s.kind = "URL"; }), 0, "guide-invalid-source-kind"},
      {"user name", url_source("s1", "https://me@guide.test/x"), 0, "guide-invalid-url"},
      {"password", url_source("s1", "https://:pw@guide.test/x"), 0, "guide-invalid-url"},
      {"no host", url_source("s1", "file:///tmp/x.xml"), 0, "guide-invalid-url"},
      {"ftp", url_source("s1", "ftp://guide.test/x"), 0, "guide-invalid-url"},
      {"http while not allowed", url_source("s1", "http://guide.test/x"), 0, "guide-invalid-url"},
      {"not an address", url_source("s1", "guide listings"), 0, "guide-invalid-url"},
      {"http allowed", with([](GuideSource& s) { s.location = "http://guide.test/x"; s.allow_http = true; }), 0, "ok"},
      {"tab inside a name", with([](GuideSource& s) { s.name = "Nordic\tTV"; }), 0, "ok"},
      {"a file's free text", with([](GuideSource& s) { s.kind = "file"; s.location = "my guide.xml"; }), 0, "ok"},
      {"last expected revision", with([](GuideSource& s) { s.revision = INT64_MAX - 1; }), INT64_MAX - 1, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(validate_guide_source(c.source, c.expected)), c.code) << c.name;
}

// Follows one source through a first save, a repeat, a change and stale attempts. The source's
// revision and the guide's revision are checked together, since both must move on a real change
// and stay put otherwise.
TEST_F(GuideSources, SavesNewChangedAndUnchangedSourcesWithTheirRevisions) {
  // The starting value is read and not assumed, so the later checks hold whatever revision the
  // ready database begins with.
  const auto start = guide_revision();
  auto saved = save(url_source(), 0);
  ASSERT_TRUE(saved.has_value()) << saved.error().code;
  // The record went in with revision 0 and comes back with 1; the caller needs that returned value
  // for its next save.
  EXPECT_EQ(saved->revision, 1);
  EXPECT_FALSE(saved->updated_ms);
  EXPECT_EQ(guide_revision(), start + 1);
  EXPECT_EQ(outcome_of(save(url_source(), 1)), "guide-invalid-source-revision");  // record says 0

  // This copy equals the stored row, revision included, so saving it is a repeat without changes:
  // revision 1 comes back and the guide revision stays at start + 1.
  GuideSource again = url_source();
  again.revision = 1;
  EXPECT_EQ(outcome_of(save(url_source(), 1)), "guide-invalid-source-revision");
  auto unchanged = save(again, 1);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->revision, 1);
  EXPECT_EQ(guide_revision(), start + 1);
  {
    Connection writer = open();  // phase two alone also leaves an unchanged source alone
    auto direct = save_guide_source(writer, again, 1);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->revision, 1);
  }
  EXPECT_EQ(guide_revision(), start + 1);
  {
    Connection c = open();
    // Stands in for a publication by setting its columns directly, so the rename below can show
    // that a save preserves them.
    exec(c, "UPDATE guide_source SET updated_ms=77,published_revision=1 WHERE id='s1'");
  }
  // The copy carries no updated time, yet the saved result reports 77: the value comes from the
  // stored row and not from the caller's record.
  GuideSource renamed = again;
  renamed.name = "Nordic TV 2";
  auto changed = save(renamed, 1);
  ASSERT_TRUE(changed.has_value()) << changed.error().code;
  EXPECT_EQ(changed->revision, 2);
  EXPECT_EQ(changed->updated_ms, 77);
  EXPECT_EQ(guide_revision(), start + 2);
  // The same call that has just succeeded now fails, because the stored revision is 2 while the
  // caller still expects 1.
  EXPECT_EQ(outcome_of(save(renamed, 1)), "guide-stale-revision");

  // A source without a row can only be created from revision 0. Expecting 1 for it is treated as
  // stale, which keeps a late save from bringing back a removed source.
  GuideSource fresh = url_source("s2");
  fresh.revision = 1;
  EXPECT_EQ(outcome_of(save(fresh, 1)), "guide-stale-revision");
  Connection c = open(true);
  auto listed = list_guide_sources(c);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *changed);
  // The rename raised the revision to 2 but left the published one at 1. That difference is how a
  // reader can tell that the published programmes belong to an earlier definition.
  EXPECT_EQ(count_of(c, "SELECT published_revision FROM guide_source WHERE id='s1'"), 1);
}

// The precheck runs on a separate connection, so its answer can be out of date by the time the
// writer starts. The second phase must compare the revision again.
TEST_F(GuideSources, ThePhaseTwoCheckSeesAWriterThatCameBetween) {
  ASSERT_TRUE(save(url_source(), 0).has_value());
  GuideSource renamed = url_source();
  renamed.revision = 1;
  renamed.name = "Other";
  Connection reader = open(true);
  auto first = precheck_guide_source_save(reader, renamed, 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);  // a write is needed
  {
    Connection c = open();
    // Raises the stored revision after the first phase accepted 1, as a competing save would.
    exec(c, "UPDATE guide_source SET revision=2 WHERE id='s1'");
  }
  Connection writer = open();
  EXPECT_EQ(outcome_of(save_guide_source(writer, renamed, 1)), "guide-stale-revision");
  // The refusal has to leave the row as it was, so the rejected name must not appear anywhere.
  EXPECT_EQ(count_of(writer, "SELECT count(*) FROM guide_source WHERE name='Other'"), 0);
}

TEST_F(GuideSources, AThousandSourcesAreTheLimitForNewOnesOnly) {
  {
    Connection c = open();
    // The recursive query counts from 1 to 1000 and so creates g0001 to g1000, filling the table
    // exactly to the limit without a thousand saves.
    exec(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
            "INSERT INTO guide_source(id,name,location,kind,allow_http,revision) "
            "SELECT printf('g%04d',i),'n','f.xml','file',0,1 FROM n");
  }
  EXPECT_EQ(outcome_of(save(url_source("new"), 0)), "guide-source-limit");
  // A change adds no row, so a full table still accepts it and the revision goes from 1 to 2.
  GuideSource existing{"g0001", "renamed", "f.xml", "file", false, 1, std::nullopt};
  auto saved = save(existing, 1);
  ASSERT_TRUE(saved.has_value()) << saved.error().code;
  EXPECT_EQ(saved->revision, 2);
}

// A proposal must pass the ordinary record check, then the narrower rules for proposals, then a
// comparison of its id and location with the stored rows.
TEST_F(GuideSources, ProposalsAreCheckedAgainstTheStoredTextsAndInsertedAsNewUrlSources) {
  {
    Connection c = open();
    exec(c, "INSERT INTO guide_source(id,name,location,kind,allow_http,revision) "
            "VALUES('kept','n','https://guide.test/tv.xml','url',0,3)");
  }
  GuideSource file_kind = url_source("f", "guide.xml");
  file_kind.kind = "file";
  // Its location is also that of the stored row, yet the expected answer is the invalid code and
  // not the conflict. This fixes the proposal rules ahead of the comparison.
  GuideSource plain_http_allowed = url_source("h");
  plain_http_allowed.allow_http = true;
  GuideSource at_revision = url_source("r", "https://guide.test/r.xml");
  at_revision.revision = 1;
  const std::pair<GuideSource, std::string> cases[] = {
      {url_source("new", "https://GUIDE.test/tv.xml"), "ok"},  // another spelling is another text
      {url_source("new", "https://guide.test/tv.xml/"), "ok"},
      {url_source("new", "https://guide.test/tv.xml?day=1"), "ok"},
      {url_source("kept", "https://guide.test/other.xml"), "guide-proposed-source-conflict"},
      {url_source("new", "https://guide.test/tv.xml"), "guide-proposed-source-conflict"},
      {url_source("new", "https://guide.test/tv.xml#now"), "guide-proposed-source-invalid"},
      // Plain http without allowHttp is already refused by the record check.
      {url_source("new", "http://guide.test/tv.xml"), "guide-invalid-url"},
      {plain_http_allowed, "guide-proposed-source-invalid"},
      {file_kind, "guide-invalid-url"},
      {at_revision, "guide-invalid-source-revision"},  // the record check comes first
  };
  // Checking a proposal writes nothing, so the cases don't build on each other; the count after
  // the loop confirms it.
  for (const auto& [proposal, expected] : cases) {
    Connection c = open();
    EXPECT_EQ(outcome_of(propose_guide_source(c, proposal)), expected) << proposal.id << " " << proposal.location;
  }
  Connection c = open();
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_source"), 1);  // checking wrote nothing
  ASSERT_EQ(outcome_of(insert_proposed_guide_source(c, url_source("new", "https://guide.test/new.xml"))), "ok");
  // An inserted proposal starts at revision 0, unlike a first save, which stores 1. Its updated
  // time and published revision stay empty.
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_source WHERE id='new' AND name='Nordic TV' AND "
                        "location='https://guide.test/new.xml' AND kind='url' AND allow_http=0 AND revision=0 AND "
                        "updated_ms IS NULL AND published_revision IS NULL"),
            1);
  EXPECT_EQ(outcome_of(insert_proposed_guide_source(c, url_source("new", "https://guide.test/new.xml"))),
            "guide-proposed-source-conflict");
  // Adds 997 rows to the two already there, giving 999. The next insert brings the table to
  // exactly 1000 and succeeds, and the one after it meets the limit.
  exec(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<997) "
          "INSERT INTO guide_source(id,name,location,kind,allow_http,revision) "
          "SELECT printf('g%04d',i),'n','f.xml','file',0,1 FROM n");
  ASSERT_EQ(count_of(c, "SELECT count(*) FROM guide_source"), 999);
  EXPECT_EQ(outcome_of(insert_proposed_guide_source(c, url_source("999th", "https://guide.test/999.xml"))), "ok");
  EXPECT_EQ(outcome_of(insert_proposed_guide_source(c, url_source("1001st", "https://guide.test/1001.xml"))),
            "guide-source-limit");
}

// The three refused removals come first, on the same writer, so the later counts also show that a
// refusal leaves nothing half done.
TEST_F(GuideSources, RemovalCascadesToGuideDataButKeepsMappings) {
  ASSERT_TRUE(save(url_source(), 0).has_value());
  {
    Connection c = open();
    exec(c, "INSERT INTO guide_channel(guide_source_id,id,names_json,search_names) VALUES('s1','c1','[\"One\"]','one');"
            "INSERT INTO guide_mapping(catalog_source_id,app_channel_id,guide_source_id,xmltv_channel_id) "
            "VALUES('cat','a1','s1','c1');");
  }
  const auto before = guide_revision();
  Connection writer = open();
  EXPECT_EQ(outcome_of(delete_guide_source(writer, "s1", 2)), "guide-stale-revision");
  EXPECT_EQ(outcome_of(delete_guide_source(writer, "nope", 1)), "guide-source-missing");
  EXPECT_EQ(outcome_of(delete_guide_source(writer, std::string(257, 'x'), 1)), "guide-invalid-field");
  EXPECT_EQ(count_of(writer, "SELECT count(*) FROM guide_channel"), 1);
  // Read over a separate connection while the writer stays open, so the increase after the
  // successful removal also proves that the removal was committed.
  EXPECT_EQ(guide_revision(), before);
  EXPECT_EQ(outcome_of(delete_guide_source(writer, "s1", 1)), "ok");
  EXPECT_EQ(guide_revision(), before + 1);
  EXPECT_EQ(count_of(writer, "SELECT count(*) FROM guide_source"), 0);
  EXPECT_EQ(count_of(writer, "SELECT count(*) FROM guide_channel"), 0);
  // The mapping outlives its source. Readers of mappings must therefore cope with one whose source
  // has no row.
  EXPECT_EQ(count_of(writer, "SELECT count(*) FROM guide_mapping"), 1);
  EXPECT_EQ(outcome_of(read_guide_source_revision(writer, "s1")), "guide-source-missing");
}

}  // namespace
}  // namespace zorvex::guide
