// The provider accounts' records: the account form (`Put`, the `request` of save_iptv_account)
// with its kind and expected revision, the removal and inspection requests, an account's
// credentials (`Secret`, tagged by "kind"), its public metadata (`AccountDescriptor`, what the
// front end lists), the save plan and a signed-in account; the identifier rule, the address
// checks that tie an account's addresses to its stored origin, and the rules a saved account
// must satisfy. Record tables (common/record.h); the names in them are what the reader's
// messages quote ("struct Put", "struct variant Secret::Xtream").
//
// Credentials exist in plain form only in memory, as SensitiveString (wiped when released); at
// rest they are protected inside one secret file (account_vault_secrets.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/record.h"
#include "common/sensitive_string.h"

namespace zorvex::discovery {
struct Url;
}  // namespace zorvex::discovery

namespace zorvex::accounts {

enum class AccountKind : std::uint8_t { Xtream, Playlist };

// An account revision the caller expects: decimal text on the wire, 1 to 19 digits without a
// leading zero (unless "0"), at most 9223372036854775807. Any other text fails the reading with
// the message "account-revision-invalid"; the range the save accepts is the vault's check.
struct AccountRevision {
  std::int64_t value = 0;
  friend bool operator==(const AccountRevision&, const AccountRevision&) = default;
};

// The account form: the `request` of save_iptv_account. The four addresses and login texts are
// credentials and are zeroed when the form is released.
struct Put {
  std::uint8_t schema_version = 0;
  std::optional<std::string> account_id;  // none: a new account
  std::optional<AccountRevision> expected_revision;
  std::string name;
  AccountKind kind = AccountKind::Xtream;
  std::optional<SensitiveString> server_url;
  std::optional<SensitiveString> username;
  std::optional<SensitiveString> password;
  std::optional<SensitiveString> playlist_url;
  bool allow_http = false;
};

// An account's credentials, tagged by "kind". Never sent to the front end, never logged.
struct Xtream {
  SensitiveString server_url;
  SensitiveString username;
  SensitiveString password;
  friend bool operator==(const Xtream&, const Xtream&) = default;
};
struct Playlist {
  SensitiveString url;
  friend bool operator==(const Playlist&, const Playlist&) = default;
};
using Secret = std::variant<Xtream, Playlist>;

// The removal request: the `request` of remove_iptv_account.
struct Remove {
  std::uint8_t schema_version = 0;
  std::string account_id;
  AccountRevision expected_revision;
};

// The `request` of inspect_iptv_account and refresh_iptv_account; the command parses the
// revision text itself.
struct InspectRequest {
  std::uint8_t schema_version = 0;
  std::string account_id;
  std::string expected_revision;
};

// Bounds of the save rules.
inline constexpr std::size_t kAccountNameBytes = 160;
inline constexpr std::size_t kAccountLoginBytes = 2048;
inline constexpr std::size_t kAccountAddressBytes = 12288;
inline constexpr std::size_t kAccountSecretBytes = 12288;  // a serialized Secret
// The highest revision a caller may expect: one below the largest stored value, so the next
// revision still fits.
inline constexpr std::int64_t kMaxExpectedRevision = 9223372036854775806;

// One account's public metadata, as the vault row holds it and the front end lists it.
struct AccountDescriptor {
  std::uint8_t schema_version = 1;
  std::string id;
  std::string name;  // trimmed
  AccountKind kind = AccountKind::Xtream;
  std::string server_origin;  // check_secure_transport's origin of the account's address
  bool allow_http = false;
  AccountRevision revision;     // at least 1; a decimal string on the wire
  bool requires_sign_in = false;  // the secret file is unusable: the user must save again
  std::string secret_ref;  // names the current secret file; never serialized, never sent

  friend bool operator==(const AccountDescriptor&, const AccountDescriptor&) = default;
};

// The answer of a committed save: `cleanup_pending` when a step after the commit (stopping
// playback, removing the replaced secret file) did not finish.
struct AccountSaveResult {
  std::uint8_t schema_version = 1;
  bool committed = true;
  AccountDescriptor metadata;
  bool cleanup_pending = false;
};

// The answer of a committed removal.
struct AccountRemoveResult {
  std::uint8_t schema_version = 1;
  bool committed = true;
  bool cleanup_pending = false;
};

// A checked save request: everything the later save steps need; nothing is stored yet.
struct AccountSavePlan {
  bool is_update = false;
  std::int64_t expected_revision = 0;  // meaningful for an update
  AccountDescriptor descriptor;        // new secret_ref, the revision it will be stored at
  SensitiveString secret_json;         // the serialized Secret
  std::uint64_t storage_generation = 0;
  std::filesystem::path secret_path;  // set once the secret file is written
};

// An account whose secret was read and checked against its vault row.
struct SignedInAccount {
  AccountDescriptor descriptor;
  Secret secret;
  std::uint64_t storage_generation = 0;
};

// Whether `text` holds a control character: a byte below 0x20, 0x7F, or U+0080 to U+009F (the
// set every account text and provider display text refuses).
bool has_control_character(std::string_view text);

std::string_view account_kind_name(AccountKind kind);
// The kind of a stored wire name, or none for any other text (upper case included).
std::optional<AccountKind> account_kind_from_name(std::string_view name);

// Exactly 32 characters, each "0" to "9" or "a" to "f": account identifiers and secret
// references.
bool is_lower_hex_32(std::string_view text);

// 16 bytes of the system random source as 32 lower-case hexadecimal digits.
// Errors: "account-random-unavailable".
Result<std::string> new_account_identifier();

// The origin ("scheme://host[:port]", the port only when not the default) of an account
// address: 1 to 12,288 bytes, no control character, an absolute URL with scheme https (or http
// with `allow_http`), a host, no user name, no password and no fragment (a bare "#" counts).
// Errors: "account-address-invalid", "account-secure-transport-required" (http without
// `allow_http`).
Result<std::string> check_secure_transport(std::string_view address, bool allow_http);

// Whether `url` may be used for an account of that origin: https (or http with `allow_http`),
// a host, no credentials, and its origin equal to `origin` byte for byte.
bool matches_account_origin(const discovery::Url& url, std::string_view origin, bool allow_http);

// The metadata rule: schema version 1; a name of at most 160 bytes before trimming, without
// control characters, non-empty after trimming Unicode white space. Answers the trimmed name.
// Errors: "account-metadata-invalid".
Result<std::string> check_account_metadata(const Put& put);

// The kind rules in order: the field set ("account-fields-invalid"), the address's presence
// ("account-address-required"), check_secure_transport on it (its codes), and for xtream the
// login ("account-login-required", "account-login-invalid"). Answers the address's origin.
Result<std::string> check_account_fields(const Put& put);

// The Secret the request carries (the address exactly as sent), serialized compactly.
// Errors: "account-secret-invalid", "account-secret-too-large" (above 12,288 bytes).
Result<SensitiveString> serialize_request_secret(const Put& put);

// The address of a Secret (the playlist's or the server's).
const SensitiveString& secret_address(const Secret& secret);
AccountKind secret_kind(const Secret& secret);

}  // namespace zorvex::accounts

namespace zorvex::record {

template <>
struct EnumInfo<accounts::AccountKind> {
  static constexpr std::array<std::pair<accounts::AccountKind, std::string_view>, 2> spellings{{
      {accounts::AccountKind::Xtream, "xtream"},
      {accounts::AccountKind::Playlist, "playlist"},
  }};
};

namespace detail {
// The account revision rule; nullopt for any text it refuses.
std::optional<std::int64_t> parse_account_revision(std::string_view text);
}  // namespace detail

template <>
struct Codec<accounts::AccountRevision> {
  static std::string expected() { return Codec<std::string>::expected(); }
  template <class S>
  static void read(S& source, accounts::AccountRevision& out) {
    if (source.peek() != json::Kind::String) detail::invalid_type(source, expected());
    const auto value = detail::parse_account_revision(source.read_string());
    if (!value) source.fail_at_value("account-revision-invalid");
    out.value = *value;
  }
  static void write(json::Writer& writer, accounts::AccountRevision revision) {
    writer.raw('"');
    writer.integer(revision.value);
    writer.raw('"');
  }
};

template <>
struct RecordInfo<accounts::Put> {
  using R = accounts::Put;
  static constexpr std::string_view name = "Put";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("expectedRevision", &R::expected_revision), field("name", &R::name), field("kind", &R::kind),
      field("serverUrl", &R::server_url), field("username", &R::username), field("password", &R::password),
      field("playlistUrl", &R::playlist_url), field("allowHttp", &R::allow_http));
};

template <>
struct RecordInfo<accounts::Remove> {
  using R = accounts::Remove;
  static constexpr std::string_view name = "Remove";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("accountId", &R::account_id),
                                                  field("expectedRevision", &R::expected_revision));
};

template <>
struct RecordInfo<accounts::InspectRequest> {
  using R = accounts::InspectRequest;
  static constexpr std::string_view name = "InspectRequest";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("accountId", &R::account_id),
                                                  field("expectedRevision", &R::expected_revision));
};

// The descriptor as the front end sees it; `secret_ref` is not a member.
template <>
struct RecordInfo<accounts::AccountDescriptor> {
  using R = accounts::AccountDescriptor;
  static constexpr std::string_view name = "AccountDescriptor";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("id", &R::id), field("name", &R::name),
      field("kind", &R::kind), field("serverOrigin", &R::server_origin), field("allowHttp", &R::allow_http),
      field("revision", &R::revision), field("requiresSignIn", &R::requires_sign_in));
};

template <>
struct RecordInfo<accounts::AccountSaveResult> {
  using R = accounts::AccountSaveResult;
  static constexpr std::string_view name = "AccountSaveResult";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("committed", &R::committed),
                      field("metadata", &R::metadata), field("cleanupPending", &R::cleanup_pending));
};

template <>
struct RecordInfo<accounts::AccountRemoveResult> {
  using R = accounts::AccountRemoveResult;
  static constexpr std::string_view name = "AccountRemoveResult";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("committed", &R::committed),
                                                  field("cleanupPending", &R::cleanup_pending));
};

template <>
struct RecordInfo<accounts::Xtream> {
  using R = accounts::Xtream;
  static constexpr std::string_view name = "Xtream";
  static constexpr auto members = std::make_tuple(
      field("server_url", &R::server_url), field("username", &R::username), field("password", &R::password));
};

template <>
struct RecordInfo<accounts::Playlist> {
  static constexpr std::string_view name = "Playlist";
  static constexpr auto members = std::make_tuple(field("url", &accounts::Playlist::url));
};

template <>
struct TaggedInfo<accounts::Secret> {
  static constexpr std::string_view name = "Secret";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> names = {"xtream", "playlist"};
};

}  // namespace zorvex::record
