/*
 * Feeds preferences texts through the extension checks and compares the outcome, reduced to "ok"
 * or an error code, with what each rule demands. Two small builders wrap one team or one channel
 * provider in a full preferences object, so that a case shows only what it varies. Separate tests
 * cover the list sizes, the rewriting of provider lists, which a code alone cannot show, and the
 * table probe, which needs a scratch database. The tests share no state.
 */
#include "catalog/preference_extensions.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json/writer.h"
#include "database/test_support.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using zorvex::json::json_value_to_text;
namespace bj = boost::json;

// Reduces one run to a word. The rewritten object is lost here, so the normal form has its own
// test. Text that is not JSON, or not an object, makes the parser or as_object throw, which fails
// the test instead of giving a code.
std::string check(std::string_view preferences_text) {
  bj::value preferences = bj::parse(preferences_text);
  auto read = check_and_normalize_preference_extensions(preferences.as_object());
  return read ? "ok" : read.error().code;
}

// `extra` lands straight after the location value, so it must begin with its own comma; an empty
// one leaves a team with just the required members.
std::string team(std::string_view extra) {
  return R"({"favoriteTeams":[{"id":"team-1","name":"Lions","sport":"hockey","location":"X")" +
         std::string(extra) + "}]}";
}

// Both arguments are pasted in unescaped and then read by the JSON parser: two back-slashes in a
// raw literal reach the URL rule as one. `extra` follows provenance and must bring its own comma.
// Without an allowHttp in it, http is not granted.
std::string channel_provider(std::string_view location, std::string_view extra = "") {
  return R"({"reviewedChannelProviders":[{"id":"p1","name":"P","location":")" +
         std::string(location) + R"(","provenance":"https://docs.test/p")" + std::string(extra) +
         "}]}";
}

// The checks stop at the first fault and would hide a second one, so a failing row holds a single
// fault; the last two rows hold two on purpose.
TEST(PreferenceExtensions, MemberRules) {
  struct Case {
    std::string name;
    std::string preferences;
    std::string expected;
  };
  const std::string guide_ok =
      R"({"id":"g","name":"G","location":"https://g.test/x.xml","provenance":"https://g.test/",)"
      R"("limitations":"none"})";
  // Some rows sit at an edge. "%4" lacks its second digit while "%4a" is complete; the state
  // "CA-ABCDEFGHI" has 12 bytes, one over the limit; the password row has an empty user name, so
  // only the password test can refuse it. The rows on check order write the later-checked member
  // first in the text, which shows that the order is that of the code and not of the JSON. Of the
  // two providers with one location, only the host's letter case differs, and both normalise to
  // the same text.
  const std::vector<Case> cases = {
      {"nothing to check", R"({"volume":0.5})", "ok"},
      {"content library live", R"({"contentLibrary":"live"})", "ok"},
      {"content library zorvtra", R"({"contentLibrary":"zorvtra"})", "ok"},
      {"content library capitalised", R"({"contentLibrary":"Live"})",
       "record-invalid-content-library"},
      {"content library null", R"({"contentLibrary":null})", "record-invalid-content-library"},
      {"guide updates not boolean", R"({"automaticGuideUpdates":1})",
       "record-invalid-automatic-guide-updates"},
      {"voice consent null", R"({"voiceSearchConsent":null})", "record-invalid-voice-consent"},
      {"overrides null", R"({"channelCategoryOverrides":null})",
       "record-invalid-category-override"},
      {"overrides fine", R"({"channelCategoryOverrides":[{"channelId":"c","category":"A"}]})",
       "ok"},
      // Favourite teams.
      {"team fine", team(R"(,"level":"pro","scheduleUrl":"HTTPS://Teams.test/s")"), "ok"},
      {"team id with a capital",
       R"({"favoriteTeams":[{"id":"Team","name":"n","sport":"s","location":"l"}]})",
       "record-invalid-favorite-teams"},
      {"team id with an underscore",
       R"({"favoriteTeams":[{"id":"a_b","name":"n","sport":"s","location":"l"}]})",
       "record-invalid-favorite-teams"},
      {"team with an extra key", team(R"(,"colour":"red")"), "record-invalid-favorite-teams"},
      {"team without sport", R"({"favoriteTeams":[{"id":"a","name":"n","location":"l"}]})",
       "record-invalid-favorite-teams"},
      {"team schedule over plain http", team(R"(,"scheduleUrl":"http://teams.test/s")"),
       "record-invalid-favorite-teams"},
      {"team blank league", team(R"(,"league":"  ")"), "record-invalid-favorite-teams"},
      {"two teams with one id",
       R"({"favoriteTeams":[{"id":"a","name":"n","sport":"s","location":"l"},)"
       R"({"id":"a","name":"m","sport":"s","location":"l"}]})",
       "record-invalid-favorite-teams"},
      {"teams not an array", R"({"favoriteTeams":{}})", "record-invalid-favorite-teams"},
      // Providers.
      {"http location granted", channel_provider("http://p.test/l.m3u", R"(,"allowHttp":true)"),
       "ok"},
      {"http location not granted", channel_provider("http://p.test/l.m3u"),
       "record-invalid-provider-url"},
      {"grant as a string", channel_provider("http://p.test/l.m3u", R"(,"allowHttp":"true")"),
       "record-invalid-provider-http"},
      {"fragment", channel_provider("https://p.test/l.m3u#x"), "record-invalid-provider-url"},
      {"space", channel_provider("https://p.test/a b"), "record-invalid-provider-url"},
      {"no-break space", channel_provider("https://p.test/a\u00a0b"),
       "record-invalid-provider-url"},
      {"back-slash", channel_provider(R"(https://p.test\\l)"), "record-invalid-provider-url"},
      {"bad percent", channel_provider("https://p.test/%4"), "record-invalid-provider-url"},
      {"good percent", channel_provider("https://p.test/%4a"), "ok"},
      {"user name", channel_provider("https://me@p.test/l"), "record-invalid-provider-url"},
      {"password", channel_provider("https://:pw@p.test/l"), "record-invalid-provider-url"},
      {"other scheme", channel_provider("ftp://p.test/l"), "record-invalid-provider-url"},
      {"extra key", channel_provider("https://p.test/l", R"(,"limitations":"x")"),
       "record-invalid-provider-field"},
      {"providers not an array", R"({"reviewedChannelProviders":"x"})",
       "record-invalid-provider-array"},
      {"provider not an object", R"({"reviewedChannelProviders":[1]})", "record-invalid-provider"},
      {"blank name",
       R"({"reviewedChannelProviders":[{"id":"p","name":" ","location":"https://p.test/",)"
       R"("provenance":"https://p.test/"}]})",
       "record-invalid-provider"},
      {"same location up to host case",
       R"({"reviewedChannelProviders":[)"
       R"({"id":"a","name":"A","location":"https://P.test/l","provenance":"https://d.test/"},)"
       R"({"id":"b","name":"B","location":"https://p.TEST/l","provenance":"https://d.test/"}]})",
       "record-duplicate-provider"},
      {"same id",
       R"({"reviewedChannelProviders":[)"
       R"({"id":"a","name":"A","location":"https://p.test/1","provenance":"https://d.test/"},)"
       R"({"id":"a","name":"B","location":"https://p.test/2","provenance":"https://d.test/"}]})",
       "record-duplicate-provider"},
      {"guide provider fine", R"({"reviewedGuideProviders":[)" + guide_ok + "]}", "ok"},
      {"guide provider with a grant",
       R"({"reviewedGuideProviders":[{"id":"g","name":"G","location":"https://g.test/",)"
       R"("provenance":"https://g.test/","limitations":"x","allowHttp":false}]})",
       "record-invalid-provider-field"},
      {"guide provider without limitations",
       R"({"reviewedGuideProviders":[{"id":"g","name":"G","location":"https://g.test/",)"
       R"("provenance":"https://g.test/"}]})",
       "record-invalid-provider"},
      // Preferred region.
      {"region fine", R"({"preferredRegion":{"country":"CA","origin":"manual","state":"CA-ON"}})",
       "ok"},
      {"region with postal",
       R"({"preferredRegion":{"country":"US","origin":"ip","postal":"10001"}})", "ok"},
      {"state of two letters", R"({"preferredRegion":{"country":"CA","origin":"ip","state":"CA"}})",
       "record-invalid-preferred-region"},
      {"state lower case", R"({"preferredRegion":{"country":"CA","origin":"ip","state":"CA-on"}})",
       "record-invalid-preferred-region"},
      {"state of another country",
       R"({"preferredRegion":{"country":"CA","origin":"ip","state":"US-NY"}})",
       "record-invalid-preferred-region"},
      {"state of 12 bytes",
       R"({"preferredRegion":{"country":"CA","origin":"ip","state":"CA-ABCDEFGHI"}})",
       "record-invalid-preferred-region"},
      {"country lower case", R"({"preferredRegion":{"country":"ca","origin":"ip"}})",
       "record-invalid-preferred-region"},
      {"origin other", R"({"preferredRegion":{"country":"CA","origin":"gps"}})",
       "record-invalid-preferred-region"},
      {"region extra key", R"({"preferredRegion":{"country":"CA","origin":"ip","city":"x"}})",
       "record-invalid-preferred-region"},
      // The first failing member in check order is the answer.
      {"teams checked before the content library", R"({"contentLibrary":"x","favoriteTeams":1})",
       "record-invalid-favorite-teams"},
      {"channel providers before the region",
       R"({"preferredRegion":1,"reviewedChannelProviders":1})", "record-invalid-provider-array"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.preferences), c.expected) << c.name;
}

// Each list is tried at its limit and one entry above it, so a comparison that is off by one shows
// up from either side.
TEST(PreferenceExtensions, ProviderListLimits) {
  auto providers = [](std::string_view key, int count, bool guide) {
    bj::array list;
    for (int i = 0; i < count; ++i) {
      // Id and location carry the index, or the duplicate rule would fail the second entry; the
      // shared provenance is permitted.
      bj::object p{{"id", "p" + std::to_string(i)},
                     {"name", "P"},
                     {"location", "https://p.test/" + std::to_string(i)},
                     {"provenance", "https://d.test/"}};
      // Guide entries fail without limitations, and channel entries fail with them as an unknown
      // key.
      if (guide) p["limitations"] = "none";
      list.push_back(std::move(p));
    }
    return json_value_to_text(bj::value(bj::object{{key, std::move(list)}}));
  };
  EXPECT_EQ(check(providers("reviewedChannelProviders", 100, false)), "ok");
  EXPECT_EQ(check(providers("reviewedChannelProviders", 101, false)), "record-provider-limit");
  EXPECT_EQ(check(providers("reviewedGuideProviders", 1000, true)), "ok");
  EXPECT_EQ(check(providers("reviewedGuideProviders", 1001, true)), "record-provider-limit");
}

// The input uses spellings that the normal form drops: capitals in scheme and host, default ports
// 80 and 443, and addresses without a path. Provider b leaves out allowHttp, and volume is a
// member that the checks do not know.
TEST(PreferenceExtensions, ProvidersAreStoredInNormalForm) {
  bj::value preferences = bj::parse(
      R"({"reviewedChannelProviders":[)"
      R"({"id":"a","name":"A","location":"HTTP://P.Test:80","provenance":"https://D.test:443/x",)"
      R"("allowHttp":true},)"
      R"({"id":"b","name":"B","location":"https://p.test/b","provenance":"https://d.test/"}],)"
      R"("reviewedGuideProviders":[{"id":"g","name":"G","location":"https://G.test",)"
      R"("provenance":"https://g.test/p","limitations":"evenings"}],"volume":1})");
  // ASSERT stops here on failure, since a refused object may be half rewritten and comparing it
  // would say nothing.
  ASSERT_TRUE(check_and_normalize_preference_extensions(preferences.as_object()));
  // The first location loses its capitals and port 80 and gains "/"; provider b gains allowHttp
  // false. Members come out in name order although normal_provider puts id first, so that order is
  // the writer's work. volume passes through untouched.
  EXPECT_EQ(json_value_to_text(preferences),
            R"({"reviewedChannelProviders":[)"
            R"({"allowHttp":true,"id":"a","location":"http://p.test/","name":"A",)"
            R"("provenance":"https://d.test/x"},)"
            R"({"allowHttp":false,"id":"b","location":"https://p.test/b","name":"B",)"
            R"("provenance":"https://d.test/"}],)"
            R"("reviewedGuideProviders":[{"id":"g","limitations":"evenings",)"
            R"("location":"https://g.test/","name":"G","provenance":"https://g.test/p"}],)"
            R"("volume":1})");
}

// Uses one connection before and after the table is made; an answer kept from the first call would
// fail the second expectation.
TEST(PreferenceExtensions, FavoriteTeamsTableProbe) {
  database::testing::ScratchDirectory directory;
  Connection connection = database::testing::open_raw(directory.database());
  database::testing::exec(connection, database::schema::kVersion1);
  // value() throws when the result is an error, so a failed query cannot pass for a missing table.
  EXPECT_EQ(favorite_teams_table_exists(connection).value(), false);
  database::testing::exec(connection,
                "CREATE TABLE favorite_teams_v1(singleton INTEGER PRIMARY KEY "
                "CHECK(singleton=1),teams TEXT NOT NULL)");
  EXPECT_EQ(favorite_teams_table_exists(connection).value(), true);
}

}  // namespace
}  // namespace zorvex::catalog
