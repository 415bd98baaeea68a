// The user's per-channel preferences of an account's live channels: favourite, removed, and a
// category that overrides the provider's. Two tables beside the vault's:
//
//   account_preferences_meta_v1     one row per account that ever had a preference written:
//                                   its preferences revision (0 while it has none)
//   account_channel_preferences_v1  one row per channel that ever had one; never deleted by a
//                                   change, only with the account (cascade)
//
// A write is optimistic and in two steps: the prepare step reads the account's state on a
// read-only connection; the write step, under the storage writer lock inside BEGIN IMMEDIATE,
// checks everything again, applies one mutation and raises the revision by one when anything
// changed. Readers (channel queries, countries, stream resolution) join or read the rows and
// detect a move by the revision. Storage failures map to "sqlite-busy", "sqlite-storage-full"
// or "account-preferences-storage-failed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "accounts/account_stream_checks.h"
#include "accounts/account_vault_store.h"
#include "common/error.h"
#include "common/record.h"
#include "database/storage_cell.h"
#include "database/sqlite.h"

namespace zorvex::accounts {

inline constexpr std::size_t kPreferenceCategoryBytes = 16384;
inline constexpr std::int64_t kPreferenceRowsMax = 100000;
inline constexpr std::int64_t kPreferenceBytesMax = 20971520;

struct PreferenceEntry {
  bool favorite = false;
  bool removed = false;
  std::optional<std::string> category;
  friend bool operator==(const PreferenceEntry&, const PreferenceEntry&) = default;
};

namespace preference_mutation {
struct Favorite {
  std::string channel_id;
  bool favorite = false;
};
struct Remove {
  std::string channel_id;
};
struct Restore {
  std::string channel_id;
};
struct Category {
  std::string channel_id;
  std::optional<std::string> category;  // none clears the override
};
struct RestoreAll {};
}  // namespace preference_mutation

using Mutation = std::variant<preference_mutation::Favorite, preference_mutation::Remove,
                              preference_mutation::Restore, preference_mutation::Category,
                              preference_mutation::RestoreAll>;

// The `request` of write_iptv_account_preferences.
struct PreferencesRequest {
  std::uint8_t schema_version = 0;
  std::string account_id;
  std::string expected_account_revision;
  std::string expected_media_revision;
  std::string expected_preferences_revision;
  Mutation mutation;
};

struct PreferencesSnapshot {
  PreferencesRequest request;
  AccountMediaAuthority authority;
  std::uint64_t storage_generation = 0;
};

struct AccountPreferencesSaved {
  std::uint8_t schema_version = 1;
  bool committed = true;
  std::string account_id;
  std::string account_revision;
  std::string media_revision;
  std::string preferences_revision;
  bool changed = false;
  bool cleanup_pending = false;
  std::optional<std::string> removed_channel;  // every committed "remove"; not written
};

// --- Tables.

// true when both tables exist, false when neither; "account-preferences-invalid" for one alone.
Result<bool> preferences_tables_exist(database::Connection& connection);

// Creates both tables and their indexes when missing. Errors: "account-preferences-invalid"
// (one table alone), "account-preferences-storage-policy" (foreign keys off),
// "account-sign-in-required" (no vault table), storage codes.
Result<void> ensure_account_preferences_tables(database::Connection& connection);

// --- Reads.

// The account's preferences revision: 0 without tables or meta row.
// Errors: "account-preferences-invalid" (bad id; a negative revision; channel rows without a
// meta row; one table alone), storage codes.
Result<std::int64_t> read_preferences_revision(database::Connection& connection, std::string_view account_id);

// The stored entry of one channel, none without a row. Errors: "account-preferences-invalid"
// (a stored value out of its rule), storage codes.
Result<std::optional<PreferenceEntry>> read_channel_preference(database::Connection& connection,
                                                               std::string_view account_id,
                                                               std::string_view channel_id);

// Whether the user removed the channel (false without tables). Errors:
// "account-preferences-invalid" (bad ids, inconsistent store), storage codes.
Result<bool> channel_removed_preference(database::Connection& connection, std::string_view account_id,
                                        std::string_view channel_id);

// --- The write.

// "account-preferences-invalid" for any breach of the request's rules.
Result<void> validate_preferences_request(const PreferencesRequest& request);

// The prepare step on a read-only connection: the request, the account and its catalog at the
// expected revisions, the expected preferences revision
// ("account-preferences-revision-conflict").
Result<PreferencesSnapshot> read_account_preferences(database::Connection& connection,
                                                     const PreferencesRequest& request,
                                                     std::uint64_t storage_generation, const AdmissionCheck& admit);

// The write step (the caller holds the storage writer lock): checks again, applies the
// mutation in BEGIN IMMEDIATE and raises the revision when something changed. `admission` is
// also asked every 1,000 SQLite steps, interrupting the statement. Errors: the codes of the
// store (see the header comment of each check), "account-storage-changed", admission codes
// (which replace a failure when admission refuses afterwards).
Result<AccountPreferencesSaved> write_account_preferences(database::Connection& connection,
                                                          const PreferencesSnapshot& snapshot,
                                                          std::uint64_t storage_generation,
                                                          const AdmissionCheck& admission);

}  // namespace zorvex::accounts

namespace zorvex::record {

template <>
struct RecordInfo<accounts::preference_mutation::Favorite> {
  using R = accounts::preference_mutation::Favorite;
  static constexpr std::string_view name = "Favorite";
  static constexpr auto members = std::make_tuple(field("channelId", &R::channel_id), field("favorite", &R::favorite));
};
template <>
struct RecordInfo<accounts::preference_mutation::Remove> {
  using R = accounts::preference_mutation::Remove;
  static constexpr std::string_view name = "Remove";
  static constexpr auto members = std::make_tuple(field("channelId", &R::channel_id));
};
template <>
struct RecordInfo<accounts::preference_mutation::Restore> {
  using R = accounts::preference_mutation::Restore;
  static constexpr std::string_view name = "Restore";
  static constexpr auto members = std::make_tuple(field("channelId", &R::channel_id));
};
template <>
struct RecordInfo<accounts::preference_mutation::Category> {
  using R = accounts::preference_mutation::Category;
  static constexpr std::string_view name = "Category";
  // Null (or no key) clears the override.
  static constexpr auto members = std::make_tuple(field("channelId", &R::channel_id),
                                                  field("category", &R::category, Presence::Optional, Absent::Null));
};
template <>
struct RecordInfo<accounts::preference_mutation::RestoreAll> {
  static constexpr std::string_view name = "RestoreAll";
  static constexpr auto members = std::make_tuple();
};
template <>
struct TaggedInfo<accounts::Mutation> {
  static constexpr std::string_view name = "Mutation";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 5> names = {"favorite", "remove", "restore", "category", "restoreAll"};
};

template <>
struct RecordInfo<accounts::PreferencesRequest> {
  using R = accounts::PreferencesRequest;
  static constexpr std::string_view name = "Request";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("expectedAccountRevision", &R::expected_account_revision),
      field("expectedMediaRevision", &R::expected_media_revision),
      field("expectedPreferencesRevision", &R::expected_preferences_revision), field("mutation", &R::mutation));
};

template <>
struct RecordInfo<accounts::AccountPreferencesSaved> {
  using R = accounts::AccountPreferencesSaved;
  static constexpr std::string_view name = "AccountPreferencesSaved";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("committed", &R::committed), field("accountId", &R::account_id),
      field("accountRevision", &R::account_revision), field("mediaRevision", &R::media_revision),
      field("preferencesRevision", &R::preferences_revision), field("changed", &R::changed),
      field("cleanupPending", &R::cleanup_pending));
};

}  // namespace zorvex::record
