// guide_connect_cached_catalog through the real command table: the catalog's channels c1 (p1),
// c2 (p2) and c3 (no provider id) of s1, and the published url guide sources g (channels p1 and
// p2) and d at the default guide source address (channel canonical.two).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "commands/guide/guide_command_test_support.h"
#include "common/settings.h"
#include "database/storage_writer_lock.h"
#include "guide/builtin_guide.h"

namespace zorvex::guide_commands {
namespace {

namespace fs = std::filesystem;

// Spliced into both the row of source d and the JSON of d_source, so the stored location and the
// requested one are the same text.
const std::string kDefault(settings::kDefaultGuideSourceAddress);
// The tail of an answer whose crosswalk step did not run. Its last two braces close the crosswalk
// object and then the whole summary, so it can be appended to an expected answer or searched for
// in one.
const std::string kNotRequested =
    R"("reviewedCrosswalk":{"status":"not-requested","code":null,"canonicalIdentities":0,"ambiguousIdentities":0,)"
    R"("cacheHit":false}})";

class GuideConnectCommand : public testing::GuideCommandTest {
 protected:
  // Catalog revision 3 is the default that args sends. Both guide sources start at revision 0 and
  // get their guide from store_guide, after which requests must name revision 1 for source and
  // publication alike.
  GuideConnectCommand() {
    sql("UPDATE metadata SET catalog_revision=3;"
        "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES"
        "('c2','s1','p2','Two','news',1),('c3','s1',NULL,'Three','news',2);"
        "INSERT INTO channel_url VALUES('c2',0,'https://example.test/c2.m3u8'),('c3',0,'https://example.test/c3.m3u8');"
        "INSERT INTO guide_source VALUES('g','G','https://guide.test/g.xml','url',0,0,NULL,NULL);"
        "INSERT INTO guide_source VALUES('d','D','" + kDefault + "','url',0,0,NULL,NULL);");
    store_guide("g", 0, {{"p1", {"One"}}, {"p2", {"Two"}}}, {}, 1'700'000'000'000);
    store_guide("d", 0, {{"canonical.two", {"Two"}}}, {}, 1'700'000'000'000);
  }
  // The held crosswalk is not part of the fixture's own state, so a table stored by one test would
  // still be held in the next without this reset.
  ~GuideConnectCommand() override { guide::store_reviewed_crosswalk(nullptr, 0, 0); }

  // The extra text goes in after the requestId value, so it has to begin with its own comma. The
  // revision travels as a JSON string, which lets a test send a malformed one such as 03. Every
  // request built here has the id r, the one the tests cancel.
  static std::string args(const std::string& sources, const std::string& extra = "",
                          const std::string& revision = "3") {
    return R"({"expectedCatalogRevision":")" + revision + R"(","sources":[)" + sources + R"(],"requestId":"r")" +
           extra + "}";
  }
  static std::string g_source() { return R"({"id":"g","location":"https://guide.test/g.xml",)"
                                         R"("expectedSourceRevision":1,"expectedPublishedRevision":1})"; }
  static std::string d_source() { return R"({"id":"d","location":")" + kDefault +
                                         R"(","expectedSourceRevision":1,"expectedPublishedRevision":1})"; }
  std::int64_t guide_revision() { return number("SELECT revision FROM guide_meta"); }
  std::int64_t view_revision() { return number("SELECT view_revision FROM catalog_projection_meta"); }
  // Written only on the way to a write. Tests remove it first, so that its presence afterwards
  // shows whether the command went beyond its dry run.
  fs::path backup() const { return scratch.path() / "zorv.sqlite3.backup"; }
};

TEST_F(GuideConnectCommand, WithoutSourcesOnlyCounts) {
  // One mapping belongs to c1, the other to a channel that is not in the catalog. Both count as
  // preserved, while unmatched covers catalog channels only: c2 and c3, hence 2 and 2.
  sql("INSERT INTO guide_mapping VALUES('s1','c1','g','p1'),('other','x','g','p2')");
  const std::int64_t revision = guide_revision();
  fs::remove(backup());
  EXPECT_EQ(call("guide_connect_cached_catalog", args("")),
            R"(ok: {"catalogRevision":"3","matched":0,"unmatched":2,"ambiguous":0,"preservedMappings":2,)"
            R"("checkedSources":0,"mappingConflictAssessment":"complete","preservedMappingConflicts":0,)" +
                kNotRequested);
  EXPECT_EQ(guide_revision(), revision);
  EXPECT_FALSE(fs::exists(backup()));

  // A valid alias document without pairs, sent while no source is named. With revision 2 the same
  // request answers the stale revision instead, so the revision is checked before the aliases are
  // held against the sources.
  const std::string one_alias = R"(,"aliases":[{"schemaVersion":1,"guideLocation":"l","provenanceLocation":"p",)"
                                R"("provenanceSha256":"s","pairs":[]}])";
  EXPECT_EQ(call("guide_connect_cached_catalog", args("", one_alias)), "error: guide-alias-source-refused");
  EXPECT_EQ(call("guide_connect_cached_catalog", args("", one_alias, "2")), "error: catalog-revision-stale");
  EXPECT_EQ(call("guide_connect_cached_catalog", args("", "", "03")), "error: catalog-revision-invalid");

  // The recursion yields 1 to 99999. With the two mappings from above the table holds 100,001
  // rows, and their number alone ends the command, even with no source to match.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99999) "
      "INSERT INTO guide_mapping SELECT 'bulk','m'||i,'g','p1' FROM n");
  EXPECT_EQ(call("guide_connect_cached_catalog", args("")), "error: guide-cache-match-limit");
}

TEST_F(GuideConnectCommand, StoresWhatTheDryRunFoundOnce) {
  const std::int64_t revision = guide_revision();
  const std::int64_t view = view_revision();
  fs::remove(backup());
  // Explicit nulls for aliases and cacheOnly count as missing. c1 and c2 match by their provider
  // ids p1 and p2; c3 has none and stays the one unmatched channel.
  EXPECT_EQ(call("guide_connect_cached_catalog", args(g_source(), R"(,"aliases":null,"cacheOnly":null)")),
            R"(ok: {"catalogRevision":"3","matched":2,"unmatched":1,"ambiguous":0,"preservedMappings":0,)"
            R"("checkedSources":1,"mappingConflictAssessment":"complete","preservedMappingConflicts":0,)" +
                kNotRequested);
  EXPECT_EQ(number("SELECT count(*) FROM guide_mapping WHERE guide_source_id='g' AND "
                   "((app_channel_id='c1' AND xmltv_channel_id='p1') OR (app_channel_id='c2' AND xmltv_channel_id='p2'))"),
            2);
  EXPECT_EQ(guide_revision(), revision + 1);  // once for the command, not per mapping
  EXPECT_EQ(view_revision(), view + 1);
  EXPECT_TRUE(fs::exists(backup()));

  // Nothing new: read-only, no backup, no revision.
  fs::remove(backup());
  // The same request again: the two mappings stored above move from matched to preserved, and c3
  // remains unmatched.
  EXPECT_EQ(call("guide_connect_cached_catalog", args(g_source())),
            R"(ok: {"catalogRevision":"3","matched":0,"unmatched":1,"ambiguous":0,"preservedMappings":2,)"
            R"("checkedSources":1,"mappingConflictAssessment":"complete","preservedMappingConflicts":0,)" +
                kNotRequested);
  EXPECT_EQ(guide_revision(), revision + 1);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(GuideConnectCommand, TheReviewedCrosswalkForTheDefaultSource) {
  // Without a held crosswalk a run that may use the network reports it unavailable and goes on.
  const std::string unavailable = call("guide_connect_cached_catalog", args(d_source()));
  // c2 and the only guide channel of d are both named Two, yet nothing matches: without a
  // crosswalk the equal name does not connect them.
  EXPECT_NE(unavailable.find(R"("matched":0,)"), std::string::npos) << unavailable;
  EXPECT_NE(unavailable.find(R"("reviewedCrosswalk":{"status":"unavailable","code":"guide-crosswalk-network-unavailable",)"
                             R"("canonicalIdentities":0,"ambiguousIdentities":0,"cacheHit":false})"),
            std::string::npos)
      << unavailable;
  // A background run never asks: nothing held is "not-requested".
  const std::string background = call("guide_connect_cached_catalog", args(d_source(), R"(,"cacheOnly":true)"));
  EXPECT_NE(background.find(kNotRequested), std::string::npos) << background;
  // Must come after the two runs above, which rely on nothing being held. The entry leads from
  // provider id p2 to the guide channel canonical.two.
  guide::store_reviewed_crosswalk(
      std::make_shared<const guide::CrosswalkIdentities>(guide::CrosswalkIdentities{{"p2", "canonical.two"}}), 1, 0);
  // A held crosswalk is evidence: c2 (p2) goes to the default source's canonical channel.
  EXPECT_EQ(call("guide_connect_cached_catalog", args(d_source(), R"(,"cacheOnly":true)")),
            R"(ok: {"catalogRevision":"3","matched":1,"unmatched":2,"ambiguous":0,"preservedMappings":0,)"
            R"("checkedSources":1,"mappingConflictAssessment":"complete","preservedMappingConflicts":0,)"
            R"("reviewedCrosswalk":{"status":"available","code":null,"canonicalIdentities":1,"ambiguousIdentities":0,)"
            R"("cacheHit":true}})");
  EXPECT_EQ(number("SELECT count(*) FROM guide_mapping WHERE app_channel_id='c2' AND guide_source_id='d' AND "
                   "xmltv_channel_id='canonical.two'"),
            1);
  // Not asked when the default source is not named, even while one is held.
  const std::string other = call("guide_connect_cached_catalog", args(g_source(), R"(,"cacheOnly":true)"));
  // Only one match although g also offers p2: c2 was mapped to d by the run before, and an
  // existing mapping is kept.
  EXPECT_NE(other.find(R"("matched":1,)"), std::string::npos) << other;  // c1 by its provider id
  EXPECT_NE(other.find(kNotRequested), std::string::npos) << other;
}

// The steps after the table change state that is not restored: the setting, the readiness flag and
// the closing mark. Their order therefore matters, and a new case belongs before the step that
// would mask it.
TEST_F(GuideConnectCommand, Refusals) {
  std::string many_aliases = R"(,"aliases":[)";
  // Builds 101 documents, with a comma before each but the first. Their number is checked ahead of
  // the first storage step, so the valid source beside them plays no part.
  for (int i = 0; i < 101; ++i) {
    many_aliases += std::string(i ? "," : "") + R"({"schemaVersion":1,"guideLocation":"l","provenanceLocation":"p",)"
                                                R"("provenanceSha256":"s","pairs":[]})";
  }
  many_aliases += "]";
  const struct {
    std::string label;
    std::string arguments;
    std::string answer;
  } cases[] = {
      {"101 alias documents", args(g_source(), many_aliases), "error: guide-cache-match-limit"},
      {"a source not stored", args(R"({"id":"x","location":"https://x.test/","expectedSourceRevision":1,)"
                                   R"("expectedPublishedRevision":1})"),
       "error: guide-cache-unavailable"},
      {"a stale source", args(R"({"id":"g","location":"https://guide.test/g.xml","expectedSourceRevision":2,)"
                              R"("expectedPublishedRevision":2})"),
       "error: guide-stale-revision"},
      {"an unknown key in a source", args(R"({"id":"g","location":"l","expectedSourceRevision":1,)"
                                          R"("expectedPublishedRevision":1,"extra":1})"),
       "error"},
      {"no request id", R"({"expectedCatalogRevision":"3","sources":[]})", "error"},
  };
  for (const auto& c : cases) {
    const std::string answer = call("guide_connect_cached_catalog", c.arguments);
    // Compared as a prefix, so the two requests that fail while their arguments are read only have
    // to answer some error, without fixing its text.
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << c.label << ": " << answer;
  }

  // Switching automatic updates off refuses cacheOnly runs, with or without sources. A run with
  // cacheOnly false still goes through.
  sql("UPDATE metadata SET automatic_guide_updates=0");
  EXPECT_EQ(call("guide_connect_cached_catalog", args(g_source(), R"(,"cacheOnly":true)")),
            "error: guide-refresh-disabled");
  EXPECT_EQ(call("guide_connect_cached_catalog", args("", R"(,"cacheOnly":true)")), "error: guide-refresh-disabled");
  EXPECT_EQ(call("guide_connect_cached_catalog", args(g_source(), R"(,"cacheOnly":false)")).substr(0, 3), "ok:");

  // The cancellation comes before any command with this id is running, and still ends the next one
  // that registers it.
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"r"})"), "ok: null");
  EXPECT_EQ(call("guide_connect_cached_catalog", args(g_source())), "error: canceled");
  state->storage_ready->store(false);
  EXPECT_EQ(call("guide_connect_cached_catalog", args(g_source())), "error: storage-not-ready");
  // Storage is still marked not ready here, so the answer also shows that closing is checked
  // first.
  command_frame::mark_closing(*state);
  EXPECT_EQ(call("guide_connect_cached_catalog", args(g_source())), "error: application-closing");
}

// While the matching step waits for the storage writer lock, a cancellation of the request id or
// the start of the close ends the command with its admission code, and nothing is written.
TEST_F(GuideConnectCommand, CancelledOrClosedWhileWaitingForTheWriter) {
  const std::int64_t revision = guide_revision();
  // Closing has to be the last case: the mark stays set, and a command started after it would be
  // turned away before reaching the lock.
  const struct {
    std::string label;
    std::function<void()> interrupt;
    std::string answer;
  } cases[] = {
      {"cancelled", [&] { EXPECT_EQ(call("cancel_playlist", R"({"requestId":"r"})"), "ok: null"); }, "error: canceled"},
      {"closing", [&] { command_frame::mark_closing(*state); }, "error: application-closing"},
  };
  for (const auto& c : cases) {
    // Held in an optional so the lock can be released at a chosen point within the loop body.
    std::optional held(database::process_storage_writer_lock().lock());
    ASSERT_TRUE(held->has_value());
    shell::testing::RecordedCall recorded("main", "guide_connect_cached_catalog", args(g_source()));
    zorvex::dispatch_command(app, recorded.call);
    // Waits up to 2000 times 5 ms, about ten seconds, for the command to queue at the lock.
    // Interrupting earlier could end it at an earlier admission check, and the wait itself would
    // go untested.
    for (int i = 0; i < 2000 && database::writers_waiting() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(database::writers_waiting(), 0u) << c.label;
    c.interrupt();
    // The lock is still held here, so the answer can only come from the waiting step noticing the
    // interruption.
    EXPECT_EQ(zorvex::testing::outcome_of(recorded), c.answer) << c.label;
    held.reset();
    // Left to finish, this request would have stored two mappings, for c1 and c2, and raised the
    // guide revision by one.
    EXPECT_EQ(number("SELECT count(*) FROM guide_mapping"), 0) << c.label;
    EXPECT_EQ(guide_revision(), revision) << c.label;
  }
}

}  // namespace
}  // namespace zorvex::guide_commands
