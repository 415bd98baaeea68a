// The argument and result records of the source snapshot commands: begin, append and promote a
// stage, the status of a source's snapshot and the page of entries due for a stream check.
// Revisions travel as decimal text; the commands parse them.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/record.h"

namespace zorvex::sources {

// Opens a stage. The source definition, platform and observer profile are stored with it, because
// the permission is worked out again from them on later calls.
struct SnapshotBegin {
  std::uint8_t schema_version = 0;
  boost::json::value source;  // the catalog source definition, kept whole
  std::string expected_source_revision;
  // How many entries the pages will hold together, repeats included. Zero is valid and describes
  // an empty playlist; append refuses a page that would go past this number.
  std::uint64_t entry_count = 0;
  std::string platform;
  std::string observer_profile;
};

// One channel as the caller sends it. The id is only checked for length and control characters;
// the staged id is derived from the channel's content, so two entries with different ids and equal
// channels become one row.
struct SnapshotEntry {
  std::string entry_id;
  // Must be an object. A `sourceId` inside it may be left out, but if present it has to name the
  // stage's source; an `id` inside it is replaced.
  boost::json::value channel;
};

// One page of 1 to 64 entries for an open stage.
struct SnapshotAppend {
  std::string snapshot_id;
  // Has to equal the stage's own next index. After two pages of two entries the third page must
  // say 4, so a page that is repeated or skipped is refused instead of being stored out of order.
  std::uint64_t expected_next_index = 0;
  std::vector<SnapshotEntry> entries;
};

// Asks for the stage to become the next revision. The expected revision is given again here, since
// the source may have moved on after begin.
struct SnapshotPromote {
  std::string snapshot_id;
  std::string expected_source_revision;
  // The caller's word that the playlist was read to its end. While it is false the promotion is
  // refused as incomplete.
  bool completed = false;
};

struct SnapshotStatusRequest {
  std::uint8_t schema_version = 0;
  std::string source_id;
};

// The request of the check listing. The clock and the three lifetimes are replaced by the
// command's own values before the listing runs.
struct SnapshotChecksRequest {
  std::string source_id;
  std::string expected_source_revision;
  std::optional<std::uint64_t> after_ordinal;
  std::uint64_t limit = 0;
  std::uint64_t now_ms = 0;
  std::uint64_t positive_ttl_ms = 0;
  std::uint64_t retry_after_ms = 0;
  // The only member of this request registered with Presence::Defaulted in the member list below.
  std::uint64_t definite_failure_ttl_ms = 0;
  std::string platform;
  std::string observer_profile;
};

// A stage as begin and append answer it, and the status's `staging`.
struct SourceSnapshotState {
  std::uint8_t schema_version = 1;
  std::string snapshot_id;
  std::string source_id;
  // The revision the stage was begun against, not the one it will become: a stage that says "1"
  // here is promoted to "2".
  std::string source_revision;
  // Entries taken so far, repeats included, and so also the index the next page must expect. The
  // stage has all its entries once this equals `entry_count`.
  std::uint64_t next_index = 0;
  std::uint64_t entry_count = 0;
};

// The answer to a successful promotion; a refusal travels as the Error side of the Result instead.
struct SourceSnapshotPromoted {
  std::uint8_t schema_version = 1;
  bool committed = true;
  std::string source_id;
  // The new revision, which the caller has to send as the expected one with its next begin.
  std::string source_revision;
  std::uint64_t added = 0;
  std::uint64_t changed = 0;
  std::uint64_t unchanged = 0;
  // Entries that were available and are missing from the new playlist. They are outside `total`:
  // an empty playlist after three entries gives 3 removed and a total of 0.
  std::uint64_t removed = 0;
  // Appended entries whose content was already staged. Four channels with one repeat give 1 here
  // and a total of 3.
  std::uint64_t duplicates = 0;
  std::uint64_t total = 0;
};

struct SourceSnapshotStatus {
  std::uint8_t schema_version = 1;
  std::string source_id;
  std::string source_revision;
  std::uint64_t total = 0;
  std::uint64_t missing = 0;
  // Empty when the source has no open stage.
  std::optional<SourceSnapshotState> staging;
};

// Carries the address hash and the permission beside the channel, because a stored check result is
// tied to both; a result for another address does not count for this one.
struct SnapshotCheckRow {
  std::string entry_id;
  std::uint64_t ordinal = 0;
  std::string content_hash;
  std::string address_hash;
  std::string permission_fingerprint;
  boost::json::value channel;
};

struct SnapshotCheckPage {
  std::uint8_t schema_version = 1;
  std::string source_revision;
  std::vector<SnapshotCheckRow> rows;
  std::optional<std::uint64_t> after_ordinal;
  bool exhausted = false;
};

}  // namespace zorvex::sources

namespace zorvex::record {

// Ties JSON member names to struct members. The specialisations have to live in this namespace,
// where the primary template is. The quoted names are the wire format, so a C++ member can be
// renamed freely but a string cannot, and a new struct member also needs its `field` here to be
// part of the record.
template <>
struct RecordInfo<sources::SnapshotBegin> {
  using R = sources::SnapshotBegin;
  static constexpr std::string_view name = "Begin";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("source", &R::source),
      field("expectedSourceRevision", &R::expected_source_revision), field("entryCount", &R::entry_count),
      field("platform", &R::platform), field("observerProfile", &R::observer_profile));
};

template <>
struct RecordInfo<sources::SnapshotEntry> {
  using R = sources::SnapshotEntry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto members = std::make_tuple(field("entryId", &R::entry_id), field("channel", &R::channel));
};

template <>
struct RecordInfo<sources::SnapshotAppend> {
  using R = sources::SnapshotAppend;
  static constexpr std::string_view name = "Append";
  static constexpr auto members =
      std::make_tuple(field("snapshotId", &R::snapshot_id), field("expectedNextIndex", &R::expected_next_index),
                      field("entries", &R::entries));
};

template <>
struct RecordInfo<sources::SnapshotPromote> {
  using R = sources::SnapshotPromote;
  static constexpr std::string_view name = "Promote";
  static constexpr auto members =
      std::make_tuple(field("snapshotId", &R::snapshot_id),
                      field("expectedSourceRevision", &R::expected_source_revision), field("completed", &R::completed));
};

template <>
struct RecordInfo<sources::SnapshotStatusRequest> {
  using R = sources::SnapshotStatusRequest;
  static constexpr std::string_view name = "SourceSnapshotStatusRequest";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("sourceId", &R::source_id));
};

template <>
struct RecordInfo<sources::SnapshotChecksRequest> {
  using R = sources::SnapshotChecksRequest;
  // The record name is independent of the C++ type name, as here, so renaming the type does not
  // alter it.
  static constexpr std::string_view name = "Next";
  static constexpr auto members = std::make_tuple(
      field("sourceId", &R::source_id), field("expectedSourceRevision", &R::expected_source_revision),
      field("afterOrdinal", &R::after_ordinal), field("limit", &R::limit), field("nowMs", &R::now_ms),
      field("positiveTtlMs", &R::positive_ttl_ms), field("retryAfterMs", &R::retry_after_ms),
      field("definiteFailureTtlMs", &R::definite_failure_ttl_ms, Presence::Defaulted),
      field("platform", &R::platform), field("observerProfile", &R::observer_profile));
};

template <>
struct RecordInfo<sources::SourceSnapshotState> {
  using R = sources::SourceSnapshotState;
  static constexpr std::string_view name = "SourceSnapshotState";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("snapshotId", &R::snapshot_id),
      field("sourceId", &R::source_id), field("sourceRevision", &R::source_revision),
      field("nextIndex", &R::next_index), field("entryCount", &R::entry_count));
};

template <>
struct RecordInfo<sources::SourceSnapshotPromoted> {
  using R = sources::SourceSnapshotPromoted;
  static constexpr std::string_view name = "SourceSnapshotPromoted";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("committed", &R::committed),
      field("sourceId", &R::source_id), field("sourceRevision", &R::source_revision), field("added", &R::added),
      field("changed", &R::changed), field("unchanged", &R::unchanged), field("removed", &R::removed),
      field("duplicates", &R::duplicates), field("total", &R::total));
};

template <>
struct RecordInfo<sources::SourceSnapshotStatus> {
  using R = sources::SourceSnapshotStatus;
  static constexpr std::string_view name = "SourceSnapshotStatus";
  // `staging` is registered with Absent::Null, which represents a missing stage as null.
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("sourceId", &R::source_id),
      field("sourceRevision", &R::source_revision), field("total", &R::total), field("missing", &R::missing),
      field("staging", &R::staging, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<sources::SnapshotCheckRow> {
  using R = sources::SnapshotCheckRow;
  static constexpr std::string_view name = "SnapshotCheckRow";
  static constexpr auto members = std::make_tuple(
      field("entryId", &R::entry_id), field("ordinal", &R::ordinal), field("contentHash", &R::content_hash),
      field("addressHash", &R::address_hash), field("permissionFingerprint", &R::permission_fingerprint),
      field("channel", &R::channel));
};

template <>
struct RecordInfo<sources::SnapshotCheckPage> {
  using R = sources::SnapshotCheckPage;
  static constexpr std::string_view name = "SnapshotCheckPage";
  // `afterOrdinal` is treated like `staging` in the status: optional, with null for no value.
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("sourceRevision", &R::source_revision),
      field("rows", &R::rows), field("afterOrdinal", &R::after_ordinal, Presence::Optional, Absent::Null),
      field("exhausted", &R::exhausted));
};

}  // namespace zorvex::record
