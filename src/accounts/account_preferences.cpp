/*
 * Keeps each account's channel preferences (favorite, removed, category) in SQLite and saves one
 * mutation at a time under optimistic revision checks. A save has two steps:
 * `read_account_preferences` validates the request, compares its three expected revisions with the
 * stored ones and returns a snapshot, then `write_account_preferences` repeats those checks in a
 * write transaction, applies the mutation and commits. The preferences revision moves by one only
 * when a row really changed. The tables are created by the first write that gets that far, so the
 * readers treat missing tables as revision 0 with nothing removed. Both steps ask the caller's
 * admission check more than once, and its refusal ends the work with its own error.
 */
#include "accounts/account_preferences.h"

#include <limits>
#include <type_traits>

#include "accounts/account_catalog_owner.h"
#include "accounts/account_records.h"
#include "accounts/account_revision_text.h"
#include "accounts/account_stream_resolution.h"
#include "database/query_helpers.h"
#include "database/sql_hooks.h"
#include "database/storage_errors.h"

namespace zorvex::accounts {
namespace {

using database::Connection;
using database::Param;
using database::SqliteFailure;
namespace mutation = preference_mutation;

// Channel rows reference the preferences meta row, which references the vault row, so deleting an
// account from the vault cascades through both tables. The same chain means a meta row has to
// exist before a channel row can be inserted.
constexpr std::string_view kPreferencesTables =
    "CREATE TABLE IF NOT EXISTS account_preferences_meta_v1("
    "account_id TEXT PRIMARY KEY REFERENCES account_vault_meta_v1(id) ON DELETE CASCADE,"
    "revision INTEGER NOT NULL CHECK(revision>=0));"
    "CREATE TABLE IF NOT EXISTS account_channel_preferences_v1("
    "account_id TEXT NOT NULL REFERENCES account_preferences_meta_v1(account_id) ON DELETE CASCADE,"
    "channel_id TEXT NOT NULL,favorite INTEGER NOT NULL CHECK(favorite IN(0,1)),"
    "removed INTEGER NOT NULL CHECK(removed IN(0,1)),category TEXT,PRIMARY KEY(account_id,channel_id));"
    "CREATE INDEX IF NOT EXISTS account_preferences_removed_v1 ON account_channel_preferences_v1("
    "account_id,removed,channel_id);"
    "CREATE INDEX IF NOT EXISTS account_preferences_favorite_v1 ON account_channel_preferences_v1("
    "account_id,favorite,channel_id);";

// The account's rows as one JSON array of {channelId, favorite, removed, category}: count and bytes.
constexpr std::string_view kPreferencesSize =
    "SELECT COUNT(*),COALESCE(SUM(length(CAST(json_object('channelId',channel_id,'favorite',json(CASE favorite WHEN 1 "
    "THEN 'true' ELSE 'false' END),'removed',json(CASE removed WHEN 1 THEN 'true' ELSE 'false' END),'category',"
    "category) AS BLOB))+1),0)+2 FROM account_channel_preferences_v1 WHERE account_id=?1";

// A channel of the catalog in force: its catalog bound to the vault's current active revision
// and secret, its page of the current batch, its media reference current.
constexpr std::string_view kChannelInCatalog =
    "SELECT EXISTS(SELECT 1 FROM account_media_entry_v1 e "
    "JOIN account_media_catalog_v1 cat ON cat.account_id=e.account_id "
    "JOIN account_vault_meta_v1 m ON m.id=cat.account_id AND m.revision=cat.account_revision "
    "AND m.secret_ref=cat.secret_ref "
    "JOIN account_vault_versions_v1 v ON v.id=m.id AND v.revision=m.revision AND v.active=1 "
    "JOIN account_media_page_v1 p ON p.page_ref=e.page_ref AND p.account_id=e.account_id AND p.batch_id=cat.batch_id "
    "JOIN account_vault_references_v1 r ON r.reference=e.stream_ref AND r.account_id=e.account_id "
    "AND r.account_revision=cat.account_revision AND r.purpose='media' "
    "WHERE e.account_id=?1 AND e.channel_id=?2)";

// Also handed to the shared vault, catalog and table readers as their error mapper, so a SQLite
// failure inside them is mapped the same way as one raised here.
Error preferences_error(const SqliteFailure& failure) {
  return database::map_storage_error(failure, "account-preferences-storage-failed");
}

// Turns a database result into this store's `Result`, moving the value out on success.
template <class T>
Result<T> stored(database::SqlResult<T> result) {
  if (!result) return std::unexpected(preferences_error(result.error()));
  // A void result has no value to move, so that case needs its own branch to compile.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Whatever the parser objects to, the caller sees the single code "account-preferences-invalid".
// Zero is allowed only for the preferences revision, because an account that has never saved a
// preference stands at 0.
Result<std::int64_t> parse_preferences_revision(std::string_view text, bool zero_allowed) {
  auto value = zero_allowed ? parse_revision_allowing_zero(text) : parse_account_revision(text);
  if (!value) return fail("account-preferences-invalid");
  return value;
}

// The limit counts bytes, not characters, and "://" is refused so that no URL is kept as a
// category. Stored rows pass through the same test when read, so a stricter rule here would make
// existing rows unreadable.
bool valid_category(std::string_view text) {
  return text.size() <= kPreferenceCategoryBytes && !has_control_character(text) &&
         text.find("://") == std::string_view::npos;
}

// Null means the mutation addresses no single channel. Otherwise the pointer leads into `change`
// itself and is good only while that object lives unchanged.
const std::string* mutation_channel(const Mutation& change) {
  return std::visit(
      [](const auto& m) -> const std::string* {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, mutation::RestoreAll>) {
          return nullptr;
        } else {
          // Every alternative other than RestoreAll must have a `channel_id`; a new one without it
          // fails to compile here.
          return &m.channel_id;
        }
      },
      change);
}

// Works on its own copy, so the caller can compare before and after. Each mutation touches one
// field: removing a favorite keeps its favorite flag and category, and restoring it brings both
// back. A Category mutation without a text clears the category.
PreferenceEntry apply_mutation(PreferenceEntry entry, const Mutation& change) {
  std::visit(
      [&entry](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, mutation::Favorite>) entry.favorite = m.favorite;
        if constexpr (std::is_same_v<M, mutation::Remove>) entry.removed = true;
        if constexpr (std::is_same_v<M, mutation::Restore>) entry.removed = false;
        if constexpr (std::is_same_v<M, mutation::Category>) entry.category = m.category;
      },
      change);
  return entry;
}

// The account and its catalog in force at the request's expected revisions, with the store's
// own codes.
Result<AccountMediaAuthority> load_account_for_preferences(Connection& connection, const PreferencesRequest& request) {
  // The account revision is compared before the catalog is read, so an outdated account is
  // reported as "account-revision-conflict" and not as some catalog error that follows from it.
  auto vault = read_vault_authority_row(connection, request.account_id, preferences_error);
  if (!vault) return std::unexpected(vault.error());
  auto expected_account = parse_preferences_revision(request.expected_account_revision, false);
  if (!expected_account) return std::unexpected(expected_account.error());
  if (*expected_account != vault->revision) return fail("account-revision-conflict");
  auto catalog = read_catalog_in_force(connection, request.account_id, *vault, preferences_error,
                                       "account-preferences-invalid");
  if (!catalog) return std::unexpected(catalog.error());
  auto expected_media = parse_preferences_revision(request.expected_media_revision, false);
  if (!expected_media) return std::unexpected(expected_media.error());
  if (*expected_media != catalog->revision) return fail("account-media-revision-conflict");
  return AccountMediaAuthority{std::move(catalog->secret_ref), std::move(catalog->batch_id),
                               std::move(vault->server_origin), vault->revision, catalog->revision};
}

Result<bool> channel_in_current_catalog(Connection& connection, std::string_view account_id,
                                        std::string_view channel_id) {
  return stored(database::query_value<bool>(connection, kChannelInCatalog, {Param(account_id), Param(channel_id)}));
}

// Counts the size as JSON: each row adds its object's bytes plus one for a separator, and the
// brackets add two. No rows therefore count as 2 bytes, and one 60-byte object as 60 + 1 + 2 = 63.
Result<void> check_preferences_size(Connection& connection, std::string_view account_id) {
  auto size = stored(database::query_row<std::int64_t, std::int64_t>(connection, kPreferencesSize, {Param(account_id)}));
  if (!size) return std::unexpected(size.error());
  const auto [rows, bytes] = *size;
  // Reaching either limit exactly is still accepted. The unsigned casts turn a negative number
  // into a huge one, which is then refused as too large.
  if (static_cast<std::uint64_t>(rows) > static_cast<std::uint64_t>(kPreferenceRowsMax) ||
      static_cast<std::uint64_t>(bytes) > static_cast<std::uint64_t>(kPreferenceBytesMax)) {
    return fail("account-preferences-too-large");
  }
  return {};
}

// Applies the mutation inside the write transaction; answers whether a row changed.
Result<bool> apply_to_rows(Connection& connection, const PreferencesRequest& request, std::int64_t revision) {
  const std::string_view account = request.account_id;
  // Handled first because this mutation has no channel, so `mutation_channel` would give null
  // below. The filter on removed=1 makes the affected row count the answer: with nothing to
  // restore it is 0, and the revision stays.
  if (std::holds_alternative<mutation::RestoreAll>(request.mutation)) {
    auto restored = stored(database::execute_with_params(
        connection, "UPDATE account_channel_preferences_v1 SET removed=0 WHERE account_id=?1 AND removed=1",
        {Param(account)}));
    if (!restored) return std::unexpected(restored.error());
    return *restored > 0;
  }
  const std::string& channel = *mutation_channel(request.mutation);
  auto current = read_channel_preference(connection, account, channel);
  if (!current) return std::unexpected(current.error());
  // A channel without a row starts from the default entry. A mutation that leaves it at the
  // default ends in the next check, with no catalog lookup and no row written.
  const PreferenceEntry before = current->value_or(PreferenceEntry{});
  const PreferenceEntry after = apply_mutation(before, request.mutation);
  if (after == before) return false;
  // Only a channel without a stored row must be in the current catalog. One that already has a row
  // can still be changed after the provider drops it.
  if (!*current) {
    auto listed = channel_in_current_catalog(connection, account, channel);
    if (!listed) return std::unexpected(listed.error());
    if (!*listed) return fail("account-channel-unavailable");
  }
  // The foreign key needs this row before the channel row. `revision` is the value just confirmed
  // as current, so a first save inserts 0 and `bump_revision` then makes it 1; an existing row is
  // left alone.
  auto meta = stored(database::execute_with_params(
      connection,
      "INSERT INTO account_preferences_meta_v1(account_id,revision) VALUES(?1,?2) ON CONFLICT(account_id) DO NOTHING",
      {Param(account), Param(revision)}));
  if (!meta) return std::unexpected(meta.error());
  // The values are bound by position, in the column order of the CREATE TABLE text, so the two
  // must change together. An absent category is stored as NULL.
  auto row = stored(database::execute_with_params(
      connection,
      "INSERT INTO account_channel_preferences_v1 VALUES(?1,?2,?3,?4,?5) ON CONFLICT(account_id,channel_id) DO UPDATE "
      "SET favorite=excluded.favorite,removed=excluded.removed,category=excluded.category",
      {Param(account), Param(std::string_view(channel)), Param(std::int64_t{after.favorite}),
       Param(std::int64_t{after.removed}),
       after.category ? Param(std::string_view(*after.category)) : Param(nullptr)}));
  if (!row) return std::unexpected(row.error());
  return true;
}

Result<void> bump_revision(Connection& connection, std::string_view account, std::int64_t revision) {
  // At the largest 64-bit value SQLite would turn revision+1 into a floating-point number, so the
  // save is refused instead.
  if (revision == std::numeric_limits<std::int64_t>::max()) return fail("account-preferences-revision-exhausted");
  // The revision in the WHERE clause makes this a compare-and-set: from 4 it moves to 5 only if 4
  // is still stored, and no matching row means a conflict.
  auto bumped = stored(database::execute_with_params(
      connection, "UPDATE account_preferences_meta_v1 SET revision=revision+1 WHERE account_id=?1 AND revision=?2",
      {Param(account), Param(revision)}));
  if (!bumped) return std::unexpected(bumped.error());
  if (*bumped != 1) return fail("account-preferences-revision-conflict");
  // Measured again after the change, so a mutation that pushes the account over a limit fails
  // before the commit.
  return check_preferences_size(connection, account);
}

Result<AccountPreferencesSaved> write_in_transaction(Connection& connection, const PreferencesSnapshot& snapshot,
                                                     const AdmissionCheck& admission) {
  const PreferencesRequest& request = snapshot.request;
  // IMMEDIATE takes the write lock at the start, so no other connection can change the revisions
  // between the checks below and the commit. Every error return before the commit leaves the work
  // uncommitted.
  auto transaction = stored(database::Transaction::begin(connection, "BEGIN IMMEDIATE"));
  if (!transaction) return std::unexpected(transaction.error());
  auto authority = load_account_for_preferences(connection, request);
  if (!authority) return std::unexpected(authority.error());
  // The snapshot was taken in an earlier transaction, so the account and catalog are compared with
  // what was in force then.
  if (!same_authority(*authority, snapshot.authority)) return fail("account-media-reference-revoked");
  // Must come before the size check and the mutation, which query the tables directly and would
  // fail without them.
  if (auto tables = ensure_account_preferences_tables(connection); !tables) return std::unexpected(tables.error());
  auto expected = parse_preferences_revision(request.expected_preferences_revision, true);
  if (!expected) return std::unexpected(expected.error());
  auto current = read_preferences_revision(connection, request.account_id);
  if (!current) return std::unexpected(current.error());
  if (*current != *expected) return fail("account-preferences-revision-conflict");
  // An account already over a limit is refused here, whatever the mutation would do.
  if (auto size = check_preferences_size(connection, request.account_id); !size) return std::unexpected(size.error());
  auto changed = apply_to_rows(connection, request, *expected);
  if (!changed) return std::unexpected(changed.error());
  if (*changed) {
    if (auto bumped = bump_revision(connection, request.account_id, *expected); !bumped) {
      return std::unexpected(bumped.error());
    }
  }
  // Asked once more after the rows are written, as the last chance for the caller to stop the save
  // before it becomes permanent.
  if (auto ok = admission(); !ok) return std::unexpected(ok.error());
  auto again = load_account_for_preferences(connection, request);
  if (!again) return std::unexpected(again.error());
  if (!same_authority(*again, *authority)) return fail("account-media-reference-revoked");
  AccountPreferencesSaved saved;
  saved.account_id = request.account_id;
  saved.account_revision = std::to_string(authority->account_revision);
  saved.media_revision = std::to_string(authority->media_revision);
  // With an expected revision of 7 this answers "8" after a change and "7" without one. The
  // addition cannot overflow, because `bump_revision` has already refused the largest value.
  saved.preferences_revision = std::to_string(*changed ? *expected + 1 : *expected);
  saved.changed = *changed;
  // Set for any Remove, including one for a channel that was already removed, where `changed` is
  // false.
  if (const auto* removed = std::get_if<mutation::Remove>(&request.mutation)) saved.removed_channel = removed->channel_id;
  // An unchanged save commits too, which keeps tables created above. The answer is returned only
  // once the commit has succeeded.
  if (auto committed = stored(transaction->commit()); !committed) return std::unexpected(committed.error());
  return saved;
}

}  // namespace

// The two tables are created together, so finding just one is treated as invalid data and not as
// an empty store.
Result<bool> preferences_tables_exist(Connection& connection) {
  auto meta = catalog_table_exists(connection, "account_preferences_meta_v1", preferences_error);
  if (!meta) return meta;
  auto channels = catalog_table_exists(connection, "account_channel_preferences_v1", preferences_error);
  if (!channels) return channels;
  if (*meta != *channels) return fail("account-preferences-invalid");
  return *meta;
}

Result<void> ensure_account_preferences_tables(Connection& connection) {
  // Only the error matters here: a half-present pair is refused instead of being quietly completed
  // by IF NOT EXISTS.
  if (auto exist = preferences_tables_exist(connection); !exist) return std::unexpected(exist.error());
  // SQLite enforces foreign keys per connection and ignores attempts to switch them on inside a
  // transaction. The setting is therefore only checked here, and the connection must have it on
  // before the save begins; the cascades depend on it.
  auto keys = stored(database::query_value<bool>(connection, "PRAGMA foreign_keys"));
  if (!keys) return std::unexpected(keys.error());
  if (!*keys) return fail("account-preferences-storage-policy");
  auto vault = catalog_table_exists(connection, "account_vault_meta_v1", preferences_error);
  if (!vault) return std::unexpected(vault.error());
  if (!*vault) return fail("account-sign-in-required");
  return stored(connection.execute_batch(kPreferencesTables));
}

// Answers 0 both when the tables are missing and when the account has no meta row.
Result<std::int64_t> read_preferences_revision(Connection& connection, std::string_view account_id) {
  if (!is_lower_hex_32(account_id)) return fail("account-preferences-invalid");
  auto exist = preferences_tables_exist(connection);
  if (!exist) return std::unexpected(exist.error());
  if (!*exist) return 0;
  // The outer SELECT around the subquery yields one row in every case, with NULL for a missing
  // account, so absence arrives as an empty optional and not as a NoRow failure.
  auto revision = stored(database::query_value<std::optional<std::int64_t>>(
      connection, "SELECT (SELECT revision FROM account_preferences_meta_v1 WHERE account_id=?1)", {Param(account_id)}));
  if (!revision) return std::unexpected(revision.error());
  if (*revision) {
    if (**revision < 0) return fail("account-preferences-invalid");
    return **revision;
  }
  // Channel rows without a meta row would have no revision guarding them, so they are reported as
  // invalid and not as revision 0.
  auto orphans = stored(database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM account_channel_preferences_v1 WHERE account_id=?1)", {Param(account_id)}));
  if (!orphans) return std::unexpected(orphans.error());
  if (*orphans) return fail("account-preferences-invalid");
  return 0;
}

// An absent result means the channel has no row, which callers must keep apart from an error. The
// tables must already exist, since a missing one is a failure here.
Result<std::optional<PreferenceEntry>> read_channel_preference(Connection& connection, std::string_view account_id,
                                                               std::string_view channel_id) {
  auto row = database::query_row<std::int64_t, std::int64_t, std::optional<std::string>>(
      connection,
      "SELECT favorite,removed,category FROM account_channel_preferences_v1 WHERE account_id=?1 AND channel_id=?2",
      {Param(account_id), Param(channel_id)});
  if (!row && row.error().kind == SqliteFailure::Kind::NoRow) return std::optional<PreferenceEntry>();
  if (!row) return std::unexpected(preferences_error(row.error()));
  auto& [favorite, removed, category] = *row;
  // The values are checked again although the table has its own constraints, and the category has
  // only this check, as its column has none.
  if ((favorite != 0 && favorite != 1) || (removed != 0 && removed != 1) || (category && !valid_category(*category))) {
    return fail("account-preferences-invalid");
  }
  return std::optional<PreferenceEntry>(PreferenceEntry{favorite == 1, removed == 1, std::move(category)});
}

// A channel nobody has touched counts as not removed, whether the tables, the account's rows or
// just its own row are missing.
Result<bool> channel_removed_preference(Connection& connection, std::string_view account_id,
                                        std::string_view channel_id) {
  if (!is_lower_hex_32(account_id) || !is_account_channel_id(channel_id, account_id)) {
    return fail("account-preferences-invalid");
  }
  auto exist = preferences_tables_exist(connection);
  if (!exist) return std::unexpected(exist.error());
  if (!*exist) return false;
  // The number itself is not used; the call is made for its checks, which fail on a negative
  // revision or on channel rows without a meta row.
  if (auto revision = read_preferences_revision(connection, account_id); !revision) {
    return std::unexpected(revision.error());
  }
  auto removed = stored(database::query_value<std::optional<std::int64_t>>(
      connection,
      "SELECT (SELECT removed FROM account_channel_preferences_v1 WHERE account_id=?1 AND channel_id=?2)",
      {Param(account_id), Param(channel_id)}));
  if (!removed) return std::unexpected(removed.error());
  if (!*removed || **removed == 0) return false;
  if (**removed == 1) return true;
  return fail("account-preferences-invalid");
}

// Needs no database, so both the read and the write step run it before opening a transaction.
Result<void> validate_preferences_request(const PreferencesRequest& request) {
  if (request.schema_version != 1 || !is_lower_hex_32(request.account_id)) return fail("account-preferences-invalid");
  if (const std::string* channel = mutation_channel(request.mutation);
      channel && !is_account_channel_id(*channel, request.account_id)) {
    return fail("account-preferences-invalid");
  }
  // The flag says whether zero is allowed: a first save sends preferences revision 0, while the
  // account and media revisions must already be real ones.
  for (const auto& [text, zero] : {std::pair{&request.expected_account_revision, false},
                                   std::pair{&request.expected_media_revision, false},
                                   std::pair{&request.expected_preferences_revision, true}}) {
    if (auto parsed = parse_preferences_revision(*text, zero); !parsed) return std::unexpected(parsed.error());
  }
  // A Category mutation without a text is a request to clear it, so there is nothing to check.
  if (const auto* category = std::get_if<mutation::Category>(&request.mutation);
      category && category->category && !valid_category(*category->category)) {
    return fail("account-preferences-invalid");
  }
  return {};
}

Result<PreferencesSnapshot> read_account_preferences(Connection& connection, const PreferencesRequest& request,
                                                     std::uint64_t storage_generation, const AdmissionCheck& admit) {
  if (auto valid = validate_preferences_request(request); !valid) return std::unexpected(valid.error());
  if (auto ok = admit(); !ok) return std::unexpected(ok.error());
  // One transaction around the reads gives them a single consistent view, so the account, catalog
  // and preferences revisions belong to the same moment.
  auto snapshot = stored(database::Transaction::begin(connection, "BEGIN DEFERRED"));
  if (!snapshot) return std::unexpected(snapshot.error());
  auto authority = load_account_for_preferences(connection, request);
  if (!authority) return std::unexpected(authority.error());
  auto current = read_preferences_revision(connection, request.account_id);
  if (!current) return std::unexpected(current.error());
  auto expected = parse_preferences_revision(request.expected_preferences_revision, true);
  if (!expected) return std::unexpected(expected.error());
  if (*expected != *current) return fail("account-preferences-revision-conflict");
  // Asked again because the caller's conditions may have changed during the reads.
  if (auto ok = admit(); !ok) return std::unexpected(ok.error());
  if (auto committed = stored(snapshot->commit()); !committed) return std::unexpected(committed.error());
  // Keeps the request, the authority seen and the storage generation together, so that the write
  // step can tell whether any of them has moved on.
  return PreferencesSnapshot{request, std::move(*authority), storage_generation};
}

Result<AccountPreferencesSaved> write_account_preferences(Connection& connection, const PreferencesSnapshot& snapshot,
                                                          std::uint64_t storage_generation,
                                                          const AdmissionCheck& admission) {
  auto write = [&]() -> Result<AccountPreferencesSaved> {
    // Lets a refused admission interrupt a statement that is still running, not only the gaps
    // between statements. The hook lives inside the lambda, so it covers the whole transaction and
    // is gone before the final check below.
    database::ProgressHook hook(connection, 1000, [&admission] { return !admission(); });
    if (auto ok = admission(); !ok) return std::unexpected(ok.error());
    // A snapshot read under another storage generation is refused before any of its revisions are
    // compared.
    if (storage_generation != snapshot.storage_generation) return fail("account-storage-changed");
    if (auto valid = validate_preferences_request(snapshot.request); !valid) return std::unexpected(valid.error());
    return write_in_transaction(connection, snapshot, admission);
  };
  auto saved = write();
  if (!saved) {
    // An interrupted statement surfaces as a plain storage error, so after a failure the admission
    // is asked again and its own reason takes precedence. A successful save is already committed
    // and is returned without another check.
    if (auto ok = admission(); !ok) return std::unexpected(ok.error());
  }
  return saved;
}

}  // namespace zorvex::accounts
