// The vault's storage steps against a scratch database: the save plan's checks in their order,
// the two-step save's revision and generation checks, removal, listing order and limits, and the
// guards other work runs before and after it uses an account.
#include "accounts/account_vault_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "database/test_support.h"

namespace zorvex::accounts {
namespace {

namespace fs = std::filesystem;
using database::testing::count_of;
using database::testing::exec;

// Tests get a mismatch by moving one step from this value: 6 stands for a plan made earlier, 8 for
// storage that changed after the account was read.
constexpr std::uint64_t kGeneration = 7;

// Sets neither an id nor an expected revision, so the plan treats it as a new account. The
// defaults pass every check of the plan, which lets a test change one field and know what caused
// the refusal.
Put playlist_put(std::string name = "Home", std::string url = "https://p.test/list.m3u") {
  Put put;
  put.schema_version = 1;
  put.name = std::move(name);
  put.kind = AccountKind::Playlist;
  put.playlist_url = SensitiveString(std::move(url));
  return put;
}

// The server address carries a port, a path and a query on purpose: the stored origin must keep
// the port and drop the rest. The playlist address stays unset, since the kind rules refuse an
// xtream account that has one.
Put xtream_put(std::string user = "alice", std::string password = "s3cret") {
  Put put;
  put.schema_version = 1;
  put.name = "Provider";
  put.kind = AccountKind::Xtream;
  put.server_url = SensitiveString("https://x.test:8443/base?x=1");
  put.username = SensitiveString(std::move(user));
  put.password = SensitiveString(std::move(password));
  return put;
}

// Sets id and expected revision together, because the plan refuses a request with just one of
// them. Only the id is read from `stored`, so callers may pass a descriptor with nothing else
// filled in, and `expected` can differ from the stored revision to play a stale writer.
Put update_of(Put put, const AccountDescriptor& stored, std::int64_t expected) {
  put.account_id = stored.id;
  put.expected_revision = AccountRevision{expected};
  return put;
}

// Turns a result of whatever value type into one comparable string, so a mismatch prints the
// actual error code instead of a bare true or false.
std::string vault_code(const auto& result) { return result ? "<ok>" : result.error().code; }

// GoogleTest builds a new fixture object for each test, so rows, files and revisions do not carry
// over from one test to the next.
class VaultStore : public ::testing::Test {
 protected:
  // Opens the database without creating the vault tables. The first plan creates them, and the
  // tests for a missing table depend on finding none here.
  void SetUp() override { connection_.emplace(database::testing::open_raw(directory_.database())); }
  database::Connection& db() { return *connection_; }
  std::int64_t count(const std::string& sql) { return count_of(db(), sql); }

  // A plan made and its stand-in secret file written, as the save does before its commit.
  Result<AccountSavePlan> planned(const Put& put, std::uint64_t generation = kGeneration) {
    // The plan remembers the generation it is made under, and the commit compares that with its
    // own argument. Passing a different value here is how a test gets an outdated plan.
    auto plan = prepare_account_save(db(), put, generation, {});
    if (plan) {
      // The commit looks at the file's type and size, so six bytes of plain text are enough.
      // Naming the file after the plan's own secret_ref keeps two open plans from sharing one
      // file. A refused plan writes no file and goes back to the caller with its error.
      plan->secret_path = directory_.path() / (plan->descriptor.secret_ref + ".zvav");
      database::testing::touch(plan->secret_path, "sealed");
    }
    return plan;
  }
  AccountDescriptor saved(const Put& put) {
    // Runs both steps of a save under the same generation. The checks below are EXPECT rather than
    // ASSERT because ASSERT can only be used in functions returning void; the streamed error is
    // evaluated only when the check fails.
    auto plan = planned(put);
    EXPECT_TRUE(plan.has_value()) << plan.error().code;
    auto stored = upsert_vault_account(db(), *plan, kGeneration, {});
    EXPECT_TRUE(stored.has_value()) << stored.error().code;
    return stored->descriptor;
  }

  // Declared before the connection so that it is destroyed after it: members go in reverse order,
  // and the database must be closed while its directory still exists.
  database::testing::ScratchDirectory directory_;
  std::optional<database::Connection> connection_;
};

TEST_F(VaultStore, NewAccountThenUpdateMovesRevisionAndRevokesReferences) {
  // The padded name is stored trimmed, and the origin loses its path, its query and the port 443,
  // which is the default for https.
  const AccountDescriptor first = saved(playlist_put("  Home  ", "https://p.test:443/a/list.m3u?x=1"));
  EXPECT_TRUE(is_lower_hex_32(first.id));
  EXPECT_TRUE(is_lower_hex_32(first.secret_ref));
  EXPECT_EQ(first.name, "Home");
  EXPECT_EQ(first.server_origin, "https://p.test");
  EXPECT_EQ(first.revision.value, 1);
  EXPECT_EQ(read_vault_account(db(), first.id).value(), first);
  // The written form leaves out secret_ref, although the descriptor holds one, and gives the
  // revision as a string rather than a number.
  EXPECT_EQ(record::write_text(first),
            R"({"schemaVersion":1,"id":")" + first.id +
                R"(","name":"Home","kind":"playlist","serverOrigin":"https://p.test","allowHttp":false,)"
                R"("revision":"1","requiresSignIn":false})");

  // Planted by hand under revision 1, so that the count of 0 further down shows the update deleted
  // it.
  exec(db(), "INSERT INTO account_vault_references_v1 VALUES('ref-1','" + first.id + "',1,'media')");
  // The update also changes the kind from playlist to xtream. The id stays, while kind, origin and
  // secret_ref are all replaced.
  auto plan = planned(update_of(xtream_put(), first, 1));
  ASSERT_TRUE(plan.has_value()) << plan.error().code;
  EXPECT_TRUE(plan->is_update);
  auto stored = upsert_vault_account(db(), *plan, kGeneration, {});
  ASSERT_TRUE(stored.has_value()) << stored.error().code;
  // The old reference is handed back because the meta row now names the new file, so the row can
  // no longer tell the caller which file was replaced.
  EXPECT_EQ(stored->replaced_secret_ref, first.secret_ref);
  EXPECT_EQ(stored->descriptor.id, first.id);
  EXPECT_EQ(stored->descriptor.revision.value, 2);
  EXPECT_EQ(stored->descriptor.kind, AccountKind::Xtream);
  EXPECT_EQ(stored->descriptor.server_origin, "https://x.test:8443");
  EXPECT_NE(stored->descriptor.secret_ref, first.secret_ref);
  EXPECT_EQ(count("SELECT count(*) FROM account_vault_references_v1"), 0);
  // Packs two columns into one number: revision 2 and active 1 give 2*10+1 = 21.
  EXPECT_EQ(count("SELECT revision*10+active FROM account_vault_versions_v1"), 21);
}

// Every refusal of the plan, in the order the checks run; none writes a row.
TEST_F(VaultStore, PlanRefusalsInOrder) {
  // The one stored account, at revision 1. Update cases aim at it, so an expected revision of 2 is
  // stale, and its row is the single one the final count allows.
  const AccountDescriptor stored = saved(playlist_put());
  // Takes the request by value and returns the altered copy, so each case can be built inline from
  // a valid request.
  const auto with = [](Put put, const std::function<void(Put&)>& change) {
    change(put);
    return put;
  };
  struct Case {
    std::string_view what;
    Put put;
    std::string code;
  };
  // Limits are tested on both sides. A name of 159 letters and two spaces is 161 bytes and
  // refused, though trimmed it would fit; 160 bytes pass. User name and password are limited
  // separately: 2048 bytes each pass together, 2049 in one fails. The largest int64 is refused as
  // an expected revision because the next revision would not fit. The last address is 15 + 12270 =
  // 12285 bytes long.
  const Case cases[] = {
      {"schema 2", with(playlist_put(), [](Put& p) { p.schema_version = 2; }), "account-metadata-invalid"},
      {"161 bytes before trimming", playlist_put(std::string(159, 'n') + "  "), "account-metadata-invalid"},
      {"160 bytes", playlist_put(std::string(160, 'n')), "<ok>"},
      {"blank name", playlist_put("   "), "account-metadata-invalid"},
      {"tab in name", playlist_put("a\tb"), "account-metadata-invalid"},
      {"only an id", with(playlist_put(), [&](Put& p) { p.account_id = stored.id; }), "account-revision-invalid"},
      {"upper-case id", update_of(playlist_put(), {.id = "ABCDEF0123456789ABCDEF0123456789"}, 1),
       "account-revision-invalid"},
      {"revision 0", update_of(playlist_put(), stored, 0), "account-revision-invalid"},
      {"revision max", update_of(playlist_put(), stored, 9223372036854775807), "account-revision-invalid"},
      {"unknown id", update_of(playlist_put(), {.id = std::string(32, 'e')}, 1), "account-removed"},
      {"stale revision", update_of(playlist_put(), stored, 2), "account-revision-conflict"},
      // The identity comes before the kind rules.
      {"stale and bad fields", with(update_of(playlist_put(), stored, 2), [](Put& p) { p.username = SensitiveString("u"); }),
       "account-revision-conflict"},
      {"playlist with empty user name", with(playlist_put(), [](Put& p) { p.username = SensitiveString(""); }),
       "account-fields-invalid"},
      {"xtream with playlist address",
       with(xtream_put(), [](Put& p) { p.playlist_url = SensitiveString("https://p.test/l"); }), "account-fields-invalid"},
      {"no address", with(playlist_put(), [](Put& p) { p.playlist_url.reset(); }), "account-address-required"},
      {"http without allowHttp", playlist_put("n", "http://p.test/l"), "account-secure-transport-required"},
      {"ftp", playlist_put("n", "ftp://p.test/l"), "account-address-invalid"},
      {"no password", with(xtream_put(), [](Put& p) { p.password.reset(); }), "account-login-required"},
      {"2048-byte login", xtream_put(std::string(2048, 'u'), std::string(2048, 'p')), "<ok>"},
      {"2049-byte user name", xtream_put(std::string(2049, 'u')), "account-login-invalid"},
      {"empty password", xtream_put("u", ""), "account-login-invalid"},
      {"control in password", xtream_put("u", "p\u0085w"), "account-login-invalid"},
      {"secret too large", playlist_put("n", "https://p.test/" + std::string(12270, 'a')), "account-secret-too-large"},
  };
  // Accepted cases are planned but not committed, so they use up no account slot and cannot
  // influence later cases.
  for (const Case& c : cases) EXPECT_EQ(vault_code(prepare_account_save(db(), c.put, kGeneration, {})), c.code) << c.what;
  EXPECT_EQ(count("SELECT count(*) FROM account_vault_meta_v1"), 1);

  // An admission code stops the plan before anything else.
  const AdmissionCheck closing = [] { return Result<void>(fail("application-closing")); };
  // The blank name would give "account-metadata-invalid" by itself, so getting the admission code
  // shows which check ran first.
  EXPECT_EQ(vault_code(prepare_account_save(db(), playlist_put("   "), kGeneration, closing)), "application-closing");
}

TEST_F(VaultStore, ConcurrentUpdatesFromOneRevision) {
  const AccountDescriptor stored = saved(playlist_put());
  // Planning reserves nothing: both plans are accepted because the row is still at revision 1. The
  // conflict can be found only at the commit, which compares the revision again inside its
  // transaction.
  auto first = planned(update_of(playlist_put("A"), stored, 1));
  auto second = planned(update_of(playlist_put("B"), stored, 1));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(vault_code(upsert_vault_account(db(), *first, kGeneration, {})), "<ok>");
  // The first commit moved the row to revision 2, so this plan's expected revision 1 no longer
  // matches.
  EXPECT_EQ(vault_code(upsert_vault_account(db(), *second, kGeneration, {})), "account-revision-conflict");
  EXPECT_EQ(vault_code(prepare_account_save(db(), update_of(playlist_put(), stored, 1), kGeneration, {})),
            "account-revision-conflict");
  EXPECT_EQ(read_vault_account(db(), stored.id).value()->name, "A");
}

TEST_F(VaultStore, CommitRefusesAChangedGenerationOrAMissingSecretFile) {
  // Planned under generation 6 and committed under 7. Its secret file exists and has a valid size,
  // which leaves the generation as the reason for the refusal.
  auto old_plan = planned(playlist_put(), kGeneration - 1);
  ASSERT_TRUE(old_plan.has_value());
  EXPECT_EQ(vault_code(upsert_vault_account(db(), *old_plan, kGeneration, {})), "account-storage-changed");
  auto plan = planned(playlist_put());
  ASSERT_TRUE(plan.has_value());
  // An empty file falls below the minimum of one byte. The next steps try a missing file and then
  // a symbolic link with the same plan.
  database::testing::touch(plan->secret_path, "");
  EXPECT_EQ(vault_code(upsert_vault_account(db(), *plan, kGeneration, {})), "account-vault-unavailable");
  fs::remove(plan->secret_path);
  EXPECT_EQ(vault_code(upsert_vault_account(db(), *plan, kGeneration, {})), "account-vault-unavailable");
  // The link's target is a regular file of a valid size, so the refusal shows that the path itself
  // is judged and not what it points to.
  database::testing::touch(directory_.path() / "elsewhere", "sealed");
  fs::create_symlink(directory_.path() / "elsewhere", plan->secret_path);
  EXPECT_EQ(vault_code(upsert_vault_account(db(), *plan, kGeneration, {})), "account-vault-unavailable");
  // An admission code after the rows were written rolls them back.
  plan = planned(playlist_put());
  // The commit asks for admission twice: at its start and, with the rows already written, just
  // before COMMIT. Failing the second call therefore tests the rollback and not an early exit.
  int asked = 0;
  const AdmissionCheck second_fails = [&asked]() -> Result<void> {
    if (++asked == 2) return fail("canceled");
    return {};
  };
  EXPECT_EQ(vault_code(upsert_vault_account(db(), *plan, kGeneration, second_fails)), "canceled");
  EXPECT_EQ(count("SELECT count(*) FROM account_vault_meta_v1"), 0);
  // The versions row must vanish as well: a leftover one would make a new account with that
  // identifier a revision conflict.
  EXPECT_EQ(count("SELECT count(*) FROM account_vault_versions_v1"), 0);
}

TEST_F(VaultStore, SixtyFourAccountsAtMost) {
  const AccountDescriptor kept = saved(playlist_put());
  // Adds 63 rows to the one already saved, which makes 64. Going through SQL avoids a plan and a
  // secret file for each.
  for (int i = 1; i < 64; ++i) {
    // Thirty letters and two digits give the 32 lower-case hex characters an identifier needs, for
    // example "01" at the end for i = 1 and "63" for the last.
    const std::string id = std::string(30, 'a') + (i < 10 ? "0" : "") + std::to_string(i);
    exec(db(), "INSERT INTO account_vault_versions_v1 VALUES('" + id + "',1,1);"
               "INSERT INTO account_vault_meta_v1 VALUES('" + id + "','n','playlist','https://p.test',0,1,'r" + id + "')");
  }
  EXPECT_EQ(vault_code(prepare_account_save(db(), playlist_put(), kGeneration, {})), "account-limit");
  // An update adds no row, so it must still work when the vault is full.
  EXPECT_EQ(saved(update_of(playlist_put("Kept"), kept, 1)).revision.value, 2);
  EXPECT_EQ(list_vault_accounts(db()).value().size(), 64u);
  // A plan made before the 64th account was stored is refused at its commit.
  exec(db(), "DELETE FROM account_vault_meta_v1 WHERE id='" + std::string(30, 'a') + "01'");
  // With one meta row deleted there are 63, so this plan passes. The insert below brings the count
  // back to 64 before the commit; it adds just the meta row because the versions row was left in
  // place.
  auto late = planned(playlist_put());
  ASSERT_TRUE(late.has_value());
  exec(db(), "INSERT INTO account_vault_meta_v1 VALUES('" + std::string(30, 'a') +
                 "01','n','playlist','https://p.test',0,1,'again')");
  EXPECT_EQ(vault_code(upsert_vault_account(db(), *late, kGeneration, {})), "account-limit");
  // A 65th account can be made here only by direct SQL, since both save steps refuse it. The
  // listing then fails as a whole rather than returning the first 64.
  exec(db(), "INSERT INTO account_vault_versions_v1 VALUES('" + std::string(32, 'f') + "',1,1);"
             "INSERT INTO account_vault_meta_v1 VALUES('" + std::string(32, 'f') + "','n','playlist','https://p.test',0,1,'r65')");
  EXPECT_EQ(vault_code(list_vault_accounts(db())), "account-limit");
}

TEST_F(VaultStore, RemovalIsFinal) {
  const AccountDescriptor stored = saved(playlist_put());
  // An empty `id` means the stored account. The leading 1 in `Remove` is the schema version, which
  // a later check sets to 2.
  const auto removal = [&](std::int64_t revision, std::string id = {}) {
    return Remove{1, id.empty() ? stored.id : id, AccountRevision{revision}};
  };
  // The two values just outside the accepted range. Removal stores the expected revision plus one,
  // which the largest int64 has no room for.
  for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{9223372036854775807}}) {
    EXPECT_EQ(vault_code(delete_vault_account(db(), removal(bad), {})), "account-reference-invalid") << bad;
  }
  EXPECT_EQ(vault_code(delete_vault_account(db(), Remove{2, stored.id, {1}}, {})), "account-reference-invalid");
  EXPECT_EQ(vault_code(delete_vault_account(db(), removal(2), {})), "account-revision-conflict");
  EXPECT_EQ(delete_vault_account(db(), removal(1), {}).value(), stored.secret_ref);
  // The meta row is looked up before revisions are compared, so a repeated removal reports a
  // missing account, not a conflict.
  EXPECT_EQ(vault_code(delete_vault_account(db(), removal(1), {})), "account-removed");
  // Revision 2 and active 0 give 2*10+0 = 20: the versions row outlives the account and has moved
  // one revision on.
  EXPECT_EQ(count("SELECT revision*10+active FROM account_vault_versions_v1"), 20);
  EXPECT_EQ(count("SELECT count(*) FROM account_vault_meta_v1"), 0);
  // The removed identifier cannot be saved again.
  EXPECT_EQ(vault_code(prepare_account_save(db(), update_of(playlist_put(), stored, 1), kGeneration, {})),
            "account-removed");
}

TEST_F(VaultStore, ListingOrderAndStoredForms) {
  EXPECT_TRUE(list_vault_accounts(db()).value().empty());
  EXPECT_FALSE(vault_table_exists(db()).value());  // listing creates no table
  ASSERT_TRUE(create_vault_tables(db()).has_value());
  // Inserted in the order b, a, c, so the listing cannot pass by returning rows as they were
  // stored. Row b also has allow_http 2, to test a value other than 0 and 1.
  exec(db(),
       "INSERT INTO account_vault_versions_v1 VALUES('b0000000000000000000000000000000',1,1),"
       "('a0000000000000000000000000000000',1,1),('c0000000000000000000000000000000',1,1);"
       "INSERT INTO account_vault_meta_v1 VALUES"
       "('b0000000000000000000000000000000','news','xtream','https://x.test',2,3,'r1'),"
       "('a0000000000000000000000000000000','news','playlist','https://p.test',0,1,'r2'),"
       "('c0000000000000000000000000000000','News','playlist','https://p.test',0,1,'r3')");
  std::vector<std::string> order;
  const auto listed = list_vault_accounts(db());
  ASSERT_TRUE(listed.has_value());
  for (const auto& d : *listed) order.push_back(d.id.substr(0, 1) + d.name);
  // Names compare as bytes, so "News" precedes "news" because 'N' (0x4E) is below 'n' (0x6E). The
  // two equal names are then ordered by identifier, a before b.
  EXPECT_EQ(order, (std::vector<std::string>{"cNews", "anews", "bnews"}));
  EXPECT_TRUE(read_vault_account(db(), "b0000000000000000000000000000000").value()->allow_http);  // any non-zero

  // Wire names are case-sensitive, so "Playlist" is not a kind. One such row fails the whole
  // listing too, instead of being skipped.
  exec(db(), "UPDATE account_vault_meta_v1 SET kind='Playlist' WHERE id='a0000000000000000000000000000000'");
  EXPECT_EQ(vault_code(read_vault_account(db(), "a0000000000000000000000000000000")), "account-storage-failed");
  EXPECT_EQ(vault_code(list_vault_accounts(db())), "account-storage-failed");
  // Restores the valid kind in the same statement, so that revision 0 is the only thing left to
  // refuse.
  exec(db(), "UPDATE account_vault_meta_v1 SET kind='playlist',revision=0 WHERE id='a0000000000000000000000000000000'");
  EXPECT_EQ(vault_code(read_vault_account(db(), "a0000000000000000000000000000000")), "account-storage-failed");
}

// The listing's walk over a reader: an id whose row went away fails the whole listing.
TEST(VaultAccounts, EveryListedAccountMustBeReadable) {
  database::testing::ScratchDirectory directory;
  database::Connection connection = database::testing::open_raw(directory.database());
  // Stands in for the database reader and ignores the connection. It covers the three possible
  // answers: an error, success without a row, and a value.
  const std::function<Result<std::optional<std::string>>(database::Connection&, std::string_view)> reader =
      [](database::Connection&, std::string_view id) -> Result<std::optional<std::string>> {
    if (id == "broken") return fail("sqlite-busy");
    if (id == "gone") return std::optional<std::string>{};
    return std::optional<std::string>{"account " + std::string(id)};
  };
  const std::vector<std::string> fine{"a", "b"};
  EXPECT_EQ(read_listed_vault_accounts<std::string>(connection, fine, reader).value(),
            (std::vector<std::string>{"account a", "account b"}));
  // The walk stops at the first failure: "gone" turns into the storage code and "broken" is not
  // reached. The reversed list below shows the reader's own code passed on unchanged.
  const std::vector<std::string> gone{"a", "gone", "broken"};
  EXPECT_EQ(read_listed_vault_accounts<std::string>(connection, gone, reader).error().code,
            "account-storage-failed");
  const std::vector<std::string> broken{"broken", "gone"};
  EXPECT_EQ(read_listed_vault_accounts<std::string>(connection, broken, reader).error().code,
            "sqlite-busy");
}

TEST_F(VaultStore, GuardsBeforeAndAfterUse) {
  // A missing table and a missing row give different codes. The same identifier is asked for again
  // after the first save has created the tables, and the answer becomes "account-removed".
  EXPECT_EQ(vault_code(require_account_signed_in(db(), std::string(32, 'a'), 1, kGeneration, {})),
            "account-sign-in-required");  // no vault yet
  const AccountDescriptor stored = saved(playlist_put());
  EXPECT_EQ(vault_code(require_account_signed_in(db(), "not-an-id", 1, kGeneration, {})), "account-reference-invalid");
  EXPECT_EQ(vault_code(require_account_signed_in(db(), std::string(32, 'a'), 1, kGeneration, {})), "account-removed");
  EXPECT_EQ(vault_code(require_account_signed_in(db(), stored.id, 2, kGeneration, {})), "account-revision-conflict");
  auto checked = require_account_signed_in(db(), stored.id, 1, kGeneration, {});
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->descriptor, stored);

  // Built by hand as the state a caller holds after reading the secret: descriptor at revision 1,
  // credentials and generation 7. The guard compares it with whatever the row says at the time of
  // each call.
  const SignedInAccount account{stored, Playlist{SensitiveString("https://p.test/list.m3u")}, kGeneration};
  EXPECT_EQ(vault_code(verify_account_unchanged(db(), account, kGeneration, {})), "<ok>");
  EXPECT_EQ(vault_code(verify_account_unchanged(db(), account, kGeneration + 1, {})), "account-storage-changed");
  // Direct SQL changes columns without moving the revision, which a real save would do. This
  // separates the guard's column comparison from its revision check.
  exec(db(), "UPDATE account_vault_meta_v1 SET name='renamed',kind='xtream'");
  EXPECT_EQ(vault_code(verify_account_unchanged(db(), account, kGeneration, {})), "<ok>");  // name and kind not compared
  // The revision is still 1, so this refusal comes from allow_http alone.
  exec(db(), "UPDATE account_vault_meta_v1 SET allow_http=1");
  EXPECT_EQ(vault_code(verify_account_unchanged(db(), account, kGeneration, {})), "account-revision-conflict");
  exec(db(), "DELETE FROM account_vault_meta_v1");
  EXPECT_EQ(vault_code(verify_account_unchanged(db(), account, kGeneration, {})), "account-removed");
}

}  // namespace
}  // namespace zorvex::accounts
