// The account vault's commands through the real command table over a ready database: a planted
// login that never appears in clear in any file or reply, the gate, failures that change
// nothing, and clean-up that stays pending when a step after the commit fails.
#include "commands/accounts/account_vault_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_operations.h"
#include "commands/accounts/account_command_test_support.h"
#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "database/connections.h"
#include "database/storage_writer_lock.h"
#include "database/test_support.h"
#include "lib/command_table_test_support.h"
#include "shell/fake_app.h"

namespace zorvex::account_commands {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using testing::body_of;

// Both values are searched for as raw text in files, replies and stderr. Keep them distinctive,
// and out of any other test data, or the search finds text that has nothing to do with a leak.
constexpr std::string_view kUser = "planted-user-7Qx";
constexpr std::string_view kPassword = "planted-pass-Zr9";

// The extra text goes in just before the closing brace, so it must be empty or start with a comma.
// The default name has spaces around it and the server URL has a path and a query, which lets a
// test see what the save strips from each.
std::string xtream_request(std::string_view extra = {}, std::string_view name = "  My provider  ") {
  return R"({"schemaVersion":1,"name":")" + std::string(name) +
         R"(","kind":"xtream","allowHttp":false,"serverUrl":"https://tv.example.test:8443/p?x=1",)"
         R"("username":")" + std::string(kUser) + R"(","password":")" + std::string(kPassword) + "\"" +
         std::string(extra) + "}";
}

std::string playlist_request(std::string_view extra = {}) {
  return R"({"schemaVersion":1,"name":"List","kind":"playlist","allowHttp":true,)"
         R"("playlistUrl":"http://p.example.test/get.php?username=u&password=secretword")" +
         std::string(extra) + "}";
}

// Starts with a comma so that it can be passed as the extra text of either request builder. With
// these fields a save updates the named account; without them it creates a new one.
std::string update_fields(std::string_view id, std::string_view revision) {
  return R"(,"accountId":")" + std::string(id) + R"(","expectedRevision":")" + std::string(revision) + "\"";
}

class AccountVaultCommands : public testing::AccountCommandTest {
 protected:
  // The request is pasted in as raw JSON, so a test can send fields or values the typed record
  // would refuse. The fixed id r-save differs from the r-slow of the cancellation test, so
  // cancelling one does not name the other.
  std::string save(const std::string& request) {
    return call("save_iptv_account", R"({"requestId":"r-save","request":)" + request + "}");
  }
  std::string remove(std::string_view id, std::string_view revision) {
    return call("remove_iptv_account", R"({"requestId":"r-remove","request":{"schemaVersion":1,"accountId":")" +
                                           std::string(id) + R"(","expectedRevision":")" + std::string(revision) +
                                           "\"}}");
  }
  std::string list() { return call("list_iptv_accounts", R"({"requestId":"r-list"})"); }
  // For saves that are expected to succeed, since the reply body is read as a JSON object.
  bj::object saved(const std::string& request) { return body_of(save(request)).as_object(); }

  // With the error code overload a missing vault directory gives an empty set and does not throw.
  // The set is sorted, so two snapshots compare equal whatever order the directory is read in.
  std::set<std::string> vault_files() const {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(vault(), error)) names.insert(entry.path().filename().string());
    return names;
  }
  // Everything the vault's rows hold, and the vault directory's names.
  std::string stored_state() {
    auto connection = database::open_main_database(scratch.database(), true, 5);
    EXPECT_TRUE(connection.has_value());
    std::string rows;
    for (const char* sql : {"SELECT group_concat(id||revision||active) FROM account_vault_versions_v1",
                            "SELECT group_concat(id||name||kind||server_origin||revision||secret_ref) "
                            "FROM account_vault_meta_v1",
                            "SELECT count(*) FROM account_vault_references_v1"}) {
      // group_concat over no rows gives NULL, which is written as "-" so that an empty table still
      // has its place in the text.
      auto value = database::query_value<std::optional<std::string>>(*connection, sql);
      rows += (value && *value ? **value : "-") + "|";
    }
    for (const auto& name : vault_files()) rows += name + ",";
    return rows;
  }
};

TEST_F(AccountVaultCommands, CredentialsStayProtectedThroughSaveListAndRemove) {
  ::testing::internal::CaptureStderr();
  const bj::object first = saved(xtream_request());
  const bj::object& metadata = first.at("metadata").as_object();
  const std::string id(metadata.at("id").as_string());
  EXPECT_EQ(bj::serialize(first),
            R"({"schemaVersion":1,"committed":true,"metadata":{"schemaVersion":1,"id":")" + id +
                R"(","name":"My provider","kind":"xtream","serverOrigin":"https://tv.example.test:8443",)"
                R"("allowHttp":false,"revision":"1","requiresSignIn":false},"cleanupPending":false})");
  // An assertion that ends the test, because the next line dereferences the first element of the
  // set.
  ASSERT_EQ(vault_files().size(), 1u);
  const std::string first_file = *vault_files().begin();
  // 32 characters of reference and the 5 of ".zvav" make 37.
  EXPECT_EQ(first_file.size(), 37u);
  EXPECT_TRUE(first_file.ends_with(".zvav"));

  // An update replaces the secret file and removes the one it replaced.
  const bj::object second = saved(xtream_request(update_fields(id, "1"), "Renamed"));
  // The update expected revision 1, the value a new account gets, and a successful update raises
  // it by one.
  EXPECT_EQ(second.at("metadata").at("revision").as_string(), "2");
  EXPECT_EQ(second.at("cleanupPending").as_bool(), false);
  ASSERT_EQ(vault_files().size(), 1u);
  EXPECT_NE(*vault_files().begin(), first_file);

  const bj::value listed = body_of(list());
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("name").as_string(), "Renamed");
  EXPECT_EQ(listed.at(0).at("requiresSignIn").as_bool(), false);

  // The search comes before the removal, while the current secret file is still on disk, so its
  // sealed content is searched as well.
  for (const std::string_view planted : {kUser, kPassword}) {
    EXPECT_EQ(files_containing(planted), std::vector<std::string>{}) << planted;
  }
  // A plaintext secret never reaches the disk under any name.
  EXPECT_EQ(files_containing("server_url"), std::vector<std::string>{});

  // Revision 2 is the one the update produced; revision 1 would now be a conflict.
  EXPECT_EQ(body_of(remove(id, "2")), bj::parse(R"({"schemaVersion":1,"committed":true,"cleanupPending":false})"));
  EXPECT_EQ(vault_files(), std::set<std::string>{});
  EXPECT_EQ(body_of(list()), bj::array());
  // The same removal again finds no account and is refused, not answered as a second success.
  EXPECT_EQ(remove(id, "2"), "error: account-removed");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // The captured stderr covers the whole run, from the first save to the refused second removal.
  for (const std::string_view planted : {kUser, kPassword}) {
    EXPECT_EQ(logged.find(planted), std::string::npos) << planted;
    for (const std::string& reply : replies) EXPECT_EQ(reply.find(planted), std::string::npos) << reply;
  }
}

TEST_F(AccountVaultCommands, RemovalTakesMediaPagesAndSecretFile) {
  const std::string id(saved(playlist_request()).at("metadata").at("id").as_string());
  const std::string page = std::string(32, 'c') + ".zvam";
  // A media page no row references, an unfinished page file and a file that is not the vault's.
  // With the account's own secret file the directory then holds four.
  for (const std::string& name : {page, std::string(".zvam-pending-AbC123"), std::string("notes.txt")}) {
    database::testing::touch(vault() / name, "x");
  }
  // The account was just created and is at revision 1, so expecting 2 is a conflict.
  EXPECT_EQ(remove(id, "2"), "error: account-revision-conflict");
  EXPECT_EQ(vault_files().size(), 4u);  // a refused removal keeps everything
  EXPECT_EQ(body_of(remove(id, "1")).at("cleanupPending").as_bool(), false);
  // The secret, the page and the pending file are gone. The clean-up goes by file name, so
  // notes.txt, which has neither the page nor the pending form, stays.
  EXPECT_EQ(vault_files(), std::set<std::string>{"notes.txt"});
}

// Files an interrupted save left behind go with the next save's sweep; the current ones stay.
TEST_F(AccountVaultCommands, TheNextSaveSweepsLeftovers) {
  saved(playlist_request());
  const std::string kept = *vault_files().begin();
  // One has the form of a finished secret file that no row references, the other that of a file
  // still being written.
  for (const std::string& name : {std::string(32, '9') + ".zvav", std::string(".zvav-pending-Qw12Er")}) {
    database::testing::touch(vault() / name, "x");
  }
  // There is no accountId, so this creates a second account under the same name and replaces
  // nothing.
  saved(playlist_request());
  const auto names = vault_files();
  // The first account's file and the new one: the sweep ran before the new file was written and
  // spared the file a row still references.
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(names.contains(kept));
  EXPECT_FALSE(names.contains(std::string(32, '9') + ".zvav"));
  EXPECT_FALSE(names.contains(".zvav-pending-Qw12Er"));
}

// A refused save leaves the rows and the vault directory exactly as they were.
TEST_F(AccountVaultCommands, AFailedSaveChangesNothingStored) {
  const std::string id(saved(playlist_request()).at("metadata").at("id").as_string());
  const std::string before = stored_state();
  struct Case {
    std::string request;
    std::string outcome;
  };
  // The first four are refused by the account rules: a stale revision, a login field on a playlist
  // (even an empty one), a playlist address on an xtream account, and a missing password. The last
  // two already fail while the arguments are read, hence the longer message; "007" is refused for
  // its form and is never compared with the stored revision.
  const Case cases[] = {
      {playlist_request(update_fields(id, "7")), "error: account-revision-conflict"},
      {playlist_request(R"(,"username":"")"), "error: account-fields-invalid"},
      {xtream_request(R"(,"playlistUrl":"https://p.test/l")"), "error: account-fields-invalid"},
      {R"({"schemaVersion":1,"name":"n","kind":"xtream","allowHttp":false,"serverUrl":"https://x.test","username":"u"})",
       "error: account-login-required"},
      {R"({"schemaVersion":1,"name":"n","kind":"m3u","allowHttp":false})",
       "error: invalid args `request` for command `save_iptv_account`: unknown variant `m3u`, expected `xtream` or "
       "`playlist`"},
      {playlist_request(update_fields(id, "007")),
       "error: invalid args `request` for command `save_iptv_account`: account-revision-invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(save(c.request), c.outcome) << c.request;
  // Checked once after all the cases, so a change made by any of them shows up here.
  EXPECT_EQ(stored_state(), before);

  // The protection itself fails: its key cannot be made where the user's configuration is.
  database::testing::touch(scratch.path() / "not-a-directory");
  ::setenv("XDG_CONFIG_HOME", (scratch.path() / "not-a-directory").c_str(), 1);
  // Both an update and a new account are tried. The failure comes when the secret is sealed, after
  // the plan is prepared but before a file is written, so the snapshot must still match.
  EXPECT_EQ(save(playlist_request(update_fields(id, "1"))), "error: account-vault-unavailable");
  EXPECT_EQ(save(playlist_request()), "error: account-vault-unavailable");
  EXPECT_EQ(stored_state(), before);
}

TEST_F(AccountVaultCommands, TheGateRefusesChangesButNotTheList) {
  const std::string id(saved(playlist_request()).at("metadata").at("id").as_string());
  const std::string before = stored_state();
  {
    // The gate is taken directly, as if another change were running, and is given back when held
    // leaves this block.
    auto held = accounts::account_operation_gate().try_take();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(save(playlist_request()), "error: account-busy");
    EXPECT_EQ(remove(id, "1"), "error: account-busy");
    // The list does not ask for the gate, so it answers while a change would be refused.
    EXPECT_EQ(body_of(list()).as_array().size(), 1u);
  }
  EXPECT_EQ(stored_state(), before);
  EXPECT_TRUE(accounts::account_operation_gate().try_take().has_value());  // every exit returned it
}

// A save waiting for the storage writer lock holds the gate: another change is refused at once
// (without any job: the test application has one blocking thread, which the waiting save holds),
// and a cancellation by its request id stops it before anything is stored.
TEST_F(AccountVaultCommands, ARunningSaveHoldsTheGateAndStopsWhenCancelled) {
  const std::string id(saved(playlist_request()).at("metadata").at("id").as_string());
  const std::string before = stored_state();
  // With the lock held here, the save below stops at its first job, the sweep, which needs the
  // writer lock. By then it has already taken the gate.
  auto writer = database::process_storage_writer_lock().lock();
  ASSERT_TRUE(writer.has_value());
  shell::testing::RecordedCall running("main", "save_iptv_account",
                                       R"({"requestId":"r-slow","request":)" + playlist_request(update_fields(id, "1")) + "}");
  // Dispatched directly, because the save cannot finish until this test releases the lock, and
  // waiting for its outcome here would block for good.
  zorvex::dispatch_command(app, running.call);
  // Waits until the save is really queued for the lock, for at most 2000 rounds of 5 ms, about 10
  // seconds. Without this the next calls could arrive before the save holds the gate.
  for (int waited = 0; database::writers_waiting() == 0 && waited < 2000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(database::writers_waiting(), 0u);
  EXPECT_EQ(save(playlist_request()), "error: account-busy");
  EXPECT_EQ(remove(id, "1"), "error: account-busy");
  // The cancellation is only recorded at this point; the save is still blocked on the lock and
  // acts on it once it gets through.
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"r-slow"})"), "ok: null");
  writer = fail("released");  // the guard goes: the waiting save takes the lock and sees the cancellation
  EXPECT_EQ(zorvex::testing::outcome_of(running), "error: canceled");
  EXPECT_EQ(stored_state(), before);
  // Revision 1 is still accepted, which shows that the cancelled update did not raise it, and the
  // save going through shows that the gate was returned.
  EXPECT_EQ(body_of(save(playlist_request(update_fields(id, "1")))).at("metadata").at("revision").as_string(), "2");
}

// Requests refused at the door: an empty id, a missing id, storage that is not ready and an
// application that is closing.
TEST_F(AccountVaultCommands, AdmissionBeforeAnyWork) {
  EXPECT_EQ(call("list_iptv_accounts", R"({"requestId":""})"), "error: invalid-request-id");
  EXPECT_EQ(call("list_iptv_accounts", "{}"),
            "error: invalid args `requestId` for command `list_iptv_accounts`: command list_iptv_accounts missing "
            "required key requestId");
  // These flags belong to the shared state, so each one is set back before the next condition is
  // tried; otherwise two refusals would overlap.
  state->storage_ready->store(false);
  EXPECT_EQ(save(playlist_request()), "error: storage-not-ready");
  state->storage_ready->store(true);
  state->closing->store(true);
  EXPECT_EQ(save(playlist_request()), "error: application-closing");
  EXPECT_EQ(list(), "error: application-closing");
  state->closing->store(false);
  EXPECT_EQ(body_of(list()), bj::array());
  // The list just above did succeed, so this also shows that listing does not create the vault
  // directory.
  EXPECT_FALSE(fs::exists(vault()));  // nothing ran
}

TEST_F(AccountVaultCommands, CleanupPendingAfterTheCommit) {
  std::vector<std::string> stopped;
  auto stop = std::make_shared<accounts::AccountPlaybackStop>();
  bool stop_fails = false;
  // The lambda captures both locals by reference, so stop_fails can be switched between calls. The
  // id is recorded before the failure is returned, which means failed stops are counted as well.
  stop->stop = [&stopped, &stop_fails](std::string account_id) -> boost::asio::awaitable<Result<void>> {
    stopped.push_back(account_id);
    if (stop_fails) co_return fail("account-playback-stop-failed");
    co_return Result<void>{};
  };
  // Registered before the first save, since that save already asks for a stop.
  app.manage(stop);
  const std::string id(saved(playlist_request()).at("metadata").at("id").as_string());
  // Playback is stopped even for an account that has only just been created.
  EXPECT_EQ(stopped, std::vector<std::string>{id});

  // The replaced secret file cannot be deleted: committed, clean-up pending.
  const std::string replaced = *vault_files().begin();
  fs::remove(vault() / replaced);
  // A directory with something in it takes the secret file's name, and a plain, non-recursive
  // delete fails on that. The update's opening sweep leaves it alone because the row still
  // references the name at that time.
  fs::create_directories(vault() / replaced / "blocker");
  bj::object update = saved(playlist_request(update_fields(id, "1")));
  EXPECT_EQ(update.at("committed").as_bool(), true);
  EXPECT_EQ(update.at("cleanupPending").as_bool(), true);
  // Removed by hand so that the later steps fail only for the reason they are testing.
  fs::remove_all(vault() / replaced);

  // Playback that cannot be stopped: committed, clean-up pending.
  stop_fails = true;
  update = saved(playlist_request(update_fields(id, "2")));
  EXPECT_EQ(update.at("metadata").at("revision").as_string(), "3");
  EXPECT_EQ(update.at("cleanupPending").as_bool(), true);
  // The removal is answered as a success although the stop failed; only the flag shows it.
  EXPECT_EQ(body_of(remove(id, "3")).at("cleanupPending").as_bool(), true);
  // Three saves and one removal, each asking for one stop.
  EXPECT_EQ(stopped.size(), 4u);
  EXPECT_EQ(vault_files(), std::set<std::string>{});  // the clean-up itself still ran
}

TEST_F(AccountVaultCommands, ListingMarksUnusableSecretFiles) {
  const std::string kept(saved(playlist_request()).at("metadata").at("id").as_string());
  const std::string emptied(saved(xtream_request({}, "B")).at("metadata").at("id").as_string());
  const std::string deleted(saved(xtream_request({}, "C")).at("metadata").at("id").as_string());
  std::map<std::string, std::string> file_of;
  {
    auto connection = database::open_main_database(scratch.database(), true, 5);
    ASSERT_TRUE(connection.has_value());
    for (const std::string& id : {emptied, deleted}) {
      // The row holds the reference without its extension, so ".zvav" is added to get the file
      // name.
      file_of[id] = database::query_value<std::string>(*connection, "SELECT secret_ref FROM account_vault_meta_v1 "
                                                                    "WHERE id=?1", {std::string_view(id)})
                        .value() + ".zvav";
    }
  }
  // Opening with trunc leaves the file in place with no content, while the next line deletes the
  // other one: an empty secret file and a missing one must both ask for a new sign-in.
  std::ofstream(vault() / file_of[emptied], std::ios::trunc);
  fs::remove(vault() / file_of[deleted]);
  const bj::value listed = body_of(list());
  std::vector<std::string> seen;
  for (const auto& account : listed.as_array()) {
    seen.push_back(std::string(account.at("name").as_string()) + "=" +
                   (account.at("requiresSignIn").as_bool() ? "sign-in" : "ok"));
  }
  // The order is by name, not by creation: "List" was saved first but comes after "B" and "C". Its
  // file was not touched, so it stays usable.
  EXPECT_EQ(seen, (std::vector<std::string>{"B=sign-in", "C=sign-in", "List=ok"}));
}

}  // namespace
}  // namespace zorvex::account_commands
