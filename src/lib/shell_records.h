// Shell records: small JSON replies and requests that the commands of several areas share, each
// declared once as a record table (common/record.h) that drives both its compact writer and
// its reader.
//
// - Replies written by the shell: the program file's identity and checksum, the device
//   capabilities, the candidate manifest lookup, the catalog query cancellation counters and
//   the viewing wake adapter state.
// - Request records whose field lists are fixed here: the guide source, mapping, programme
//   cursor and programme query, the sports scope, the account form (`Put`) and the account
//   credentials (`Secret`). They live in the namespaces of the areas that will own them; the
//   names in their RecordInfo are what the reader's messages quote ("struct GuideSource",
//   "struct variant Secret::Xtream").
// - Enumerations with their wire values; where a record has a third state it is an absent
//   std::optional written as null.
//
// Writing: `record::write_text(value)` gives the compact JSON, keys in the order declared here;
// it cannot fail. Reading: `record::read_value<T>` (command arguments) or `record::read_text<T>`
// (documents) accept keys in any order and refuse an undeclared key with a message that lists
// every declared name, unless the record says that it skips unknown keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/record.h"
#include "catalog/query_cancellation.h"
#include "common/sensitive_string.h"

namespace zorvex {

// ---------------------------------------------------------------------------------------------
// Replies

// Reply of app_identity.
struct AppIdentity {
  std::string version;
  std::optional<std::uint64_t> version_code;  // the key is left out when there is none
  std::string platform;
  std::string architecture;
  std::string build;                 // "release" or "development"
  std::vector<std::string> signers;  // SHA-256 of each signer identity, 64 hexadecimal digits
  bool official = false;
  bool split = false;
};

// Reply of app_checksum.
struct AppChecksum {
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::uint64_t bytes = 0;
};

// Reply of device_capabilities.
struct DeviceCapabilities {
  bool is_television = false;
  bool native_embedded_playback = false;
};

// A candidate manifest as its commands reply with it: the stored manifest's state.
struct ManifestState {
  std::uint8_t schema_version = 1;
  std::string manifest_id;
  record::DecimalU64 manifest_revision;  // decimal text on the wire
  std::string job_id;
  std::string review_digest;
  std::uint64_t candidate_count = 0;
  std::uint64_t next_index = 0;
};

// Reply of find_scan_candidate_manifest: {"schemaVersion":1,"status":"absent"} when no sealed
// manifest was found, else the manifest's seven keys and "status":"sealed", all in ascending
// byte order of the keys.
std::string write_manifest_lookup(const std::optional<ManifestState>& sealed);

// The query cancellation snapshot lives with its registry: catalog::QueryCancellationSnapshot.

// The viewing wake (keep-screen-on) adapter state, the receipt of set_viewing_active.
struct ViewingWakeState {
  std::uint32_t schema_version = 1;
  std::string adapter_version = "viewing-wake-v1";
  bool requested_active = false;
  bool foreground = false;
  // null, not false: unset, or no such setting on this platform.
  std::optional<bool> window_keep_screen_on;
  std::optional<bool> web_view_keep_screen_on;
  std::optional<bool> decor_keep_screen_on;
  std::string platform = "linux";
};

// The state before the adapter has done anything: in the background, every setting unset.
ViewingWakeState initial_viewing_wake_state(bool requested_active);

// ---------------------------------------------------------------------------------------------
// Enumerations (written as a JSON string; the third state, where a record has one, is null)

// Phase of the candidate preparation progress of a source snapshot.
enum class CandidatePreparationPhase : std::uint8_t { Preparing, Sealing };
// `checkIn` and `ended` of the nearby download status live with their owner:
// sharing::nearby_download::CheckIn and EndReason.
// The archive download phase lives with its owner: archives::DownloadPhase.
// The outcome of a start-up milestone and of the first read is MilestoneOutcome
// (lib/startup_milestones.h).

}  // namespace zorvex

// ---------------------------------------------------------------------------------------------
// Request records

namespace zorvex::catalog {

// The sports window of a list query (catalog page, guide programmes and listed channels,
// account channels and guide). Where a record carries one it is optional: null reads as none.
struct Scope {
  std::optional<std::string> sport;   // written as null when absent
  std::optional<std::string> league;  // written as null when absent
  bool include_ppv = false;
  std::int64_t window_start_ms = 0;
  std::int64_t window_end_ms = 0;
  std::string vocabulary_version;
  friend bool operator==(const Scope&, const Scope&) = default;
};

}  // namespace zorvex::catalog

namespace zorvex::guide {

// A guide source as stored and as the source commands exchange it.
struct GuideSource {
  std::string id;
  std::string name;
  std::string location;
  std::string kind;  // "url" or "file"; the source checks refuse others, the reader does not
  bool allow_http = false;
  std::int64_t revision = 0;
  std::optional<std::int64_t> updated_ms;  // written as null when absent
  friend bool operator==(const GuideSource&, const GuideSource&) = default;
};

// One guide channel mapped to one catalog channel.
struct GuideMapping {
  std::string catalog_source_id;
  std::string app_channel_id;
  std::string guide_source_id;
  std::string xmltv_channel_id;
  friend bool operator==(const GuideMapping&, const GuideMapping&) = default;
};

// The position after the last programme of a page, handed back to continue the listing.
struct GuideCursor {
  std::string guide_source_id;
  std::string query_key;
  std::int64_t source_revision = 0;
  std::int64_t database_revision = 0;
  std::int64_t start_ms = 0;
  std::int64_t ordinal = 0;
  std::string app_channel_id;
  friend bool operator==(const GuideCursor&, const GuideCursor&) = default;
};

// The `query` of guide_programs.
struct ProgramQuery {
  std::string guide_source_id;
  std::vector<std::string> app_channel_ids;
  std::int64_t window_start_ms = 0;
  std::int64_t window_end_ms = 0;
  std::optional<std::int64_t> context_at_ms;
  std::string search;                                  // "" when absent; null is refused
  std::map<std::string, boost::json::value> geography;  // {} when absent; null is refused
  bool ppv = false;
  std::optional<catalog::Scope> sports;
  std::optional<std::vector<std::string>> history_ids;
  std::optional<bool> hide_adult;
  std::uint64_t page_size = 0;
  std::optional<GuideCursor> cursor;
};

}  // namespace zorvex::guide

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

// ---------------------------------------------------------------------------------------------
// Record tables

namespace zorvex::record {

template <>
struct RecordInfo<AppIdentity> {
  using R = AppIdentity;
  static constexpr std::string_view name = "AppIdentity";
  static constexpr auto members = std::make_tuple(
      field("version", &R::version), field("versionCode", &R::version_code, Presence::Optional, Absent::Omit),
      field("platform", &R::platform), field("architecture", &R::architecture), field("build", &R::build),
      field("signers", &R::signers), field("official", &R::official), field("split", &R::split));
};

template <>
struct RecordInfo<AppChecksum> {
  static constexpr std::string_view name = "AppChecksum";
  static constexpr auto members =
      std::make_tuple(field("sha256", &AppChecksum::sha256), field("bytes", &AppChecksum::bytes));
};

template <>
struct RecordInfo<DeviceCapabilities> {
  using R = DeviceCapabilities;
  static constexpr std::string_view name = "DeviceCapabilities";
  static constexpr auto members = std::make_tuple(
      field("isTelevision", &R::is_television), field("nativeEmbeddedPlayback", &R::native_embedded_playback));
};

template <>
struct RecordInfo<ManifestState> {
  using R = ManifestState;
  static constexpr std::string_view name = "ManifestState";
  // Ascending byte order of the keys: the manifest commands write their replies that way, and
  // "status" then falls last on its own.
  static constexpr auto members = std::make_tuple(
      field("candidateCount", &R::candidate_count), field("jobId", &R::job_id),
      field("manifestId", &R::manifest_id), field("manifestRevision", &R::manifest_revision),
      field("nextIndex", &R::next_index), field("reviewDigest", &R::review_digest),
      field("schemaVersion", &R::schema_version));
};

template <>
struct RecordInfo<ViewingWakeState> {
  using R = ViewingWakeState;
  static constexpr std::string_view name = "ViewingWakeState";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("adapterVersion", &R::adapter_version),
      field("requestedActive", &R::requested_active), field("foreground", &R::foreground),
      field("windowKeepScreenOn", &R::window_keep_screen_on, Presence::Optional, Absent::Null),
      field("webViewKeepScreenOn", &R::web_view_keep_screen_on, Presence::Optional, Absent::Null),
      field("decorKeepScreenOn", &R::decor_keep_screen_on, Presence::Optional, Absent::Null),
      field("platform", &R::platform));
};

template <>
struct EnumInfo<CandidatePreparationPhase> {
  static constexpr std::array<std::pair<CandidatePreparationPhase, std::string_view>, 2> spellings{{
      {CandidatePreparationPhase::Preparing, "preparing"},
      {CandidatePreparationPhase::Sealing, "sealing"},
  }};
};




template <>
struct RecordInfo<catalog::Scope> {
  using R = catalog::Scope;
  static constexpr std::string_view name = "Scope";
  static constexpr auto members = std::make_tuple(
      field("sport", &R::sport, Presence::OptionalDefaulted, Absent::Null),
      field("league", &R::league, Presence::OptionalDefaulted, Absent::Null),
      field("includePpv", &R::include_ppv, Presence::Defaulted), field("windowStartMs", &R::window_start_ms),
      field("windowEndMs", &R::window_end_ms), field("vocabularyVersion", &R::vocabulary_version));
};

template <>
struct RecordInfo<guide::GuideSource> {
  using R = guide::GuideSource;
  static constexpr std::string_view name = "GuideSource";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("location", &R::location), field("kind", &R::kind),
      field("allowHttp", &R::allow_http, Presence::Defaulted), field("revision", &R::revision),
      field("updatedMs", &R::updated_ms, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<guide::GuideMapping> {
  using R = guide::GuideMapping;
  static constexpr std::string_view name = "GuideMapping";
  static constexpr auto members = std::make_tuple(
      field("catalogSourceId", &R::catalog_source_id), field("appChannelId", &R::app_channel_id),
      field("guideSourceId", &R::guide_source_id), field("xmltvChannelId", &R::xmltv_channel_id));
};

template <>
struct RecordInfo<guide::GuideCursor> {
  using R = guide::GuideCursor;
  static constexpr std::string_view name = "GuideCursor";
  static constexpr auto members = std::make_tuple(
      field("guideSourceId", &R::guide_source_id), field("queryKey", &R::query_key),
      field("sourceRevision", &R::source_revision), field("databaseRevision", &R::database_revision),
      field("startMs", &R::start_ms), field("ordinal", &R::ordinal), field("appChannelId", &R::app_channel_id));
};

template <>
struct RecordInfo<guide::ProgramQuery> {
  using R = guide::ProgramQuery;
  static constexpr std::string_view name = "ProgramQuery";
  static constexpr auto members = std::make_tuple(
      field("guideSourceId", &R::guide_source_id), field("appChannelIds", &R::app_channel_ids),
      field("windowStartMs", &R::window_start_ms), field("windowEndMs", &R::window_end_ms),
      field("contextAtMs", &R::context_at_ms, Presence::OptionalDefaulted),
      field("search", &R::search, Presence::Defaulted), field("geography", &R::geography, Presence::Defaulted),
      field("ppv", &R::ppv, Presence::Defaulted), field("sports", &R::sports, Presence::OptionalDefaulted),
      field("historyIds", &R::history_ids, Presence::OptionalDefaulted),
      field("hideAdult", &R::hide_adult, Presence::OptionalDefaulted), field("pageSize", &R::page_size),
      field("cursor", &R::cursor));
};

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
