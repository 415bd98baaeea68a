// The argument records and replies of the archive playback and bookmark commands. References,
// revisions and generations travel as text; the readers accept any text and the commands check
// it after reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "archives/archive_playback_owner/bookmarks.h"
#include "archives/archive_playback_owner/playback_owner.h"
#include "archives/archive_playback_owner/playback_start.h"
#include "common/error.h"
#include "common/record.h"

namespace zorvex::archive_commands {

// Plays an archive file at one expected revision. schema_version starts at 0 and not at the 1 the
// replies carry, so a request whose version was left unset does not pass for version 1.
struct StartRequest {
  std::uint8_t schema_version = 0;
  std::string file_ref;
  std::string expected_revision;
};

// Same shape as StartRequest, but the reference has its own key, "downloadRef", so the two kinds
// of reference stay apart in the arguments.
struct DownloadStartRequest {
  std::uint8_t schema_version = 0;
  std::string download_ref;
  std::string expected_revision;
};

struct SessionRequest {
  std::uint8_t schema_version = 0;
  std::string session_generation;
};

// Both times are signed 64-bit counts, so the type itself admits a negative position or one past
// the duration. An empty duration_ms says that no duration was given, which is not the same as 0.
struct BookmarkSaveRequest {
  std::uint8_t schema_version = 0;
  std::string session_generation;
  std::string expected_revision;
  std::int64_t position_ms = 0;
  std::optional<std::int64_t> duration_ms;
  bool completed = false;
};

// request_id travels beside the request and not inside it, as {"request":{...},"requestId":"..."},
// so one template and one RecordInfo specialisation serve the four request types.
template <class Request>
struct Arguments {
  Request request;
  std::string request_id;
};
using StartArguments = Arguments<StartRequest>;
using DownloadStartArguments = Arguments<DownloadStartRequest>;
using SessionArguments = Arguments<SessionRequest>;
using BookmarkSaveArguments = Arguments<BookmarkSaveRequest>;

// kind "started" sets this reply apart from the "confirmedDead" of ConfirmedDeadReply, so a caller
// can read that key before the rest. lease_ms takes the constant RenewalReply uses too, so a start
// and a renewal announce the same lease.
struct PlaybackStartReply {
  std::string kind = "started";
  std::uint8_t schema_version = 1;
  std::string session_generation;
  std::string media_url;
  std::string mime_type;
  std::uint64_t lease_ms = archives::kArchiveLeaseMs;
  bool cleanup_pending = false;
};

// It has no generation and no media URL, so it gives the caller nothing to renew or stop.
struct ConfirmedDeadReply {
  std::string kind = "confirmedDead";
  std::uint32_t schema_version = 1;
  bool committed = true;
  std::string revision;
  std::uint64_t confirmed_dead = 0;
  std::uint64_t title_count = 0;
};

struct RenewalReply {
  std::uint8_t schema_version = 1;
  std::string session_generation;
  bool renewed = true;
  std::uint64_t lease_ms = archives::kArchiveLeaseMs;
};

// stopped and cleanup_pending are separate, so a stop can be reported as done while cleanup is
// still to come.
struct StopReply {
  std::uint8_t schema_version = 1;
  std::string session_generation;
  bool stopped = true;
  bool cleanup_pending = false;
};

struct BookmarkReply {
  std::uint8_t schema_version = 1;
  std::string session_generation;
  bool supported = true;
  std::string revision;
  // Empty means there is no position to report, which stays distinct from a position of 0.
  std::optional<archives::BookmarkPosition> position;
};

struct BookmarkSavedReply {
  std::uint8_t schema_version = 1;
  std::string session_generation;
  bool committed = true;
  std::string revision;
  // Starts false while committed starts true, so a reply left at its defaults reports a commit
  // that changed nothing.
  bool changed = false;
};

// Decimal text keeps the generation exact for a JSON reader that holds numbers as doubles, where
// 9007199254740993 would come back as 9007199254740992. The fields not named here keep their
// defaults, among them kind and the lease. Designated initialisers must follow the declaration
// order, so moving fields in PlaybackStartReply can stop this from compiling.
inline PlaybackStartReply started_reply(const archives::PlaybackStarted& started) {
  return {.session_generation = std::to_string(started.generation),
          .media_url = started.media_url,
          .mime_type = started.mime_type};
}

// schemaVersion 1 and a generation of 1 to 20 digits without a leading "0", within 64 bits.
// Error: "archive-playback-session-invalid".
inline Result<std::uint64_t> checked_session_generation(const SessionRequest& request) {
  // Tested first, so a request with the default version 0 fails before its text is read.
  if (request.schema_version != 1) return fail("archive-playback-session-invalid");
  // The digit count alone does not bound the value: 18446744073709551615 is the largest 64-bit
  // number, and 18446744073709551616 also has 20 digits but does not fit.
  return archives::parse_decimal_u64(request.session_generation);
}

}  // namespace zorvex::archive_commands

namespace zorvex::record {

// Describes only the wrapper; the inner request is described by its own RecordInfo below, so a new
// request type needs one of those too.
template <class Request>
struct RecordInfo<archive_commands::Arguments<Request>> {
  using R = archive_commands::Arguments<Request>;
  static constexpr std::string_view name = "Arguments";
  static constexpr auto members = std::make_tuple(field("request", &R::request), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<archive_commands::StartRequest> {
  using R = archive_commands::StartRequest;
  static constexpr std::string_view name = "StartRequest";
  // The quoted keys are the names used in the arguments and the member pointers tie them to the
  // C++ fields, so a field can be renamed here, but a changed key breaks the callers that send it.
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("fileRef", &R::file_ref),
                                                  field("expectedRevision", &R::expected_revision));
};

template <>
struct RecordInfo<archive_commands::DownloadStartRequest> {
  using R = archive_commands::DownloadStartRequest;
  static constexpr std::string_view name = "DownloadStartRequest";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("downloadRef", &R::download_ref),
                                                  field("expectedRevision", &R::expected_revision));
};

template <>
struct RecordInfo<archive_commands::SessionRequest> {
  using R = archive_commands::SessionRequest;
  static constexpr std::string_view name = "SessionRequest";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("sessionGeneration", &R::session_generation));
};

template <>
struct RecordInfo<archive_commands::BookmarkSaveRequest> {
  using R = archive_commands::BookmarkSaveRequest;
  static constexpr std::string_view name = "BookmarkSaveRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("sessionGeneration", &R::session_generation),
      field("expectedRevision", &R::expected_revision), field("positionMs", &R::position_ms),
      field("durationMs", &R::duration_ms), field("completed", &R::completed));
};

template <>
struct RecordInfo<archive_commands::PlaybackStartReply> {
  using R = archive_commands::PlaybackStartReply;
  static constexpr std::string_view name = "PlaybackStartReply";
  static constexpr auto members = std::make_tuple(
      field("kind", &R::kind), field("schemaVersion", &R::schema_version),
      field("sessionGeneration", &R::session_generation), field("mediaUrl", &R::media_url),
      field("mimeType", &R::mime_type), field("leaseMs", &R::lease_ms), field("cleanupPending", &R::cleanup_pending));
};

template <>
struct RecordInfo<archive_commands::ConfirmedDeadReply> {
  using R = archive_commands::ConfirmedDeadReply;
  static constexpr std::string_view name = "ConfirmedDeadReply";
  static constexpr auto members = std::make_tuple(
      field("kind", &R::kind), field("schemaVersion", &R::schema_version), field("committed", &R::committed),
      field("revision", &R::revision), field("confirmedDead", &R::confirmed_dead),
      field("titleCount", &R::title_count));
};

template <>
struct RecordInfo<archive_commands::RenewalReply> {
  using R = archive_commands::RenewalReply;
  static constexpr std::string_view name = "RenewalReply";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("sessionGeneration", &R::session_generation),
                      field("renewed", &R::renewed), field("leaseMs", &R::lease_ms));
};

template <>
struct RecordInfo<archive_commands::StopReply> {
  using R = archive_commands::StopReply;
  static constexpr std::string_view name = "StopReply";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("sessionGeneration", &R::session_generation),
                      field("stopped", &R::stopped), field("cleanupPending", &R::cleanup_pending));
};

template <>
struct RecordInfo<archive_commands::BookmarkReply> {
  using R = archive_commands::BookmarkReply;
  static constexpr std::string_view name = "BookmarkReply";
  // position names its own rule for an empty optional, Absent::Null, so a missing bookmark shows
  // as null.
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("sessionGeneration", &R::session_generation),
      field("supported", &R::supported), field("revision", &R::revision),
      field("position", &R::position, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<archive_commands::BookmarkSavedReply> {
  using R = archive_commands::BookmarkSavedReply;
  static constexpr std::string_view name = "BookmarkSavedReply";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("sessionGeneration", &R::session_generation),
                      field("committed", &R::committed), field("revision", &R::revision), field("changed", &R::changed));
};

}  // namespace zorvex::record
