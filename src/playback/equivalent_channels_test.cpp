// Equivalent live channels against a real main database: the catalog and its projection come from
// the real catalog apply, the guide rows are written into the guide tables of the schema. Each case
// changes one fact of a working setup and shows whether the list still comes from the guide.
#include "playback/equivalent_channels.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <string>
#include <vector>

#include "archives/archive_library_store/archive_library.h"
#include "catalog/catalog_apply.h"
#include "catalog/record_validation.h"
#include "database/bootstrap.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/test_support.h"

namespace zorvex::playback {
namespace {

using database::testing::exec;
using database::testing::ScratchDirectory;

// A fixed clock: guide times are written relative to it and it is passed to the query, so results
// do not depend on when the tests run. The current programme ends ten minutes later.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kStop = kNow + 600'000;

struct Channel {
  std::string id;
  std::string name;
  std::string geography;  // a JSON object text, or empty for none
};

// Builds the catalog record as JSON text. The channels share the one source s1 and one category,
// and differ in id, name, URL and geography, so a difference in the answer comes from those or
// from the rows written later.
std::string catalog_text(const std::vector<Channel>& channels) {
  boost::json::array list;
  for (const auto& c : channels) {
    boost::json::object channel{{"id", c.id},
                                {"sourceId", "s1"},
                                {"name", c.name},
                                {"category", "General"},
                                {"urls", boost::json::array{boost::json::string("https://a.test/" + c.id)}}};
    // An empty text leaves the key out altogether, which is how b0 comes to have no country.
    if (!c.geography.empty()) channel["geography"] = boost::json::parse(c.geography);
    list.emplace_back(std::move(channel));
  }
  return boost::json::serialize(boost::json::object{
      {"schemaVersion", 1},
      {"sources", boost::json::parse(R"([{"id":"s1","name":"First","location":"https://a.test/one.m3u","kind":"url"}])")},
      {"channels", list}});
}

std::string preferences_text(const std::vector<std::string>& removed) {
  boost::json::array ids;
  for (const auto& id : removed) ids.emplace_back(boost::json::string(id));
  return boost::json::serialize(boost::json::object{
      {"schemaVersion", 1},
      {"favorites", boost::json::array()},
      {"removedChannels", ids},
      {"volume", 1},
      {"panelWidth", 300},
      {"muted", false},
      {"sources", boost::json::parse(R"([{"id":"s1","name":"First","location":"https://a.test/one.m3u","kind":"url"}])")}});
}

constexpr std::string_view kUS = R"({"country":"US"})";

// a1 and a2 are the same programme in the same place; every other channel differs in one way.
const std::vector<Channel> kChannels = {
    {"a1", "Sport One", std::string(kUS)},
    {"a2", "Sport One HD", std::string(kUS)},
    {"a3", "Sport One West", R"({"country":"US","region":"EU"})"},
    {"a4", "Sport Eins", R"({"country":"DE"})"},
    {"a5", "Sport One PPV", std::string(kUS)},
    {"a6", "Other Sport", std::string(kUS)},
    {"a7", "Sport One Old", std::string(kUS)},
    {"a8", "Unmapped", std::string(kUS)},
    {"b0", "Nowhere", ""},
};

// A ready storage root; its catalog and guide are written by the test.
class Storage {
 public:
  Storage() {
    archives::ArchiveLibrary library(directory.path());
    database::StorageLocation location;
    location.directory = directory.path();
    auto ready = database::prepare_storage_root(location, library);
    EXPECT_TRUE(ready.has_value()) << ready.error().code;
  }

  // Validates the two texts together, then hands the parsed records to the apply inside a
  // transaction opened here. The commit at the end is what makes the catalog visible to the
  // connections that the other methods open.
  void apply(const std::vector<Channel>& channels, const std::vector<std::string>& removed) {
    auto connection = database::open_main_database(directory.database(), false, 2);
    ASSERT_TRUE(connection.has_value()) << connection.error().code;
    auto parsed = catalog::validate_catalog_record({catalog_text(channels), preferences_text(removed)});
    ASSERT_TRUE(parsed.has_value()) << parsed.error().code << " " << parsed.error().context;
    auto transaction = database::Transaction::begin(*connection, "BEGIN IMMEDIATE");
    ASSERT_TRUE(transaction.has_value());
    catalog::ApplyRequest request;
    request.catalog_record = parsed->catalog;
    request.preferences_record = parsed->preferences;
    auto applied =
        catalog::apply_catalog_transaction(*connection, {true, true}, std::nullopt, {}, {}, std::move(request), {});
    ASSERT_TRUE(applied.has_value()) << applied.error().code << " " << applied.error().context;
    ASSERT_TRUE(transaction->commit().has_value());
  }

  // One published guide source g1, fresh at kNow, with programme x1 on air until kStop and x2.
  void write_guide(const std::vector<std::pair<std::string, std::string>>& mappings) {
    // Revision and published revision are both 3 and the update is one second old, so the source
    // qualifies. On x1 the programme Later starts at the moment Match stops, which lets a test
    // move the clock to kStop and still find exactly one on air.
    std::string sql =
        "INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms,published_revision) "
        "VALUES('g1','Guide','https://a.test/g.xml','url',0,3," +
        std::to_string(kNow - 1000) +
        ",3);"
        "INSERT INTO guide_channel VALUES('g1','x1','[]','x1'),('g1','x2','[]','x2');"
        "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) VALUES"
        "('g1',1,'x1'," +
        std::to_string(kNow - 600'000) + "," + std::to_string(kStop) + ",'Match','match'),('g1',2,'x1'," +
        std::to_string(kStop) + "," + std::to_string(kStop + 600'000) + ",'Later','later'),('g1',3,'x2'," +
        std::to_string(kNow - 600'000) + "," + std::to_string(kStop) + ",'Else','else');";
    // Mappings are written with catalog source s1, the source the channels are given, because the
    // query joins on it as well.
    for (const auto& [channel, xmltv] : mappings) {
      sql += "INSERT INTO guide_mapping VALUES('s1','" + channel + "','g1','" + xmltv + "');";
    }
    execute(sql);
  }

  void execute(const std::string& sql) {
    auto connection = database::testing::open_raw(directory.database());
    exec(connection, sql);
  }

  // The fallback "?" is no decimal number, so a failed read shows up as an invalid revision
  // instead of passing.
  std::string revision() {
    auto connection = database::testing::open_raw(directory.database());
    auto value = database::query_value<std::int64_t>(connection, "SELECT catalog_revision FROM metadata");
    return value ? std::to_string(*value) : "?";
  }

  // With no revision given the stored one is used, so a test has to name one only to provoke a
  // refusal.
  Result<PublicEquivalents> find(const std::string& channel_id, std::optional<std::string> catalog_revision = {},
                                 std::int64_t now_ms = kNow) {
    auto connection = database::open_main_database(directory.database(), true, 2);
    if (!connection) return std::unexpected(connection.error());
    return find_equivalent_live_channels(*connection, {channel_id, catalog_revision.value_or(revision())}, now_ms);
  }

  ScratchDirectory directory;
};

class EquivalentChannelsTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each starts from an unshared storage root.
  Storage storage;
};

// a8 is absent, and a6 is on the other guide channel. a7 and b0 are mapped like a1, so their
// removal and missing country are what keep them out of its list.
const std::vector<std::pair<std::string, std::string>> kMappings = {
    {"a1", "x1"}, {"a2", "x1"}, {"a3", "x1"}, {"a4", "x1"}, {"a5", "x1"},
    {"a6", "x2"}, {"a7", "x1"}, {"b0", "x1"},
};

// The first row sets the baseline. For a1 just a2 joins: a3 has another region, a4 another
// country, a5 another pay-per-view flag, a6 another guide channel, a7 is removed, a8 has no
// mapping and b0 no country. The later rows change the selected channel, the clock or one stored
// fact.
TEST(EquivalentChannels, ListsChannelsThatAgreeOnGuideChannelPlaceAndPayPerView) {
  struct Case {
    std::string name;
    std::string selected;
    std::string change;  // SQL run before the query, empty for none
    std::int64_t now_ms;
    // Tells two one-channel answers apart: a3 alone with kStop came from the guide, a8 alone with
    // no time is the default.
    std::optional<std::int64_t> valid_until;  // none: the default answer
    std::vector<std::string> candidates;
  };
  // Both ends of the window still count, as BETWEEN includes them. The rows below append -1 or +1
  // to this text, so SQLite does the arithmetic and lands one millisecond outside: 1799827200000
  // passes and 1799827199999 does not.
  const std::string fresh_edge = std::to_string(kNow - 172'800'000);
  const std::string future_edge = std::to_string(kNow + 300'000);
  // The UPDATE that sets every mapping to x1 changes a6 alone, since the others are there already.
  // The overlap row adds a programme from now to one millisecond later, making two on air. At
  // kStop, Match is over and Later runs, so the validity moves to kStop plus 600000.
  const std::vector<Case> cases = {
      {"same guide channel and place", "a1", "", kNow, kStop, {"a1", "a2"}},
      {"the selected channel comes first", "a2", "", kNow, kStop, {"a2", "a1"}},
      {"pay-per-view keeps only pay-per-view", "a5", "", kNow, kStop, {"a5"}},
      {"a region the others lack", "a3", "", kNow, kStop, {"a3"}},
      {"no guide mapping", "a8", "", kNow, std::nullopt, {"a8"}},
      {"no country", "b0", "", kNow, std::nullopt, {"b0"}},
      {"removed", "a7", "", kNow, std::nullopt, {"a7"}},
      {"unknown channel", "zz", "", kNow, std::nullopt, {"zz"}},
      {"source not published at its revision", "a1", "UPDATE guide_source SET published_revision=2", kNow,
       std::nullopt, {"a1"}},
      {"source updated 48 hours ago", "a1", "UPDATE guide_source SET updated_ms=" + fresh_edge, kNow, kStop,
       {"a1", "a2"}},
      {"source older than 48 hours", "a1", "UPDATE guide_source SET updated_ms=" + fresh_edge + "-1", kNow,
       std::nullopt, {"a1"}},
      {"source updated 5 minutes ahead", "a1", "UPDATE guide_source SET updated_ms=" + future_edge, kNow, kStop,
       {"a1", "a2"}},
      {"source further ahead", "a1", "UPDATE guide_source SET updated_ms=" + future_edge + "+1", kNow, std::nullopt,
       {"a1"}},
      {"source never updated", "a1", "UPDATE guide_source SET updated_ms=NULL", kNow, std::nullopt, {"a1"}},
      {"no programme on air", "a1", "DELETE FROM guide_program WHERE channel_id='x1'", kNow, std::nullopt, {"a1"}},
      {"two programmes on air", "a1",
       "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) "
       "VALUES('g1',9,'x1'," + std::to_string(kNow) + "," + std::to_string(kNow + 1) + ",'Overlap','overlap')",
       kNow, std::nullopt, {"a1"}},
      {"a programme without a stop is not on air", "a1",
       "UPDATE guide_program SET stop_ms=NULL WHERE ordinal=1", kNow, std::nullopt, {"a1"}},
      {"the next programme starts exactly now", "a1", "", kStop, kStop + 600'000, {"a1", "a2"}},
      {"a channel moved to the same guide channel joins", "a1", "UPDATE guide_mapping SET xmltv_channel_id='x1'",
       kNow, kStop, {"a1", "a2", "a6"}},
      {"projection table missing", "a1", "DROP TABLE catalog_endpoint_projection_v1", kNow, std::nullopt, {"a1"}},
      {"projection of another version", "a1", "UPDATE catalog_projection_meta SET query_version=query_version||'x'",
       kNow, std::nullopt, {"a1"}},
      {"projection not one row per channel", "a1", "DELETE FROM catalog_projection WHERE channel_id='b0'", kNow,
       std::nullopt, {"a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new storage root for each row, because the changes drop tables and delete rows for good.
    Storage s;
    s.apply(kChannels, {"a7"});
    s.write_guide(kMappings);
    if (!c.change.empty()) s.execute(c.change);
    const auto found = s.find(c.selected, std::nullopt, c.now_ms);
    // A missing table or an outdated projection must still give an answer, not an error, so a
    // value is required in each row.
    ASSERT_TRUE(found.has_value()) << found.error().code << " " << found.error().context;
    EXPECT_EQ(found->channel_id, c.selected);
    EXPECT_EQ(found->catalog_revision, s.revision());
    EXPECT_EQ(found->valid_until_ms, c.valid_until);
    EXPECT_EQ(found->candidates, c.candidates);
  }
}

TEST_F(EquivalentChannelsTest, TwentyInOnePlaceGiveTheSelectedAndTheFifteenLowestOthers) {
  std::vector<Channel> channels;
  std::vector<std::pair<std::string, std::string>> mappings;
  // Ids are padded to two digits, c00 to c19, so the text order used by the query is also the
  // numeric order.
  for (int i = 0; i < 20; ++i) {
    const std::string id = (i < 10 ? "c0" : "c") + std::to_string(i);
    channels.push_back({id, "Channel " + id, std::string(kUS)});
    mappings.emplace_back(id, "x1");
  }
  storage.apply(channels, {});
  storage.write_guide(mappings);
  // c17 would come eighteenth by id, past the limit of 16, so finding it first shows the ordering
  // rule. It takes one place, c00 to c14 take fifteen, and c15, c16, c18 and c19 are cut.
  const auto found = storage.find("c17");
  ASSERT_TRUE(found.has_value()) << found.error().code;
  EXPECT_EQ(found->candidates, (std::vector<std::string>{"c17", "c00", "c01", "c02", "c03", "c04", "c05", "c06", "c07",
                                                         "c08", "c09", "c10", "c11", "c12", "c13", "c14"}));
  EXPECT_EQ(found->valid_until_ms, kStop);
}

TEST_F(EquivalentChannelsTest, RefusesMalformedArgumentsAndAStaleRevision) {
  storage.apply(kChannels, {"a7"});
  storage.write_guide(kMappings);
  const std::string current = storage.revision();
  // One below the stored value is well formed, so it reaches the comparison and is refused as
  // stale. This needs a stored revision of at least 1; from 0 it would be "-1" and refused as
  // malformed.
  const std::string older = std::to_string(std::stoll(current) - 1);
  struct Case {
    std::string channel_id;
    std::string catalog_revision;
    std::string code;  // empty: answered
  };
  // The limit is counted in bytes, and an accepted id need not exist: 16384 letters get the
  // default answer. C2 85 is a control character and refused, C2 A0 is not. 9223372036854775808
  // does not fit the signed type and is invalid, while one less parses and is merely stale.
  const std::vector<Case> cases = {
      {std::string(16384, 'a'), current, ""},
      {std::string(16385, 'a'), current, "equivalent-source-invalid"},
      {"", current, "equivalent-source-invalid"},
      {"a1\n", current, "equivalent-source-invalid"},
      {"a1\x7f", current, "equivalent-source-invalid"},
      {"a1\xc2\x85", current, "equivalent-source-invalid"},
      {"a1\xc2\xa0", current, ""},
      {"a1", "0" + current, "equivalent-source-invalid"},
      {"a1", "+" + current, "equivalent-source-invalid"},
      {"a1", "-" + current, "equivalent-source-invalid"},
      {"a1", " " + current, "equivalent-source-invalid"},
      {"a1", current + " ", "equivalent-source-invalid"},
      {"a1", "", "equivalent-source-invalid"},
      {"a1", "abc", "equivalent-source-invalid"},
      {"a1", "9223372036854775808", "equivalent-source-invalid"},
      {"a1", older, "equivalent-source-stale"},
      {"a1", "9223372036854775807", "equivalent-source-stale"},
      {"a1", current, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel_id.substr(0, 8) + " / " + c.catalog_revision);
    const auto found = storage.find(c.channel_id, c.catalog_revision);
    if (c.code.empty()) {
      EXPECT_TRUE(found.has_value()) << found.error().code;
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().code, c.code);
    }
  }
}

TEST(EquivalentChannelsRecords, RevisionTextIsCanonicalDecimal) {
  // The refused rows fail in two ways: 1e3 and 0x1 stop parsing after the first digit, while 00
  // and -0 parse to 0 but do not format back to the same text.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},         {"7", 7}, {"9223372036854775807", 9223372036854775807ULL}, {"00", std::nullopt},
      {"-0", std::nullopt}, {"1e3", std::nullopt}, {"0x1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_canonical_revision(text);
    if (expected) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, *expected);
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
  }
}

TEST(EquivalentChannelsRecords, ReplyKeepsItsKeysInOrderWithNullValidity) {
  // The missing validity is written as null, with its key kept, and the revision is a string while
  // the time is a number.
  EXPECT_EQ(record::write_text(PublicEquivalents{"a1", "4", std::nullopt, {"a1"}}),
            R"({"channelId":"a1","catalogRevision":"4","validUntilMs":null,"candidates":["a1"]})");
  EXPECT_EQ(record::write_text(PublicEquivalents{"a1", "4", 5, {"a1", "a2"}}),
            R"({"channelId":"a1","catalogRevision":"4","validUntilMs":5,"candidates":["a1","a2"]})");
}

}  // namespace
}  // namespace zorvex::playback
