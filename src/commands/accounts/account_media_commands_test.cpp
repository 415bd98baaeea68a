// The stored channel catalog's commands through the real command table against the loopback
// test provider: a refreshed account listed, queried with filters, counted by country, its
// preferences changed (and seen by the next query), and the authority refusals (stale
// revisions, a replaced catalog, a removed account), each with its code and nothing stored
// changed.
#include "commands/accounts/account_media_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <string>
#include <vector>

#include "accounts/account_operations.h"
#include "accounts/account_stream_resolution.h"
#include "accounts/live_catalog.h"
#include "accounts/testing/test_provider.h"
#include "commands/accounts/account_command_test_support.h"
#include "database/connections.h"
#include "database/query_helpers.h"

namespace zorvex::account_commands {
namespace {

namespace bj = boost::json;
using testing::body_of;

// The literal counts in the tests follow from this number and the six categories: 7 movie
// channels, 11 search hits, 38 channels left without a country. Changing either one means working
// those out again.
constexpr std::size_t kStreams = 40;

// as_string() throws when the value is not a string, so a null or a number ends the test here
// instead of comparing as empty text.
std::string text_of(const bj::value& value) { return std::string(value.as_string()); }

class AccountMediaCommands : public testing::AccountCommandTest {
 protected:
  // The order matters: the provider's network must be in the settings before the app gets them,
  // and the refresh needs the id that save() returns. Each test therefore starts with account
  // revision 1, media revision 1 and preferences revision 0.
  AccountMediaCommands() {
    settings->network = provider.network();
    app.manage(settings);
    id = save();
    EXPECT_EQ(body_of(refresh()).at("mediaRevision").as_string(), "1");
  }

  // Static because it runs in the initializer of `provider`, before the rest of the fixture's
  // members exist.
  static accounts::testing::TestProviderSettings provider_settings() {
    accounts::testing::TestProviderSettings made;
    made.streams = kStreams;
    made.categories = 6;
    return made;
  }
  std::string save() {
    const bj::value saved = body_of(call(
        "save_iptv_account", R"({"requestId":"r-save","request":{"schemaVersion":1,"name":"Panel","kind":"xtream",)"
                             R"("allowHttp":true,"serverUrl":")" + provider.server_url() + R"(","username":")" +
                                 provider.settings().username + R"(","password":")" + provider.settings().password +
                                 "\"}}"));
    // A reply that is not an object yields an empty id, so the refresh check in the constructor is
    // what reports a failed save.
    return saved.is_object() ? text_of(saved.at("metadata").at("id")) : std::string();
  }
  // The expected revision is the account's, which a refresh leaves at 1 while it raises the media
  // revision. That is why a test can call this a second time with the same text.
  std::string refresh() {
    return call("refresh_iptv_account", R"({"requestId":"r-refresh","request":{"schemaVersion":1,"accountId":")" + id +
                                            R"(","expectedRevision":"1"}})");
  }
  // `media` is raw JSON, so a revision must bring its own quotes, as in "\"1\"", while null goes
  // in bare. The default limit of 64 holds all 40 channels in one page.
  std::string list(const std::string& after = "", const std::string& media = "null", int limit = 64) {
    return call("list_iptv_account_channels", R"({"requestId":"r-list","request":{"schemaVersion":1,"accountId":")" +
                                                  id + R"(","expectedAccountRevision":"1","expectedMediaRevision":)" +
                                                  media + R"(,"afterId":")" + after + R"(","limit":)" +
                                                  std::to_string(limit) + "}}");
  }
  // A query with the account's id and revision; `extra` adds or replaces keys.
  std::string query(const std::string& extra = "") {
    // `extra` is spliced in before the closing braces and so must start with a comma. Replacing
    // works by repeating a key: with "pageSize":10 followed by "pageSize":0, the last value has to
    // win.
    return call("query_iptv_account_channels",
                R"({"requestId":"r-query","request":{"schemaVersion":1,"accountId":")" + id +
                    R"(","expectedAccountRevision":"1","query":"","sort":"name","startIndex":0,"pageSize":10)" +
                    extra + "}}");
  }
  std::string countries(bool hide_adult = false) {
    return call("list_iptv_account_countries", R"({"requestId":"r-countries","request":{"schemaVersion":1,)"
                                               R"("accountId":")" + id + R"(","expectedAccountRevision":"1","hideAdult":)" +
                                                   (hide_adult ? "true" : "false") + "}}");
  }
  // Unlike in list(), both revisions are quoted here and are passed as bare digits. `mutation` is
  // a whole JSON object. `preferences` must be the revision left by the previous change, or the
  // write is refused as stale.
  std::string prefer(const std::string& mutation, const std::string& preferences, const std::string& media = "1") {
    return call("write_iptv_account_preferences",
                R"({"requestId":"r-pref","request":{"schemaVersion":1,"accountId":")" + id +
                    R"(","expectedAccountRevision":"1","expectedMediaRevision":")" + media +
                    R"(","expectedPreferencesRevision":")" + preferences + R"(","mutation":)" + mutation + "}}");
  }
  // Returns the ids in listing order, which is by channel id and not by name, so ids[0] need not
  // be "Channel 1". It reads a single page and is complete only while kStreams stays within
  // list()'s default limit.
  std::vector<std::string> channel_ids() {
    std::vector<std::string> ids;
    const bj::value page = body_of(list());
    for (const bj::value& channel : page.at("channels").as_array()) ids.push_back(text_of(channel.at("id")));
    return ids;
  }
  // Looks the reference up in the current catalog, so a test that wants an outdated one must call
  // this before the refresh. An unlisted channel gives an empty string.
  std::string stream_of(const std::string& channel) {
    const bj::value page = body_of(list());
    for (const bj::value& entry : page.at("channels").as_array()) {
      if (entry.at("id").as_string() == channel) return text_of(entry.at("streamReference"));
    }
    return {};
  }
  // Every row of the account media and preference tables.
  std::string stored_rows() {
    auto connection = database::open_main_database(scratch.database(), true, 5);
    EXPECT_TRUE(connection.has_value());
    std::string rows;
    // Joining with || gives NULL as soon as one column is NULL, and group_concat then skips that
    // row. The nullable category is therefore replaced by '-', so that a channel with no override
    // still shows up in the comparison.
    for (const char* sql :
         {"SELECT group_concat(account_id||revision||batch_id) FROM account_media_catalog_v1",
          "SELECT group_concat(channel_id||name||category||stream_ref||page_ref) FROM account_media_entry_v1",
          "SELECT group_concat(reference||account_revision) FROM account_vault_references_v1",
          "SELECT group_concat(account_id||revision) FROM account_preferences_meta_v1",
          "SELECT group_concat(channel_id||favorite||removed||ifnull(category,'-')) FROM account_channel_preferences_v1"}) {
      auto value = database::query_value<std::optional<std::string>>(*connection, sql);
      EXPECT_TRUE(value.has_value()) << sql;
      // group_concat over no rows is NULL, which becomes "-". Each table thus adds its own line
      // even when it is empty, and rows cannot seem to move from one table to the next.
      rows += (value && *value ? **value : std::string("-")) + "\n";
    }
    return rows;
  }
  // Takes the media revision apart from the stream reference, so a test can pair an old reference
  // with either the old or the current revision. The interrupt check passed in always lets the
  // work go on.
  Result<accounts::ResolvedStream> resolve(const std::string& stream, const std::string& media) {
    auto connection = database::open_main_database(scratch.database(), true, 5);
    if (!connection) return std::unexpected(connection.error());
    return accounts::resolve_stream_transaction(*connection, {1, id, "1", media, stream}, 1,
                                                [] { return Result<void>{}; });
  }

  // Declared first so that it is running before the constructor body asks for its network and
  // address, and is destroyed after the other two members.
  accounts::testing::TestProvider provider{provider_settings()};
  std::shared_ptr<accounts::LiveCatalogSettings> settings = std::make_shared<accounts::LiveCatalogSettings>();
  std::string id;
};

TEST_F(AccountMediaCommands, ListQueryCountAndChangePreferences) {
  // The listing, by channel id, in two pages.
  const bj::value first = body_of(list("", "null", 25));
  ASSERT_EQ(first.at("channels").as_array().size(), 25u);
  EXPECT_EQ(first.at("mediaRevision").as_string(), "1");
  const std::string after = text_of(first.at("nextAfterId"));
  // A continuation names the revision its anchor came from. 40 channels at 25 a page leave 15 for
  // this one.
  const bj::value rest = body_of(list(after, "\"1\"", 25));
  EXPECT_EQ(rest.at("channels").as_array().size(), kStreams - 25);
  // A null anchor marks the last page.
  EXPECT_TRUE(rest.at("nextAfterId").is_null());
  EXPECT_EQ(replies.back().find("://"), std::string::npos);  // no address in any listing

  const std::vector<std::string> ids = channel_ids();
  ASSERT_EQ(ids.size(), kStreams);
  const bj::value all = body_of(query());
  EXPECT_EQ(all.at("total").as_int64(), static_cast<std::int64_t>(kStreams));
  EXPECT_EQ(all.at("items").as_array().size(), 10u);
  // Names sort as text, not by number, so "Channel 10" comes straight after "Channel 1" and ahead
  // of "Channel 2".
  EXPECT_EQ(all.at("items").as_array()[0].at("name").as_string(), "Channel 1");
  EXPECT_EQ(all.at("items").as_array()[1].at("name").as_string(), "Channel 10");
  EXPECT_EQ(all.at("preferencesRevision").as_string(), "0");
  EXPECT_EQ(all.at("queryVersion").as_string(), "account-sqlite-ascii-v4-sports");
  EXPECT_FALSE(all.as_object().contains("guideRevision"));
  // Streams whose category is "Movies 2" are every sixth: 1, 7, 13, ...
  const bj::value movies = body_of(query(R"(,"filter":"movies")"));
  // With 40 streams these are 1, 7, 13, 19, 25, 31 and 37, which makes seven.
  EXPECT_EQ(movies.at("total").as_int64(), 7);
  const bj::value searched = body_of(query(R"(,"query":"channel 3")"));
  EXPECT_EQ(searched.at("total").as_int64(), 11);  // Channel 3 and Channel 30 to 39, in any letter case
  // No provider category has yielded a country yet, so all 40 channels fall under the null code.
  EXPECT_EQ(body_of(countries()), bj::parse(R"({"schemaVersion":1,"accountId":")" + id +
                                            R"(","accountRevision":"1","total":40,"countries":[{"code":null,"count":40}]})"));

  // A favourite, a category override, a removal: each raises the preferences revision once.
  const std::string favourite = ids[5];
  const std::string moved = ids[6];
  const std::string removed = ids[7];
  // The whole reply is compared here, so a field added to it or dropped from it fails the test.
  // The later changes look only at the revision.
  EXPECT_EQ(body_of(prefer(R"({"kind":"favorite","channelId":")" + favourite + R"(","favorite":true})", "0")),
            bj::parse(R"({"schemaVersion":1,"committed":true,"accountId":")" + id +
                      R"(","accountRevision":"1","mediaRevision":"1","preferencesRevision":"1","changed":true,)"
                      R"("cleanupPending":false})"));
  // The override is also where a country comes from: "DE | Sport" makes this the one channel
  // counted under DE below.
  EXPECT_EQ(body_of(prefer(R"({"kind":"category","channelId":")" + moved + R"(","category":"DE | Sport"})", "1"))
                .at("preferencesRevision")
                .as_string(),
            "2");
  EXPECT_EQ(body_of(prefer(R"({"kind":"remove","channelId":")" + removed + R"("})", "2")).at("preferencesRevision").as_string(),
            "3");
  // Sent with the current revision 3, so it is accepted, but the channel is already removed:
  // nothing changes and the revision stays at 3.
  const bj::value again = body_of(prefer(R"({"kind":"remove","channelId":")" + removed + R"("})", "3"));
  EXPECT_FALSE(again.at("changed").as_bool());
  EXPECT_EQ(again.at("preferencesRevision").as_string(), "3");

  const bj::value after_change = body_of(query(R"(,"favoritesFirst":true)"));
  EXPECT_EQ(after_change.at("total").as_int64(), static_cast<std::int64_t>(kStreams - 1));
  // The favourite leads the page ahead of "Channel 1", so favoritesFirst outranks the sort by
  // name.
  EXPECT_EQ(after_change.at("items").as_array()[0].at("id").as_string(), favourite);
  EXPECT_TRUE(after_change.at("items").as_array()[0].at("favorite").as_bool());
  EXPECT_EQ(after_change.at("preferencesRevision").as_string(), "3");
  const bj::value german = body_of(query(R"(,"country":"DE")"));
  ASSERT_EQ(german.at("items").as_array().size(), 1u);
  EXPECT_EQ(german.at("items").as_array()[0].at("category").as_string(), "DE | Sport");
  // An override leaves the provider's own category readable beside it.
  EXPECT_NE(german.at("items").as_array()[0].at("originalCategory").as_string(), "DE | Sport");
  // Of 40 channels one is removed and one has moved to DE, which leaves 38 without a country.
  EXPECT_EQ(body_of(countries()).at("countries"), bj::parse(R"([{"code":"DE","count":1},{"code":null,"count":38}])"));
  EXPECT_EQ(body_of(query(R"(,"filter":"favorites")")).at("total").as_int64(), 1);

  // The listing stays the plain catalog; playback refuses the removed channel.
  EXPECT_EQ(channel_ids().size(), kStreams);
  // stream_of() still finds the removed channel because the listing ignores preferences; the
  // refusal comes from resolving the stream.
  EXPECT_EQ(resolve(stream_of(removed), "1").error().code, "account-channel-removed");
  EXPECT_TRUE(resolve(stream_of(favourite), "1").has_value());

  // restoreAll brings the channel back in one step.
  EXPECT_EQ(body_of(prefer(R"({"kind":"restoreAll"})", "3")).at("preferencesRevision").as_string(), "4");
  EXPECT_EQ(body_of(query()).at("total").as_int64(), static_cast<std::int64_t>(kStreams));
}

TEST_F(AccountMediaCommands, StaleRevisionsAReplacedCatalogAndARemovedAccountAreRefused) {
  const std::vector<std::string> ids = channel_ids();
  ASSERT_FALSE(ids.empty());
  // Has to be read before the refresh below, which hands out new references.
  const std::string old_stream = stream_of(ids[0]);
  // Raises the preferences revision to 1, so that "0" counts as stale in the cases below.
  ASSERT_EQ(body_of(prefer(R"({"kind":"favorite","channelId":")" + ids[0] + R"(","favorite":true})", "0"))
                .at("preferencesRevision")
                .as_string(),
            "1");
  const bj::value first = body_of(list("", "null", 10));
  // An anchor taken under media revision 1, used later to continue over the catalog that replaced
  // it.
  const std::string after = text_of(first.at("nextAfterId"));
  // The catalog is replaced: media revision 2, new stream references.
  EXPECT_EQ(body_of(refresh()).at("mediaRevision").as_string(), "2");
  // Taken after the favourite and the refresh, so that only the requests meant to be refused lie
  // between the two snapshots.
  const std::string before = stored_rows();

  struct Case {
    std::string what;
    std::string reply;
    std::string code;
  };
  // The requests are sent while this array is being built, in the order written; the loop below
  // only compares the stored replies. At this point the account is at revision 1, the media at 2
  // and the preferences at 1, and each stale case gets one of these wrong.
  const Case cases[] = {
      {"query, stale media revision",
       query(R"(,"startIndex":10,"expectedMediaRevision":"1","expectedPreferencesRevision":"1")"),
       "account-media-revision-conflict"},
      {"query, stale preferences revision",
       query(R"(,"startIndex":10,"expectedMediaRevision":"2","expectedPreferencesRevision":"0")"),
       "account-preferences-revision-conflict"},
      {"query, stale account revision", query(R"(,"expectedAccountRevision":"2")"), "account-revision-conflict"},
      {"query, revision text", query(R"(,"expectedMediaRevision":"01")"), "account-revision-invalid"},
      {"list continuation over the replaced catalog", list(after, "\"1\"", 10), "account-media-revision-conflict"},
      {"preference against the replaced catalog",
       prefer(R"({"kind":"favorite","channelId":")" + ids[1] + R"(","favorite":true})", "1", "1"),
       "account-media-revision-conflict"},
      {"stale preferences revision", prefer(R"({"kind":"remove","channelId":")" + ids[1] + R"("})", "0", "2"),
       "account-preferences-revision-conflict"},
      {"channel of another account",
       prefer(R"({"kind":"remove","channelId":"account-)" + std::string(32, 'f') + "-" + std::string(64, '0') + R"("})",
              "1", "2"),
       "account-preferences-invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply, "error: " + c.code) << c.what;
  // The same old reference fails in two ways. Under the current media revision the reference
  // itself is revoked, while under the old one the revision conflict is reported.
  EXPECT_EQ(resolve(old_stream, "2").error().code, "account-media-reference-revoked");
  EXPECT_EQ(resolve(old_stream, "1").error().code, "account-media-revision-conflict");
  EXPECT_EQ(stored_rows(), before);

  // The preference survives the replaced catalog: the channel id is the same.
  const bj::value fresh = body_of(query(R"(,"filter":"favorites")"));
  // This is ids[0], marked as a favourite while the catalog was still at media revision 1.
  EXPECT_EQ(fresh.at("total").as_int64(), 1);
  EXPECT_EQ(fresh.at("mediaRevision").as_string(), "2");

  // rfind with position 0 can only match at the start, so this asks whether the reply begins with
  // "ok: ".
  ASSERT_EQ(call("remove_iptv_account", R"({"requestId":"r-remove","request":{"schemaVersion":1,"accountId":")" + id +
                                            R"(","expectedRevision":"1"}})")
                .rfind("ok: ", 0),
            0u);
  EXPECT_EQ(query(), "error: account-removed");
  EXPECT_EQ(list(), "error: account-removed");
  EXPECT_EQ(countries(), "error: account-removed");
  // Both revisions are the current ones, so the removed account is the only thing left to refuse.
  EXPECT_EQ(prefer(R"({"kind":"restoreAll"})", "1", "2"), "error: account-removed");
}

TEST_F(AccountMediaCommands, ACommittedRemovalStopsThatChannelsPlayback) {
  // The stop function below captures these locals by reference, so it must not be called once the
  // test body has ended.
  std::vector<std::string> stops;
  bool stop_fails = false;
  auto owner = std::make_shared<accounts::AccountPlaybackStop>();
  // A coroutine lambda reaches its captures through the closure object, so `owner` has to keep
  // this function in place while a stop is still running.
  owner->stop_channel = [&](std::string account, std::string channel) -> boost::asio::awaitable<Result<void>> {
    stops.push_back(account + " " + channel);
    if (stop_fails) co_return fail("account-proxy-shutdown");
    co_return Result<void>{};
  };
  // The command looks the owner up on each run, so registering it after the fixture's setup is
  // early enough. It only has to happen before the first removal.
  app.manage(owner);
  const std::vector<std::string> ids = channel_ids();
  ASSERT_GE(ids.size(), 2u);
  EXPECT_FALSE(body_of(prefer(R"({"kind":"favorite","channelId":")" + ids[0] + R"(","favorite":true})", "0"))
                   .at("cleanupPending")
                   .as_bool());
  EXPECT_TRUE(stops.empty());  // only a removal stops playback
  const bj::value removed = body_of(prefer(R"({"kind":"remove","channelId":")" + ids[1] + R"("})", "1"));
  EXPECT_FALSE(removed.at("cleanupPending").as_bool());
  // One call, with the account id first and the channel id second.
  EXPECT_EQ(stops, std::vector<std::string>{id + " " + ids[1]});
  // Already removed: unchanged, and still stopped; a failed stop leaves clean-up pending.
  stop_fails = true;
  // The first removal raised the revision to 2. The failed stop doesn't turn this reply into an
  // error: the stored removal stands and only cleanupPending reports the failure.
  const bj::value again = body_of(prefer(R"({"kind":"remove","channelId":")" + ids[1] + R"("})", "2"));
  EXPECT_FALSE(again.at("changed").as_bool());
  EXPECT_TRUE(again.at("committed").as_bool());
  EXPECT_TRUE(again.at("cleanupPending").as_bool());
  EXPECT_EQ(stops.size(), 2u);
  // Still sent with revision 2, because the repeated removal didn't raise it; the restore does, to
  // 3.
  EXPECT_EQ(body_of(prefer(R"({"kind":"restore","channelId":")" + ids[1] + R"("})", "2")).at("preferencesRevision").as_string(),
            "3");
  // Bringing a channel back doesn't call the stop function.
  EXPECT_EQ(stops.size(), 2u);
}

TEST_F(AccountMediaCommands, MalformedRequestsAreRefusedBeforeAnyStorageWork) {
  // One above the limit of 64 that the other tests use successfully.
  EXPECT_EQ(list("", "null", 65), "error: account-catalog-request-invalid");
  // Here an anchor comes with a null media revision, whereas the paging test sends its anchor
  // together with the revision it was read under.
  EXPECT_EQ(list("account-" + id + "-" + std::string(64, '0'), "null"), "error: account-catalog-request-invalid");
  EXPECT_EQ(query(R"(,"pageSize":0)"), "error: account-catalog-query-invalid");
  EXPECT_EQ(query(R"(,"filter":"watched")"), "error: account-catalog-query-invalid");
  EXPECT_EQ(prefer(R"({"kind":"favorite","channelId":"x","favorite":true})", "0"), "error: account-preferences-invalid");
  // A revision is compared as text and must be in plain form: "00" is refused for its shape, just
  // as "01" is in the query case above, and not as a stale value.
  EXPECT_EQ(prefer(R"({"kind":"restoreAll"})", "00"), "error: account-preferences-invalid");
  // Argument records: unknown keys and wrong types never reach the command.
  EXPECT_EQ(query(R"(,"unknown":1)").rfind("error: ", 0), 0u);
  // The message has to name the offending key, so that a caller can find it.
  EXPECT_NE(query(R"(,"unknown":1)").find("unknown"), std::string::npos);
  // Each kind of mutation accepts only its own keys: channelId is fine for a removal but is
  // refused with restoreAll, which names no channel.
  EXPECT_NE(prefer(R"({"kind":"restoreAll","channelId":"x"})", "0").find("channelId"), std::string::npos);
}

}  // namespace
}  // namespace zorvex::account_commands
