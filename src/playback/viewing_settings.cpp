/*
 * Turns settings requests into rows of two SQLite tables and back. A write is validated, then
 * foreign-key enforcement is checked, and only then does a transaction open, in which tables are
 * created as needed, rows are upserted and the settings are read back by the same function that
 * serves plain reads. Database failures are flattened into one storage code, while refusals about
 * the request, the account or the connection's policy have their own. The steps inside the
 * transaction do no cleanup themselves; they rely on the outer function to roll back.
 */
#include "playback/viewing_settings.h"

#include <algorithm>

#include "database/query_helpers.h"
#include "database/sqlite.h"

namespace zorvex::playback {
namespace {

using database::Connection;
using database::SqlResult;

constexpr const char* kStorage = "viewing-settings-storage";

// The primary key together with CHECK(singleton=1) allows at most one row, which the upsert in
// write_steps and the read by singleton=1 depend on.
constexpr std::string_view kCreateViewing =
    "CREATE TABLE IF NOT EXISTS viewing_settings_v1("
    "singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
    "hide_adult INTEGER NOT NULL CHECK(hide_adult IN(0,1)));";
// The cascade removes an account's profile with the account, but SQLite does this only while
// foreign keys are enforced. The CHECK list must match the EnumInfo spellings, and IF NOT EXISTS
// leaves the constraint of an existing table as it was.
constexpr std::string_view kCreateAccountPlayback =
    "CREATE TABLE IF NOT EXISTS account_playback_settings_v1("
    "account_id TEXT PRIMARY KEY REFERENCES account_vault_meta_v1(id) ON DELETE CASCADE,"
    "buffer TEXT NOT NULL CHECK(buffer IN('fast','balanced','smooth')));";

bool is_account_id(std::string_view id) {
  return id.size() == 32 &&
         std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The returned view points at the static spelling table, so it outlives the call.
std::string_view buffer_text(Buffer buffer) {
  for (const auto& [value, spelling] : record::EnumInfo<Buffer>::spellings) {
    if (value == buffer) return spelling;
  }
  return {};
}

// The match is exact and case-sensitive; the reader turns nullopt into a storage error instead of
// picking a default.
std::optional<Buffer> buffer_from_text(std::string_view text) {
  for (const auto& [value, spelling] : record::EnumInfo<Buffer>::spellings) {
    if (spelling == text) return value;
  }
  return std::nullopt;
}

Result<bool> viewing_table_exists(Connection& connection, std::string_view table) {
  auto exists = database::table_exists(connection, table);
  if (!exists) return fail(kStorage);
  return *exists;
}

Result<void> stored(const SqlResult<void>& step) {
  if (!step) return fail(kStorage);
  return {};
}

// Must run inside an open transaction: hide_adult is written before the account is checked, so an
// unknown account is refused after a row may have changed, and only a rollback undoes that.
Result<void> write_steps(Connection& connection, const ViewingSettingsWrite& write) {
  if (write.hide_adult) {
    if (auto created = stored(connection.execute_batch(kCreateViewing)); !created) return created;
    const auto written = database::execute_with_params(
        connection,
        "INSERT INTO viewing_settings_v1(singleton,hide_adult) VALUES(1,?1) "
        "ON CONFLICT(singleton) DO UPDATE SET hide_adult=excluded.hide_adult",
        {std::int64_t{*write.hide_adult ? 1 : 0}});
    if (!written) return fail(kStorage);
  }
  if (write.account_id && write.buffer) {
    // The vault table is looked up first so that its absence gives the sign-in code, not a storage
    // failure from the account query.
    const auto vault = viewing_table_exists(connection, "account_vault_meta_v1");
    if (!vault) return std::unexpected(vault.error());
    if (!*vault) return fail("account-sign-in-required");
    const auto known = database::account_exists(connection, *write.account_id);
    if (!known) return fail(kStorage);
    if (!*known) return fail("account-not-found");
    if (auto created = stored(connection.execute_batch(kCreateAccountPlayback)); !created) return created;
    const auto written = database::execute_with_params(
        connection,
        "INSERT INTO account_playback_settings_v1(account_id,buffer) VALUES(?1,?2) "
        "ON CONFLICT(account_id) DO UPDATE SET buffer=excluded.buffer",
        {std::string_view(*write.account_id), buffer_text(*write.buffer)});
    if (!written) return fail(kStorage);
  }
  return {};
}

}  // namespace

Result<void> validate_viewing_settings_write(const ViewingSettingsWrite& write) {
  // These test presence, not value: hide_adult set to false still counts as given. An account with
  // hide_adult but no buffer fits neither shape.
  const bool adult_alone = !write.account_id && write.hide_adult && !write.buffer;
  const bool account_profile = write.account_id && write.buffer && is_account_id(*write.account_id);
  if (write.schema_version != 1 || (!adult_alone && !account_profile)) return fail("viewing-settings-invalid");
  return {};
}

Result<ViewingSettings> read_viewing_settings_store(Connection& connection) {
  ViewingSettings settings;
  const auto has_viewing = viewing_table_exists(connection, "viewing_settings_v1");
  if (!has_viewing) return std::unexpected(has_viewing.error());
  if (*has_viewing) {
    const auto hide = database::query_value<std::int64_t>(
        connection, "SELECT hide_adult FROM viewing_settings_v1 WHERE singleton=1");
    if (hide) {
      settings.hide_adult = *hide != 0;
    } else if (hide.error().kind != database::SqliteFailure::Kind::NoRow) {
      return fail(kStorage);
    }
  }
  const auto has_buffers = viewing_table_exists(connection, "account_playback_settings_v1");
  if (!has_buffers) return std::unexpected(has_buffers.error());
  if (!*has_buffers) return settings;
  // The join hides profiles whose account is gone from the vault. If the vault table itself is
  // missing, prepare fails and the whole read reports a storage error.
  auto rows = connection.prepare(
      "SELECT s.account_id,s.buffer FROM account_playback_settings_v1 s "
      "JOIN account_vault_meta_v1 m ON m.id=s.account_id ORDER BY s.account_id");
  if (!rows) return fail(kStorage);
  for (;;) {
    const auto row = rows->step();
    if (!row) return fail(kStorage);
    // A successful step holding false marks the end of the rows, unlike a failed step above.
    if (!*row) break;
    const auto id = rows->column_text(0);
    const auto text = rows->column_text(1);
    if (!id || !text) return fail(kStorage);
    const auto buffer = buffer_from_text(*text);
    if (!buffer) return fail(kStorage);
    settings.account_buffers[*id] = *buffer;
  }
  return settings;
}

Result<ViewingSettings> write_viewing_settings_store(Connection& connection, const ViewingSettingsWrite& write) {
  if (auto valid = validate_viewing_settings_write(write); !valid) return std::unexpected(valid.error());
  // SQLite sets this per connection, and it cannot be switched inside a transaction, so it is
  // checked before BEGIN.
  const auto foreign_keys = database::query_value<std::int64_t>(connection, "PRAGMA foreign_keys");
  if (!foreign_keys) return fail(kStorage);
  if (*foreign_keys != 1) return fail("viewing-settings-storage-policy");
  if (auto begun = stored(connection.execute_batch("BEGIN DEFERRED")); !begun) return std::unexpected(begun.error());
  // The lambda funnels failures of the write and of the read-back into one result, so a single
  // rollback covers both, including any table just created.
  auto settings = [&]() -> Result<ViewingSettings> {
    if (auto written = write_steps(connection, write); !written) return std::unexpected(written.error());
    return read_viewing_settings_store(connection);
  }();
  if (!settings) {
    connection.rollback_if_open();
    return settings;
  }
  // The settings were read before the commit, so they are handed out only once it succeeds.
  if (!database::commit_and_finish(connection)) return fail(kStorage);
  return settings;
}

}  // namespace zorvex::playback
