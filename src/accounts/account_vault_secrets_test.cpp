// The vault's secret files with the real data protection (a key file in a scratch directory):
// what a written file opens under, what makes an account need signing in again, and what the
// recovery sweep and the media page sweep remove and keep.
#include "accounts/account_vault_secrets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/data_protection.h"
#include "database/test_support.h"

namespace zorvex::accounts {
namespace {

namespace fs = std::filesystem;
using database::testing::exec;
using database::testing::touch;

// Turns a result into one comparable string, so a test can expect success and an error code in the
// same way.
std::string secret_code(const auto& result) { return result ? "<ok>" : result.error().code; }

class VaultSecrets : public ::testing::Test {
 protected:
  // Opens the database without creating the vault tables; tests that need rows call
  // create_vault_tables themselves.
  void SetUp() override { connection_.emplace(database::testing::open_raw(scratch_.database())); }
  database::Connection& db() { return *connection_; }
  // Only names the directory. It does not exist until a test or a write creates it, which the
  // first sweep test relies on.
  fs::path vault() const { return scratch_.path() / "vault"; }

  ProtectBytes protection() const {
    // The key path is captured by value, so the returned function does not depend on the fixture's
    // helper call that made it. The entropy is passed on as the bound data, which is what makes a
    // changed row fail to open.
    return [key = scratch_.path() / "key"](std::string_view entropy, std::span<const std::uint8_t> input,
                                           ProtectionDirection direction) -> Result<std::vector<std::uint8_t>> {
      const std::span<const std::uint8_t> bound(reinterpret_cast<const std::uint8_t*>(entropy.data()), entropy.size());
      auto out = direction == ProtectionDirection::Protect ? protection::protect(key, bound, input)
                                                           : protection::unprotect(key, bound, input);
      // Uses a code of its own, so a test that sees an "account-" code knows the vault functions
      // translated the failure.
      if (!out) return fail("protection-failed");
      return std::move(*out);
    };
  }

  // A descriptor and the secret file written for it, as a save leaves them.
  AccountDescriptor written(const Secret& secret, std::string secret_ref = std::string(32, 'b')) {
    AccountSavePlan plan;
    plan.descriptor = {1, std::string(32, 'a'), "n", secret_kind(secret), "https://p.test", false, {3}, false,
                       std::move(secret_ref)};
    plan.secret_json = SensitiveString(record::write_text(secret));
    auto sealed = protect_plan_secret(plan, protection());
    EXPECT_TRUE(sealed.has_value());
    auto path = write_vault_secret_file(vault(), plan.descriptor.secret_ref, *sealed);
    EXPECT_TRUE(path.has_value()) << path.error().code;
    return plan.descriptor;
  }
  // Any storage generation would do, since read_account_secret only carries the 9 through to its
  // answer.
  std::string read_code(const AccountDescriptor& descriptor) {
    return secret_code(read_account_secret(vault(), {descriptor, 9}, protection()));
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(vault())) found.insert(entry.path().filename().string());
    return found;
  }

  database::testing::ScratchDirectory scratch_;
  // Declared after `scratch_`, so it is destroyed first and the database is closed before its
  // directory is cleaned up.
  std::optional<database::Connection> connection_;
};

TEST_F(VaultSecrets, AFileOpensOnlyForTheRowItWasWrittenFor) {
  const Secret secret = Playlist{SensitiveString("https://p.test/u/pw/list.m3u")};
  const AccountDescriptor row = written(secret);
  // A single name shows that the pending file was renamed and not copied.
  EXPECT_EQ(names(), std::set<std::string>{std::string(32, 'b') + ".zvav"});
  auto read = read_account_secret(vault(), {row, 9}, protection());
  ASSERT_TRUE(read.has_value()) << read.error().code;
  EXPECT_EQ(read->secret, secret);
  EXPECT_EQ(read->storage_generation, 9u);

  // Changes a copy, so each case below differs from the written row in exactly one field.
  const auto changed = [&row](const std::function<void(AccountDescriptor&)>& change) {
    AccountDescriptor other = row;
    change(other);
    return other;
  };
  // Revision 4 instead of 3 changes the entropy, so the untouched file no longer opens. The http
  // permission, id and kind cases work in the same way.
  EXPECT_EQ(read_code(changed([](auto& d) { d.revision.value = 4; })), "account-sign-in-required");
  EXPECT_EQ(read_code(changed([](auto& d) { d.allow_http = true; })), "account-sign-in-required");
  EXPECT_EQ(read_code(changed([](auto& d) { d.id = std::string(32, 'c'); })), "account-sign-in-required");
  EXPECT_EQ(read_code(changed([](auto& d) { d.kind = AccountKind::Xtream; })), "account-sign-in-required");
  // The one field here that the entropy leaves out: the file opens, and the comparison of the
  // secret's origin with the row's refuses it.
  EXPECT_EQ(read_code(changed([](auto& d) { d.server_origin = "https://other.test"; })), "account-sign-in-required");
  // No file carries this reference, so the read fails before any unprotecting; the copy made below
  // covers the case where the file exists.
  EXPECT_EQ(read_code(changed([](auto& d) { d.secret_ref = std::string(32, 'd'); })), "account-sign-in-required");
  // The same bytes copied under another reference do not open either.
  fs::copy_file(vault() / (std::string(32, 'b') + ".zvav"), vault() / (std::string(32, 'e') + ".zvav"));
  EXPECT_EQ(read_code(changed([](auto& d) { d.secret_ref = std::string(32, 'e'); })), "account-sign-in-required");
  // A malformed reference fails while the path is built, hence the path code and not the sign-in
  // one.
  EXPECT_EQ(read_code(changed([](auto& d) { d.secret_ref = "bad"; })), "account-vault-path-invalid");

  // A second write under the same reference never replaces the first.
  AccountSavePlan plan;
  plan.descriptor = row;
  // Protection does not parse the text, so a value that is no Secret still seals, and the failure
  // expected below comes from the rename onto a taken name.
  plan.secret_json = SensitiveString("{}");
  const auto sealed = protect_plan_secret(plan, protection());
  EXPECT_EQ(secret_code(write_vault_secret_file(vault(), row.secret_ref, *sealed)), "account-vault-unavailable");
  EXPECT_EQ(read_code(row), "<ok>");
  // The two names are the original "b" file and its copy under "e".
  EXPECT_EQ(names().size(), 2u);  // no pending file left behind
}

TEST_F(VaultSecrets, UnusableFilesNeedSigningIn) {
  const AccountDescriptor row = written(Playlist{SensitiveString("https://p.test/list")});
  const fs::path file = vault() / (row.secret_ref + ".zvav");
  struct Case {
    std::string_view what;
    std::function<void()> make;
    bool requires_sign_in;
    std::string read;
  };
  // The cases run in order on the same file and build on each other: "a directory" needs "missing"
  // to have freed the name, and "a link" first removes that empty directory. The third field is
  // what the metadata check reports, the fourth what a full read answers; they differ for
  // "corrupted" and for 16,384 bytes, where only the content is wrong.
  const Case cases[] = {
      {"written", [] {}, false, "<ok>"},
      {"corrupted", [&] { std::fstream(file, std::ios::in | std::ios::out | std::ios::binary).put('\x7f'); }, false,
       "account-sign-in-required"},
      {"empty", [&] { std::ofstream(file, std::ios::trunc); }, true, "account-sign-in-required"},
      {"16,384 bytes", [&] { touch(file, std::string(16384, 'x')); }, false, "account-sign-in-required"},
      {"16,385 bytes", [&] { touch(file, std::string(16385, 'x')); }, true, "account-sign-in-required"},
      {"missing", [&] { fs::remove(file); }, true, "account-sign-in-required"},
      {"a directory", [&] { fs::create_directory(file); }, true, "account-sign-in-required"},
      {"a link", [&] { fs::remove(file); touch(vault() / "target", "x"); fs::create_symlink(vault() / "target", file); },
       true, "account-vault-path-invalid"},
  };
  for (const Case& c : cases) {
    c.make();
    // A fresh copy for each case, so no flag carries over from the one before.
    AccountDescriptor listed = row;
    mark_sign_in_required(listed, vault());
    EXPECT_EQ(listed.requires_sign_in, c.requires_sign_in) << c.what;
    EXPECT_EQ(read_code(row), c.read) << c.what;
  }
  AccountDescriptor nowhere = row;
  // The directory does not exist, so the file's status cannot be had and the flag stays set.
  mark_sign_in_required(nowhere, scratch_.path() / "no-vault");
  EXPECT_TRUE(nowhere.requires_sign_in);
}

TEST_F(VaultSecrets, PathsAreAbsoluteAndLinkFree) {
  // These three each break one rule: a relative directory, 31 digits instead of 32, and upper-case
  // digits.
  EXPECT_EQ(secret_code(vault_secret_path("relative/vault", std::string(32, 'a'))), "account-vault-path-invalid");
  EXPECT_EQ(secret_code(vault_secret_path(vault(), std::string(31, 'a'))), "account-vault-path-invalid");
  EXPECT_EQ(secret_code(vault_secret_path(vault(), std::string(32, 'A'))), "account-vault-path-invalid");
  fs::create_directories(scratch_.path() / "real");
  fs::create_symlink(scratch_.path() / "real", scratch_.path() / "linked");
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  // The link is an ancestor and "vault" below it does not exist yet, so the refusal has to come
  // from checking the ancestors.
  EXPECT_EQ(secret_code(write_vault_secret_file(scratch_.path() / "linked" / "vault", std::string(32, 'a'), bytes)),
            "account-vault-path-invalid");
  // The path check precedes the listing and the queries, so the missing vault tables play no part
  // in the answer.
  EXPECT_EQ(secret_code(recover_vault_files(db(), scratch_.path() / "linked", {})), "account-vault-path-invalid");
}

TEST_F(VaultSecrets, RecoverySweepRemovesOnlyLeftovers) {
  EXPECT_EQ(recover_vault_files(db(), vault(), {}).value(), 0u);  // no directory yet
  const std::string stored_ref(32, '1');
  const std::string orphan_ref(32, '2');
  fs::create_directories(vault());
  // Only the second and third names are leftovers. The others have no reference row to lose: a
  // foreign name, another suffix, upper-case digits and 31 digits are all classified as Other, and
  // the first is stored in the table below.
  for (const std::string& name : {stored_ref + ".zvav", orphan_ref + ".zvav", std::string(".zvav-pending-Ab12Cd"),
                                  std::string("notes.txt"), std::string(32, '3') + ".zvam",
                                  std::string(32, 'A') + ".zvav", std::string(31, '4') + ".zvav"}) {
    touch(vault() / name, "x");
  }
  // Its name fits an unreferenced secret file, yet it must stay because it is a directory.
  fs::create_directory(vault() / (std::string(32, '5') + ".zvav"));
  // Without the vault table every secret file is unreferenced; with it, the stored one stays.
  ASSERT_TRUE(create_vault_tables(db()).has_value());
  // The versions row goes in first because the meta row refers to it by foreign key.
  exec(db(), "INSERT INTO account_vault_versions_v1 VALUES('" + std::string(32, 'a') + "',1,1);"
             "INSERT INTO account_vault_meta_v1 VALUES('" + std::string(32, 'a') +
                 "','n','playlist','https://p.test',0,1,'" + stored_ref + "')");
  // The two are the orphan "2" file and the pending file.
  EXPECT_EQ(recover_vault_files(db(), vault(), {}).value(), 2u);
  EXPECT_EQ(names(), (std::set<std::string>{stored_ref + ".zvav", "notes.txt", std::string(32, '3') + ".zvam",
                                            std::string(32, 'A') + ".zvav", std::string(31, '4') + ".zvav",
                                            std::string(32, '5') + ".zvav"}));

  // A link named like a secret file fails the sweep before anything is removed.
  touch(vault() / ".zvav-pending-xxxxxx", "x");
  // The listing order is unspecified, so the pending file may be judged before or after this link;
  // it survives in both cases because deletions start only after the last decision.
  fs::create_symlink(vault() / "notes.txt", vault() / (std::string(32, '6') + ".zvav"));
  EXPECT_EQ(secret_code(recover_vault_files(db(), vault(), {})), "account-vault-path-invalid");
  EXPECT_TRUE(fs::exists(vault() / ".zvav-pending-xxxxxx"));
  fs::remove(vault() / (std::string(32, '6') + ".zvav"));

  // An admission code stops the sweep, also between its decisions and its deletions.
  int asked = 0;
  // Allows three calls and refuses the fourth. The sweep asks once at the start and once per
  // entry, so with seven entries it stops at the third one, before any deletion.
  const AdmissionCheck late = [&asked]() -> Result<void> {
    if (++asked > 3) return fail("canceled");
    return {};
  };
  EXPECT_EQ(secret_code(recover_vault_files(db(), vault(), late)), "canceled");
  EXPECT_TRUE(fs::exists(vault() / ".zvav-pending-xxxxxx"));

  // With 7 entries present the loop adds 4,090 files, from filler-7 to filler-4096, which makes
  // 4,097, one more than the sweep examines.
  for (int i = static_cast<int>(names().size()); i <= 4096; ++i) touch(vault() / ("filler-" + std::to_string(i)));
  EXPECT_EQ(secret_code(recover_vault_files(db(), vault(), {})), "account-vault-recovery-limit");
  EXPECT_TRUE(fs::exists(vault() / ".zvav-pending-xxxxxx"));
}

TEST_F(VaultSecrets, ReplacedSecretRemoval) {
  ASSERT_TRUE(create_vault_tables(db()).has_value());
  const std::string held(32, '7');
  exec(db(), "INSERT INTO account_vault_versions_v1 VALUES('" + std::string(32, 'a') + "',1,1);"
             "INSERT INTO account_vault_meta_v1 VALUES('" + std::string(32, 'a') +
                 "','n','playlist','https://p.test',0,1,'" + held + "')");
  fs::create_directories(vault());
  touch(vault() / (held + ".zvav"), "x");
  touch(vault() / (std::string(32, '8') + ".zvav"), "x");
  // The meta row still names this reference, so the call answers before it touches the file.
  EXPECT_EQ(secret_code(remove_unreferenced_secret(db(), vault(), held)), "account-vault-still-referenced");
  EXPECT_TRUE(fs::exists(vault() / (held + ".zvav")));
  EXPECT_EQ(secret_code(remove_unreferenced_secret(db(), vault(), std::string(32, '8'))), "<ok>");
  // The second call finds no file, and removing nothing is success, so a cleanup can be repeated.
  EXPECT_EQ(secret_code(remove_unreferenced_secret(db(), vault(), std::string(32, '8'))), "<ok>");  // already gone
  EXPECT_EQ(names(), std::set<std::string>{held + ".zvav"});
}

}  // namespace
}  // namespace zorvex::accounts
