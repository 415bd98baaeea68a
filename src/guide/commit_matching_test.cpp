// The commit's matching: which guide channel a catalog channel gets (alias, provider id, feed
// catalog; never a changed mapping), and the commit with matching over a ready database: the
// counts, the conditional commit that stores nothing for a guide of no use, the catalog revision
// text, proposed sources and cancellation.
#include "guide/commit_matching.h"

#include <gtest/gtest.h>

#include <limits>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "common/settings.h"
#include "database/test_support.h"
#include "guide/retention_scope.h"
#include "guide/guide_test_support.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::testing::count_of;
using database::testing::exec;
using database::testing::open_raw;
using database::testing::ScratchDirectory;

constexpr std::int64_t kCommitDay = 86'400'000;
constexpr std::int64_t kCommitNow = 20'000 * kCommitDay + 12 * 3'600'000;  // noon UTC
constexpr std::string_view kBingeArena = "15451";  // Arena.au@SD on the mirror's Binge/epg

// Each candidate belongs to source s1, the source named in the matcher's single alias, so the id
// alone decides whether the alias applies.
CandidateChannel commit_candidate(std::string id, std::optional<std::string> provider, bool mapped = false) {
  return {std::move(id), "s1", std::move(provider), mapped};
}

// Each row isolates one rule or one clash between rules. A row expects nullopt when no rule names
// a channel of the guide, or when one rule names two.
TEST(MatchGuideChannel, FirstRuleThatNamesOneChannelWins) {
  // The location picks out which feed's own ids apply. Rows with nullopt show what still matches
  // when the guide's address is not known.
  const std::string binge = std::string(settings::kGuideMirrorBase) + "Binge/epg.xml";
  const struct {
    const char* what;
    std::set<std::string, std::less<>> guide_ids;
    std::optional<std::string> location;
    CandidateChannel channel;
    std::optional<std::string> match;
  } cases[] = {
      {"the provider id is a guide channel", {"A.us", "B.us"}, std::nullopt, commit_candidate("c", "A.us"), "A.us"},
      {"an alias names another channel and wins", {"A.us", "B.us"}, std::nullopt, commit_candidate("aliased", "A.us"),
       "B.us"},
      {"an alias needs no provider id", {"B.us"}, std::nullopt, commit_candidate("aliased", ""), "B.us"},
      {"an empty provider id matches nothing", {"A.us"}, binge, commit_candidate("c", ""), std::nullopt},
      {"no provider id", {"A.us"}, binge, commit_candidate("c", std::nullopt), std::nullopt},
      {"ids are compared byte for byte", {"A.us"}, std::nullopt, commit_candidate("c", "a.us"), std::nullopt},
      {"the feed's own id for a keyed identity", {std::string(kBingeArena), "x"}, binge,
       commit_candidate("c", "Arena.au@SD"), std::string(kBingeArena)},
      {"the bare identity of a main feed, wherever the guide is", {"Arena.au"}, std::nullopt,
       commit_candidate("c", "Arena.au@SD"), "Arena.au"},
      {"two channels of the guide named by the feed catalog: none", {std::string(kBingeArena), "Arena.au"},
       binge, commit_candidate("c", "Arena.au@SD"), std::nullopt},
      {"the keyed provider id itself before the feed catalog", {std::string(kBingeArena), "Arena.au@SD"},
       binge, commit_candidate("c", "Arena.au@SD"), "Arena.au@SD"},
  };
  for (const auto& c : cases) {
    // The alias for (s1, aliased) is present in every row, so a candidate with the id "c" also
    // shows that somebody else's alias leaves it alone.
    CommitMatcher matcher{{{{"s1", "aliased"}, "B.us"}}, c.guide_ids, c.location};
    EXPECT_EQ(match_guide_channel(matcher, c.channel), c.match) << c.what;
  }
}

// Catalog s1: c1 (provider p1) mapped to g1/news.one, c2 (A.us), c3 (zzz) unmapped. Guide
// source g1 (url, revision 1) and g2 (url, revision 0, nothing mapped).
class CommitImportTest : public ::testing::Test {
 protected:
  // The ready database already holds s1, c1 and g1. The rest is added here over a raw connection,
  // which the tests also use to read back what a commit stored.
  void SetUp() override {
    archives::testing::make_ready_database(directory_);
    db_ = std::make_unique<Connection>(open_raw(directory_.database()));
    // SQLite keeps foreign key enforcement per connection, so this connection has to switch it on
    // itself before it writes.
    exec(*db_,
         "PRAGMA foreign_keys=ON;"
         "UPDATE guide_source SET revision=1,published_revision=1 WHERE id='g1';"
         "INSERT INTO guide_source(id,name,location,kind,allow_http,revision) "
         "VALUES('g2','Two','https://example.test/two.xml','url',0,0);"
         "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) "
         "VALUES('c2','s1','A.us','A','news',1),('c3','s1','zzz','Z','news',2);"
         "INSERT INTO guide_mapping VALUES('s1','c1','g1','news.one');");
  }
  Connection& db() { return *db_; }
  // Builds the scope from the source row as it stands at the call. A test that edits the row first
  // gets a matching scope, and one that edits it afterwards gets a stale one on purpose.
  ImportContext context(std::string_view source) {
    auto built = require_guide_source(db(), source, kCommitNow);
    EXPECT_TRUE(built.has_value()) << built.error().code;
    // EXPECT_TRUE does not end the test, so a failed scope falls back to an empty one and is not
    // dereferenced.
    return {built ? *built : RetentionScope{}, std::nullopt, nullptr, false, false};
  }
  // Gives each id one channel and one programme of an hour that starts at kCommitNow, the same
  // instant the scopes are taken for.
  static ParsedGuide guide(std::vector<std::string> ids) {
    ParsedGuide parsed;
    for (auto& id : ids) {
      // The id is copied into the programme before it is moved into the channel. In the other
      // order the programme would read a moved-from string.
      parsed.programs.push_back({id, kCommitNow, kCommitNow + 3'600'000, "Now", std::nullopt, {}});
      parsed.channels.push_back({std::move(id), {"Name"}});
    }
    return parsed;
  }
  // Without a catalog revision the commit is unconditional. With one, the revision must be
  // current, and a guide of no use is skipped.
  Result<GuideCommitOutcome> commit(const ImportContext& at, const ParsedGuide& parsed,
                                    std::optional<std::string> catalog = std::nullopt) {
    return commit_guide_import(db(), at, catalog, parsed, kCommitNow, never_);
  }
  // Lists the mappings in channel order as "channel>source/guide channel", each followed by a
  // space, so one string comparison also catches an extra or a lost row.
  std::string mappings() {
    std::string listed;
    auto rows = db().prepare("SELECT app_channel_id,guide_source_id,xmltv_channel_id FROM guide_mapping ORDER BY 1");
    // A failed prepare or step ends the listing early, so it surfaces as a mismatch in the
    // comparison.
    while (rows && rows->step().value_or(false)) {
      listed += rows->column_text(0).value() + ">" + rows->column_text(1).value() + "/" +
                rows->column_text(2).value() + " ";
    }
    return listed;
  }
  std::int64_t revision_of(std::string_view source) {
    return count_of(db(), "SELECT revision FROM guide_source WHERE id='" + std::string(source) + "'");
  }

  ScratchDirectory directory_;
  std::unique_ptr<Connection> db_;
  std::atomic<bool> never_{false};
};

TEST_F(CommitImportTest, MapsTheUnmappedAndKeepsEveryExistingMapping) {
  // The guide also carries c1's provider id: c1 stays mapped to news.one.
  auto outcome = commit(context("g1"), guide({"news.one", "A.us", "p1"}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
  // Of the three live channels, c2 gets its mapping through A.us, c3 is the one unmatched because
  // zzz is not in the guide, and c1 is the one preserved.
  EXPECT_EQ(*outcome, (GuideCommitOutcome{2, 1, 1, 1, true}));
  EXPECT_EQ(mappings(), "c1>g1/news.one c2>g1/A.us ");
  EXPECT_EQ(revision_of("g1"), 2);
  // All three programmes are stored, including the one of p1, which no channel is mapped to.
  EXPECT_EQ(count_of(db(), "SELECT count(*) FROM guide_program WHERE guide_source_id='g1'"), 3);
  // The published revision has to move from 1 to 2 together with the source's own revision.
  EXPECT_EQ(count_of(db(), "SELECT published_revision FROM guide_projection_v1 WHERE source_id='g1'"), 2);
}

TEST_F(CommitImportTest, ConditionalCommitStoresNothingForAGuideOfNoUse) {
  // Nothing is mapped to g2 and no channel has the provider id "unrelated", so storing this guide
  // would serve no channel.
  const ImportContext at = context("g2");
  const std::string catalog = at.scope.catalog_revision;
  auto skipped = commit(at, guide({"unrelated"}), catalog);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().code;
  // unmatched: the unmapped live channels (c2, c3); preserved: the mapped one (c1).
  EXPECT_EQ(*skipped, (GuideCommitOutcome{0, 0, 2, 1, false}));
  EXPECT_EQ(revision_of("g2"), 0);
  EXPECT_EQ(count_of(db(), "SELECT count(*) FROM guide_channel WHERE guide_source_id='g2'"), 0);

  // The same context still works because the skipped commit left g2 at revision 0. Adding A.us
  // gives c2 a match, and the whole guide is stored.
  auto committed = commit(at, guide({"unrelated", "A.us"}), catalog);
  ASSERT_TRUE(committed.has_value()) << committed.error().code;
  EXPECT_EQ(*committed, (GuideCommitOutcome{1, 1, 1, 1, true}));
  EXPECT_EQ(mappings(), "c1>g1/news.one c2>g2/A.us ");
}

TEST_F(CommitImportTest, AConfirmedMappingCountsAsMatchedAndPreserved) {
  // The mapping already says what matching would find, so there is nothing to write for c2, yet it
  // makes the guide useful enough to commit.
  exec(db(), "INSERT INTO guide_mapping VALUES('s1','c2','g2','A.us')");
  const ImportContext at = context("g2");
  auto outcome = commit(at, guide({"A.us"}), at.scope.catalog_revision);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
  // Preserved is 2 for c1 and c2, and unmatched is 1 for c3.
  EXPECT_EQ(*outcome, (GuideCommitOutcome{1, 1, 1, 2, true}));
}

TEST_F(CommitImportTest, TheExpectedCatalogRevisionIsCanonicalAndCurrent) {
  const ImportContext at = context("g2");
  // Only the plain decimal form is accepted: no leading zero, sign without need, space or trailing
  // letter. The last text is one above the largest 64-bit signed value.
  for (const char* text : {"007", "-0", "", "+5", "-", "5a", " 5", "9223372036854775808"}) {
    EXPECT_EQ(result_code(commit(at, guide({"A.us"}), text)), "catalog-revision-invalid") << text;
  }
  // A well-formed number that is one ahead of the database is stale, not invalid.
  const std::string newer = std::to_string(std::stoll(at.scope.catalog_revision) + 1);
  EXPECT_EQ(result_code(commit(at, guide({"A.us"}), newer)), "catalog-revision-stale");
  // The source changed after the scope was taken.
  exec(db(), "UPDATE guide_source SET revision=5 WHERE id='g2'");
  // The scope still carries revision 0 while the row holds 5. The catalog text is the scope's own,
  // so it is the source revision that refuses.
  EXPECT_EQ(result_code(commit(at, guide({"A.us"}), at.scope.catalog_revision)), "guide-stale-revision");
  EXPECT_EQ(mappings(), "c1>g1/news.one ");
}

TEST_F(CommitImportTest, ChecksBeforeTheTransactionRefuseWithoutWriting) {
  const ImportContext at = context("g2");
  // Only the copy of the scope is altered. The row of g2 stays at 0, so the refusal comes from the
  // value in the context.
  ImportContext exhausted = at;
  exhausted.scope.source.revision = std::numeric_limits<std::int64_t>::max();
  // Day 20,001 begins twelve hours after kCommitNow. That instant itself is still accepted, and
  // the next millisecond is not.
  const std::int64_t midnight = 20'001 * kCommitDay;  // after the scope's instant
  const struct {
    const char* what;
    const ImportContext& context;
    std::int64_t now;
    const char* code;
  } cases[] = {
      {"committed at the next UTC midnight", at, midnight, "ok"},
      {"one millisecond later the window is stale", at, midnight + 1, "guide-retention-window-stale"},
      {"a source revision that cannot rise", exhausted, kCommitNow, "guide-invalid-source-revision"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_code(commit_guide_import(db(), c.context, std::nullopt, guide({"A.us"}), c.now, never_)), c.code)
        << c.what;
    // The accepted row maps c2 and raises g2 to revision 1. Undoing that returns the database to
    // the state the shared scope was built from, so the next row fails only for its own reason.
    exec(db(), "DELETE FROM guide_mapping WHERE app_channel_id<>'c1'; DELETE FROM guide_channel WHERE "
               "guide_source_id='g2'; UPDATE guide_source SET revision=0 WHERE id='g2'");
  }
  ParsedGuide broken = guide({"A.us"});
  // The programme now refers to a channel that the guide does not list.
  broken.programs[0].channel_id = "nowhere";
  EXPECT_EQ(result_code(commit(at, broken)), "guide-unknown-channel");
  EXPECT_EQ(mappings(), "c1>g1/news.one ");
}

TEST_F(CommitImportTest, AProposedSourceIsInsertedAtRevisionOne) {
  // The source is not in the database yet and is proposed with revision 0; the commit itself
  // inserts it.
  GuideSource proposal{"new", "New", "https://g.test/new.xml", "url", false, 0, std::nullopt};
  auto scope = propose_retention_scope(db(), proposal, kCommitNow);
  ASSERT_TRUE(scope.has_value()) << scope.error().code;
  ImportContext at{*scope, std::nullopt, nullptr, false, false};
  // The commit is conditional and goes through because A.us matches c2.
  auto outcome = commit(at, guide({"A.us"}), scope->catalog_revision);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
  EXPECT_EQ(*outcome, (GuideCommitOutcome{1, 1, 1, 1, true}));
  EXPECT_EQ(revision_of("new"), 1);
  EXPECT_EQ(mappings(), "c1>g1/news.one c2>new/A.us ");
}

TEST_F(CommitImportTest, CancellationAndRefusedAliasesWriteNothing) {
  // The flag is already set when the call begins, so the commit has to notice it without any
  // change during the run.
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(result_code(commit_guide_import(db(), context("g2"), std::nullopt, guide({"A.us"}), kCommitNow, cancelled)),
            "guide-cancelled");
  // A document the retention decision accepts, for a source that is no url source.
  exec(db(), "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) "
             "VALUES('golf','s1','PGATour.us@SD','Golf','sports',3);"
             "UPDATE guide_source SET kind='file',location='" + std::string(settings::kAliasGuideAddress) +
                 "' WHERE id='g2'");
  // The entry repeats the provider id that the golf channel has in the catalog.
  const ReviewedAliases golf{1, std::string(settings::kAliasGuideAddress),
                              std::string(settings::kCrosswalkProvenanceAddress),
                              std::string(settings::kCrosswalkProvenanceSha256),
                              {{"s1", "golf", "PGATour.us@SD", "5de94dacb394a300099fa22a"}}};
  // Taken after the update, so the scope sees the file kind and the alias address.
  ImportContext at = context("g2");
  at.aliases = golf;
  // The guide does not list the provider id PGATour.us@SD itself, only the id that the alias
  // names.
  const ParsedGuide aliased = guide({"5de94dacb394a300099fa22a"});
  EXPECT_EQ(result_code(commit(at, aliased)), "guide-alias-source-refused");
  EXPECT_EQ(revision_of("g2"), 0);
  EXPECT_EQ(mappings(), "c1>g1/news.one ");
  // As a url source, the alias maps the channel.
  exec(db(), "UPDATE guide_source SET kind='url' WHERE id='g2'");
  // The kind has changed, so the scope is built again. The new context comes without aliases, and
  // they have to be set once more.
  at = context("g2");
  at.aliases = golf;
  auto outcome = commit(at, aliased);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
  EXPECT_EQ(mappings(), "c1>g1/news.one golf>g2/5de94dacb394a300099fa22a ");
}

}  // namespace
}  // namespace zorvex::guide
