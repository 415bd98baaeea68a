// The viewing settings store against a real database file: defaults without tables, the write
// shapes, refusals that leave the stored bytes alone, and profiles that follow their account.
#include "playback/viewing_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/query_helpers.h"
#include "database/test_support.h"

namespace zorvex::playback {
namespace {


// Both ids have the accepted shape, 32 lower-case hexadecimal digits. kAccount sorts before
// kOther, and the expected texts list the accounts in that order even when kOther was written
// first.
constexpr std::string_view kAccount = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOther = "ffffffffffffffffffffffffffffffff";

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Built by a function: g++ 12 warns about empty optionals brace-initialised inside case tables.
ViewingSettingsWrite request(std::uint8_t version, std::optional<bool> hide_adult,
                             std::optional<std::string> account_id = std::nullopt,
                             std::optional<Buffer> buffer = std::nullopt) {
  ViewingSettingsWrite write;
  write.schema_version = version;
  write.hide_adult = hide_adult;
  write.account_id = std::move(account_id);
  write.buffer = buffer;
  return write;
}

// GoogleTest builds this fixture anew for each test, so a test has its own directory and
// connection, and no vault table until it calls create_vault().
class ViewingSettingsStore : public ::testing::Test {
 protected:
  // SQLite keeps foreign key enforcement per connection. The store refuses writes while it is off,
  // and the cascade that removes a profile with its account needs it too.
  void SetUp() override {
    connection_.emplace(database::testing::open_raw(directory_.database()));
    database::testing::exec(db(), "PRAGMA foreign_keys=ON");
  }
  database::Connection& db() { return *connection_; }
  void create_vault() {
    database::testing::exec(db(), "CREATE TABLE account_vault_meta_v1(id TEXT PRIMARY KEY);"
                        "INSERT INTO account_vault_meta_v1 VALUES('" + std::string(kAccount) + "'),('" +
                            std::string(kOther) + "')");
  }
  // Gives the settings as JSON or the error code in one string, so a single EXPECT_EQ covers
  // either outcome.
  std::string read_text() {
    const auto settings = read_viewing_settings_store(db());
    return settings ? record::write_text(*settings) : settings.error().code;
  }
  // The text comes from the settings the write itself returns; a read_text() afterwards is a
  // separate check of what was stored.
  std::string write_text(const ViewingSettingsWrite& write) {
    const auto settings = write_viewing_settings_store(db(), write);
    return settings ? record::write_text(*settings) : settings.error().code;
  }
  std::int64_t tables() {
    return database::testing::count_of(db(), "SELECT count(*) FROM sqlite_master WHERE type='table'");
  }

  // Declared before connection_ and so destroyed after it: the connection is closed before the
  // directory goes.
  database::testing::ScratchDirectory directory_;
  std::optional<database::Connection> connection_;
};

TEST(ViewingSettingsValidation, AcceptsExactlyTheTwoShapes) {
  struct Case {
    std::string name;
    ViewingSettingsWrite write;
    bool accepted;
  };
  const std::string id(kAccount);
  // The last four cases vary the id text alone: substr(1) leaves 31 characters, the added "0"
  // makes 33, and the other two keep 32 but hold upper-case A to F or a "g".
  const std::vector<Case> cases = {
      {"adult filter alone", request(1, false), true},
      {"profile alone", request(1, std::nullopt, id, Buffer::Smooth), true},
      {"profile with the adult filter", request(1, true, id, Buffer::Fast), true},
      {"schema version 2", request(2, false), false},
      {"schema version 0", request(0, false), false},
      {"nothing to write", request(1, std::nullopt), false},
      {"filter and buffer without an account", request(1, true, std::nullopt, Buffer::Fast), false},
      {"account without a buffer", request(1, true, id), false},
      {"31 characters", request(1, std::nullopt, id.substr(1), Buffer::Fast), false},
      {"33 characters", request(1, std::nullopt, id + "0", Buffer::Fast), false},
      {"upper-case hexadecimal", request(1, std::nullopt, "0123456789ABCDEF0123456789abcdef", Buffer::Fast), false},
      {"not hexadecimal", request(1, std::nullopt, "0123456789abcdeg0123456789abcdef", Buffer::Fast), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto valid = validate_viewing_settings_write(c.write);
    EXPECT_EQ(valid.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(valid.error().code, "viewing-settings-invalid");
    }
  }
}

// There are no settings tables yet, so the values are defaults, with hideAdult true. Equal table
// counts show that a read does not create tables as a side effect.
TEST_F(ViewingSettingsStore, FreshDatabaseReadsDefaultsAndCreatesNothing) {
  const auto before = tables();
  EXPECT_EQ(read_text(), R"({"schemaVersion":1,"hideAdult":true,"accountBuffers":{}})");
  EXPECT_EQ(tables(), before);
}

TEST_F(ViewingSettingsStore, WritesRoundTripAndOverwrite) {
  create_vault();
  EXPECT_EQ(write_text(request(1, false)), R"({"schemaVersion":1,"hideAdult":false,"accountBuffers":{}})");
  EXPECT_EQ(read_text(), R"({"schemaVersion":1,"hideAdult":false,"accountBuffers":{}})");
  EXPECT_EQ(write_text(request(1, true)), R"({"schemaVersion":1,"hideAdult":true,"accountBuffers":{}})");
  // Two writes so far but one row: the second replaced the first.
  EXPECT_EQ(database::testing::count_of(db(), "SELECT count(*) FROM viewing_settings_v1"), 1);
  EXPECT_EQ(write_text(request(1, std::nullopt, std::string(kOther), Buffer::Smooth)),
            R"({"schemaVersion":1,"hideAdult":true,"accountBuffers":{"ffffffffffffffffffffffffffffffff":"smooth"}})");
  EXPECT_EQ(write_text(request(1, false, std::string(kAccount), Buffer::Balanced)),
            R"({"schemaVersion":1,"hideAdult":false,"accountBuffers":{"0123456789abcdef0123456789abcdef":"balanced",)"
            R"("ffffffffffffffffffffffffffffffff":"smooth"}})");
  // Only this account's buffer changes, from balanced to fast; hideAdult stays false and the other
  // profile stays smooth.
  EXPECT_EQ(write_text(request(1, std::nullopt, std::string(kAccount), Buffer::Fast)),
            R"({"schemaVersion":1,"hideAdult":false,"accountBuffers":{"0123456789abcdef0123456789abcdef":"fast",)"
            R"("ffffffffffffffffffffffffffffffff":"smooth"}})");
  // Removing the account removes its profile (cascade), and the read shows only vault accounts.
  database::testing::exec(db(), "DELETE FROM account_vault_meta_v1 WHERE id='" + std::string(kOther) + "'");
  EXPECT_EQ(read_text(), R"({"schemaVersion":1,"hideAdult":false,"accountBuffers":{"0123456789abcdef0123456789abcdef":"fast"}})");
  // Counted in the table itself, because a read would hide a leftover row of a deleted account; 1
  // means the row is gone.
  EXPECT_EQ(database::testing::count_of(db(), "SELECT count(*) FROM account_playback_settings_v1"), 1);
}

// Every refusal leaves the database file byte-identical, including an adult-filter change that
// came in the same request as a refused profile.
TEST_F(ViewingSettingsStore, RefusalsLeaveTheStoredSettingsByteIdentical) {
  struct Case {
    std::string name;
    bool vault;
    std::string setup;
    ViewingSettingsWrite write;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"invalid shape", true, "", request(1, true, std::nullopt, Buffer::Fast), "viewing-settings-invalid"},
      {"no vault table", false, "", request(1, true, std::string(kAccount), Buffer::Fast), "account-sign-in-required"},
      {"unknown account", true, "", request(1, true, "00000000000000000000000000000000", Buffer::Fast), "account-not-found"},
      {"foreign keys off", true, "PRAGMA foreign_keys=OFF", request(1, true), "viewing-settings-storage-policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each starts by dropping all three tables. The profile table
    // goes before the vault table it refers to, since dropping a parent with foreign keys on first
    // deletes its rows.
    database::testing::exec(db(), "DROP TABLE IF EXISTS account_playback_settings_v1; DROP TABLE IF EXISTS viewing_settings_v1;"
                        "DROP TABLE IF EXISTS account_vault_meta_v1; PRAGMA foreign_keys=ON");
    if (c.vault) create_vault();
    // The baseline is false, unlike the default and unlike the true that each case asks for, so
    // any part of a refused request that got stored would show in the last read.
    ASSERT_EQ(write_text(request(1, false)), R"({"schemaVersion":1,"hideAdult":false,"accountBuffers":{}})");
    if (!c.setup.empty()) database::testing::exec(db(), c.setup);
    // Taken after the baseline write and the setup, so the comparison covers the refused write
    // alone.
    const std::string before = file_bytes(directory_.database());
    EXPECT_EQ(write_text(c.write), c.code);
    // A refusal must not leave a transaction open on the connection.
    EXPECT_TRUE(db().autocommit());
    EXPECT_EQ(file_bytes(directory_.database()), before);
    database::testing::exec(db(), "PRAGMA foreign_keys=ON");
    EXPECT_EQ(read_text(), R"({"schemaVersion":1,"hideAdult":false,"accountBuffers":{}})");
  }
}

TEST_F(ViewingSettingsStore, AStoredTextThatIsNoProfileIsAStorageFailure) {
  create_vault();
  // The table is made by hand with a plain text column, so it can hold a word that names no
  // buffer. The read must fail as a whole, not skip the row or fall back to a default.
  database::testing::exec(db(), "CREATE TABLE account_playback_settings_v1(account_id TEXT PRIMARY KEY, buffer TEXT);"
                      "INSERT INTO account_playback_settings_v1 VALUES('" + std::string(kAccount) + "','turbo')");
  EXPECT_EQ(read_text(), "viewing-settings-storage");
}

TEST(ViewingSettingsWriteRecord, RefusesUnknownAndRepeatedFieldsAndTakesNullAsAbsent) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Reading checks the form, not the id: "x" passes here, though validate_viewing_settings_write
  // would refuse it. 256 is one more than eight bits hold and must be refused, not wrapped to 0.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":1,"hideAdult":null,"accountId":"x","buffer":"fast"})", true},
      {R"({"schemaVersion":1,"hideAdult":true,"extra":1})", false},
      {R"({"schemaVersion":1,"hideAdult":true,"hideAdult":false})", false},
      {R"({"schemaVersion":256,"hideAdult":true})", false},
      {R"({"schemaVersion":1,"accountId":"x","buffer":"turbo"})", false},
      {R"({"hideAdult":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto write = record::read_text<ViewingSettingsWrite>(c.text);
    EXPECT_EQ(write.has_value(), c.accepted);
    if (write) {
      // The one accepted text gives hideAdult as null, which must arrive as an empty optional.
      EXPECT_FALSE(write->hide_adult.has_value());
    }
  }
}

}  // namespace
}  // namespace zorvex::playback
