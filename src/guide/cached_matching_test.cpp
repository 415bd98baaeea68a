// The cached matching over a ready main database: two published url guide sources (g1, g2) and
// catalog channels of source s1 inserted per test, with programmes placed around a fixed now.
#include "guide/cached_matching.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "common/settings.h"
#include "database/query_helpers.h"
#include "database/test_support.h"

namespace zorvex::guide {
namespace {

using database::testing::count_of;
using database::testing::exec;

// Milliseconds, the unit of every programme time and of the injected clock.
constexpr std::int64_t kHour = 3'600'000;
// The instant the injected clock answers. Programme times are written as offsets from it, so
// coverages come out exact to the millisecond.
constexpr std::int64_t kNow = 1'750'000'000'000;
// Has to equal the location the ready database already stores for g1: SetUp updates that row's
// revisions but not its address, and the scope check compares the two.
const std::string kL1 = "https://example.test/g.xml";
const std::string kL2 = "https://example.test/second.xml";

// Flattens any Result to one comparable text, "ok" or its error code, so a table can list
// successes and refusals side by side.
std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }
std::string ms(std::int64_t value) { return std::to_string(value); }

// Gives each test its own database at catalog revision 7 with an empty catalog. The helpers insert
// rows directly, and `run` matches over them with a request that agrees with the stored revisions
// unless the test changes it.
class CachedMatching : public ::testing::Test {
 protected:
  void SetUp() override {
    archives::testing::make_ready_database(directory_);
    db_ = std::make_unique<database::Connection>(database::testing::open_raw(directory_.database()));
    // The revisions set here (catalog 7, g1 at 2/2, g2 at 3/3) must stay in step with request()
    // and both_sources(), or every run is refused as stale. Deleting the ready database's channels
    // lets the tests assert exact counts. SQLite keeps the foreign key setting per connection, so
    // it is turned on for this one.
    exec(*db_,
         "PRAGMA foreign_keys=ON;"
         "UPDATE metadata SET catalog_revision=7;"
         "UPDATE guide_source SET revision=2,published_revision=2 WHERE id='g1';"
         "INSERT INTO guide_source VALUES('g2','Second','" + kL2 + "','url',0,3,NULL,3);"
         "DELETE FROM channel;");
  }

  // No provider id is stored as NULL and an empty one as '', two cases the matcher has to cope
  // with separately. Values are pasted into the SQL text, so ids used here must not contain a
  // single quote.
  void channel(const std::string& id, std::optional<std::string> provider) {
    exec(*db_, "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES('" + id + "','s1'," +
                   (provider ? "'" + *provider + "'" : "NULL") + ",'" + id + "','c',0)");
  }
  // The id also serves as the single entry of the JSON array in the third column, so it must need
  // no JSON escaping either.
  void guide_channel(const std::string& source, const std::string& id) {
    exec(*db_, "INSERT INTO guide_channel VALUES('" + source + "','" + id + "','[\"" + id + "\"]','" + id + "')");
  }
  // One programme of `channel` from `start` to `stop` (NULL when absent).
  void programme(const std::string& source, const std::string& id, std::int64_t start,
                 std::optional<std::int64_t> stop) {
    // The ordinal is the number of programmes already stored, giving 0, 1, 2 and so on across both
    // sources. That stays unique only while tests clear the whole table rather than single rows.
    exec(*db_, "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) "
               "VALUES('" + source + "',(SELECT count(*) FROM guide_program),'" + id + "'," + ms(start) + "," +
                   (stop ? ms(*stop) : "NULL") + ",'t','t')");
  }
  // The guide channel named need not be stored; one test maps to a channel that no guide has.
  void mapping(const std::string& app_channel, const std::string& source, const std::string& id) {
    exec(*db_, "INSERT INTO guide_mapping VALUES('s1','" + app_channel + "','" + source + "','" + id + "')");
  }

  // Each entry is id, location, expected source revision and expected published revision, equal to
  // what SetUp stored.
  static std::vector<CachedSource> both_sources() { return {{"g1", kL1, 2, 2}, {"g2", kL2, 3, 3}}; }
  // A request that passes the scope check as it stands. Tests alter one field of the returned copy
  // to provoke one outcome.
  CachedMatchRequest request(std::vector<CachedSource> sources = both_sources()) {
    CachedMatchRequest r;
    r.expected_catalog_revision = "7";
    r.sources = std::move(sources);
    r.clock = [] { return Result<std::int64_t>{kNow}; };
    return r;
  }
  // Calls the matcher that only computes a summary; nothing is stored, so a test can run it
  // repeatedly over the same rows.
  Result<CachedMatchSummary> run(const CachedMatchRequest& r, const CachedStop& stop = {}) {
    return match_cached_catalog(*db_, r, stop);
  }
  // app channel id → guide channel "source/id" of the new mappings.
  static std::map<std::string, std::string> decided(const CachedMatchSummary& summary) {
    // A map makes the comparison independent of the order in which the mappings were produced.
    std::map<std::string, std::string> out;
    for (const auto& m : summary.new_mappings) out[m.app_channel_id] = m.guide_source_id + "/" + m.xmltv_channel_id;
    return out;
  }

  std::unique_ptr<database::Connection> db_;
  database::testing::ScratchDirectory directory_;
};

// Validation takes no database, so these cases concern only the form of the request, not whether
// its sources exist.
TEST(CachedRequestValidation, RevisionTextsAndSourceFields) {
  const CachedSource good{"g1", "https://example.test/g.xml", 1, 1};
  // A revision must be the plain decimal form of a number from 0 to the largest signed 64-bit
  // value. "01" is refused although it would parse as 1, and 9223372036854775808 is refused for
  // being one too large.
  const struct {
    std::string revision;
    std::string code;
  } revisions[] = {
      {"0", "ok"}, {"9223372036854775807", "ok"}, {"", "catalog-revision-invalid"},
      {"00", "catalog-revision-invalid"}, {"01", "catalog-revision-invalid"}, {"+1", "catalog-revision-invalid"},
      {"-1", "catalog-revision-invalid"}, {"1.0", "catalog-revision-invalid"},
      {"9223372036854775808", "catalog-revision-invalid"}, {"10000000000000000000", "catalog-revision-invalid"},
  };
  for (const auto& c : revisions) EXPECT_EQ(code_of(validate_cached_request(c.revision, {good})), c.code) << c.revision;
  // Success carries the parsed number, and an empty source list is accepted. The fallback -1 can't
  // be mistaken for a valid revision.
  EXPECT_EQ(validate_cached_request("42", {}).value_or(-1), 42);

  // Changes one thing in a copy of the valid source, so the resulting code can be put down to that
  // change alone.
  const auto with = [&](auto change) {
    CachedSource source = good;
    change(source);
    return code_of(validate_cached_request("1", {source}));
  };
  // Lengths are counted in bytes, with the last accepted and first refused size side by side: 256
  // and 257 for the id, 16384 and 16385 for the location. The U+0085 literal is split in two
  // because a hex escape would otherwise swallow the digit that follows it.
  const struct {
    std::string label;
    std::function<void(CachedSource&)> change;
    std::string code;
  } sources[] = {
      {"id of 256 bytes", [](CachedSource& s) { s.id = std::string(256, 'a'); }, "ok"},
      {"id of 257 bytes", [](CachedSource& s) { s.id = std::string(257, 'a'); }, "guide-cache-match-scope-invalid"},
      {"id of spaces", [](CachedSource& s) { s.id = "   "; }, "guide-cache-match-scope-invalid"},
      {"id of no-break spaces", [](CachedSource& s) { s.id = "\xc2\xa0\xe3\x80\x80"; },
       "guide-cache-match-scope-invalid"},
      {"tab in id", [](CachedSource& s) { s.id = "g\t1"; }, "guide-cache-match-scope-invalid"},
      {"U+0085 in id", [](CachedSource& s) { s.id = "g\xc2\x85" "1"; }, "guide-cache-match-scope-invalid"},
      {"DEL in location", [](CachedSource& s) { s.location += "\x7f"; }, "guide-cache-match-scope-invalid"},
      {"location of 16384 bytes", [](CachedSource& s) { s.location = std::string(16'384, 'l'); }, "ok"},
      {"location of 16385 bytes", [](CachedSource& s) { s.location = std::string(16'385, 'l'); },
       "guide-cache-match-scope-invalid"},
      {"source revision 0", [](CachedSource& s) { s.expected_source_revision = 0; }, "guide-cache-match-scope-invalid"},
      {"published revision 0", [](CachedSource& s) { s.expected_published_revision = 0; },
       "guide-cache-match-scope-invalid"},
  };
  for (const auto& c : sources) EXPECT_EQ(with(c.change), c.code) << c.label;

  // Id and location must each be unique within the list; sharing either one is enough for a
  // refusal.
  EXPECT_EQ(code_of(validate_cached_request("1", {good, {"g2", good.location, 1, 1}})),
            "guide-cache-match-scope-invalid");  // same location, another id
  EXPECT_EQ(code_of(validate_cached_request("1", {good, {"g1", "https://example.test/other", 1, 1}})),
            "guide-cache-match-scope-invalid");  // same id
  // Ids and locations are all distinct, so the duplicate rules can't answer first. 1001 sources
  // exceed the limit, and dropping one leaves the largest accepted list.
  std::vector<CachedSource> many;
  for (int i = 0; i < 1001; ++i) many.push_back({"g" + std::to_string(i), "l" + std::to_string(i), 1, 1});
  EXPECT_EQ(code_of(validate_cached_request("1", many)), "guide-cache-match-limit");
  many.pop_back();
  EXPECT_EQ(code_of(validate_cached_request("1", many)), "ok");
}

TEST_F(CachedMatching, ScopeCheckRefusesWhatIsNotPublishedAsExpected) {
  // g2 comes first in every case below and must pass, which takes at least one stored guide
  // channel; the source 'empty' shows the refusal without one.
  guide_channel("g2", "x");
  // The numbers after 'url' or 'file' end in the revision and the published revision. Each row has
  // one disqualifying trait: a file source, never published, published behind its revision, or
  // published without channels.
  exec(*db_, "INSERT INTO guide_source VALUES('f','File','/tmp/f.xml','file',0,1,NULL,1);"
             "INSERT INTO guide_source VALUES('unpublished','U','https://example.test/u','url',0,1,NULL,NULL);"
             "INSERT INTO guide_source VALUES('behind','B','https://example.test/b','url',0,2,NULL,1);"
             "INSERT INTO guide_source VALUES('empty','E','https://example.test/e','url',0,1,NULL,1);");
  // Expectations that agree with the row are not enough. 'behind' is asked for with exactly its
  // stored 2 and 1 and is still stale, because the published revision must have caught up with the
  // source revision.
  const struct {
    std::int64_t catalog;
    CachedSource source;
    std::string code;
  } cases[] = {
      {7, {"g1", kL1, 2, 2}, "ok"},
      {8, {"g1", kL1, 2, 2}, "catalog-revision-stale"},
      {7, {"missing", kL1, 1, 1}, "guide-cache-unavailable"},
      {7, {"g1", kL2, 2, 2}, "guide-cache-match-scope-invalid"},  // stored elsewhere
      {7, {"f", "/tmp/f.xml", 1, 1}, "guide-cache-match-scope-invalid"},
      {7, {"g1", kL1, 1, 2}, "guide-stale-revision"},
      {7, {"g1", kL1, 2, 1}, "guide-stale-revision"},
      {7, {"unpublished", "https://example.test/u", 1, 1}, "guide-stale-revision"},
      {7, {"behind", "https://example.test/b", 2, 1}, "guide-stale-revision"},
      {7, {"empty", "https://example.test/e", 1, 1}, "guide-cache-unavailable"},
  };
  // The good g2 precedes the source under test, so a refusal shows that the check goes on past the
  // first source.
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(check_cached_scope(*db_, c.catalog, {{"g2", kL2, 3, 3}, c.source}, {})), c.code) << c.source.id;
  }
  // With no sources only the catalog revision is checked, and it is what a successful check
  // returns.
  EXPECT_EQ(check_cached_scope(*db_, 7, {}, {}).value_or(-1), 7);
}

// One channel per kind of decision, all settled in a single run, so the totals can be checked
// against the individual outcomes.
TEST_F(CachedMatching, DecisionsPerCandidate) {
  guide_channel("g2", "solo.g2");
  guide_channel("g1", "both");
  guide_channel("g2", "both");
  guide_channel("g1", "Arena.au@SD");  // the feed catalog's keyed form of Arena.au
  guide_channel("g1", "DDish4K.mn");
  guide_channel("g1", "DDish4K.mn@4K");  // the same identity twice in one source, by the feed catalog
  // "both" has a day ahead in g1 and an hour in g2.
  programme("g1", "both", kNow - kHour, kNow + 24 * kHour);
  // Both programmes are running now, and g1 reaches 23 hours further, well over the hour's lead
  // needed to decide e.two-sources.
  programme("g2", "both", kNow - kHour, kNow + kHour);
  channel("a.exact", "solo.g2");
  channel("b.none", std::nullopt);
  channel("c.empty", "");
  channel("d.unknown", "nowhere");
  channel("e.two-sources", "both");
  channel("f.feed", "Arena.au");
  // Reaches two guide channels of the same source. A schedule comparison doesn't choose within one
  // source, so this stays ambiguous and is counted as unmatched too.
  channel("g.same-source", "DDish4K.mn");
  channel("h.mapped", "solo.g2");
  // Deliberately differs from what h's provider id suggests (g2/solo.g2): an existing mapping is
  // kept, and disagreeing with the evidence is not what counts as a conflict.
  mapping("h.mapped", "g1", "both");

  auto summary = run(request());
  ASSERT_TRUE(summary.has_value()) << summary.error().code;
  EXPECT_EQ(decided(*summary), (std::map<std::string, std::string>{
                                   {"a.exact", "g2/solo.g2"}, {"e.two-sources", "g1/both"}, {"f.feed", "g1/Arena.au@SD"}}));
  EXPECT_EQ(summary->matched, 3);
  EXPECT_EQ(summary->unmatched, 4);  // b, c, d and the ambiguous g
  EXPECT_EQ(summary->ambiguous, 1);
  // Eight channels were inserted and h.mapped is left out of both counts, hence 3 + 4 = 7.
  EXPECT_EQ(summary->matched + summary->unmatched, 7);  // every unmapped live channel
  EXPECT_EQ(summary->preserved_mappings, 1);
  EXPECT_EQ(summary->checked_sources, 2);
  EXPECT_EQ(summary->catalog_revision, "7");
  EXPECT_EQ(summary->preserved_mapping_conflicts, 0);  // h's evidence names one channel
  EXPECT_EQ(count_of(*db_, "SELECT count(*) FROM guide_mapping"), 1);  // the matcher writes nothing

  // Evidence is only gathered from the sources named: without g1 the day-long schedule is not seen.
  auto only_g2 = run(request({{"g2", kL2, 3, 3}}));
  ASSERT_TRUE(only_g2.has_value()) << only_g2.error().code;
  // With g1 out of scope, g2/both is the single candidate left, so there is no tie to settle.
  EXPECT_EQ(decided(*only_g2).at("e.two-sources"), "g2/both");
}

// For mapped channels, a conflict means that the evidence reaches more than one guide channel. It
// is only counted, and the stored mapping stays.
TEST_F(CachedMatching, MappedChannelsCountConflictsAndNeverMatch) {
  guide_channel("g1", "dual");
  guide_channel("g2", "dual");
  guide_channel("g2", "single");
  programme("g1", "dual", kNow, kNow + 48 * kHour);  // a clear winner would decide an unmapped one
  channel("m1", "dual");
  channel("m2", "single");
  channel("m3", "dual");
  // m1 points at a guide channel that isn't stored, while m3 points at one of its own candidates;
  // both are conflicts because "dual" exists in g1 and g2.
  mapping("m1", "g2", "elsewhere");
  mapping("m2", "g2", "single");
  mapping("m3", "g1", "dual");
  // Neither the source 'other' nor the channel 'gone' is in the catalog, so preserved mappings are
  // counted from the mapping rows rather than through channels.
  exec(*db_, "INSERT INTO guide_mapping VALUES('other','gone','g1','x')");  // counts as preserved too

  auto summary = run(request());
  ASSERT_TRUE(summary.has_value()) << summary.error().code;
  EXPECT_TRUE(summary->new_mappings.empty());
  EXPECT_EQ(summary->matched + summary->unmatched + summary->ambiguous, 0);
  EXPECT_EQ(summary->preserved_mappings, 4);
  EXPECT_EQ(summary->mapping_conflict_assessment, "complete");
  EXPECT_EQ(summary->preserved_mapping_conflicts, 2);  // m1 and m3, whatever they are mapped to
  // Compares the whole text, which pins field order, the revision as a string, and the crosswalk
  // block a run without a crosswalk reports. The new mappings themselves are not part of this
  // text.
  EXPECT_EQ(record::write_text(*summary),
            R"({"catalogRevision":"7","matched":0,"unmatched":0,"ambiguous":0,"preservedMappings":4,)"
            R"("checkedSources":2,"mappingConflictAssessment":"complete","preservedMappingConflicts":2,)"
            R"("reviewedCrosswalk":{"status":"not-requested","code":null,"canonicalIdentities":0,)"
            R"("ambiguousIdentities":0,"cacheHit":false}})");
}

// The budget limits the visits to sources spent on already mapped channels. Running out costs the
// conflict count, never the matching of unmapped channels.
TEST_F(CachedMatching, AssessmentBudgetStopsOnlyTheAssessment) {
  guide_channel("g1", "dual");
  guide_channel("g2", "dual");
  guide_channel("g2", "later");
  channel("a1", "dual");
  channel("a2", "dual");
  channel("a3", "dual");
  channel("z.unmapped", "later");
  for (const char* id : {"a1", "a2", "a3"}) mapping(id, "g1", "dual");

  // a1 and a2 take two source visits each (the second finds the conflict), a3 the fifth and sixth.
  const struct {
    std::int64_t budget;
    // No value means the assessment was not finished. With a budget of 5, a1 and a2 are already
    // known conflicts, yet the partial count of 2 is withheld.
    std::optional<std::int64_t> conflicts;
  } cases[] = {{4, std::nullopt}, {5, std::nullopt}, {6, 3}};
  for (const auto& c : cases) {
    auto r = request();
    r.assessment_budget = c.budget;
    auto summary = run(r);
    ASSERT_TRUE(summary.has_value()) << summary.error().code;
    EXPECT_EQ(summary->preserved_mapping_conflicts, c.conflicts) << c.budget;
    EXPECT_EQ(summary->mapping_conflict_assessment, c.conflicts ? "complete" : "not-assessed") << c.budget;
    // Unmapped channels after the point where the assessment gave up are still matched.
    EXPECT_EQ(decided(*summary), (std::map<std::string, std::string>{{"z.unmapped", "g2/later"}})) << c.budget;
    if (!c.conflicts) {
      // An unfinished assessment is written as null, so a reader can tell it from a finished one
      // that found 0.
      EXPECT_NE(record::write_text(*summary).find(R"("preservedMappingConflicts":null)"), std::string::npos);
    }
  }
}

// A source's coverage is the unbroken run of programmes from now on, and the best must lead by at
// least an hour. Two hours against one decides for g1; a millisecond less leaves it undecided.
TEST_F(CachedMatching, ScheduleEvidence) {
  guide_channel("g1", "both");
  guide_channel("g2", "both");
  guide_channel("g1", "a");
  const struct {
    std::string label;
    // Pairs of start and stop in milliseconds; a missing stop is an open programme, which adds no
    // coverage and ends the run. In the open programme case g1 therefore counts one hour, not
    // nine, and ties with g2.
    std::vector<std::tuple<std::int64_t, std::optional<std::int64_t>>> first;  // g1's programmes
    std::vector<std::tuple<std::int64_t, std::optional<std::int64_t>>> second;  // g2's programmes
    std::string decided;  // "g1", "g2" or "" for undecided
  } cases[] = {
      {"a lead of exactly an hour", {{kNow - 1, kNow + 2 * kHour}}, {{kNow, kNow + kHour}}, "g1"},
      {"a lead of an hour less a millisecond", {{kNow, kNow + 2 * kHour - 1}}, {{kNow, kNow + kHour}}, ""},
      {"equal coverages", {{kNow, kNow + 5 * kHour}}, {{kNow, kNow + 5 * kHour}}, ""},
      {"the best covers nothing", {}, {}, ""},
      {"running without a stop covers 0", {{kNow - kHour, std::nullopt}}, {{kNow, kNow + kHour}}, "g2"},
      {"a one-millisecond gap ends the run",
       {{kNow, kNow + kHour}, {kNow + kHour + 1, kNow + 9 * kHour}}, {{kNow, kNow + 2 * kHour}}, "g2"},
      {"adjacent programmes join", {{kNow, kNow + kHour}, {kNow + kHour, kNow + 9 * kHour}},
       {{kNow, kNow + 2 * kHour}}, "g1"},
      {"an open programme ends the run", {{kNow, kNow + kHour}, {kNow + kHour, std::nullopt},
       {kNow + 2 * kHour, kNow + 9 * kHour}}, {{kNow, kNow + kHour}}, ""},
      {"what ended before now is ignored", {{kNow - 9 * kHour, kNow}}, {{kNow, kNow + kHour}}, "g2"},
      {"a later start is a gap", {{kNow + 1, kNow + 9 * kHour}}, {{kNow, kNow + kHour}}, "g2"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's schedule, which would otherwise add to this one's coverage. It
    // also restarts the ordinals at 0.
    exec(*db_, "DELETE FROM guide_program");
    for (const auto& [start, stop] : c.first) programme("g1", "both", start, stop);
    for (const auto& [start, stop] : c.second) programme("g2", "both", start, stop);
    // The outer result reports failure and the inner optional an undecided tie, so the two must be
    // checked separately.
    auto decision = decide_by_schedule(*db_, {{"g1", "both"}, {"g2", "both"}}, kNow, {});
    ASSERT_TRUE(decision.has_value()) << c.label << ": " << decision.error().code;
    EXPECT_EQ(*decision ? (*decision)->source_id : "", c.decided) << c.label;
  }

  exec(*db_, "DELETE FROM guide_program");
  // Nine hours against none would be a clear win, but both pairs belong to g1, and a schedule only
  // decides between different sources.
  programme("g1", "a", kNow, kNow + 9 * kHour);
  auto same_source = decide_by_schedule(*db_, {{"g1", "a"}, {"g1", "b"}}, kNow, {});
  ASSERT_TRUE(same_source.has_value());
  EXPECT_FALSE(same_source->has_value());
  // Seventeen pairs are one more than the comparison takes on; it then answers undecided, not an
  // error. The s sources have no programmes, so g1 would win by nine hours, and does once one pair
  // is dropped.
  std::vector<EvidencePair> seventeen{{"g1", "a"}};
  for (int i = 0; i < 16; ++i) seventeen.push_back({"s" + std::to_string(i), "a"});
  auto too_many = decide_by_schedule(*db_, seventeen, kNow, {});
  ASSERT_TRUE(too_many.has_value());
  EXPECT_FALSE(too_many->has_value());
  seventeen.pop_back();
  auto sixteen = decide_by_schedule(*db_, seventeen, kNow, {});
  ASSERT_TRUE(sixteen.has_value());
  EXPECT_EQ(*sixteen, (EvidencePair{"g1", "a"}));
}

// Both channels have provider ids that no stored guide channel carries, so each can be mapped only
// through its alias or the crosswalk.
TEST_F(CachedMatching, AliasesAndTheCrosswalkAreEvidence) {
  // Alias documents and the crosswalk are tied to guide sources by address, so the stored rows,
  // the request and the alias document must all use these same texts.
  const std::string alias_location(settings::kAliasGuideAddress);
  const std::string default_location(settings::kDefaultGuideSourceAddress);
  exec(*db_, "INSERT INTO guide_source VALUES('pluto','P','" + alias_location + "','url',0,1,NULL,1);"
             "INSERT INTO guide_source VALUES('default','D','" + default_location + "','url',0,1,NULL,1);");
  guide_channel("pluto", "5de94dacb394a300099fa22a");
  guide_channel("default", "canonical.one");
  channel("golf", "PGATour.us@SD");
  channel("cw", "p-crosswalk");
  auto r = request({{"pluto", alias_location, 1, 1}, {"default", default_location, 1, 1}});
  // The pair names the catalog source, the channel, its provider id as stored above and the guide
  // channel to map it to.
  r.aliases.push_back({1, alias_location, std::string(settings::kCrosswalkProvenanceAddress),
                       std::string(settings::kCrosswalkProvenanceSha256),
                       {{"s1", "golf", "PGATour.us@SD", "5de94dacb394a300099fa22a"}}});
  // Leads from provider id to guide channel id. The map is shared and const, so the copies of the
  // request made below all refer to this one.
  r.crosswalk = std::make_shared<const CrosswalkIdentities>(CrosswalkIdentities{{"p-crosswalk", "canonical.one"}});
  r.crosswalk_outcome = {"available", std::nullopt, 1, 0, true};

  auto summary = run(r);
  ASSERT_TRUE(summary.has_value()) << summary.error().code;
  EXPECT_EQ(decided(*summary), (std::map<std::string, std::string>{{"golf", "pluto/5de94dacb394a300099fa22a"},
                                                                   {"cw", "default/canonical.one"}}));
  // The outcome is handed through to the summary unchanged.
  EXPECT_EQ(summary->reviewed_crosswalk, r.crosswalk_outcome);

  // The crosswalk speaks only for the default guide source's address.
  auto elsewhere = r;
  elsewhere.sources = {{"pluto", alias_location, 1, 1}};
  // Gives the other source a channel with the very id the crosswalk names, so a missing target
  // can't be why "cw" stays unmapped.
  exec(*db_, "INSERT INTO guide_channel VALUES('pluto','canonical.one','[\"c\"]','c')");
  auto not_default = run(elsewhere);
  ASSERT_TRUE(not_default.has_value()) << not_default.error().code;
  EXPECT_FALSE(decided(*not_default).contains("cw"));

  // An alias document for a location no source has is refused before its pairs are looked at.
  auto unknown = r;
  unknown.aliases[0].guide_location = "https://example.test/unknown";
  unknown.aliases[0].pairs[0].provider_id = "not reviewed";
  EXPECT_EQ(code_of(run(unknown)), "guide-alias-source-refused");
  // Two documents for one guide location are refused even when their content is identical.
  auto twice = r;
  twice.aliases.push_back(r.aliases[0]);
  EXPECT_EQ(code_of(run(twice)), "guide-alias-source-refused");
}

// Each case spoils one part of a request that would otherwise succeed. The last part covers the
// setting that background runs depend on.
TEST_F(CachedMatching, RunRefusals) {
  guide_channel("g1", "x");
  guide_channel("g2", "x");
  channel("c", "x");
  // The location "l" belongs to no source of the request. The cases using it still answer with the
  // limit code, so sizes are checked before locations.
  const ReviewedAliases one_pair{1, "l", "p", "d", {{"s1", "c", "x", "x"}}};
  const struct {
    std::string label;
    std::function<void(CachedMatchRequest&)> change;
    std::string code;
  } cases[] = {
      {"101 alias documents", [&](CachedMatchRequest& r) { r.aliases.assign(101, one_pair); },
       "guide-cache-match-limit"},
      {"1025 alias pairs", [&](CachedMatchRequest& r) {
         // A single document with 1025 pairs exceeds the pair limit while staying far below the
         // document limit; the case above does the reverse.
         r.aliases.assign(1, one_pair);
         r.aliases[0].pairs.assign(1025, one_pair.pairs[0]);
       }, "guide-cache-match-limit"},
      {"a stale catalog revision", [](CachedMatchRequest& r) { r.expected_catalog_revision = "6"; },
       "catalog-revision-stale"},
      {"no clock", [](CachedMatchRequest& r) { r.clock = [] { return Result<std::int64_t>(fail("guide-clock-unavailable")); }; },
       "guide-clock-unavailable"},
  };
  for (const auto& c : cases) {
    auto r = request();
    c.change(r);
    EXPECT_EQ(code_of(run(r)), c.code) << c.label;
  }

  // The same request is run before and after the setting is switched off, so the refusal can come
  // only from the setting.
  auto background = request();
  background.cache_only = true;
  EXPECT_EQ(code_of(run(background)), "ok");
  exec(*db_, "UPDATE metadata SET automatic_guide_updates=0");
  EXPECT_EQ(code_of(run(background)), "guide-refresh-disabled");
  EXPECT_EQ(code_of(run(request())), "ok");  // only a background run asks for the setting
}

TEST_F(CachedMatching, CancellationAnyWhereStopsTheRun) {
  guide_channel("g1", "x");
  guide_channel("g2", "x");
  programme("g1", "x", kNow, kNow + 9 * kHour);
  channel("c", "x");
  int asked = 0;
  // A first run that never stops counts how often the matcher asks. The comma expression
  // increments the counter and then yields false.
  ASSERT_EQ(code_of(run(request(), [&] { return ++asked, false; })), "ok");
  // Keeps the loop below from passing with next to nothing to try.
  ASSERT_GT(asked, 5);
  // Stopping at each probe in turn always ends the run with "guide-cancelled".
  for (int stop_at = 1; stop_at <= asked; ++stop_at) {
    int calls = 0;
    // Once reached, the stop stays on, as a real cancellation would. The clock is fixed and the
    // matcher writes nothing, so each run asks at the same points and probe number stop_at is the
    // same one every time.
    EXPECT_EQ(code_of(run(request(), [&] { return ++calls >= stop_at; })), "guide-cancelled") << stop_at;
  }
}

TEST_F(CachedMatching, CandidateLimitCountsLiveChannelsOnly) {
  // Fills the catalog to exactly the limit. Ids are padded to six digits, so their text order is
  // also their numeric order, from c000001 to c100000.
  exec(*db_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
             "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) "
             "SELECT printf('c%06d',i),'s1',NULL,'n','c',i FROM n");
  channel("extra", std::nullopt);
  // A row in `removed` makes the 100,001st channel no longer live, so it neither counts towards
  // the limit nor appears among the candidates.
  exec(*db_, "INSERT INTO removed VALUES('extra',0)");
  auto candidates = read_match_candidates(*db_, {});
  ASSERT_TRUE(candidates.has_value()) << candidates.error().code;
  EXPECT_EQ(candidates->size(), 100'000u);
  // Candidates come back with the lowest id first; this one has no provider id and is not mapped
  // yet.
  EXPECT_EQ(candidates->front(), (CandidateChannel{"c000001", "s1", std::nullopt, false}));
  // Brings the channel back to life. One live channel over the limit refuses the whole read
  // instead of cutting the list short.
  exec(*db_, "DELETE FROM removed WHERE id='extra'");
  EXPECT_EQ(code_of(read_match_candidates(*db_, {})), "guide-catalog-channel-limit");
}

}  // namespace
}  // namespace zorvex::guide
