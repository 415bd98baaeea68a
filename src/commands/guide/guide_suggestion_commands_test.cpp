// The mapping review aids through the real command table: which guide channels fit a catalog
// channel (provider id first, then the display name's normal form), under which revisions, and
// the feed suggestions of the catalog's provider ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/guide/guide_command_test_support.h"
#include "common/settings.h"

namespace zorvex::guide_commands {
namespace {

constexpr std::int64_t kSuggestAt = 1'700'000'000'000;

// Source 'g' (stored and published at revision 1) with channels by provider id, by name and 21
// sharing one name.
class GuideSuggestionCommands : public testing::GuideCommandTest {
 protected:
  GuideSuggestionCommands() {
    // The source starts at revision 0, the same value store_guide is given below. After that call
    // the stored and the published revision are both 1, which is why suggest defaults to "1,1".
    sql("INSERT INTO guide_source(id,name,location,kind,allow_http,revision) "
        "VALUES('g','G','https://g.test/g.xml','url',0,0)");
    // The first name of a channel is the one shown in the answers; later names only help it to be
    // found. "News One" therefore fits both news and other, but other is shown as "Another".
    std::vector<guide::ParsedChannel> channels{{"Prov.us", {"Provider Channel"}},
                                               {"news", {"News One", "N1"}},
                                               {"other", {"Another", "News One"}}};  // second name only
    // Gives the ids same100 to same120. Starting at 100 keeps the number at three digits, so text
    // order and number order agree, and 21 channels are one more than a preview holds.
    for (int i = 0; i < 21; ++i) channels.push_back({"same" + std::to_string(100 + i), {"Same Name"}});
    store_guide("g", 0, channels, {}, kSuggestAt);
  }

  // The provider is raw JSON, so callers pass null or a value with its own quotes, while the name
  // is quoted here. The revisions are the source's and the published one, split at the comma:
  // "2,null" expects source revision 2 and no published schedule.
  std::string suggest(std::string_view provider, std::string_view name, std::string_view revisions = "1,1") {
    const auto comma = revisions.find(',');
    return call("guide_suggest_mapping", R"({"query":{"guideSourceId":"g","expectedSourceRevision":)" +
                                             std::string(revisions.substr(0, comma)) +
                                             R"(,"expectedPublishedRevision":)" +
                                             std::string(revisions.substr(comma + 1)) + R"(,"providerId":)" +
                                             std::string(provider) + R"(,"name":")" + std::string(name) + R"("}})");
  }
};

TEST_F(GuideSuggestionCommands, FitsByProviderIdThenByTheNormalFormOfTheName) {
  // The first case sends a name that alone would fit two channels, so a single candidate proves
  // that the provider id decided. Each successful answer asks for a review, even the exact match
  // by provider id.
  const struct {
    const char* what;
    const char* provider;
    const char* name;
    const char* answer;
  } cases[] = {
      {"a provider id that is a channel of the source wins over the name", R"("Prov.us")", "News One",
       R"(ok: {"sourceRevision":1,"publishedRevision":1,"cacheStatus":"current","match":"provider-id",)"
       R"("candidateCount":1,"candidatesPreview":[{"xmltvChannelId":"Prov.us","displayName":"Provider Channel"}],)"
       R"("previewComplete":true,"reviewRequired":true})"},
      {"a provider id of no channel falls back to the name, every name of a channel counts", R"("Nope.us")",
       "News One",
       R"(ok: {"sourceRevision":1,"publishedRevision":1,"cacheStatus":"current","match":"ambiguous",)"
       R"("candidateCount":2,"candidatesPreview":[{"xmltvChannelId":"news","displayName":"News One"},)"
       R"({"xmltvChannelId":"other","displayName":"Another"}],"previewComplete":true,"reviewRequired":true})"},
      {"leading, no-break and trailing spaces fold to single spaces", "null", "  N1\u00a0 ",
       R"(ok: {"sourceRevision":1,"publishedRevision":1,"cacheStatus":"current","match":"display-name",)"
       R"("candidateCount":1,"candidatesPreview":[{"xmltvChannelId":"news","displayName":"News One"}],)"
       R"("previewComplete":true,"reviewRequired":true})"},
      {"letter case is kept", "null", "n1",
       R"(ok: {"sourceRevision":1,"publishedRevision":1,"cacheStatus":"current","match":"unmatched",)"
       R"("candidateCount":0,"candidatesPreview":[],"previewComplete":true,"reviewRequired":true})"},
      {"a blank name", "null", " ", "error: guide-invalid-field"},
      {"a blank provider id", R"(" ")", "N1", "error: guide-invalid-field"},
  };
  // The whole answer text is compared, so a change in key order or an added key fails here too.
  for (const auto& c : cases) EXPECT_EQ(suggest(c.provider, c.name), c.answer) << c.what;
}

TEST_F(GuideSuggestionCommands, AmbiguousNamesPreviewTheFirstTwentyByIdWithTheExactCount) {
  const std::string answer = suggest("null", "Same Name");
  // Stops the test on an error answer, because the text after the first four characters is parsed
  // as JSON next.
  ASSERT_EQ(answer.substr(0, 4), "ok: ") << answer;
  const auto reply = boost::json::parse(answer.substr(4)).as_object();
  EXPECT_EQ(reply.at("match"), "ambiguous");
  // The count covers all 21 channels although the preview is cut at 20, and previewComplete is
  // what tells the caller about the cut.
  EXPECT_EQ(reply.at("candidateCount"), 21);
  EXPECT_EQ(reply.at("previewComplete"), false);
  const auto& preview = reply.at("candidatesPreview").as_array();
  ASSERT_EQ(preview.size(), 20u);
  EXPECT_EQ(preview.front().at("xmltvChannelId"), "same100");
  // The preview runs from same100 to same119, so same120 is the one left out.
  EXPECT_EQ(preview.back().at("xmltvChannelId"), "same119");
}

TEST_F(GuideSuggestionCommands, RevisionsDecideWhetherTheStoredChannelsAreAsked) {
  // Both stored revisions are 1, so a wrong value in either place is refused. A null expectation
  // does not mean "any": it is stale as soon as a schedule has been published.
  EXPECT_EQ(suggest("null", "N1", "2,1"), "error: guide-stale-revision");
  EXPECT_EQ(suggest("null", "N1", "1,null"), "error: guide-stale-revision");
  // A stored schedule that is not the published one: nothing is suggested from it.
  sql("UPDATE guide_source SET revision=2 WHERE id='g'");
  // The source moved to revision 2 while the published schedule stayed at 1. The expectations
  // match the stored values, so this is no error, but the name N1, which would fit the channel
  // news, now finds nothing.
  EXPECT_EQ(suggest("null", "N1", "2,1"),
            R"(ok: {"sourceRevision":2,"publishedRevision":1,"cacheStatus":"stale","match":"unmatched",)"
            R"("candidateCount":0,"candidatesPreview":[],"previewComplete":true,"reviewRequired":true})");
  // A source never published.
  sql("UPDATE guide_source SET published_revision=NULL WHERE id='g'");
  // With nothing published, null is the expectation that matches, and the cache counts as
  // unavailable, not stale.
  EXPECT_EQ(suggest("null", "N1", "2,null"),
            R"(ok: {"sourceRevision":2,"publishedRevision":null,"cacheStatus":"unavailable","match":"unmatched",)"
            R"("candidateCount":0,"candidatesPreview":[],"previewComplete":true,"reviewRequired":true})");
  // The 1 that was right before the published revision was cleared is refused now.
  EXPECT_EQ(suggest("null", "N1", "2,1"), "error: guide-stale-revision");
  // An unknown source answers the general database error, not the guide-source-missing code that a
  // removal gives.
  EXPECT_EQ(call("guide_suggest_mapping",
                 R"({"query":{"guideSourceId":"missing","expectedSourceRevision":1,"expectedPublishedRevision":1,)"
                 R"("providerId":null,"name":"N1"}})"),
            "error: guide-database-operation-failed");
  // The query record refuses keys it does not declare.
  EXPECT_EQ(call("guide_suggest_mapping",
                 R"({"query":{"guideSourceId":"g","expectedSourceRevision":2,"name":"N1","extra":1}})")
                .substr(0, 19),
            "error: invalid args");
}

TEST_F(GuideSuggestionCommands, PackSuggestionsCountTheCatalogsProviderIdsPerFeed) {
  EXPECT_EQ(call("guide_pack_suggestions", "{}"), "ok: []");  // the sample channel's provider id is in no feed
  // Both channels carry the same provider id under different names, so the expected count per feed
  // stays at 1.
  sql("INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES"
      "('c2','s1','48Hours.us@SD','48 Hours','news',1),"
      "('c3','s1','48Hours.us@SD','48 Hours again','news',2)");
  // Two channels of one provider id count once; the feeds carrying it follow by name.
  EXPECT_EQ(call("guide_pack_suggestions", "{}"),
            R"(ok: [{"name":"Publisher guide )" "\xc2\xb7" R"( PlutoTV/gb",)"
            R"("location":"https://raw.code-host.example/guide-mirror/main/feeds/PlutoTV/gb.xml.gz","channels":1},)"
            R"({"name":"Publisher guide )" "\xc2\xb7" R"( PlutoTV/us",)"
            R"("location":"https://raw.code-host.example/guide-mirror/main/feeds/PlutoTV/us.xml.gz","channels":1}])");
  // The official schedules' rows lead: the children's feed, then Comet, each counting its ids.
  sql("INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES"
      "('c4','s1','Comet.us@SD','Comet','movies',3),('c5','s1','PBSKids.us','Kids','kids',4),"
      "('c6','s1','PBSKids.us@SD','Kids SD','kids',5)");
  // PBSKids.us and PBSKids.us@SD are two different provider ids, so the children's feed counts 2,
  // and Comet counts 1.
  const std::string answer = call("guide_pack_suggestions", "{}");
  ASSERT_EQ(answer.substr(0, 4), "ok: ") << answer;
  const auto rows = boost::json::parse(answer.substr(4)).as_array();
  // The new ids may bring in further feeds, so only the two leading rows are fixed.
  ASSERT_GE(rows.size(), 2u);
  // Parsed values are compared, so key order does not matter here. The dot is written as a JSON
  // escape that the parser decodes; the whole-text comparison above has to spell its UTF-8 bytes
  // in an ordinary literal, since a raw one keeps escapes as they stand.
  EXPECT_EQ(rows[0], boost::json::parse(R"({"name":"Official PBS KIDS \u00b7 national 24/7 feed","location":")" +
                                        std::string(settings::kPbsKidsLivePageAddress) + R"(","channels":2})"));
  // Comet was the first official row to be built and comes second, because each later row is put
  // in front.
  EXPECT_EQ(rows[1], boost::json::parse(R"({"name":"Official COMET \u00b7 national main feed","location":")" +
                                        std::string(settings::kCometSchedulePageAddress) + R"(","channels":1})"));
}

}  // namespace
}  // namespace zorvex::guide_commands
