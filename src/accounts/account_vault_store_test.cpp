#include "accounts/account_vault_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "database/test_support.h"

namespace zorvex::accounts {
namespace {


class VaultAccountRead : public ::testing::Test {
 protected:
  void SetUp() override { connection_.emplace(database::testing::open_raw(directory_.database())); }
  database::Connection& db() { return *connection_; }
  void create_table() {
    database::testing::exec(db(),
                  "CREATE TABLE account_vault_meta_v1(id TEXT PRIMARY KEY,name TEXT NOT NULL,kind "
                  "TEXT NOT NULL,server_origin TEXT,allow_http INTEGER NOT NULL,revision INTEGER "
                  "NOT NULL,secret_ref TEXT NOT NULL);"
                  "INSERT INTO account_vault_meta_v1 VALUES('a1','Home','xtream',"
                  "'https://tv.test',1,3,'ref-a1'),('a2','List','playlist',NULL,0,1,'ref-a2')");
  }

  database::testing::ScratchDirectory directory_;
  std::optional<database::Connection> connection_;
};

TEST_F(VaultAccountRead, RowNoRowAndMissingTable) {
  EXPECT_EQ(read_vault_account(db(), "a1").error().code, "account-storage-failed");
  create_table();
  EXPECT_EQ(read_vault_account(db(), "a1").value(),
            (VaultAccount{"a1", "Home", "xtream", "https://tv.test", true, 3, "ref-a1"}));
  EXPECT_EQ(read_vault_account(db(), "a2").value(),
            (VaultAccount{"a2", "List", "playlist", std::nullopt, false, 1, "ref-a2"}));
  EXPECT_FALSE(read_vault_account(db(), "a3").value().has_value());
}

// The listing's walk over this reader: an id whose row went away fails the whole listing.
TEST_F(VaultAccountRead, ListedAccountsMustAllBeReadable) {
  create_table();
  const std::function<Result<std::optional<VaultAccount>>(database::Connection&, std::string_view)>
      reader = read_vault_account;
  const std::vector<std::string> listed{"a2", "a1"};
  auto accounts = read_listed_vault_accounts<VaultAccount>(db(), listed, reader);
  ASSERT_TRUE(accounts.has_value()) << accounts.error().code;
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[0].id, "a2");
  const std::vector<std::string> stale{"a1", "gone"};
  EXPECT_EQ(read_listed_vault_accounts<VaultAccount>(db(), stale, reader).error().code,
            "account-storage-failed");
}

TEST(VaultAccounts, EveryListedAccountMustBeReadable) {
  database::testing::ScratchDirectory directory;
  database::Connection connection = database::testing::open_raw(directory.database());
  const std::function<Result<std::optional<std::string>>(database::Connection&, std::string_view)> reader =
      [](database::Connection&, std::string_view id) -> Result<std::optional<std::string>> {
    if (id == "broken") return fail("sqlite-busy");
    if (id == "gone") return std::optional<std::string>{};
    return std::optional<std::string>{"account " + std::string(id)};
  };
  const std::vector<std::string> fine{"a", "b"};
  EXPECT_EQ(read_listed_vault_accounts<std::string>(connection, fine, reader).value(),
            (std::vector<std::string>{"account a", "account b"}));
  const std::vector<std::string> gone{"a", "gone", "broken"};
  EXPECT_EQ(read_listed_vault_accounts<std::string>(connection, gone, reader).error().code,
            "account-storage-failed");
  const std::vector<std::string> broken{"broken", "gone"};
  EXPECT_EQ(read_listed_vault_accounts<std::string>(connection, broken, reader).error().code,
            "sqlite-busy");
}

}  // namespace
}  // namespace zorvex::accounts
