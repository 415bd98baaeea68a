// The retention window and projection record, the retention scope and interest, and the import's
// retention decision, over a ready main database with one catalog source and one guide source.
#include <gtest/gtest.h>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "common/settings.h"
#include "database/guide_schema.h"
#include "database/test_support.h"
#include "guide/guide_http_cache.h"
#include "guide/guide_projection.h"
#include "guide/guide_statistics.h"
#include "guide/retention_decision.h"
#include "guide/retention_plan.h"
#include "guide/retention_scope.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::testing::count_of;
using database::testing::exec;
using database::testing::open_raw;
using database::testing::ScratchDirectory;

// Turns a Result into one comparable string, "ok" or the error's code, so a single EXPECT_EQ
// covers success and the exact refusal. The success value is dropped; tests that need it call
// value() themselves.
std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

// One day in milliseconds; the instants in these tests are Unix milliseconds in UTC.
constexpr std::int64_t kDay = 86'400'000;
// Noon, not midnight, so the start of the day and the current instant differ by 43,200,000 ms. A
// calculation that used the instant where it needed the day start would therefore show up in the
// expected windows.
constexpr std::int64_t kNow = 20'000 * kDay + 12 * 3'600'000;  // noon UTC

// The window is the day start (the anchor), two hours before it and eight days after it. The
// anchor rounds down, not toward zero: -1 belongs to the day starting at -86,400,000, which gives
// a start of -93,600,000 and an end of 604,800,000.
TEST(RetentionWindow, FromTheStartOfTheUtcDay) {
  EXPECT_EQ(guide_retention_window(-1).value(), (RetentionWindow{-kDay, -kDay - 7'200'000, -kDay + 691'200'000}));
  EXPECT_EQ(guide_retention_window(-1).value(), (RetentionWindow{-86'400'000, -93'600'000, 604'800'000}));
  EXPECT_EQ(guide_retention_window(3 * kDay).value().anchor, 3 * kDay);
  // One millisecond before day 3 still anchors at day 2, while the line above shows that day 3's
  // first millisecond anchors at day 3 itself.
  EXPECT_EQ(guide_retention_window(3 * kDay - 1).value().anchor, 2 * kDay);
  EXPECT_EQ(code_of(guide_retention_window(database::kGuideInstantMax)), "guide-invalid-instant");  // end past
  EXPECT_EQ(code_of(guide_retention_window(database::kGuideInstantMin - 1)), "guide-invalid-instant");
}

// Shared fixture: one open connection to a scratch database, with a source "g1" at revision 1, two
// live catalog channels and one mapping to the guide channel "news.one". Derived fixtures add
// their own rows after calling this SetUp. Members are destroyed in reverse order, so the
// connection closes before the directory goes.
class RetentionTest : public ::testing::Test {
 protected:
  // Raises both revisions of "g1" to 1, because the projection records written below carry
  // published revision 1 and must agree with the source. The added channel has the bare provider
  // id "Arena.au", which the interest test matches against the feed's own forms of it.
  void SetUp() override {
    archives::testing::make_ready_database(directory_);
    db_ = std::make_unique<Connection>(open_raw(directory_.database()));
    exec(*db_,
         "PRAGMA foreign_keys=ON;"
         "UPDATE guide_source SET revision=1,published_revision=1 WHERE id='g1';"
         "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) "
         "VALUES('c2','s1','Arena.au','Arena','news',1);"
         "INSERT INTO guide_mapping VALUES('s1','c1','g1','news.one');");
  }
  Connection& db() { return *db_; }
  // Builds a new scope from the database on each call. Tests that change rows call it again when
  // they want a current scope, and keep an earlier copy when they want a stale one. A failed build
  // is reported and yields an empty scope instead of dereferencing an error.
  RetentionScope scope(std::int64_t at = kNow) {
    auto built = require_guide_source(db(), "g1", at);
    EXPECT_TRUE(built.has_value()) << built.error().code;
    return built ? *built : RetentionScope{};
  }
  // One stored programme of news.one, `from` to `to` (ms after kNow).
  void store_program(int ordinal, std::int64_t from, std::optional<std::int64_t> to) {
    // The statement is put together as text, so an absent stop has to become the SQL word NULL.
    // The offsets are added to kNow here, which lets callers write times such as 0 to 3,600,000
    // for noon to one o'clock.
    exec(db(), "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) "
               "VALUES('g1'," + std::to_string(ordinal) + ",'news.one'," + std::to_string(kNow + from) + "," +
                   (to ? std::to_string(kNow + *to) : "NULL") + ",'t','t')");
  }

  ScratchDirectory directory_;
  std::unique_ptr<Connection> db_;
  // The cancel flag for calls that must run to the end; it stays false. Tests of cancellation make
  // a flag of their own.
  std::atomic<bool> never_{false};
};

// Writes a record, reads it back, replaces it, then damages it in several ways to see which code
// the table check gives.
TEST_F(RetentionTest, ProjectionRecordIsWrittenReadAndValidated) {
  EXPECT_EQ(read_guide_projection_summary(db(), "g1").value(), std::nullopt);
  store_program(0, 0, 3'600'000);
  RetainedGuide retained;
  retained.channels = {{"news.one", {"News One"}}};
  retained.interest = {"news.one"};
  retained.authority_stamp = "not-required+pack:x";
  // Five programmes came in and one is stored. `retained.programs` is left empty, so the retained
  // count of 1 expected below has to come from the stored row, not from this object.
  retained.input_programs = 5;
  retained.identity_complete = true;
  ASSERT_EQ(code_of(upsert_guide_projection(db(), scope(), retained, 1)), "ok");
  const ProjectionSummary expected{1, 20'000 * kDay - 7'200'000, 20'000 * kDay + 691'200'000, 1, 5, 1, true};
  EXPECT_EQ(read_guide_projection_summary(db(), "g1").value(), expected);
  EXPECT_EQ(code_of(ensure_guide_projection_table(db())), "ok");
  // Two is still at least the one retained programme. It also sets up the damaged case further
  // down, where 3 retained out of 2 received is impossible.
  retained.input_programs = 2;
  retained.identity_complete = false;
  ASSERT_EQ(code_of(upsert_guide_projection(db(), scope(), retained, 1)), "ok");  // replaces every column
  EXPECT_EQ(read_guide_projection_summary(db(), "g1").value()->input_programs, 2);
  EXPECT_EQ(count_of(db(), "SELECT count(*) FROM guide_projection_v1 WHERE policy_version=1 AND identity_complete=0"), 1);

  // Each statement breaks one rule: the record's published revision must match its source, the
  // retained count may not exceed the input count, the anchor must be the start of a day, and the
  // policy version must be 1. The last case adds 1,000 well-formed records to the existing one,
  // and the resulting 1,001 are over the limit.
  const struct {
    const char* arrange;
    const char* code;
  } broken[] = {
      {"UPDATE guide_projection_v1 SET published_revision=2", "guide-projection-state-invalid"},
      {"UPDATE guide_projection_v1 SET retained_programs=3", "guide-projection-state-invalid"},
      {"UPDATE guide_projection_v1 SET anchor_ms=anchor_ms+1", "guide-projection-state-invalid"},
      {"UPDATE guide_projection_v1 SET policy_version=2", "guide-projection-policy-unsupported"},
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
       "INSERT INTO guide_source SELECT 'p'||i,'G','x','file',0,1,NULL,1 FROM n;"
       "INSERT INTO guide_projection_v1 SELECT id,1,1,0,-7200000,691200000,hex(zeroblob(32)),'',"
       "hex(zeroblob(32)),0,0,0,1 FROM guide_source WHERE id GLOB 'p*'",
       "guide-projection-limit"},
  };
  for (const auto& c : broken) {
    // The savepoint isolates the cases, so each check meets one kind of damage. ROLLBACK TO undoes
    // the change but leaves the savepoint on the stack, which is why RELEASE follows it.
    exec(db(), "SAVEPOINT broken");
    exec(db(), c.arrange);
    EXPECT_EQ(code_of(ensure_guide_projection_table(db())), c.code) << c.arrange;
    exec(db(), "ROLLBACK TO broken;RELEASE broken");
  }
  // The record passes again, which shows that every damaged case was really undone.
  EXPECT_EQ(code_of(ensure_guide_projection_table(db())), "ok");
}

// The stored CREATE TABLE text is compared with the expected definition. Extra semicolons at the
// end are ignored, but any other difference counts, even a single trailing space.
TEST_F(RetentionTest, TableDefinitionComparedWithoutTrailingSemicolonsOnly) {
  // Rewrites the definition text in sqlite_schema without touching the table, then runs the check.
  // SQLite only allows that while writable_schema is on. The text goes into a quoted SQL literal
  // unescaped, so it must not contain a single quote.
  const auto redefine = [&](const std::string& sql) {
    exec(db(), "PRAGMA writable_schema=ON;UPDATE sqlite_schema SET sql='" + sql +
                   "' WHERE name='guide_projection_v1';PRAGMA writable_schema=OFF;");
    return code_of(ensure_guide_projection_table(db()));
  };
  std::string stored(database::schema::kGuideProjectionTable);
  stored.pop_back();  // as SQLite keeps it
  EXPECT_EQ(redefine(stored + ";;"), "ok");
  EXPECT_EQ(redefine(stored + " "), "guide-projection-schema-invalid");
  // Puts the plain text back and confirms that the refusal above came from the added space alone.
  EXPECT_EQ(redefine(stored), "ok");
}

// Takes one scope, then changes one of its inputs at a time and expects the rebuilt scope to
// differ each time.
TEST_F(RetentionTest, ScopeIsStaleOnceAnythingItReadChanges) {
  const auto before = scope();
  // The catalog revision is held as decimal text, so it is compared with a string, unlike the
  // integer revisions.
  EXPECT_EQ(before.catalog_revision, "3");
  EXPECT_EQ(before.published_revision, 1);
  ASSERT_EQ(before.channels->size(), 2u);
  EXPECT_EQ(code_of(check_retention_scope(db(), before)), "ok");
  // One change for each kind of input: both global revisions, a mapping, a channel removed from
  // the live list, a channel's provider id, the source's own row, the automatic update setting and
  // the appearance of a projection record. An input added to the scope needs a line here too.
  const char* changes[] = {
      "UPDATE metadata SET catalog_revision=catalog_revision+1",
      "UPDATE guide_meta SET revision=revision+1",
      "UPDATE guide_mapping SET xmltv_channel_id='other'",
      "INSERT INTO removed VALUES('c2',0)",
      "UPDATE channel SET provider_id='p2' WHERE id='c1'",
      "UPDATE guide_source SET updated_ms=1",
      "UPDATE metadata SET automatic_guide_updates=0",
      "INSERT INTO guide_projection_v1 VALUES('g1',1,1,0,-7200000,691200000,hex(zeroblob(32)),'',"
      "hex(zeroblob(32)),0,0,0,1)",
  };
  for (const char* change : changes) {
    exec(db(), "SAVEPOINT change");
    exec(db(), change);
    EXPECT_EQ(code_of(check_retention_scope(db(), before)), "guide-retention-scope-stale") << change;
    exec(db(), "ROLLBACK TO change;RELEASE change");
  }
  // With the source gone the rebuild itself fails, so its own code comes back and no comparison
  // takes place.
  exec(db(), "DELETE FROM guide_source WHERE id='g1'");
  EXPECT_EQ(code_of(check_retention_scope(db(), before)), "guide-source-missing");
}

// Covers a source that has no stored row: which proposals are refused, what its scope holds, and
// that a later check judges the proposal again and does not merely compare fields.
TEST_F(RetentionTest, AProposedScopeNeedsTheProposalToPassAndIsRecheckedWithIt) {
  // The accepted proposal: an https address, revision 0 and no published revision, as nothing has
  // been imported for it.
  const GuideSource fresh{"new", "New", "https://g.test/new.xml", "url", false, 0, std::nullopt};
  // In order: an address with a fragment, plain http while allow_http is false, a kind other than
  // "url", an id that is already stored, and a new id with an address that is already stored. The
  // last two share a code, because either one clashes with an existing source.
  const struct {
    GuideSource proposal;
    const char* code;
  } refusals[] = {
      {{"new", "New", "https://g.test/new.xml#x", "url", false, 0, std::nullopt}, "guide-proposed-source-invalid"},
      {{"new", "New", "http://g.test/new.xml", "url", false, 0, std::nullopt}, "guide-invalid-url"},
      {{"new", "New", "https://g.test/new.xml", "file", false, 0, std::nullopt}, "guide-proposed-source-invalid"},
      {{"g1", "New", "https://g.test/new.xml", "url", false, 0, std::nullopt}, "guide-proposed-source-conflict"},
      {{"new", "New", "https://example.test/g.xml", "url", false, 0, std::nullopt}, "guide-proposed-source-conflict"},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(code_of(propose_retention_scope(db(), refusal.proposal, kNow)), refusal.code)
        << refusal.proposal.id << " " << refusal.proposal.location;
  }
  EXPECT_EQ(count_of(db(), "SELECT count(*) FROM guide_source"), 1);  // nothing written

  auto proposed = propose_retention_scope(db(), fresh, kNow);
  ASSERT_TRUE(proposed.has_value()) << proposed.error().code;
  EXPECT_TRUE(proposed->proposed);
  EXPECT_FALSE(proposed->published_revision.has_value());
  // The reviewed providers are part of the scope for proposed sources only, so changing them below
  // makes this scope stale.
  EXPECT_TRUE(proposed->reviewed_providers_digest.has_value());
  EXPECT_EQ(code_of(check_retention_scope(db(), *proposed)), "ok");
  exec(db(), "SAVEPOINT change;UPDATE preference SET reviewed_guide_providers='[\"x\"]'");
  EXPECT_EQ(code_of(check_retention_scope(db(), *proposed)), "guide-retention-scope-stale");
  exec(db(), "ROLLBACK TO change;RELEASE change");
  // Another writer stored the address meanwhile: the proposal's own code, not a stale scope.
  exec(db(), "INSERT INTO guide_source(id,name,location,kind,allow_http,revision) "
             "VALUES('other','Other','https://g.test/new.xml','url',0,0)");
  EXPECT_EQ(code_of(check_retention_scope(db(), *proposed)), "guide-proposed-source-conflict");
}

// Checks the row limit on both sides of its edge. The fixture has 2 live channels and the
// recursive query adds 99,998, which makes exactly 100,000 and is accepted; one more row is
// refused.
TEST_F(RetentionTest, ScopeCatalogLimit) {
  exec(db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99998) "
             "INSERT INTO channel(id,source_id,name,category,ordinal) SELECT 'x'||i,'s1','n','c',i FROM n");
  EXPECT_EQ(code_of(require_guide_source(db(), "g1", kNow)), "ok");  // 100,000 live channels
  exec(db(), "INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('y','s1','n','c',0)");
  EXPECT_EQ(code_of(require_guide_source(db(), "g1", kNow)), "guide-retention-catalog-limit");
}

// Goes through the ways a guide channel becomes one of interest, by editing the source inside a
// copied scope. The channel and mapping lists stay as they were built, so only the source's kind
// and address steer the differences.
TEST_F(RetentionTest, InterestFromMappingsProviderIdsAndTheFeedCatalog) {
  auto at = scope();
  // No guide channels: the mapped id alone.
  auto mapped = retention_interest(at, {}, nullptr, nullptr, never_, nullptr).value();
  EXPECT_EQ(mapped.interest, (std::set<std::string, std::less<>>{"news.one"}));
  EXPECT_TRUE(mapped.identity_complete);
  // The stamp has two parts: what the identities rest on ("not-required" for an ordinary source)
  // and a 16-character value after "pack:". It is stored with the projection, so a later run can
  // tell whether the interest was computed on the same basis.
  EXPECT_TRUE(mapped.authority_stamp.starts_with("not-required+pack:")) << mapped.authority_stamp;
  EXPECT_EQ(mapped.authority_stamp.size(), std::string("not-required+pack:").size() + 16);

  // On the mirror's feed, a bare identity whose main feed is SD is found by the feed's own id
  // and by its keyed form; the provider id itself when the guide carries it.
  at.source.location = std::string(settings::kGuideMirrorBase) + "Binge/epg.xml";
  // "15451" and "Arena.au@SD" are both reached from the bare provider id "Arena.au", and "p1" is a
  // provider id itself. "unrelated" matches nothing, so it must stay out until the crosswalk below
  // names it.
  const std::unordered_set<std::string> ids = {"15451", "Arena.au@SD", "p1", "unrelated"};
  auto found = retention_interest(at, ids, nullptr, nullptr, never_, nullptr).value();
  // "news.one" is in the result although `ids` does not contain it: a mapped channel is kept even
  // when the schedule at hand does not carry it.
  EXPECT_EQ(found.interest, (std::set<std::string, std::less<>>{"15451", "Arena.au@SD", "news.one", "p1"}));
  // The address is still the mirror's, but it only counts for a url source. "15451" therefore
  // drops out, since it can be found only through the feed's catalog.
  at.source.kind = "file";  // no location: only the keyed form
  EXPECT_FALSE(retention_interest(at, ids, nullptr, nullptr, never_, nullptr).value().interest.contains("15451"));

  // The built-in default source needs the crosswalk.
  at.source.kind = "url";
  at.source.location = std::string(settings::kDefaultGuideSourceAddress);
  // A missing crosswalk is not an error at this level: the interest is still returned, marked
  // incomplete and stamped "unavailable". The cleanup plan is what refuses to go on in that state.
  auto without = retention_interest(at, ids, nullptr, nullptr, never_, nullptr).value();
  EXPECT_FALSE(without.identity_complete);
  EXPECT_TRUE(without.authority_stamp.starts_with("unavailable+pack:"));
  // Links provider id "p1" to guide channel "unrelated", the one id that was left out above. Its
  // presence in the next result can therefore only come from the crosswalk.
  const CrosswalkIdentities identities = {{"p1", "unrelated"}};
  auto with = retention_interest(at, ids, &identities, nullptr, never_, nullptr).value();
  EXPECT_TRUE(with.identity_complete);
  EXPECT_TRUE(with.interest.contains("unrelated"));
  // With identities given, the first part of the stamp is the crosswalk's digest, so a projection
  // made under another crosswalk has a different stamp.
  EXPECT_TRUE(with.authority_stamp.starts_with(std::string(settings::kCrosswalkProvenanceSha256) + "+pack:"));

  // None of the 160 bytes is used yet, and the same call succeeded above without a budget, so the
  // refusal comes from the charges made while the interest is gathered.
  PlanBudget tight{0, 160};
  EXPECT_EQ(code_of(retention_interest(at, ids, &identities, nullptr, never_, &tight)),
            "guide-retention-cleanup-plan-limit");
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(code_of(retention_interest(at, ids, nullptr, nullptr, cancelled, nullptr)), "guide-cancelled");
}

// Reviewed aliases tie a catalog channel to a guide channel that no id would match. Two channels
// share one provider id here, so the pair's channel id has to tell them apart.
TEST_F(RetentionTest, AliasesOfTheImportAddTheirGuideChannels) {
  exec(db(), "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) "
             "VALUES('golf','s1','PGATour.us@SD','Golf','sports',2),('c9','s1','PGATour.us@SD','Golf 2','sports',3);"
             "INSERT INTO guide_mapping VALUES('s1','c9','other','x');");
  // Taken after the inserts, because the alias targets are looked up in the scope's channels and
  // mappings, which do not follow later changes to the database.
  auto at = scope();
  at.source.location = std::string(settings::kAliasGuideAddress);
  ReviewedAliases aliases{1, std::string(settings::kAliasGuideAddress),
                          std::string(settings::kCrosswalkProvenanceAddress),
                          std::string(settings::kCrosswalkProvenanceSha256),
                          {{"s1", "golf", "PGATour.us@SD", "5de94dacb394a300099fa22a"}}};
  const std::unordered_set<std::string> ids = {"5de94dacb394a300099fa22a"};
  auto interest = retention_interest(at, ids, nullptr, &aliases, never_, nullptr);
  ASSERT_TRUE(interest.has_value()) << interest.error().code;
  EXPECT_TRUE(interest->interest.contains("5de94dacb394a300099fa22a"));
  // The pair now points to a channel that already has a mapping, though to another guide source.
  // The alias is refused as a whole instead of overriding that mapping.
  aliases.pairs[0].app_channel_id = "c9";  // mapped already
  EXPECT_EQ(code_of(retention_interest(at, ids, nullptr, &aliases, never_, nullptr)), "guide-alias-target-unavailable");
}

// A projection is current only while the stored record, the recomputed interest and the stored
// programmes agree. The test starts without a record, writes a matching one, then moves the clock
// and removes the programmes.
TEST_F(RetentionTest, ProjectionTestFollowsTheStoredRecord) {
  store_program(0, 0, 3'600'000);
  auto at = scope();
  EXPECT_EQ(guide_projection_state(db(), at, nullptr).value(), false);  // no record
  RetainedGuide retained;
  // Computed from the stored channel ids with the same arguments the state test has to work with.
  // A record built from any other interest or stamp would not be recognised as current.
  auto interest = retention_interest(at, source_channel_ids(db(), "g1").value(), nullptr, nullptr, never_, nullptr);
  retained.interest = interest->interest;
  retained.authority_stamp = interest->authority_stamp;
  retained.identity_complete = true;
  retained.input_programs = 1;
  ASSERT_EQ(code_of(upsert_guide_projection(db(), at, retained, 1)), "ok");
  // The scope contains a digest of the projection record, so the one taken before the record was
  // written no longer describes the database.
  at = scope();
  EXPECT_EQ(guide_projection_state(db(), at, nullptr).value(), true);
  // Adding a day to noon and taking off 12 hours gives exactly the next midnight, 20,001 days.
  // That instant still counts as the old window; noon of that day on the next line does not.
  EXPECT_EQ(guide_projection_state(db(), scope(kNow + kDay - 12 * 3'600'000), nullptr).value(), true);  // midnight
  EXPECT_EQ(guide_projection_state(db(), scope(kNow + kDay), nullptr).value(), false);
  // The record still says one retained programme but no row is left, so it no longer describes the
  // stored schedule.
  exec(db(), "DELETE FROM guide_program");
  EXPECT_EQ(guide_projection_state(db(), at, nullptr).value(), false);
}

// The import decision over a guide of news.one and a channel nobody uses.
class DecisionTest : public RetentionTest {
 protected:
  // Lists both channels whatever programmes are passed, so a test can tell a programme dropped for
  // lack of interest from one whose channel is unknown.
  ParsedGuide guide(std::vector<ParsedProgram> programs) {
    return {{{"news.one", {"News One"}}, {"spare", {"Spare"}}}, std::move(programs)};
  }
  // Offsets are relative to kNow, as in store_program, so stored and parsed programmes can be
  // lined up directly.
  static ParsedProgram program(std::string channel, std::int64_t from, std::optional<std::int64_t> to) {
    return {std::move(channel), kNow + from, to ? std::optional(kNow + *to) : std::nullopt, "t", std::nullopt, {}};
  }
  // Builds the scope right before deciding, so the decision's own scope check passes and the code
  // returned is about the guide or the settings. The last argument confirms an empty or harmful
  // replacement.
  std::string decide(const ParsedGuide& parsed, bool automatic = false, bool confirm = false) {
    ImportContext context{scope(), std::nullopt, nullptr, automatic, confirm};
    return code_of(decide_refresh_retention(db(), context, parsed, never_));
  }
};

// Puts one programme on each side of every edge of the keep rule. The window takes in its start
// and leaves out its end, and a programme with a stop has to end after the start.
TEST_F(DecisionTest, KeepRuleOverTheWindow) {
  // Seen from noon, the window runs from -50,400,000 (22:00 the evening before) to 648,000,000 ms.
  const std::int64_t start = 20'000 * kDay - 7'200'000 - kNow;  // window start relative to now
  const std::int64_t end = 20'000 * kDay + 691'200'000 - kNow;
  auto parsed = guide({program("news.one", start - 10, start),        // stops at the window start: dropped
                       program("news.one", start - 10, start + 1),    // stops just inside: kept
                       program("news.one", end, end + 10),            // starts at the window end: dropped
                       program("news.one", start - 50, std::nullopt), // open-ended, not the last: dropped
                       program("news.one", start - 20, std::nullopt), // the last open-ended before: kept
                       program("news.one", start, std::nullopt),      // open-ended inside: kept
                       program("spare", 0, 10),                       // not of interest: dropped
                       program("news.one", 0, 3'600'000)});
  ImportContext context{scope(), std::nullopt, nullptr, false, false};
  auto retained = decide_refresh_retention(db(), context, parsed, never_);
  ASSERT_TRUE(retained.has_value()) << retained.error().code;
  std::vector<std::int64_t> kept;
  // Only the start offsets are compared. Each kept programme has a different one, so the list
  // shows both which were kept and that the input order survives.
  for (const auto& p : retained->programs) kept.push_back(p.start_ms - kNow);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{start - 10, start - 20, start, 0}));
  // Counts what came in, with the dropped programmes included; the four that were kept are counted
  // separately.
  EXPECT_EQ(retained->input_programs, 8);
  // Dropping a channel's programmes does not drop its header: "spare" stays listed although it is
  // not of interest.
  EXPECT_EQ(retained->channels.size(), 2u);
  EXPECT_EQ(retained->interest, (std::set<std::string, std::less<>>{"news.one"}));
}

// The stored guide has a programme running on a used channel. A replacement that leaves that
// channel without a current or coming programme needs confirmation.
TEST_F(DecisionTest, EmptyAndHarmfulReplacementsAreRefused) {
  // Runs from ten minutes before kNow to ten minutes after, so there is something useful to lose.
  store_program(0, -600'000, 600'000);  // news.one is on the air
  const auto stored = count_of(db(), "SELECT count(*) FROM guide_program");
  const auto current = guide({program("news.one", 0, 3'600'000)});
  // The used channel's programme ended at 11:00, an hour before kNow. The one starting at kNow
  // belongs to the unused channel, so it cannot make up for the loss.
  const auto past_only = guide({program("news.one", -7'200'000, -3'600'000), program("spare", 0, 60'000)});
  // It starts at kNow but has no stop, so nothing shows how long it lasts; it does not count as
  // useful schedule.
  const auto open_only = guide({program("news.one", 0, std::nullopt)});
  const struct {
    const char* what;
    ParsedGuide parsed;
    bool automatic;
    bool confirm;
    const char* code;
  } cases[] = {
      {"a guide that keeps the channel on the air", current, false, false, "ok"},
      {"one that leaves the used channel without what is to come", past_only, false, false,
       "guide-retention-would-drop-useful-schedule"},
      {"also when its only new programmes have no stop", open_only, false, false,
       "guide-retention-would-drop-useful-schedule"},
      {"accepted once confirmed", past_only, false, true, "ok"},
      {"an empty guide of a stored source, unconfirmed", ParsedGuide{}, false, false,
       "guide-retention-would-drop-useful-schedule"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.parsed, c.automatic, c.confirm), c.code) << c.what;
    // The decision only reads: even an accepted or confirmed one leaves the stored programmes for
    // a later step to replace.
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM guide_program"), stored) << c.what;  // nothing written
  }
}

// An automatic import is held to a stricter rule than one a user starts, and a proposed source has
// its own code for an empty guide.
TEST_F(DecisionTest, AutomaticImportsAndProposedSources) {
  // No stored programme blocks it: an automatic import that keeps nothing running or to come.
  const auto past_only = guide({program("news.one", -7'200'000, -3'600'000)});
  // Nothing is stored, so the rule about losing schedule cannot apply. The automatic import is
  // still refused for bringing nothing current, while the same guide passes when it is not
  // automatic.
  EXPECT_EQ(decide(past_only, true), "guide-retention-no-useful-schedule");
  EXPECT_EQ(decide(past_only, false), "ok");
  exec(db(), "UPDATE metadata SET automatic_guide_updates=0");
  // The guide itself would be acceptable here; the setting alone stops the automatic import.
  EXPECT_EQ(decide(guide({program("news.one", 0, 60'000)}), true), "guide-refresh-disabled");

  GuideSource proposed{"new", "New", "https://g.test/new.xml", "url", false, 0, std::nullopt};
  auto proposed_scope = propose_retention_scope(db(), proposed, kNow);
  ASSERT_TRUE(proposed_scope.has_value()) << proposed_scope.error().code;
  ImportContext context{*proposed_scope, std::nullopt, nullptr, false, false};
  // Compare the empty guide of a stored source in the test above: there the code speaks of losing
  // schedule, here there is none to lose and only the emptiness needs confirming.
  EXPECT_EQ(code_of(decide_refresh_retention(db(), context, ParsedGuide{}, never_)),
            "guide-empty-confirmation-required");
  context.confirm_empty = true;
  auto empty = decide_refresh_retention(db(), context, ParsedGuide{}, never_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->input_programs, 0);
  EXPECT_TRUE(empty->programs.empty());
  exec(db(), "UPDATE preference SET reviewed_guide_providers='[\"x\"]'");
  // Confirmation does not excuse a stale scope: the context still holds the digest of the reviewed
  // providers from before the change.
  EXPECT_EQ(code_of(decide_refresh_retention(db(), context, ParsedGuide{}, never_)), "guide-retention-scope-stale");

  std::atomic<bool> cancelled{true};
  ImportContext stored{scope(), std::nullopt, nullptr, false, false};
  EXPECT_EQ(code_of(decide_refresh_retention(db(), stored, guide({program("news.one", 0, 1)}), cancelled)),
            "guide-cancelled");
}

// Checks the figures of a source without programmes, then of one with a closed and an open-ended
// programme.
TEST_F(RetentionTest, SourceStatistics) {
  auto empty = read_guide_source_statistics(db(), "g1");
  ASSERT_TRUE(empty.has_value()) << empty.error().code;
  EXPECT_EQ(*empty, (GuideSourceStatistics{1, 1, 1, 0, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt}));
  // Absent instants are left out of the JSON altogether, not written as null.
  EXPECT_EQ(record::write_text(*empty),
            R"({"sourceRevision":1,"publishedRevision":1,"channelCount":1,"programCount":0,"unknownEndCount":0})");
  store_program(0, 0, 60'000);
  store_program(1, 120'000, std::nullopt);
  const auto stored = read_guide_source_statistics(db(), "g1").value();
  EXPECT_EQ(stored.first_start_ms, kNow);
  EXPECT_EQ(stored.last_start_ms, kNow + 120'000);
  // The last stop belongs to the first programme, as the later one has none. It can therefore lie
  // before the last start: 60,000 against 120,000 ms after kNow.
  EXPECT_EQ(stored.last_stop_ms, kNow + 60'000);
  EXPECT_EQ(stored.unknown_end_count, 1);
  // An unknown source is reported as a failed database operation, while a blank id is refused as
  // an invalid field.
  EXPECT_EQ(code_of(read_guide_source_statistics(db(), "gone")), "guide-database-operation-failed");
  EXPECT_EQ(code_of(read_guide_source_statistics(db(), " ")), "guide-invalid-field");
}

// A url source with a current projection and a programme still to come.
class HttpCacheTest : public RetentionTest {
 protected:
  // The order matters: the programme must be there before the interest and the record are
  // computed, and the record before the cache row, because a cache row is only usable beside a
  // schedule that is still current.
  void SetUp() override {
    RetentionTest::SetUp();
    store_program(0, 0, 3'600'000);
    auto at = scope();
    auto interest = retention_interest(at, source_channel_ids(db(), "g1").value(), nullptr, nullptr, never_, nullptr);
    RetainedGuide retained;
    retained.interest = interest->interest;
    retained.authority_stamp = interest->authority_stamp;
    retained.identity_complete = true;
    retained.input_programs = 1;
    ASSERT_EQ(code_of(upsert_guide_projection(db(), at, retained, 1)), "ok");
    ASSERT_EQ(code_of(write_guide_http_cache(db(), source(), 1, {"\"v1\"", "Sat, 19 Dec 2026 06:00:00 GMT"}, kNow)),
              "ok");
  }
  GuideSource source() { return scope().source; }
  // Separates two outcomes: a read that fails is reported as a test failure, while a row that
  // exists but may not be used comes back as nullopt without an error.
  std::optional<GuideHttpCacheEntry> entry() {
    auto read = read_guide_http_cache(db(), source());
    EXPECT_TRUE(read.has_value()) << read.error().code;
    return read ? *read : std::nullopt;
  }
  // Plays a "not modified" answer. `used` is the row the request was made with, `response` the
  // validators that came back, and `now` the time of the answer. The scope is always built at
  // kNow, so moving `now` tests the expiry rule alone.
  std::string confirm(const GuideHttpCacheEntry& used, const HttpValidators& response, std::int64_t now = kNow) {
    return code_of(apply_guide_http_cache(db(), scope(), nullptr, used, response, now, never_));
  }
};

// A row that does not fit the source is ignored, so the next request would be unconditional. A row
// whose content is malformed is an error instead.
TEST_F(HttpCacheTest, ARowIsUsedOnlyWhileItMatchesTheSourceExactly) {
  ASSERT_TRUE(entry().has_value());
  EXPECT_EQ(entry()->validators.etag, "\"v1\"");
  // The row is tied to the source's revision, address and http permission, needs at least one
  // validator, and needs the programmes it vouches for: a "not modified" answer is no use when
  // there is nothing stored to keep.
  const char* unusable[] = {
      "UPDATE guide_source SET revision=2",                     // committed again since
      "UPDATE guide_http_cache SET etag=NULL,last_modified=NULL",  // no validator
      "UPDATE guide_source SET location='https://example.test/other.xml'",
      "UPDATE guide_source SET allow_http=1",
      "DELETE FROM guide_program",
  };
  for (const char* change : unusable) {
    exec(db(), "SAVEPOINT change");
    exec(db(), change);
    EXPECT_EQ(entry(), std::nullopt) << change;
    exec(db(), "ROLLBACK TO change;RELEASE change");
  }
  // 1,025 bytes is over the length allowed for a validator. The read reports that as a database
  // failure, while the write below names the validator.
  exec(db(), "UPDATE guide_http_cache SET schema_version=1,etag='" + std::string(1025, 'e') + "'");
  EXPECT_EQ(code_of(read_guide_http_cache(db(), source())), "guide-database-operation-failed");
  // The C++ escape puts a real tab into the stored text. Control characters are not allowed in a
  // validator, and neither are the non-ASCII bytes tried in the write below.
  exec(db(), "UPDATE guide_http_cache SET etag='a\tb'");
  EXPECT_EQ(code_of(read_guide_http_cache(db(), source())), "guide-validator-invalid");

  EXPECT_EQ(code_of(write_guide_http_cache(db(), source(), 1, {std::string(1025, 'e'), std::nullopt}, kNow)),
            "guide-validator-invalid");
  EXPECT_EQ(code_of(write_guide_http_cache(db(), source(), 1, {"a\xc3\xa9", std::nullopt}, kNow)),
            "guide-validator-invalid");
  EXPECT_EQ(code_of(write_guide_http_cache(db(), source(), 1, {}, database::kGuideInstantMax + 1)),
            "guide-invalid-instant");
  exec(db(), "DELETE FROM guide_source WHERE id='g1'");
  // Nothing here deletes from the cache table directly; the row goes together with its source.
  EXPECT_EQ(count_of(db(), "SELECT count(*) FROM guide_http_cache"), 0);
}

// Follows one row through two accepted answers and then every refusal, each of which has to leave
// the row as it was.
TEST_F(HttpCacheTest, NotModifiedAnswersMergeTheValidatorsOrAreRefused) {
  const auto used = *entry();
  ASSERT_EQ(confirm(used, {}, kNow + 1), "ok");  // no new validators: the stored ones stay
  // Read again because an accepted answer updates the row, and the next answer has to name the row
  // as it now stands.
  auto kept = *entry();
  EXPECT_EQ(kept.validators, used.validators);
  ASSERT_EQ(confirm(kept, {"\"v2\"", std::nullopt}, kNow + 2), "ok");
  // Validators merge one by one: the new etag replaces the old, and the missing Last-Modified
  // keeps its stored value.
  EXPECT_EQ(entry()->validators, (HttpValidators{"\"v2\"", used.validators.last_modified}));
  EXPECT_EQ(count_of(db(), "SELECT checked_ms FROM guide_http_cache"), kNow + 2);

  const auto current = *entry();
  EXPECT_EQ(confirm(used, {}), "guide-stale-revision");  // the row moved on since the request
  // The only programme stops exactly one hour after kNow. At that instant nothing is running or to
  // come, so keeping the stored guide would keep an expired one.
  EXPECT_EQ(confirm(current, {}, kNow + 3'600'000), "guide-not-modified-cache-expired");
  std::atomic<bool> cancelled{true};
  // The code here is spelled "canceled", unlike the "guide-cancelled" of the retention calls;
  // callers that match on codes have to know both.
  EXPECT_EQ(code_of(apply_guide_http_cache(db(), scope(), nullptr, current, {}, kNow, cancelled)), "canceled");
  // Kept from before the setting changes. The same answer then fails as stale with this scope and
  // as disabled with a new one, so the two checks are told apart.
  const auto at = scope();
  exec(db(), "UPDATE metadata SET automatic_guide_updates=0");
  EXPECT_EQ(code_of(apply_guide_http_cache(db(), at, nullptr, current, {}, kNow, never_)),
            "guide-retention-scope-stale");
  EXPECT_EQ(confirm(current, {}), "guide-refresh-disabled");
  exec(db(), "UPDATE metadata SET automatic_guide_updates=1;UPDATE guide_projection_v1 SET identity_complete=0");
  // A record made with incomplete identities cannot be renewed by a "not modified" answer; the
  // guide has to be fetched in full to be projected again.
  EXPECT_EQ(confirm(current, {}), "guide-projection-refetch-required");
  EXPECT_EQ(count_of(db(), "SELECT checked_ms FROM guide_http_cache"), kNow + 2);  // failures write nothing
  // Autocommit means that no transaction was left open by the failed calls on this connection.
  EXPECT_TRUE(db().autocommit());
}

// The cleanup over the stored guide: news.one is of interest (mapped), "spare" is not.
class PlanTest : public RetentionTest {
 protected:
  // Four programmes, of which ordinal 1 alone should survive: 0 ended before the window, 2 starts
  // nine days after noon and so past the eight-day end, and 3 is on at kNow but on a channel
  // without interest. The cache table is a stub with just the key column, enough to see its row
  // removed.
  void SetUp() override {
    RetentionTest::SetUp();
    exec(db(), "INSERT INTO guide_channel VALUES('g1','spare','[\"Spare\"]','spare');"
               "CREATE TABLE guide_http_cache(source_id TEXT PRIMARY KEY);INSERT INTO guide_http_cache VALUES('g1');");
    store_program(0, -3 * kDay, -3 * kDay + 60'000);  // before the window
    store_program(1, 0, 3'600'000);                    // kept
    store_program(2, 9 * kDay, 9 * kDay + 60'000);     // after the window
    exec(db(), "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) "
               "VALUES('g1',3,'spare'," + std::to_string(kNow) + "," + std::to_string(kNow + 60'000) + ",'t','t')");
  }
  RetentionPlan plan() {
    auto planned = plan_guide_retention(db(), kNow, nullptr, never_);
    EXPECT_TRUE(planned.has_value()) << planned.error().code;
    return planned ? std::move(*planned) : RetentionPlan{};
  }
  // The callback at the end can stop the apply by returning an error; here it lets it through.
  std::string apply(const RetentionPlan& planned) {
    return code_of(apply_guide_retention(db(), planned, never_, [] { return Result<void>{}; }));
  }
};

// Plans, applies and plans again. The second round shows that the cleanup settles: once the record
// is there and nothing is left to delete, applying changes no revision.
TEST_F(PlanTest, DeletesOutsideTheWindowAndInterestAndRecordsTheProjection) {
  const auto planned = plan();
  ASSERT_EQ(planned.entries.size(), 1u);
  // Deletions are named by programme ordinal, in ascending order.
  EXPECT_EQ(planned.entries[0].deletions, (std::vector<std::int64_t>{0, 2, 3}));
  EXPECT_EQ(record::write_text(planned.counts),
            R"({"sourcesChanged":1,"programsBefore":4,"programsAfter":1,"programsRemoved":3,"headersRetained":2})");
  EXPECT_EQ(count_of(db(), "SELECT count(*) FROM guide_program"), 4);  // the plan writes nothing
  const auto guide_revision = count_of(db(), "SELECT revision FROM guide_meta");
  ASSERT_EQ(apply(planned), "ok");
  EXPECT_EQ(count_of(db(), "SELECT count(*) FROM guide_program WHERE ordinal=1"), 1);
  EXPECT_EQ(count_of(db(), "SELECT count(*) FROM guide_program"), 1);
  // Packs two columns into one number: 22 means that both the revision and the published revision
  // went from 1 to 2.
  EXPECT_EQ(count_of(db(), "SELECT revision*10+published_revision FROM guide_source WHERE id='g1'"), 22);
  // The cached validators vouched for the guide as it was before the cleanup, so they are removed
  // with the change.
  EXPECT_EQ(count_of(db(), "SELECT count(*) FROM guide_http_cache"), 0);
  EXPECT_EQ(count_of(db(), "SELECT revision FROM guide_meta"), guide_revision + 1);
  // The input count is 4, the programmes stored before the cleanup, and the retained count is 1.
  EXPECT_EQ(read_guide_projection_summary(db(), "g1").value(),
            (ProjectionSummary{1, 20'000 * kDay - 7'200'000, 20'000 * kDay + 691'200'000, 2, 4, 1, true}));

  // Now nothing to delete and a record present: no change, nothing touched, the scope still checked.
  const auto again = plan();
  EXPECT_EQ(again.counts.sources_changed, 0u);
  EXPECT_FALSE(again.entries[0].change());
  // A plan without changes is still verified against the database; it merely reports that it has
  // nothing to delete.
  EXPECT_EQ(verify_retention_plan(db(), again).value().deletes, false);
  ASSERT_EQ(apply(again), "ok");
  EXPECT_EQ(count_of(db(), "SELECT revision FROM guide_source WHERE id='g1'"), 2);
  EXPECT_EQ(count_of(db(), "SELECT revision FROM guide_meta"), guide_revision + 1);
}

// Each way a cleanup can be refused, from a changed catalog to a broken stored row.
TEST_F(PlanTest, AStaleScopeOrAMissingIdentityChangesNothing) {
  const auto planned = plan();
  exec(db(), "UPDATE metadata SET catalog_revision=catalog_revision+1");
  EXPECT_EQ(code_of(verify_retention_plan(db(), planned)), "guide-retention-scope-stale");
  EXPECT_EQ(apply(planned), "guide-retention-scope-stale");
  EXPECT_EQ(count_of(db(), "SELECT count(*) FROM guide_program"), 4);
  EXPECT_EQ(count_of(db(), "SELECT revision FROM guide_source WHERE id='g1'"), 1);
  EXPECT_TRUE(db().autocommit());

  std::atomic<bool> cancelled{true};
  EXPECT_EQ(code_of(plan_guide_retention(db(), kNow, nullptr, cancelled)), "guide-cancelled");
  // Plans anew, because the earlier plan is stale by now and would be refused for that before the
  // cancellation could show.
  EXPECT_EQ(code_of(apply_guide_retention(db(), plan(), cancelled, [] { return Result<void>{}; })), "guide-cancelled");
  // An error from the callback becomes the result of the apply, code unchanged.
  EXPECT_EQ(code_of(apply_guide_retention(db(), plan(), never_, [] { return fail("sqlite-maintenance-busy"); })),
            "sqlite-maintenance-busy");

  // This address makes the source depend on the crosswalk. Without identities the interest is
  // incomplete, and deleting by it could remove programmes that are in use, so the plan stops.
  exec(db(), "UPDATE guide_source SET location='" + std::string(settings::kDefaultGuideSourceAddress) + "'");
  EXPECT_EQ(code_of(plan_guide_retention(db(), kNow, nullptr, never_)), "guide-retention-identity-unavailable");
  exec(db(), "UPDATE guide_program SET categories_json='oops' WHERE ordinal=1");
  // Empty, but present: that satisfies the identity requirement, so planning gets as far as the
  // damaged categories of the stored programme.
  const CrosswalkIdentities identities;
  EXPECT_EQ(code_of(plan_guide_retention(db(), kNow, &identities, never_)), "guide-invalid-category");
}

// Stored rows go through the import's own limits: a guide that breaks one is refused by the
// plan, and nothing is planned or changed for it.
TEST_F(PlanTest, AStoredGuideBreakingAnImportLimitIsRefused) {
  // Builds a JSON array of 33 names, "n0" to "n32", which is more than a channel may have.
  std::string names = "[";
  for (int i = 0; i < 33; ++i) names += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  names += "]";
  // The plan runs its own read transaction, so each case is undone by hand.
  const std::string spare_names = "UPDATE guide_channel SET names_json='[\"Spare\"]' WHERE id='spare'";
  const struct {
    std::string change;
    std::string undo;
    const char* code;
  } cases[] = {
      {"UPDATE guide_channel SET names_json='[]' WHERE id='spare'", spare_names, "guide-invalid-channel"},
      {"UPDATE guide_channel SET names_json='" + names + "' WHERE id='spare'", spare_names, "guide-invalid-channel"},
      {"UPDATE guide_program SET title='' WHERE ordinal=1", "UPDATE guide_program SET title='t' WHERE ordinal=1",
       "guide-invalid-field"},
  };
  for (const auto& [change, undo, code] : cases) {
    exec(db(), change);
    EXPECT_EQ(code_of(plan_guide_retention(db(), kNow, nullptr, never_)), code) << change;
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM guide_program"), 4) << change;
    EXPECT_EQ(count_of(db(), "SELECT revision FROM guide_source WHERE id='g1'"), 1) << change;
    // No record may appear either, since it would mark the refused guide as projected.
    EXPECT_FALSE(read_guide_projection_summary(db(), "g1").value().has_value()) << change;
    EXPECT_TRUE(db().autocommit()) << change;
    exec(db(), undo);
  }
  // The undo statements restored a guide the plan accepts, so the refusals came from the changes
  // alone.
  EXPECT_EQ(plan().entries.size(), 1u);
}

// A source that has channels but no projection record still has to get one, so its entry counts as
// a change although no programme goes.
TEST_F(PlanTest, ASourceWithChannelsAndNoRecordIsAChangeEvenWithNothingToDelete) {
  exec(db(), "DELETE FROM guide_program WHERE ordinal<>1");
  const auto planned = plan();
  EXPECT_TRUE(planned.entries[0].deletions.empty());
  EXPECT_TRUE(planned.entries[0].change());
  ASSERT_EQ(apply(planned), "ok");
  // Writing just the record raises the revision too, as a deletion would.
  EXPECT_EQ(count_of(db(), "SELECT revision FROM guide_source WHERE id='g1'"), 2);
  const auto summary = read_guide_projection_summary(db(), "g1").value();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->input_programs, 1);
  EXPECT_EQ(summary->retained_programs, 1);
}

// With no sources there are no entries and all counts are zero, and applying such a plan succeeds.
TEST_F(PlanTest, WithoutSourcesThePlanIsEmptyAndTheMaintenanceRunsTheSteps) {
  exec(db(), "DELETE FROM guide_source");
  const auto empty = plan();
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.counts, RetentionCounts{});
  EXPECT_EQ(apply(empty), "ok");
}

// Runs the same plan through the storage maintenance instead of applying it on a connection of the
// test.
TEST_F(PlanTest, TheStorageMaintenanceAppliesThePlan) {
  // The fixture's connection and the one used for planning are both closed before the maintenance
  // starts, so the test itself holds no connection to the file while it runs. The result is read
  // through a new one.
  db_.reset();
  std::unique_ptr<Connection> reader = std::make_unique<Connection>(open_raw(directory_.database()));
  auto planned = plan_guide_retention(*reader, kNow, nullptr, never_);
  ASSERT_TRUE(planned.has_value()) << planned.error().code;
  reader.reset();
  // The plan is moved into shared, constant ownership, so the steps can keep it alive and cannot
  // alter it.
  auto steps = guide_retention_steps(std::make_shared<const RetentionPlan>(std::move(*planned)));
  auto report = database::run_guide_retention_maintenance(directory_.storage(), steps, never_,
                                                          [] { return Result<void>{}; });
  ASSERT_TRUE(report.has_value()) << report.error().code;
  EXPECT_EQ(report->value.programs_removed, 3u);
  EXPECT_FALSE(report->fatal_verification.has_value());
  Connection after = open_raw(directory_.database());
  EXPECT_EQ(count_of(after, "SELECT count(*) FROM guide_program"), 1);
}

// Which page figures are written depends on the compaction status, so each status is checked
// against its exact text.
TEST(GuideRetentionResult, CompactionWrittenByItsStatus) {
  using database::Compaction;
  // 10 pages of 4,096 bytes make the 40,960 bytes of the file.
  const database::PageStats pages{4096, 10, 2, 40960};
  GuideRetentionResult result;
  result.maintenance.value = {1, 4, 1, 3, 2};
  result.maintenance.compaction = Compaction{Compaction::Status::Skipped, {}, pages, {}, {}};
  result.root_generation = 3;
  EXPECT_EQ(write_guide_retention_result(result),
            R"({"maintenance":{"value":{"sourcesChanged":1,"programsBefore":4,"programsAfter":1,"programsRemoved":3,)"
            R"("headersRetained":2},"compaction":{"status":"skipped","pages":{"pageSize":4096,"pages":10,)"
            R"("freePages":2,"fileBytes":40960}},"fatalVerification":null},"rootGeneration":3,"quarantined":false,)"
            R"("quarantineError":null})");
  // Compacted writes figures before and after; deferred writes its reason and a null "pages";
  // failed writes its reason, the figures before, and a null "after". The missing figures are
  // written as null here, not left out.
  const struct {
    Compaction compaction;
    std::string_view written;
  } cases[] = {
      {{Compaction::Status::Compacted, {}, {}, pages, pages},
       R"({"status":"compacted","before":{"pageSize":4096,"pages":10,"freePages":2,"fileBytes":40960},)"
       R"("after":{"pageSize":4096,"pages":10,"freePages":2,"fileBytes":40960}})"},
      {{Compaction::Status::Deferred, "sqlite-maintenance-busy", {}, {}, {}},
       R"({"status":"deferred","reason":"sqlite-maintenance-busy","pages":null})"},
      {{Compaction::Status::Failed, "sqlite-maintenance-deadline", {}, pages, {}},
       R"({"status":"failed","reason":"sqlite-maintenance-deadline","before":{"pageSize":4096,"pages":10,)"
       R"("freePages":2,"fileBytes":40960},"after":null})"},
  };
  for (const auto& c : cases) {
    result.maintenance.compaction = c.compaction;
    const auto text = write_guide_retention_result(result);
    // The trailing comma makes sure the compaction object ends where expected and is followed by
    // another member.
    EXPECT_NE(text.find(std::string(R"("compaction":)") + std::string(c.written) + ","), std::string::npos) << text;
  }
  // The three failure fields, null or false so far, now carry values, and the two texts have to
  // come out as JSON strings.
  result.quarantined = true;
  result.quarantine_error = "sqlite-integrity-failed";
  result.maintenance.fatal_verification = "digest changed";
  EXPECT_NE(write_guide_retention_result(result).find(
                R"("fatalVerification":"digest changed"},"rootGeneration":3,"quarantined":true,)"
                R"("quarantineError":"sqlite-integrity-failed"})"),
            std::string::npos);
}

// Checks the window test by itself, on a scope with nothing but an instant set.
TEST(RetentionWindowCheck, AScopeOfOneDayHoldsUntilTheNextMidnight) {
  RetentionScope scope;
  scope.instant = 20'000 * kDay + kDay - 60'000;  // 23:59 UTC
  const std::int64_t midnight = 20'001 * kDay;
  // The next midnight is still accepted, which gives work begun just before it a chance to finish;
  // one millisecond later it is stale. The lower edge is the start of the scope's own day.
  EXPECT_EQ(code_of(check_retention_window(scope, midnight)), "ok");
  EXPECT_EQ(code_of(check_retention_window(scope, midnight + 1)), "guide-retention-window-stale");
  EXPECT_EQ(code_of(check_retention_window(scope, 20'000 * kDay - 1)), "guide-retention-window-stale");
  // An instant outside the allowed range has its own code and is not reported as a stale window.
  EXPECT_EQ(code_of(check_retention_window(scope, database::kGuideInstantMax + 1)), "guide-invalid-instant");
}

}  // namespace
}  // namespace zorvex::guide
