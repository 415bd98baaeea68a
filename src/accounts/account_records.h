// The provider accounts' request records: the account form (`Put`, the `request` of
// save_iptv_account) with its kind and expected revision, and an account's credentials
// (`Secret`, tagged by "kind"). Record tables (common/record.h); the names in them are what the
// reader's messages quote ("struct Put", "struct variant Secret::Xtream").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/record.h"
#include "common/sensitive_string.h"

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
