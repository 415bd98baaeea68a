// Test-only: a scratch main database holding accounts and their stored channel catalogs written
// straight as rows (vault rows, catalog, one page, entries with their media references), and
// preferences, so that the catalog reads can be tried on exact fixtures without page files.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "accounts/account_media_store.h"
#include "database/test_support.h"

namespace zorvex::accounts::testing {

struct FixtureChannel {
  std::size_t number = 0;  // the channel id's digits
  std::string name;
  std::string category;
  std::optional<std::string> provider_id;
  std::optional<std::string> epg_id;
};

inline std::string hex32(char digit) { return std::string(32, digit); }

// The account most fixtures store.
inline const std::string kAccount = hex32('a');
inline constexpr std::int64_t kHour = 3'600'000;
inline const AdmissionCheck kAdmitted = [] { return Result<void>{}; };

// A result's error code, or "<ok>", so that a failed expectation prints the code.
inline std::string code_of(const auto& result) { return result ? "<ok>" : result.error().code; }

inline std::string channel_id_of(const std::string& account, std::size_t n) {
  std::string digits = std::to_string(n);
  return "account-" + account + "-" + std::string(64 - digits.size(), '0') + digits;
}

// The stream reference of a fixture channel: the account's first digit, then the number.
inline std::string stream_ref_of(const std::string& account, std::size_t n) {
  std::string digits = std::to_string(n);
  return account.substr(0, 1) + std::string(31 - digits.size(), '0') + digits;
}

inline std::string sql_text(const std::optional<std::string>& text) {
  if (!text) return "NULL";
  std::string out = "'";
  for (const char c : *text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

class CatalogFixture : public ::testing::Test {
 protected:
  // With `ready_storage`, a ready main database (the program's schema) that storage jobs can run on.
  explicit CatalogFixture(bool ready_storage = false) {
    if (ready_storage) {
      database::testing::MemoryArchiveLibrary library(scratch_.path());
      auto prepared = database::testing::prepare_database_in(scratch_.path(), library);
      EXPECT_TRUE(prepared.has_value());
      if (prepared) ready_.emplace(std::move(*prepared));
    }
    connection_.emplace(database::testing::open_raw(scratch_.database()));
    database::testing::exec(db(), "PRAGMA foreign_keys=ON");
    EXPECT_TRUE(ensure_account_tables(db()).has_value());
  }

  database::Connection& db() { return *connection_; }
  void exec(const std::string& sql) { database::testing::exec(db(), sql); }
  std::int64_t count(const std::string& sql) { return database::testing::count_of(db(), sql); }

  // A signed-in account at `revision` with the secret reference of `secret` digits.
  void add_account(const std::string& account, std::int64_t revision = 1, char secret = 'b') {
    exec("INSERT INTO account_vault_versions_v1 VALUES('" + account + "'," + std::to_string(revision) + ",1);"
         "INSERT INTO account_vault_meta_v1 VALUES('" + account + "','P','xtream','https://p.test',0," +
         std::to_string(revision) + ",'" + account.substr(0, 1) + std::string(31, secret) + "')");
  }
  // The account saved again: a new revision and secret; its catalog is revoked.
  void resave_account(const std::string& account, std::int64_t revision, char secret) {
    const std::string r = std::to_string(revision);
    exec("UPDATE account_vault_versions_v1 SET revision=" + r + " WHERE id='" + account + "';"
         "UPDATE account_vault_meta_v1 SET revision=" + r + ",secret_ref='" + account.substr(0, 1) +
         std::string(31, secret) + "' WHERE id='" + account + "'");
  }
  // Replaces the account's catalog by `channels` at `media_revision`, all on one page.
  void add_catalog(const std::string& account, const std::vector<FixtureChannel>& channels,
                   std::int64_t media_revision = 1) {
    const std::string batch = account.substr(0, 1) + std::string(31, '5');
    const std::string page = account.substr(0, 1) + std::string(31, '6');
    const std::string meta = "(SELECT revision FROM account_vault_meta_v1 WHERE id='" + account + "')";
    const std::string secret = "(SELECT secret_ref FROM account_vault_meta_v1 WHERE id='" + account + "')";
    exec("DELETE FROM account_vault_references_v1 WHERE account_id='" + account + "' AND purpose='media';"
         "DELETE FROM account_media_catalog_v1 WHERE account_id='" + account + "';"
         "INSERT INTO account_media_catalog_v1 VALUES('" + account + "'," + meta + "," + secret + ",'" + batch + "'," +
         std::to_string(media_revision) + ");"
         "INSERT INTO account_media_page_v1 VALUES('" + page + "','" + account + "','" + batch + "',0,100)");
    std::string sql;
    for (const FixtureChannel& c : channels) {
      const std::string ref = stream_ref_of(account, c.number);
      sql += "INSERT INTO account_vault_references_v1 VALUES('" + ref + "','" + account + "'," + meta + ",'media');";
      sql += "INSERT INTO account_media_entry_v1 VALUES('" + account + "','" + channel_id_of(account, c.number) + "'," +
             sql_text(c.name) + "," + sql_text(c.category) + "," + sql_text(c.provider_id) + "," + sql_text(c.epg_id) + ",'" +
             ref + "','" + page + "');";
    }
    exec(sql);
  }
  // One channel's preference row (and the meta row at `revision` when missing).
  void set_preference(const std::string& account, std::size_t n, bool favorite, bool removed,
                      const std::optional<std::string>& category = std::nullopt, std::int64_t revision = 1) {
    exec("INSERT INTO account_preferences_meta_v1 VALUES('" + account + "'," + std::to_string(revision) +
         ") ON CONFLICT(account_id) DO UPDATE SET revision=excluded.revision;"
         "INSERT OR REPLACE INTO account_channel_preferences_v1 VALUES('" + account + "','" +
         channel_id_of(account, n) + "'," + (favorite ? "1" : "0") + "," + (removed ? "1" : "0") + "," +
         sql_text(category) + ")");
  }

  database::testing::ScratchDirectory scratch_;
  std::optional<database::ReadyStorage> ready_;
  std::optional<database::Connection> connection_;
};

}  // namespace zorvex::accounts::testing
