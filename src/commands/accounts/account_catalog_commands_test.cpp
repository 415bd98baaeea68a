// Inspecting and refreshing accounts through the real command table against the loopback test
// provider, one account of each kind: the whole life of an account from save to removal with a
// planted login that never shows in clear, the provider faults with their codes (a failed
// refresh changes nothing stored), the refusals that come before any request reaches the
// provider, cancellation, and clean-up left pending after the commit.
#include "commands/accounts/account_catalog_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_operations.h"
#include "accounts/live_catalog.h"
#include "accounts/testing/test_provider.h"
#include "commands/accounts/account_command_test_support.h"
#include "database/connections.h"
#include "database/query_helpers.h"

namespace zorvex::account_commands {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using accounts::testing::ProviderEndpoint;
using accounts::testing::ProviderFault;
using testing::body_of;

constexpr std::string_view kUser = "planted-user-7Qx";
constexpr std::string_view kPassword = "planted-pass-Zr9";
constexpr std::size_t kStreams = 120;

enum class Kind : std::uint8_t { Xtream, Playlist };

accounts::testing::TestProviderSettings provider_settings() {
  accounts::testing::TestProviderSettings settings;
  settings.username = std::string(kUser);
  settings.password = std::string(kPassword);
  settings.streams = kStreams;
  settings.categories = 6;
  return settings;
}

class AccountCatalogCommands : public testing::AccountCommandTest {
 protected:
  AccountCatalogCommands() {
    settings->network = provider.network();
    app.manage(settings);
  }

  static std::string reference(std::string_view id, std::string_view revision) {
    return R"({"schemaVersion":1,"accountId":")" + std::string(id) + R"(","expectedRevision":")" +
           std::string(revision) + "\"}";
  }
  std::string account_call(std::string_view name, std::string_view id, std::string_view revision) {
    return call(name, R"({"requestId":"r-)" + std::string(name) + R"(","request":)" + reference(id, revision) + "}");
  }
  std::string inspect(std::string_view id, std::string_view revision = "1") {
    return account_call("inspect_iptv_account", id, revision);
  }
  std::string refresh(std::string_view id, std::string_view revision = "1") {
    return account_call("refresh_iptv_account", id, revision);
  }
  std::string remove(std::string_view id, std::string_view revision = "1") {
    return account_call("remove_iptv_account", id, revision);
  }
  std::string list() { return call("list_iptv_accounts", R"({"requestId":"r-list"})"); }

  std::string save_request(Kind kind, std::string_view password = kPassword) const {
    if (kind == Kind::Xtream) {
      return R"({"schemaVersion":1,"name":"Panel","kind":"xtream","allowHttp":true,"serverUrl":")" +
             provider.server_url() + R"(","username":")" + std::string(kUser) + R"(","password":")" +
             std::string(password) + "\"}";
    }
    std::string url = provider.playlist_url();
    url.replace(url.find(kPassword), kPassword.size(), password);
    return R"({"schemaVersion":1,"name":"List","kind":"playlist","allowHttp":true,"playlistUrl":")" + url + "\"}";
  }
  // Saves an account and answers its id.
  std::string save(Kind kind, std::string_view password = kPassword) {
    const bj::value saved =
        body_of(call("save_iptv_account", R"({"requestId":"r-save","request":)" + save_request(kind, password) + "}"));
    return saved.is_object() ? std::string(saved.at("metadata").at("id").as_string()) : std::string();
  }

  std::set<std::string> vault_files(std::string_view suffix = {}) const {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(vault(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(suffix)) names.insert(name);
    }
    return names;
  }
  std::string query(const std::string& sql) {
    auto connection = database::open_main_database(scratch.database(), true, 5);
    EXPECT_TRUE(connection.has_value());
    auto value = database::query_value<std::optional<std::string>>(*connection, "SELECT CAST((" + sql + ") AS TEXT)");
    EXPECT_TRUE(value.has_value()) << sql << ": " << (value ? "" : value.error().message);
    return value && *value ? **value : "-";
  }
  // Rows of the account in `table`; none while the table does not exist.
  std::int64_t count(const std::string& table, std::string_view account_id) {
    if (query("SELECT count(*) FROM sqlite_master WHERE name='" + table + "'") == "0") return 0;
    return std::stoll(query("SELECT count(*) FROM " + table + " WHERE account_id='" + std::string(account_id) + "'"));
  }
  // Every row of the account tables (a table not made yet is "-"), and every vault file with its
  // bytes.
  std::string stored_state() {
    std::string stored;
    const std::pair<const char*, const char*> tables[] = {
        {"account_vault_versions_v1", "id||revision||active"},
        {"account_vault_meta_v1", "id||revision||secret_ref"},
        {"account_vault_references_v1", "reference||account_id||account_revision||purpose"},
        {"account_media_catalog_v1", "account_id||account_revision||secret_ref||batch_id||revision"},
        {"account_media_page_v1", "page_ref||account_id||batch_id||page_index||cipher_bytes"},
        {"account_media_entry_v1",
         "channel_id||name||category||ifnull(provider_id,'')||ifnull(epg_id,'')||stream_ref||page_ref"}};
    for (const auto& [table, columns] : tables) {
      const bool made = query("SELECT count(*) FROM sqlite_master WHERE name='" + std::string(table) + "'") != "0";
      stored += (made ? query("SELECT group_concat(" + std::string(columns) + ",',') FROM " + table) : "-") + "\n";
    }
    for (const std::string& name : vault_files()) {
      std::ifstream in(vault() / name, std::ios::binary);
      stored += name + ":" + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) + "\n";
    }
    return stored;
  }
  // Dispatches a running command and waits until its streams request reaches the provider.
  bool started_until_streams(shell::testing::RecordedCall& running) {
    zorvex::dispatch_command(app, running.call);
    for (int waited = 0; provider.requests_for(ProviderEndpoint::streams) == 0 && waited < 2000; ++waited) {
      std::this_thread::sleep_for(5ms);
    }
    return provider.requests_for(ProviderEndpoint::streams) == 1;
  }
  std::size_t provider_requests() const { return provider.requests().size(); }

  accounts::testing::TestProvider provider{provider_settings()};
  std::shared_ptr<accounts::LiveCatalogSettings> settings = std::make_shared<accounts::LiveCatalogSettings>();
};

// One account of each kind from its save to its removal; the planted login shows in clear in no
// file under the data and vault directories and in no reply, event or log line.
TEST_F(AccountCatalogCommands, EachKindFromSaveToRemovalWithoutItsLoginInClear) {
  ::testing::internal::CaptureStderr();
  // Run after every command: what the command left on disk holds neither planted text.
  const auto scan_files = [this](const char* after) {
    for (const std::string_view planted : {kUser, kPassword}) {
      EXPECT_EQ(files_containing(planted), std::vector<std::string>{}) << planted << " after " << after;
    }
  };
  for (const Kind kind : {Kind::Xtream, Kind::Playlist}) {
    SCOPED_TRACE(kind == Kind::Xtream ? "player_api" : "playlist");
    const std::string id = save(kind);
    ASSERT_FALSE(id.empty());
    scan_files("save");
    ASSERT_EQ(body_of(list()).as_array().size(), 1u);

    const std::string max_connections = kind == Kind::Xtream ? "2" : "null";
    EXPECT_EQ(body_of(inspect(id)),
              bj::parse(R"({"schemaVersion":1,"accountId":")" + id + R"(","revision":"1","channels":)" +
                        std::to_string(kStreams) + R"(,"suppliedGuide":true,"maxConnections":)" + max_connections +
                        R"(,"playbackVerified":false})"));
    EXPECT_EQ(count("account_media_entry_v1", id), 0);  // an inspection stores nothing
    scan_files("inspect");
    EXPECT_EQ(vault_files(".zvam"), std::set<std::string>{});

    const std::string first_reply = refresh(id);
    EXPECT_EQ(first_reply, "ok: " R"({"schemaVersion":1,"committed":true,"accountId":")" + id +
                               R"(","accountRevision":"1","mediaRevision":"1","channels":)" + std::to_string(kStreams) +
                               R"(,"skipped":0,"cleanupPending":false})");
    EXPECT_EQ(count("account_media_entry_v1", id), static_cast<std::int64_t>(kStreams));
    EXPECT_EQ(std::stoll(query("SELECT count(*) FROM account_vault_references_v1 WHERE purpose='media'")),
              static_cast<std::int64_t>(kStreams));
    const std::set<std::string> first_pages = vault_files(".zvam");
    EXPECT_EQ(first_pages.size(), static_cast<std::size_t>(count("account_media_page_v1", id)));
    ASSERT_FALSE(first_pages.empty());
    scan_files("refresh");

    // Every refresh moves the media revision; the replaced catalog's files go with it.
    const bj::value second = body_of(refresh(id));
    EXPECT_EQ(second.at("mediaRevision").as_string(), "2");
    EXPECT_EQ(second.at("accountRevision").as_string(), "1");
    const std::set<std::string> second_pages = vault_files(".zvam");
    EXPECT_EQ(second_pages.size(), first_pages.size());
    for (const std::string& page : first_pages) EXPECT_EQ(second_pages.count(page), 0u) << page;
    EXPECT_EQ(count("account_media_entry_v1", id), static_cast<std::int64_t>(kStreams));
    scan_files("second refresh");

    EXPECT_EQ(body_of(remove(id)), bj::parse(R"({"schemaVersion":1,"committed":true,"cleanupPending":false})"));
    EXPECT_EQ(vault_files(), std::set<std::string>{});
    EXPECT_EQ(query("SELECT count(*) FROM account_media_entry_v1"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM account_media_catalog_v1"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM account_vault_references_v1"), "0");
    EXPECT_EQ(body_of(list()), bj::array());
    EXPECT_EQ(refresh(id), "error: account-removed");
  }
  scan_files("remove");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  for (const std::string_view planted : {kUser, kPassword}) {
    EXPECT_EQ(logged.find(planted), std::string::npos) << planted;
    for (const std::string& reply : replies) EXPECT_EQ(reply.find(planted), std::string::npos) << reply;
    for (const auto& [event, payload] : app.emitted()) {
      EXPECT_EQ(payload.find(planted), std::string::npos) << event;
    }
  }
  // The provider did see the login: the scan looked for what the accounts really carried.
  bool provider_saw_login = false;
  for (const auto& request : provider.requests()) {
    provider_saw_login |= request.target.find(kPassword) != std::string::npos;
  }
  EXPECT_TRUE(provider_saw_login);
}

// Every provider fault answers its code from both commands, and a failed refresh leaves the
// stored rows and files exactly as the last good refresh left them.
TEST_F(AccountCatalogCommands, ProviderFaultsAnswerTheirCodesAndChangeNothingStored) {
  const std::string panel = save(Kind::Xtream);
  const std::string playlist = save(Kind::Playlist);
  const std::string wrong_panel = save(Kind::Xtream, "not-the-password");
  const std::string wrong_playlist = save(Kind::Playlist, "not-the-password");
  ASSERT_EQ(body_of(refresh(panel)).at("mediaRevision").as_string(), "1");
  ASSERT_EQ(body_of(refresh(playlist)).at("mediaRevision").as_string(), "1");
  const std::string before = stored_state();
  ::testing::internal::CaptureStderr();

  const struct {
    const char* name;
    const std::string& account;
    ProviderEndpoint endpoint;
    ProviderFault fault;
    std::string_view code;
  } rows[] = {
      {"wrong password", wrong_panel, ProviderEndpoint::sign_in, ProviderFault::none, "account-authentication-refused"},
      {"wrong password in the playlist", wrong_playlist, ProviderEndpoint::playlist, ProviderFault::none,
       "account-authentication-refused"},
      {"expired", panel, ProviderEndpoint::sign_in, ProviderFault::expired_account, "account-inactive-or-expired"},
      {"sign-in in html", panel, ProviderEndpoint::sign_in, ProviderFault::html_reply, "account-auth-response-invalid"},
      {"streams in html", panel, ProviderEndpoint::streams, ProviderFault::html_reply, "account-catalog-invalid"},
      {"playlist in html", playlist, ProviderEndpoint::playlist, ProviderFault::html_reply, "account-playlist-invalid"},
      {"redirect to a private literal", panel, ProviderEndpoint::sign_in, ProviderFault::redirect_to_private,
       "account-redirect-refused"},
      {"redirect to a private name", playlist, ProviderEndpoint::playlist, ProviderFault::redirect_to_private_name,
       "account-destination-refused"},
      {"stalled streams", panel, ProviderEndpoint::streams, ProviderFault::stall, "account-timeout"},
      {"stalled playlist", playlist, ProviderEndpoint::playlist, ProviderFault::stall, "account-timeout"},
      {"oversize categories", panel, ProviderEndpoint::categories, ProviderFault::oversize_reply,
       "account-response-too-large"},
      {"oversize playlist", playlist, ProviderEndpoint::playlist, ProviderFault::oversize_reply,
       "account-response-too-large"},
  };
  for (const auto& row : rows) {
    // A short deadline stands in for the 20 s one, so a stalled reply ends quickly; the other
    // faults keep the real one, so a loaded machine does not turn them into time-outs.
    settings->time = row.fault == ProviderFault::stall ? 1500ms : 20s;
    provider.set_fault(row.endpoint, row.fault);
    EXPECT_EQ(inspect(row.account), "error: " + std::string(row.code)) << row.name;
    EXPECT_EQ(refresh(row.account), "error: " + std::string(row.code)) << row.name;
    provider.set_fault(row.endpoint, ProviderFault::none);
    EXPECT_EQ(stored_state(), before) << row.name;
  }
  // A provider whose catalog holds no usable channel: the reader's code, nothing stored.
  provider.set_reply(ProviderEndpoint::playlist, "#EXTM3U\n#EXTINF:-1,No address\n");
  EXPECT_EQ(refresh(playlist), "error: account-playlist-entry-invalid");
  EXPECT_EQ(stored_state(), before);
  // What the failures logged and answered names no credential either.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  for (const std::string_view planted : {kUser, kPassword}) {
    EXPECT_EQ(logged.find(planted), std::string::npos) << planted;
    for (const std::string& reply : replies) EXPECT_EQ(reply.find(planted), std::string::npos) << reply;
  }
}

// Refusals that come before any request reaches the provider, each leaving everything stored.
TEST_F(AccountCatalogCommands, RefusalsBeforeAnyProviderRequest) {
  const std::string panel = save(Kind::Xtream);
  const std::string playlist = save(Kind::Playlist);
  const std::string secret_file =
      query("SELECT secret_ref FROM account_vault_meta_v1 WHERE id='" + playlist + "'") + ".zvav";
  fs::remove(vault() / secret_file);
  const std::string before = stored_state();
  std::string upper = panel;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string id;
    std::string revision;
    std::string_view code;
  } rows[] = {
      {panel, "2", "account-revision-conflict"},
      {panel, "0", "account-reference-invalid"},
      {panel, "01", "account-reference-invalid"},
      {panel, "", "account-reference-invalid"},
      {panel, "9223372036854775808", "account-revision-invalid"},
      {upper, "1", "account-reference-invalid"},
      {std::string(32, 'e'), "1", "account-removed"},
      {playlist, "1", "account-sign-in-required"},
  };
  for (const auto& row : rows) {
    for (const std::string_view command : {"inspect_iptv_account", "refresh_iptv_account"}) {
      EXPECT_EQ(account_call(command, row.id, row.revision), "error: " + std::string(row.code))
          << command << " " << row.id << " " << row.revision;
    }
  }
  EXPECT_EQ(call("refresh_iptv_account", R"({"requestId":"r","request":{"schemaVersion":2,"accountId":")" + panel +
                                             R"(","expectedRevision":"1"}})"),
            "error: account-reference-invalid");
  {
    // A save, removal or other refresh holds the gate: a refresh is refused at once, an
    // inspection runs.
    auto held = accounts::account_operation_gate().try_take();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(refresh(panel), "error: account-busy");
    EXPECT_EQ(provider_requests(), 0u);
    EXPECT_EQ(body_of(inspect(panel)).at("channels").to_number<std::size_t>(), kStreams);
  }
  EXPECT_EQ(stored_state(), before);
}

// A refresh cancelled by its request id while the provider stalls answers "canceled" and keeps
// the stored catalog; the next refresh sweeps nothing it still needs.
TEST_F(AccountCatalogCommands, ACancelledRefreshKeepsTheStoredCatalog) {
  const std::string panel = save(Kind::Xtream);
  ASSERT_EQ(body_of(refresh(panel)).at("channels").to_number<std::size_t>(), kStreams);
  const std::string before = stored_state();
  provider.set_fault(ProviderEndpoint::streams, ProviderFault::stall);
  shell::testing::RecordedCall running("main", "refresh_iptv_account",
                                       R"({"requestId":"r-slow","request":)" + reference(panel, "1") + "}");
  ASSERT_TRUE(started_until_streams(running));
  EXPECT_EQ(refresh(panel), "error: account-busy");
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"r-slow"})"), "ok: null");
  EXPECT_EQ(zorvex::testing::outcome_of(running, 5s), "error: canceled");
  EXPECT_EQ(stored_state(), before);
  provider.set_fault(ProviderEndpoint::streams, ProviderFault::none);
  EXPECT_EQ(body_of(refresh(panel)).at("mediaRevision").as_string(), "2");
}

// After the commit, a playback that cannot be stopped or a leftover that cannot be removed
// leaves clean-up pending but the refresh committed; the next refresh's sweep takes leftovers.
TEST_F(AccountCatalogCommands, CleanupPendingAfterTheCommit) {
  std::vector<std::string> stopped;
  auto stop = std::make_shared<accounts::AccountPlaybackStop>();
  stop->stop = [&stopped](std::string account_id) -> boost::asio::awaitable<Result<void>> {
    stopped.push_back(account_id);
    co_return fail("account-playback-stop-failed");
  };
  app.manage(stop);
  const std::string playlist = save(Kind::Playlist);
  stopped.clear();
  const bj::value first = body_of(refresh(playlist));
  EXPECT_EQ(first.at("committed").as_bool(), true);
  EXPECT_EQ(first.at("cleanupPending").as_bool(), true);
  EXPECT_EQ(stopped, std::vector<std::string>{playlist});
  EXPECT_EQ(count("account_media_entry_v1", playlist), static_cast<std::int64_t>(kStreams));

  // A half-written page of an earlier refresh and an orphaned page are swept by the next one.
  const std::string orphan = std::string(32, 'd') + ".zvam";
  database::testing::touch(vault() / orphan, "x");
  database::testing::touch(vault() / ".zvam-pending-Ab12Cd", "x");
  const bj::value second = body_of(refresh(playlist));
  EXPECT_EQ(second.at("mediaRevision").as_string(), "2");
  EXPECT_EQ(vault_files().count(orphan), 0u);
  EXPECT_EQ(vault_files().count(".zvam-pending-Ab12Cd"), 0u);
}

// An inspection takes no gate, so a save may change the account while it acquires: the vault
// row read after the acquisition catches it and the report gives way to the conflict.
TEST_F(AccountCatalogCommands, AnInspectionRacingASaveAnswersTheConflict) {
  const std::string panel = save(Kind::Xtream);
  provider.set_delay(ProviderEndpoint::streams, 1500ms);
  shell::testing::RecordedCall running("main", "inspect_iptv_account",
                                       R"({"requestId":"r-race","request":)" + reference(panel, "1") + "}");
  ASSERT_TRUE(started_until_streams(running));
  std::string update = save_request(Kind::Xtream);
  update.insert(1, R"("accountId":")" + panel + R"(","expectedRevision":"1",)");
  const bj::value saved = body_of(call("save_iptv_account", R"({"requestId":"r-save","request":)" + update + "}"));
  EXPECT_EQ(saved.at("metadata").at("revision").as_string(), "2");
  EXPECT_EQ(zorvex::testing::outcome_of(running, 10s), "error: account-revision-conflict");
}

// A playlist whose header names no guide reports none; a panel always supplies its guide address.
TEST_F(AccountCatalogCommands, TheGuideIsReportedOnlyWhenTheCatalogNamesOne) {
  const std::string playlist = save(Kind::Playlist);
  const std::string address =
      provider.origin() + "/live/" + std::string(kUser) + "/" + std::string(kPassword) + "/1.ts";
  provider.set_reply(ProviderEndpoint::playlist, "#EXTM3U\n#EXTINF:-1,One\n" + address + "\n");
  const bj::value report = body_of(inspect(playlist));
  EXPECT_EQ(report.at("suppliedGuide").as_bool(), false);
  EXPECT_EQ(report.at("channels").to_number<std::size_t>(), 1u);
  EXPECT_TRUE(report.at("maxConnections").is_null());
}

}  // namespace
}  // namespace zorvex::account_commands
