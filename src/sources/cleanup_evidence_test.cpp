// The cleanup's questions about a channel: which channels it may touch, live events, target
// keys, what stored health says about an address, and whether a source of the round still
// carries a channel.
#include "sources/cleanup_evidence.h"

#include <gtest/gtest.h>

#include "catalog/health_document.h"
#include "sources/cleanup_test_support.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using testing::channel;
using testing::CleanupFixture;
using testing::code_of;
using testing::source_channel;

// Row ages are subtracted from this fixed clock, so the cases that sit one millisecond either side
// of a limit give the same result on every run.
constexpr std::uint64_t kNow = 1'800'000'000'000;
// Spelled out in full because the profile check below is sensitive to its parts: the same text
// with max-30000 in place of max-45000 is refused.
constexpr std::string_view kReachability = "reachability-v3/native-media-resources-v1/max-45000/sequential";

// Exercises the helpers that need no database: each answer follows from the arguments alone, so a
// failure here points at a rule and not at stored data.
TEST(CleanupEvidence, ChannelRulesAndTargetKeys) {
  struct Case {
    bj::value channel;
    bool source_channel;
    bool live_event;
  };
  // The ids "account-1", "archive-1" and "zorvtra-1" are long enough and still refused, and so is
  // the number 7, which is not text. For live events the category is matched whatever its case and
  // outer spaces, but it is not enough: front-3 has "v." in its name and front-5 has no name, and
  // both are refused. front-4 shows the reverse, a fitting name under the wrong category.
  const std::vector<Case> cases{
      {bj::object{{"id", "account"}}, true, false},  // shorter than 8 bytes
      {bj::object{{"id", "account-1"}}, false, false},
      {bj::object{{"id", "archive-1"}}, false, false},
      {bj::object{{"id", "zorvtra-1"}}, false, false},
      {bj::object{{"id", 7}}, false, false},
      {bj::object{{"id", "front-1"}, {"category", " Live Events "}, {"name", "[NFL] Bears vs Packers"}}, true, true},
      {bj::object{{"id", "front-2"}, {"category", "LIVE EVENTS"}, {"name", "Lions at Bears"}}, true, true},
      {bj::object{{"id", "front-3"}, {"category", "Live events"}, {"name", "Bears v. Lions"}}, true, false},
      {bj::object{{"id", "front-4"}, {"category", "Sports"}, {"name", "Bears vs Lions"}}, true, false},
      {bj::object{{"id", "front-5"}, {"category", "Live events"}}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_source_channel_id(c.channel), c.source_channel) << c.channel;
    EXPECT_EQ(is_live_event_channel(c.channel), c.live_event) << c.channel;
  }
  // The tag has to open the text, apart from leading spaces, and be closed by its bracket. A
  // closed bracket is not sufficient either: "[Arizona Cardinals] x" is refused because what it
  // encloses is not a registered token, and "[] x" because it encloses nothing.
  const std::vector<std::pair<std::string_view, bool>> tags{
      {"  [NFL] Bears vs Packers", true}, {"[National Football League] x", true}, {"[NFL", false},
      {"NFL] x", false},                  {"[] x", false},                         {"[Arizona Cardinals] x", false},
      {"Bears [NFL]", false}};
  for (const auto& [text, tagged] : tags) EXPECT_EQ(has_registered_sports_token(text), tagged) << text;

  // Both the address and the flag feed the key, so a result stored for one combination cannot be
  // taken for another. The key has a fixed length of 64 characters.
  EXPECT_NE(cleanup_target_key("https://a.test/1", true), cleanup_target_key("https://a.test/1", false));
  EXPECT_NE(cleanup_target_key("https://a.test/1", false), cleanup_target_key("https://a.test/2", false));
  EXPECT_EQ(cleanup_target_key("https://a.test/1", false).size(), 64u);
  // The cleanup's own probe profile is not a reachability profile. The health cases below rest on
  // this difference: the same 404 is merely observed under one and confirmed under the other.
  EXPECT_TRUE(is_reachability_profile(kReachability));
  EXPECT_FALSE(is_reachability_profile("reachability-v3/native-media-resources-v1/max-30000/sequential"));
  EXPECT_FALSE(is_reachability_profile(kCleanupProbeProfile));

  // Membership in either list is enough. In the last check "favorites" is the plain string "f" and
  // not an array, so it counts as no list even though its text equals the id asked for.
  const bj::value preferences = bj::object{{"favorites", bj::array{"f"}}, {"removedChannels", bj::array{"r"}}};
  EXPECT_TRUE(read_favorite_removed_lists(preferences, "f"));
  EXPECT_TRUE(read_favorite_removed_lists(preferences, "r"));
  EXPECT_FALSE(read_favorite_removed_lists(preferences, "x"));
  EXPECT_FALSE(read_favorite_removed_lists(bj::object{{"favorites", "f"}}, "f"));
}

// One stored health row. The defaults describe a row that qualifies, a local 404 on linux one
// second old, so each case overrides just the members it is about. Designated initializers have to
// name members in the order declared here, so reordering these fields breaks the cases.
struct HealthRow {
  std::string platform = "linux";
  std::string profile = std::string(kReachability);
  // Subtracted from kNow to give the observation time; a negative age puts the row in the future.
  std::int64_t age_ms = 1000;
  std::string verdict = "TemporaryUnavailable";
  std::string evidence = R"({"kind":"http","status":404})";
  std::string origin = "local";
  // When set, 64 letters "a" are stored in place of the channel's fingerprint, so the row no
  // longer belongs to the channel as it is now.
  bool other_fingerprint = false;
};

// Every case stores its rows, reads them back through read_channel_health_rows and compares the
// resulting kind. Rows that do not qualify lead to NoEvidence and not to an error.
TEST(CleanupEvidence, StoredHealthIsClassifiedByItsNewestQualifyingRow) {
  const bj::object source = testing::cleanup_source(false);
  const bj::object c = source_channel("front-B", "B", bj::array{"https://c.test/b"});
  // Computed from the same source, channel and address index that are passed to the read below; a
  // row only counts when its stored fingerprint agrees with them.
  const std::string fingerprint = *catalog::health_target_fingerprint(source, c, 0);
  const std::string key = cleanup_target_key("https://c.test/b", false);
  constexpr std::int64_t kDay = 86'400'000;
  const std::string cleanup(kCleanupProbeProfile);
  using Kind = TargetEvidence::Kind;
  struct Case {
    std::string_view name;
    std::vector<HealthRow> rows;
    Kind kind;
  };
  const std::string reachable = R"({"kind":"http","status":200,"contentRecognized":true})";
  // The age limits are exclusive. A confirmed 404 counts at 86,399,999 ms and no longer at
  // 86,400,000; a reachable answer counts at 604,799,999 ms and no longer at 604,800,000. In the
  // tie both rows are 1000 ms old, and the 200 wins over the confirmed 404, so equal times never
  // lead to a channel being called gone. In the last case the 404 at 1000 ms outranks the 503 at
  // 5000 ms because it is newer.
  const std::vector<Case> cases{
      {"nothing stored", {}, Kind::NoEvidence},
      {"a 404 seen by a check", {{}}, Kind::GoneObserved},
      {"a 410 confirmed by the cleanup", {{.profile = cleanup, .evidence = R"({"kind":"http","status":410})"}},
       Kind::GoneConfirmed},
      {"a 404 confirmed just inside the day", {{.profile = cleanup, .age_ms = kDay - 1}}, Kind::GoneConfirmed},
      {"a 404 confirmed a day ago", {{.profile = cleanup, .age_ms = kDay}}, Kind::NoEvidence},
      {"a 503", {{.evidence = R"({"kind":"http","status":503})"}}, Kind::NotGone},
      {"no answer", {{.evidence = R"({"kind":"network-failure"})"}}, Kind::NotGone},
      {"reachable just inside a week",
       {{.age_ms = 7 * kDay - 1, .verdict = "Reachable", .evidence = reachable}},
       Kind::RecentlyReachable},
      {"reachable a week ago", {{.age_ms = 7 * kDay, .verdict = "Reachable", .evidence = reachable}}, Kind::NoEvidence},
      {"another platform", {{.platform = "android"}}, Kind::NoEvidence},
      {"an imported row", {{.origin = "import"}}, Kind::NoEvidence},
      {"a row from the future", {{.age_ms = -1}}, Kind::NoEvidence},
      {"an older version of the channel", {{.other_fingerprint = true}}, Kind::NoEvidence},
      {"an unknown profile", {{.profile = "manual"}}, Kind::NoEvidence},
      {"a 200 at the same time beats a confirmed 404",
       {{.profile = cleanup}, {.verdict = "NotChecked", .evidence = R"({"kind":"http","status":200})"}},
       Kind::NotGone},
      {"the newer of two", {{.age_ms = 5000, .evidence = R"({"kind":"http","status":503})"}, {.profile = cleanup}},
       Kind::GoneConfirmed},
  };
  // Each case gets its own fixture, so rows of an earlier case cannot take part in a later one.
  for (const auto& test : cases) {
    CleanupFixture f(bj::array{c});
    for (const auto& row : test.rows) {
      // The values are positional, so they must keep the column order of channel_health. The
      // evidence JSON uses double quotes only and therefore fits inside the single-quoted SQL
      // text.
      f.exec("INSERT INTO channel_health VALUES('front-B',0,'" + row.platform + "','" + row.profile + "','src-1','" +
             (row.other_fingerprint ? std::string(64, 'a') : fingerprint) + "'," +
             std::to_string(static_cast<std::int64_t>(kNow) - row.age_ms) + ",'" + row.verdict + "','" + row.origin +
             "','" + row.evidence + "')");
    }
    auto connection = database::open_main_database(f.storage().root.database(), true, 2);
    ASSERT_TRUE(connection);
    auto evidence = read_channel_health_rows(*connection, source, c, 0, "linux", kNow, key);
    ASSERT_TRUE(evidence) << test.name << ": " << evidence.error().code;
    // Cast to int so that a mismatch is reported as two plain numbers.
    EXPECT_EQ(static_cast<int>(evidence->kind), static_cast<int>(test.kind)) << test.name;
    // Only a confirmed result is checked for its proof. The ASSERT has to precede the
    // dereferences, and the proof must carry the same observation time as the evidence around it.
    if (test.kind == Kind::GoneConfirmed) {
      ASSERT_TRUE(evidence->confirmed) << test.name;
      EXPECT_EQ(evidence->confirmed->target_key, key);
      EXPECT_EQ(evidence->confirmed->observed_at, evidence->observed_at);
      EXPECT_FALSE(evidence->confirmed->content_recognized);
    }
  }

  // A row that qualifies in every other respect but holds unparsable evidence fails the whole
  // read. It is not skipped, which would make it look as if nothing had been stored.
  CleanupFixture f(bj::array{c});
  f.exec("INSERT INTO channel_health VALUES('front-B',0,'linux','" + std::string(kReachability) + "','src-1','" +
         fingerprint + "'," + std::to_string(kNow - 10) + ",'TemporaryUnavailable','local','{not json')");
  auto connection = database::open_main_database(f.storage().root.database(), true, 2);
  ASSERT_TRUE(connection);
  EXPECT_EQ(code_of(read_channel_health_rows(*connection, source, c, 0, "linux", kNow, key)),
            "source-cleanup-invalid");
}

// Asks both questions, by address and by identity, first with the real round and then with a copy
// whose source has another id.
TEST(CleanupEvidence, ARoundSourceCarriesAChannelByAvailableAddressOrIdentity) {
  const bj::object listed = source_channel("front-A", "A", bj::array{"https://c.test/a"});
  // The catalog holds just "A", while the refresh also lists "Renamed" with the provider id
  // "prov-1". Matches on the latter therefore come from the refreshed entries and not from the
  // catalog.
  CleanupFixture f(bj::array{listed});
  f.begin();
  f.refresh({channel("A", "https://c.test/a"), channel("Renamed", "https://c.test/r", "prov-1")});
  auto connection = database::open_main_database(f.storage().root.database(), true, 2);
  ASSERT_TRUE(connection);
  // The proof is read straight from its table, without the staleness checks of
  // read_cleanup_round_proof, because the test needs the round's contents and not its validity.
  auto round_text = database::query_value<std::string>(*connection, "SELECT proof FROM source_cleanup_round");
  ASSERT_TRUE(round_text);
  auto round = record::read_text<Round>(*round_text);
  ASSERT_TRUE(round);
  // Only the id of the first source changes. Every question then has to answer no, although the
  // entries are still stored, which shows that entries count only through the sources of the
  // round.
  Round outside = *round;
  outside.sources.front().definition.as_object()["id"] = "elsewhere";

  for (const auto& [url, shared] : std::vector<std::pair<std::string, bool>>{
           {"https://c.test/a", true}, {"https://c.test/r", true}, {"https://c.test/gone", false}}) {
    EXPECT_EQ(*sources_sharing_transport(*connection, url, *round), shared) << url;
    EXPECT_FALSE(*sources_sharing_transport(*connection, url, outside)) << url;
  }
  struct Case {
    bj::object channel;
    bool listed;
  };
  // None of these channels uses an address from the refresh, so a match can only come from
  // identity. " a " matches "A" once case and outer spaces are folded away.
  std::vector<Case> cases{
      {source_channel("front-x", "A", bj::array{"https://c.test/new"}), true},     // by name
      {source_channel("front-y", " a ", bj::array{"https://c.test/new"}), true},   // folded alike
      {source_channel("front-z", "Other", bj::array{"https://c.test/new"}), false},
  };
  // The name "Other" is not in the refresh, which leaves the provider id as the only possible
  // match.
  bj::object by_provider = source_channel("front-p", "Other", bj::array{"https://c.test/new"});
  by_provider["providerId"] = "prov-1";
  cases.push_back({by_provider, true});
  // An empty provider id identifies nothing: it must not match entries such as "A" that were given
  // none.
  bj::object empty_provider = source_channel("front-q", "Other", bj::array{"https://c.test/new"});
  empty_provider["providerId"] = "";
  cases.push_back({empty_provider, false});
  for (const auto& c : cases) {
    auto found = provider_entry_available(*connection, c.channel, *round);
    ASSERT_TRUE(found) << found.error().code;
    EXPECT_EQ(*found, c.listed) << bj::value(c.channel);
    EXPECT_FALSE(*provider_entry_available(*connection, c.channel, outside));
  }
  // An entry no longer available does not carry its address.
  f.exec("UPDATE source_snapshot_entry SET available=0");
  // This address answered true above with the same round and connection, so the flag alone
  // accounts for the change.
  EXPECT_FALSE(*sources_sharing_transport(*connection, "https://c.test/a", *round));
}

}  // namespace
}  // namespace zorvex::sources
