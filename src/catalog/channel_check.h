// Channel checks and slow flags: three small per-channel facts kept beside the catalog.
//
//   channel_speed_v1        whether a channel is slow to start playing (set above 5 s, cleared
//                           below 3 s, left alone in between; a slow pass sets it too)
//   channel_check_v1        the latest stream check of a channel and its current failure streak
//   channel_check_multi_v1  for channels with backup addresses, the address list that last
//                           failed as a whole, so a streak counts only whole-list failures
//
// The tables are not part of the base schema: each writer creates its table inside its own
// transaction, and every reader asks the schema first and treats a missing table as empty.
// Rows of channels that left the catalog are pruned by the next write to the same table and are
// never returned. A channel whose failure streak spans 20 hours is "not responding"; the paged
// catalog query asks for that predicate as SQL.
//
// Every operation runs on a connection the caller holds: the writers inside the caller's
// "BEGIN IMMEDIATE" transaction (a failure leaves it for the caller to roll back), the reader
// on a read-only connection. SQLite failures map to "sqlite-busy", "sqlite-storage-full" or
// "sqlite-operation-failed"; the view revision's own codes pass through. The store_* and
// load_* actions at the end add the connection, transaction and writer lock around them.
// Records that cross the commands end this header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/sqlite.h"
#include "database/backup_gate.h"
#include "database/storage_cell.h"

namespace zorvex::catalog {

inline constexpr std::size_t kChannelCheckBatchLimit = 200;
// A failure streak at least this long makes a channel "not responding" (20 hours).
inline constexpr std::int64_t kNotRespondingMs = 72000000;
// The longest window record_scan_channel_checks takes over (48 hours).
inline constexpr std::int64_t kScanCheckWindowMs = 172800000;

// One checked channel. `checked_urls`: every address of a channel with backups, in its order.
struct ChannelCheckObservation {
  std::string channel_id;
  std::string verdict;
  std::optional<std::vector<std::string>> checked_urls;
};

// The batch of record_channel_checks.
struct ChannelCheckBatch {
  std::uint8_t schema_version = 1;
  std::vector<ChannelCheckObservation> observations;
};

// `marked` only after a slow pass.
struct ChannelCheckReceipt {
  std::uint8_t schema_version = 1;
  std::uint64_t recorded = 0;
  std::optional<std::uint64_t> marked;
};

struct ChannelCheckState {
  std::string channel_id;
  std::int64_t checked_ms = 0;
  std::optional<std::int64_t> ok_ms;
  std::optional<std::int64_t> first_fail_ms;
  std::optional<std::int64_t> last_fail_ms;
  std::string verdict;
  bool not_responding = false;
};

struct ChannelChecksView {
  std::uint8_t schema_version = 1;
  std::int64_t now_ms = 0;
  std::vector<ChannelCheckState> checks;   // by channel id
  std::vector<std::string> slow_channels;  // by channel id
};

// The reply of record_channel_start: `slow` absent (null) when the channel is not in the catalog.
struct ChannelStart {
  std::uint8_t schema_version = 1;
  std::optional<bool> slow;
};

// One of the six verdict names, byte for byte.
bool is_check_verdict(std::string_view verdict);
// "Reachable" or "PlayedHere": the channel answered.
bool is_answering_verdict(std::string_view verdict);

// Whether a streak from `first` to `last` makes a channel not responding.
bool is_not_responding(std::optional<std::int64_t> first, std::optional<std::int64_t> last);

// The ids of the observations that answered, in order, duplicates kept.
std::vector<std::string> collect_responding_channels(std::span<const ChannelCheckObservation> observations);

// schemaVersion 1; 1 to 200 observations; ids of 1 to 16,384 bytes without a code point below
// U+0020 or from U+007F to U+009F; checkedUrls absent or 2 to 16 addresses of 1 to 16,384
// bytes; a verdict name. Error: "channel-check-invalid".
Result<void> validate_channel_checks(const ChannelCheckBatch& batch);

// A measured start time: below 3,000 ms clears the slow flag, above 5,000 ms sets it, in
// between only an existing row's times move. Raises the view revision when the flag changed.
// Answers the flag afterwards (no row reads as not slow), or nothing when the channel is not in
// the catalog (then nothing is written). Error: "channel-check-invalid" (id not 1 to 16,384
// bytes, start above 120,000 ms or negative).
Result<std::optional<bool>> record_channel_speed(database::Connection& c, std::string_view channel_id,
                                                 std::int64_t start_ms, std::int64_t now_ms);

// Records the batch at `now_ms`; observations of unknown channels, and failures whose address
// information does not fit the channel, are skipped. Answers the number recorded.
// Error: "channel-check-invalid" (the batch, or a stored address list that is not a JSON array
// of texts).
Result<std::uint64_t> record_channel_check(database::Connection& c, const ChannelCheckBatch& batch,
                                           std::int64_t now_ms);

// Takes over the checks of the source snapshots made from `since_ms` to `now_ms`: one
// observation per catalog channel from its latest check (a slow time-out does not count), a
// failure only for a channel without backups. A slow pass first marks the channels that
// answered as slow. Without the snapshot table: nothing recorded (and 0 marked).
Result<ChannelCheckReceipt> record_scan_channel_checks(database::Connection& c, std::int64_t since_ms,
                                                       std::int64_t now_ms, bool slow_pass);

// Sets the slow flag of each catalog channel that is not slow yet; raises the view revision
// when any changed. Answers how many changed.
Result<std::uint64_t> mark_channel_slow(database::Connection& c, std::span<const std::string> channel_ids,
                                        std::int64_t now_ms);

// The slow channels and the check rows that count (healthy ones always; failing ones when the
// failure covers every address the channel has now), each list at most 200,000 rows.
Result<ChannelChecksView> read_channel_check_states(database::Connection& c, std::int64_t now_ms);

// Whether channel_check_v1 exists.
Result<bool> channel_check_table_exists(database::Connection& c);

// The SQL predicate "the channel named by `channel_id_sql` is not responding", for a query on
// a connection where channel_check_v1 exists.
Result<std::string> not_responding_predicate_sql(database::Connection& c, std::string_view channel_id_sql);

// The actions of the commands. The caller holds the storage read lock; the writers take the
// storage writer lock, pass the backup gate and write in one "BEGIN IMMEDIATE" transaction,
// asking `check` before the database is opened and again before "COMMIT".
Result<ChannelCheckReceipt> store_channel_checks(const database::ReadyStorage& storage,
                                                 const ChannelCheckBatch& batch, std::int64_t now_ms,
                                                 const database::InterruptCheck& check);
Result<ChannelCheckReceipt> store_scan_channel_checks(const database::ReadyStorage& storage,
                                                      std::int64_t since_ms, std::int64_t now_ms,
                                                      bool slow_pass, const database::InterruptCheck& check);
Result<ChannelStart> store_channel_start(const database::ReadyStorage& storage, std::string_view channel_id,
                                         std::int64_t start_ms, std::int64_t now_ms,
                                         const database::InterruptCheck& check);
// Read-only, without a transaction of its own.
Result<ChannelChecksView> load_channel_checks(const database::ReadyStorage& storage, std::int64_t now_ms,
                                              const database::InterruptCheck& check);

}  // namespace zorvex::catalog

#include "common/record.h"

namespace zorvex::record {

// The batch reads as "Record" with its "Observation"s, as the front end names them.
template <>
struct RecordInfo<catalog::ChannelCheckObservation> {
  using R = catalog::ChannelCheckObservation;
  static constexpr std::string_view name = "Observation";
  static constexpr auto members = std::make_tuple(field("channelId", &R::channel_id), field("verdict", &R::verdict),
                                                  field("checkedUrls", &R::checked_urls));
};

template <>
struct RecordInfo<catalog::ChannelCheckBatch> {
  using R = catalog::ChannelCheckBatch;
  static constexpr std::string_view name = "Record";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("observations", &R::observations));
};

template <>
struct RecordInfo<catalog::ChannelCheckReceipt> {
  using R = catalog::ChannelCheckReceipt;
  static constexpr std::string_view name = "ChannelCheckReceipt";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("recorded", &R::recorded), field("marked", &R::marked));
};

template <>
struct RecordInfo<catalog::ChannelCheckState> {
  using R = catalog::ChannelCheckState;
  static constexpr std::string_view name = "ChannelCheckState";
  static constexpr auto members = std::make_tuple(
      field("channelId", &R::channel_id), field("checkedMs", &R::checked_ms),
      field("okMs", &R::ok_ms, Presence::Optional, Absent::Null),
      field("firstFailMs", &R::first_fail_ms, Presence::Optional, Absent::Null),
      field("lastFailMs", &R::last_fail_ms, Presence::Optional, Absent::Null), field("verdict", &R::verdict),
      field("notResponding", &R::not_responding));
};

template <>
struct RecordInfo<catalog::ChannelChecksView> {
  using R = catalog::ChannelChecksView;
  static constexpr std::string_view name = "ChannelChecks";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("nowMs", &R::now_ms),
                      field("checks", &R::checks), field("slowChannels", &R::slow_channels));
};

template <>
struct RecordInfo<catalog::ChannelStart> {
  using R = catalog::ChannelStart;
  static constexpr std::string_view name = "ChannelStart";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("slow", &R::slow, Presence::Optional, Absent::Null));
};

}  // namespace zorvex::record
