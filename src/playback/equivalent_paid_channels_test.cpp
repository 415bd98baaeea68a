// Equivalent paid channels against the account tables as the accounts subsystem stores them:
// one working account whose selected channel has equivalents, and cases that each change one
// fact of it.
#include "playback/equivalent_paid_channels.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database/test_support.h"

namespace zorvex::playback {
namespace {

using database::testing::exec;
using database::testing::ScratchDirectory;

// Milliseconds, passed in as the current time so that the guide's age and the programme times are
// fixed. The programme on air ends ten minutes later.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kStop = kNow + 600'000;

TEST(ChannelNameKey, DropsQualityWordsAndOnlyLeadingFillerWords) {
  // "The USA Network" needs two words stripped in a row, while "ESPN US" and "USA Today TV" show
  // that a filler word behind another word stays. "Raw TV" and "the the" strip down to nothing.
  // The HD and FHD endings are already gone from the word list before the leading words are looked
  // at.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"US: ESPN HD", "espn"},      {"The USA Network", "network"}, {"TV Globo", "globo"},
      {"ESPN US", "espn us"},       {"Raw TV", ""},                 {"the the", ""},
      {"USA Today TV", "today tv"}, {"Fox Sports 1 FHD", "fox sports 1"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(channel_name_key(name), key) << name;
}

// The inserts below name no columns, so a change of column order here must be carried into each of
// them.
constexpr std::string_view kTables =
    "CREATE TABLE account_vault_meta_v1(id TEXT PRIMARY KEY,revision INTEGER,secret_ref TEXT);"
    "CREATE TABLE account_vault_references_v1(reference TEXT,account_id TEXT,account_revision INTEGER,purpose TEXT);"
    "CREATE TABLE account_media_catalog_v1(account_id TEXT PRIMARY KEY,account_revision INTEGER,secret_ref TEXT,"
    "revision INTEGER);"
    "CREATE TABLE account_media_entry_v1(account_id TEXT,channel_id TEXT,name TEXT,category TEXT,provider_id TEXT,"
    "epg_id TEXT,stream_ref TEXT);"
    "CREATE TABLE account_channel_preferences_v1(account_id TEXT,channel_id TEXT,removed INTEGER,category TEXT);"
    "CREATE TABLE account_guide_v1(account_id TEXT PRIMARY KEY,account_revision INTEGER,fetched_ms INTEGER);"
    "CREATE TABLE account_guide_program_v1(account_id TEXT,epg_id TEXT,start_ms INTEGER,stop_ms INTEGER);";

// Gives two statements: the channel row and its media registration at revision 3, without which
// the queries' join would drop the channel. The arguments are pasted into SQL literals, so they
// must not contain a single quote.
std::string entry(const std::string& id, const std::string& name, const std::string& category,
                  const std::string& epg = "espn.us") {
  return "INSERT INTO account_media_entry_v1 VALUES('a','" + id + "','" + name + "','" + category + "',NULL,'" + epg +
         "','ref-" + id + "');INSERT INTO account_vault_references_v1 VALUES('ref-" + id + "','a',3,'media');";
}

// Account "a" at vault revision 3, media revision 7, a guide fetched an hour ago with one
// programme on air for "espn.us". c1 is selected; c2 and c3 are its equivalents; every other
// channel differs in one way.
std::string working_account() {
  // The second programme starts exactly when the first stops, so only one is on air at kNow. Among
  // the others, c4 differs in country, c5 in name key, c6 carries PPV in its name, c7 is removed,
  // c8 is pay-per-view by override, c9 has another EPG id and c10 has no registered stream
  // reference.
  return std::string(kTables) +
         "INSERT INTO account_vault_meta_v1 VALUES('a',3,'secret-1');"
         "INSERT INTO account_media_catalog_v1 VALUES('a',3,'secret-1',7);"
         "INSERT INTO account_guide_v1 VALUES('a',3," + std::to_string(kNow - 3'600'000) + ");"
         "INSERT INTO account_guide_program_v1 VALUES('a','espn.us'," + std::to_string(kNow - 60'000) + "," +
         std::to_string(kStop) + ");"
         "INSERT INTO account_guide_program_v1 VALUES('a','espn.us'," + std::to_string(kStop) + "," +
         std::to_string(kStop + 3'600'000) + ");" +
         entry("c1", "US: ESPN HD", "United States") + entry("c2", "ESPN", "USA Sports") +
         entry("c3", "The ESPN 4K", "US | Sports") + entry("c4", "ESPN", "Canada") + entry("c5", "ESPN 2", "USA") +
         entry("c6", "ESPN PPV", "USA") + entry("c7", "ESPN", "USA") + entry("c8", "ESPN", "USA") +
         entry("c9", "ESPN", "USA", "other.us") +
         "INSERT INTO account_channel_preferences_v1 VALUES('a','c7',1,NULL);"
         "INSERT INTO account_channel_preferences_v1 VALUES('a','c8',0,'Pay Per View');"
         "INSERT INTO account_media_entry_v1 VALUES('a','c10','ESPN','USA',NULL,'espn.us','ref-unregistered');";
}

// The member order matters: connection is opened from a path that scratch supplies, and it is
// destroyed before scratch.
struct Fixture {
  ScratchDirectory scratch;
  database::Connection connection = database::testing::open_raw(scratch.database());

  explicit Fixture(const std::string& sql) { exec(connection, sql); }
  // The default query matches the revisions working_account stores, so a test that passes no query
  // depends only on its changes to the data.
  Result<PaidEquivalents> find(PaidQuery query = {"a", "3", "7", "c1"}) {
    return find_equivalent_paid_channels(connection, query, kNow);
  }
};

std::vector<std::string> ids_of(const PaidEquivalents& answer) {
  std::vector<std::string> ids;
  for (const auto& candidate : answer.candidates) ids.push_back(candidate.id);
  return ids;
}

// "US: ESPN HD", "ESPN" and "The ESPN 4K" all reduce to "espn", and the three differently worded
// categories name one country, so the match does not rest on equal text.
TEST(EquivalentPaidChannels, SameGuideChannelCountryNameKeyAndFlagUntilTheProgrammeEnds) {
  Fixture f(working_account());
  auto found = f.find();
  ASSERT_TRUE(found) << found.error().code;
  EXPECT_EQ(ids_of(*found), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(found->valid_until_ms, kStop);
  // Compares the whole text, which pins the member names, their order and the null written for a
  // missing provider id.
  EXPECT_EQ(record::write_text(*found),
            R"({"accountId":"a","accountRevision":"3","mediaRevision":"7","channelId":"c1","validUntilMs":)" +
                std::to_string(kStop) +
                R"(,"candidates":[{"id":"c1","name":"US: ESPN HD","category":"United States","providerId":null,)"
                R"("epgId":"espn.us","streamReference":"ref-c1"},{"id":"c2","name":"ESPN","category":"USA Sports",)"
                R"("providerId":null,"epgId":"espn.us","streamReference":"ref-c2"},{"id":"c3","name":"The ESPN 4K",)"
                R"("category":"US | Sports","providerId":null,"epgId":"espn.us","streamReference":"ref-c3"}]})");
}

TEST(EquivalentPaidChannels, WithoutAFreshSingleProgrammeTheSelectedChannelStandsAlone) {
  const std::string now = std::to_string(kNow);
  // The limits are 172,800,000 ms back and 300,000 ms ahead; 49 hours is 176,400,000 and 6 minutes
  // is 360,000, so both fall just outside. In the two-programme case the extra one starts exactly
  // at kNow, which counts as on air, and its stop is kNow with a digit 1 appended, a far later
  // time. "US HD" loses both words and leaves an empty key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"guide fetched 49 hours ago", "UPDATE account_guide_v1 SET fetched_ms=" + std::to_string(kNow - 176'400'000)},
      {"guide fetched 6 minutes ahead", "UPDATE account_guide_v1 SET fetched_ms=" + std::to_string(kNow + 360'000)},
      {"guide of another account revision", "UPDATE account_guide_v1 SET account_revision=2"},
      {"two programmes on air", "INSERT INTO account_guide_program_v1 VALUES('a','espn.us'," + now + "," + now + "1)"},
      {"nothing on air", "DELETE FROM account_guide_program_v1"},
      {"no country in the category", "UPDATE account_media_entry_v1 SET category='Sports' WHERE channel_id='c1'"},
      {"no guide channel id", "UPDATE account_media_entry_v1 SET epg_id=' ' WHERE channel_id='c1'"},
      {"a name of quality words only", "UPDATE account_media_entry_v1 SET name='US HD' WHERE channel_id='c1'"},
  };
  for (const auto& [label, change] : cases) {
    // Each case gets a new database, so one change cannot affect the next.
    Fixture f(working_account() + change + ";");
    auto found = f.find();
    ASSERT_TRUE(found) << label << ": " << found.error().code;
    EXPECT_EQ(ids_of(*found), std::vector<std::string>{"c1"}) << label;
    EXPECT_EQ(found->valid_until_ms, std::nullopt) << label;
  }
}

// Agreement works in both directions: c2 and c3 drop out because they are not pay-per-view. c6 has
// the flag through its name but still stays out, so its name key must differ from "espn".
TEST(EquivalentPaidChannels, TheSelectedFlagDecidesWhichChannelsAgree) {
  // The selected channel's override makes it pay-per-view: only c8, overridden the same way, agrees.
  Fixture f(working_account() + "INSERT INTO account_channel_preferences_v1 VALUES('a','c1',0,'PPV 1');");
  auto found = f.find();
  ASSERT_TRUE(found) << found.error().code;
  EXPECT_EQ(ids_of(*found), (std::vector<std::string>{"c1", "c8"}));
}

TEST(EquivalentPaidChannels, AtMostSixteenRecordsInChannelIdOrder) {
  std::string many;
  // Adds 30 matching channels, m10 to m39. Two-digit numbers keep text order equal to numeric
  // order, which the expected ids rely on.
  for (int i = 10; i < 40; ++i) many += entry("m" + std::to_string(i), "ESPN", "USA");
  Fixture f(working_account() + many);
  auto found = f.find();
  ASSERT_TRUE(found) << found.error().code;
  const auto ids = ids_of(*found);
  // Must stop the test on a wrong size, because the iterator range below reaches the fourth
  // element.
  ASSERT_EQ(ids.size(), 16U);
  EXPECT_EQ(ids.front(), "c1");
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 1, ids.begin() + 4), (std::vector<std::string>{"c2", "c3", "m10"}));
  // c1, c2 and c3 take three places, leaving 13 for m10 to m22.
  EXPECT_EQ(ids.back(), "m22");
}

TEST(EquivalentPaidChannels, RefusesBadQueriesAndRevisionsThatMoved) {
  struct Case {
    std::string label;
    PaidQuery query;
    std::string change;
    std::string code;
  };
  // The invalid cases fail before a transaction begins. The stale ones are well formed but find no
  // row in selected_entry, and the dropped tables make its statement fail to prepare; the
  // preference table matters there because the removed check names it.
  const std::vector<Case> cases = {
      {"account revision 0", {"a", "0", "7", "c1"}, "", "equivalent-source-invalid"},
      {"media revision with a leading zero", {"a", "3", "07", "c1"}, "", "equivalent-source-invalid"},
      {"empty account id", {"", "3", "7", "c1"}, "", "equivalent-source-invalid"},
      {"channel id with a control character", {"a", "3", "7", "c\x01"}, "", "equivalent-source-invalid"},
      {"older account revision", {"a", "2", "7", "c1"}, "", "equivalent-source-stale"},
      {"newer media revision", {"a", "3", "8", "c1"}, "", "equivalent-source-stale"},
      {"unknown channel", {"a", "3", "7", "zz"}, "", "equivalent-source-stale"},
      {"removed channel", {"a", "3", "7", "c7"}, "", "equivalent-source-stale"},
      {"stream reference not registered", {"a", "3", "7", "c10"}, "", "equivalent-source-stale"},
      {"catalog built from another secret", {"a", "3", "7", "c1"},
       "UPDATE account_media_catalog_v1 SET secret_ref='secret-0'", "equivalent-source-stale"},
      {"no account tables", {"a", "3", "7", "c1"}, "DROP TABLE account_media_entry_v1", "equivalent-source-storage"},
      {"no preference table", {"a", "3", "7", "c1"}, "DROP TABLE account_channel_preferences_v1",
       "equivalent-source-storage"},
  };
  for (const auto& c : cases) {
    // The added semicolon ends the case's change; where there is no change it is just an empty
    // statement.
    Fixture f(working_account() + c.change + ";");
    auto found = f.find(c.query);
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(found) << c.label;
    EXPECT_EQ(found.error().code, c.code) << c.label;
  }
}

}  // namespace
}  // namespace zorvex::playback
