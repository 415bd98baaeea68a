// The download store's documents and the download command records. Read this file first in
// this folder, then download_store.h (the database), then snapshot/store_files.h (the two
// store files and their repair).
//
// Stored documents (snake_case, one per row of "downloads.sqlite3"): `Saved`, one per
// downloaded file (table download_entry), and `LocalBookmark`, one per downloaded file with a
// saved playback position (table download_bookmark). The readers refuse unknown and repeated
// members and trailing text, and accept the array form; the writers emit compact JSON in
// declaration order, the same form the store digest is taken over, so member order and white
// space of a stored text never change the digest.
//
// Command records (camelCase): the entry view of the list and of a started download, the list,
// and the start, removal and stop replies; the removal command's argument.
//
// The rule checks here are pure functions and thread-safe; they answer the first broken rule's
// name so a caller can report its own code with the rule as context.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/reader.h"
#include "common/record.h"

namespace zorvex::archives::archive_download_store {

inline constexpr std::uint64_t kMaxDownloadSize = 68'719'476'736;                 // 64 GiB
inline constexpr std::uint64_t kMaxSafeIntegerExclusive = 9'007'199'254'740'992;  // 2^53
inline constexpr std::uint64_t kMaxPositionMs = 604'800'000;                      // seven days
inline constexpr std::size_t kMaxTextBytes = 1024;
inline constexpr std::size_t kMaxItemIdBytes = 100;

// The playback position of a local bookmark. Shape and rules are those of the archive library's
// bookmarks; the store keeps its own copy of the record so it does not depend on the library's
// tables.
struct Position {
  std::uint64_t position_ms = 0;
  std::optional<std::uint64_t> duration_ms;  // written as null when absent
  bool completed = false;
  std::uint64_t observed_ms = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// One downloaded file (stored document, 14 members, always all written).
struct Saved {
  std::string download_ref;
  std::string file_ref;
  std::string title_ref;
  std::string title;
  std::string file_title;
  std::string item_id;
  std::string file_name;
  std::string size_bytes;                    // canonical decimal text
  std::optional<std::string> provider_sha1;  // null (or missing when read) when absent
  std::string local_sha256;
  bool provider_sha1_verified = false;
  std::uint64_t completed_ms = 0;
  std::string managed_name;  // download_ref + ".mp4"
  bool tombstoned = false;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// One local playback bookmark of a downloaded file (stored document, 6 members).
struct LocalBookmark {
  std::string identity;
  std::string item_id;
  std::string file_name;
  std::string size_bytes;
  std::string local_sha256;
  Position position;
  friend bool operator==(const LocalBookmark&, const LocalBookmark&) = default;
};

// An entry as the download commands show it.
struct DownloadEntryView {
  std::string download_ref;
  std::string file_ref;
  std::string title_ref;
  std::string title;
  std::string file_title;
  std::string file_name;
  std::string size_bytes;
  std::uint64_t completed_ms = 0;
  std::string integrity;  // "sha1-verified" or "size-verified"
  bool available = false;
  std::optional<bool> cleanup_pending;  // only ever true, and then `available` is false
  friend bool operator==(const DownloadEntryView&, const DownloadEntryView&) = default;
};

struct DownloadList {
  std::uint8_t schema_version = 1;
  std::string revision;
  std::vector<DownloadEntryView> entries;
};

struct DownloadStartResult {
  std::uint8_t schema_version = 1;
  bool committed = true;
  std::string revision;
  bool changed = false;
  DownloadEntryView entry;
};

struct DownloadRemoveResult {
  std::uint8_t schema_version = 1;
  bool committed = true;
  std::string revision;
  bool changed = false;
  std::string download_ref;
  bool cleanup_pending = false;
};

struct DownloadsStopped {
  std::uint8_t schema_version = 1;
  bool stopped = true;
  bool cleanup_pending = false;
};

// The argument `request` of the removal of a download.
struct RemoveRequest {
  std::uint8_t schema_version = 0;
  std::string download_ref;
  std::string expected_revision;
};

// Exactly `digits` characters of 0-9a-f.
bool is_lower_hex(std::string_view text, std::size_t digits);

// An Internet Archive item identifier: 1 to 100 bytes of ASCII letters, digits, "-", "." and "_".
bool is_archive_item_id(std::string_view id);

// Texts and file names follow the archive value rules (archive_value_rules.h).

// Canonical decimal text (digits only, no sign, no leading zero) of 1 to 68719476736.
std::optional<std::uint64_t> parse_download_size(std::string_view text);

// Canonical decimal text of 0 to 9223372036854775807. Error: "archive-download-revision-invalid".
Result<std::int64_t> check_download_revision(std::string_view text);

// The position rules: positionMs at most 604800000; durationMs null or 1..604800000 and not
// below positionMs; observedMs below 2^53.
bool valid_position(const Position& position);

// The references the store checks entries and bookmarks against.
std::string archive_title_reference(std::string_view item_id);
std::string archive_file_reference(std::string_view item_id, std::string_view file_name);
std::string local_bookmark_identity(std::string_view item_id, std::string_view file_name, std::string_view size_bytes,
                                    std::string_view local_sha256);

// The first broken rule of a stored entry or bookmark (its member name, or the pair of members
// that disagree); none when the record is sound.
std::optional<std::string_view> saved_entry_fault(const Saved& entry);
std::optional<std::string_view> local_bookmark_fault(const LocalBookmark& bookmark);

std::expected<Saved, json::ReadError> read_saved(std::string_view text);
std::expected<LocalBookmark, json::ReadError> read_local_bookmark(std::string_view text);
std::string write_saved_json(const Saved& entry);
std::string write_local_bookmark_json(const LocalBookmark& bookmark);

// A stored text as the entry view shows it: no control or format character, no "://" (written
// ":/ /"), at most 1024 bytes cut on a character boundary.
std::string bounded_view_text(std::string_view text);

// The view of an entry (its texts bounded): `available` as given for a live entry and false for a tombstone, which
// carries `cleanupPending` true while `file_present`.
DownloadEntryView download_entry_view(const Saved& entry, bool file_present);

std::string write_download_list_json(const DownloadList& list);
std::string write_download_start_json(const DownloadStartResult& result);
std::string write_download_remove_json(const DownloadRemoveResult& result);
std::string write_downloads_stopped_json(const DownloadsStopped& result);

}  // namespace zorvex::archives::archive_download_store

namespace zorvex::record {

template <>
struct RecordInfo<archives::archive_download_store::Position> {
  using R = archives::archive_download_store::Position;
  static constexpr std::string_view name = "Position";
  static constexpr auto members = std::make_tuple(
      field("positionMs", &R::position_ms), field("durationMs", &R::duration_ms, Presence::Optional, Absent::Null),
      field("completed", &R::completed), field("observedMs", &R::observed_ms));
};

template <>
struct RecordInfo<archives::archive_download_store::Saved> {
  using R = archives::archive_download_store::Saved;
  static constexpr std::string_view name = "Saved";
  static constexpr auto members = std::make_tuple(
      field("download_ref", &R::download_ref), field("file_ref", &R::file_ref), field("title_ref", &R::title_ref),
      field("title", &R::title), field("file_title", &R::file_title), field("item_id", &R::item_id),
      field("file_name", &R::file_name), field("size_bytes", &R::size_bytes),
      field("provider_sha1", &R::provider_sha1, Presence::Optional, Absent::Null),
      field("local_sha256", &R::local_sha256), field("provider_sha1_verified", &R::provider_sha1_verified),
      field("completed_ms", &R::completed_ms), field("managed_name", &R::managed_name),
      field("tombstoned", &R::tombstoned));
};

template <>
struct RecordInfo<archives::archive_download_store::LocalBookmark> {
  using R = archives::archive_download_store::LocalBookmark;
  static constexpr std::string_view name = "LocalBookmark";
  static constexpr auto members = std::make_tuple(
      field("identity", &R::identity), field("item_id", &R::item_id), field("file_name", &R::file_name),
      field("size_bytes", &R::size_bytes), field("local_sha256", &R::local_sha256), field("position", &R::position));
};

template <>
struct RecordInfo<archives::archive_download_store::DownloadEntryView> {
  using R = archives::archive_download_store::DownloadEntryView;
  static constexpr std::string_view name = "DownloadEntryView";
  static constexpr auto members = std::make_tuple(
      field("downloadRef", &R::download_ref), field("fileRef", &R::file_ref), field("titleRef", &R::title_ref),
      field("title", &R::title), field("fileTitle", &R::file_title), field("fileName", &R::file_name),
      field("sizeBytes", &R::size_bytes), field("completedMs", &R::completed_ms), field("integrity", &R::integrity),
      field("available", &R::available), field("cleanupPending", &R::cleanup_pending));
};

template <>
struct RecordInfo<archives::archive_download_store::DownloadList> {
  using R = archives::archive_download_store::DownloadList;
  static constexpr std::string_view name = "DownloadList";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("revision", &R::revision), field("entries", &R::entries));
};

template <>
struct RecordInfo<archives::archive_download_store::DownloadStartResult> {
  using R = archives::archive_download_store::DownloadStartResult;
  static constexpr std::string_view name = "DownloadStartResult";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("committed", &R::committed),
                      field("revision", &R::revision), field("changed", &R::changed), field("entry", &R::entry));
};

template <>
struct RecordInfo<archives::archive_download_store::DownloadRemoveResult> {
  using R = archives::archive_download_store::DownloadRemoveResult;
  static constexpr std::string_view name = "DownloadRemoveResult";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("committed", &R::committed),
                      field("revision", &R::revision), field("changed", &R::changed),
                      field("downloadRef", &R::download_ref), field("cleanupPending", &R::cleanup_pending));
};

template <>
struct RecordInfo<archives::archive_download_store::DownloadsStopped> {
  using R = archives::archive_download_store::DownloadsStopped;
  static constexpr std::string_view name = "DownloadsStopped";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("stopped", &R::stopped),
                      field("cleanupPending", &R::cleanup_pending));
};

template <>
struct RecordInfo<archives::archive_download_store::RemoveRequest> {
  using R = archives::archive_download_store::RemoveRequest;
  static constexpr std::string_view name = "RemoveRequest";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("downloadRef", &R::download_ref),
                      field("expectedRevision", &R::expected_revision));
};

}  // namespace zorvex::record
