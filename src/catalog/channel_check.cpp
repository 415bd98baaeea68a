/*
 * Records in SQLite how channels respond to checks and turns those records into slow flags,
 * failure streaks and a "not responding" filter. The store functions take the writer lock and a
 * write transaction, then call the matching record function on the connection. A successful check
 * ends a streak, while a failure starts or extends one, with extra proof required when the channel
 * has several addresses. Writers create the tables they need, so readers probe for a table first
 * and treat a missing one as having no records. Failures pass up through Result and stop the
 * remaining steps.
 */
#include "catalog/channel_check.h"

#include <algorithm>
#include <array>

#include <boost/json/parse.hpp>

#include "catalog/catalog_projection_refresh.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "database/storage_writer_lock.h"

namespace zorvex::catalog {

using database::Connection;
using database::map_sqlite_failed;
using database::Param;

namespace {

// Counted in bytes, not characters, and equal to the 16384 in the CHECK constraints of the table
// definitions. Change them together, or an id that passes validation could still be refused by
// SQLite.
constexpr std::size_t kCheckChannelIdBytes = 16384;
// A whole-list failure is only meaningful for a channel with backups, so a list of one address is
// invalid.
constexpr std::size_t kUrlsMin = 2;
constexpr std::size_t kUrlsMax = 16;
constexpr std::int64_t kStartMsMax = 120000;
// The gap between the two limits is a dead band: a start of 2999 ms clears the flag, 5001 ms sets
// it, and anything from 3000 to 5000 leaves it alone. A channel hovering near one limit therefore
// does not flip with each measurement.
constexpr std::int64_t kFastStartMs = 3000;  // below: not slow
constexpr std::int64_t kSlowStartMs = 5000;  // above: slow

// Each name has to stay within the 32 characters that the verdict column of channel_check_v1
// accepts.
constexpr std::array kVerdicts = {"Reachable", "PlayedHere", "TimedOut", "AccessDenied", "UnsupportedHere",
                                  "TemporaryUnavailable"};

// start_ms may be NULL because mark_channel_slow can flag a channel without having measured a
// start time.
constexpr std::string_view kCreateSpeed =
    "CREATE TABLE IF NOT EXISTS channel_speed_v1(channel_id TEXT PRIMARY KEY CHECK(length(CAST(channel_id AS BLOB)) "
    "BETWEEN 1 AND 16384),slow INTEGER NOT NULL CHECK(slow IN(0,1)),start_ms INTEGER CHECK(start_ms IS NULL OR "
    "start_ms>=0),updated_ms INTEGER NOT NULL CHECK(updated_ms>=0))";
// first_fail_ms and last_fail_ms bound the current failure streak and are both NULL after an
// answering verdict. ok_ms keeps the last success through later failures.
constexpr std::string_view kCreateCheck =
    "CREATE TABLE IF NOT EXISTS channel_check_v1(channel_id TEXT PRIMARY KEY CHECK(length(CAST(channel_id AS BLOB)) "
    "BETWEEN 1 AND 16384),checked_ms INTEGER NOT NULL CHECK(checked_ms>=0),ok_ms INTEGER,first_fail_ms "
    "INTEGER,last_fail_ms INTEGER,verdict TEXT NOT NULL CHECK(length(verdict) BETWEEN 1 AND 32))";
// Holds the latest whole-list failure of a channel. The row counts only while failed_ms equals
// last_fail_ms in channel_check_v1 and urls equals the current address list.
constexpr std::string_view kCreateMulti =
    "CREATE TABLE IF NOT EXISTS channel_check_multi_v1(channel_id TEXT PRIMARY KEY, failed_ms INTEGER NOT NULL, "
    "urls TEXT NOT NULL)";

constexpr std::string_view kChannelExists = "SELECT EXISTS(SELECT 1 FROM channel WHERE id=?1)";
constexpr std::string_view kUpsertSpeed =
    "INSERT INTO channel_speed_v1(channel_id,slow,start_ms,updated_ms) VALUES(?1,?2,?3,?4) ON CONFLICT(channel_id) "
    "DO UPDATE SET slow=?2,start_ms=?3,updated_ms=?4";
// COALESCE keeps the start of a running streak. Failures at 1000 and then 5000 leave first_fail_ms
// at 1000 and last_fail_ms at 5000; if first_fail_ms was set to NULL beforehand, the second
// failure starts a new streak at 5000. ok_ms is left out of the update so that the last success
// survives.
constexpr std::string_view kWriteFailure =
    "INSERT INTO channel_check_v1(channel_id,checked_ms,ok_ms,first_fail_ms,last_fail_ms,verdict) "
    "VALUES(?1,?2,NULL,?2,?2,?3) ON CONFLICT(channel_id) DO UPDATE SET checked_ms=?2,"
    "first_fail_ms=COALESCE(first_fail_ms,?2),last_fail_ms=?2,verdict=?3";

// SQLite's JSON array of the channel's addresses in ordinal order. The stored list of a
// whole-list failure is always this expression's text, so the two compare byte for byte.
std::string address_list_sql(std::string_view channel_id_sql) {
  // The argument is pasted in as SQL, so pass a placeholder or a qualified column, never channel
  // data. A bare channel_id would resolve to channel_url's own column in the inner query and match
  // every row.
  return "(SELECT json_group_array(url) FROM (SELECT url FROM channel_url WHERE channel_id=" +
         std::string(channel_id_sql) + " ORDER BY ordinal))";
}

// Drops the row count, for statements where only success matters. Use changes() when the number of
// affected rows decides what happens next.
Result<void> run(Connection& c, std::string_view sql, const std::vector<Param>& params = {}) {
  auto changed = map_sqlite_failed(database::execute_with_params(c, sql, params));
  if (!changed) return std::unexpected(changed.error());
  return {};
}

Result<std::int64_t> changes(Connection& c, std::string_view sql, const std::vector<Param>& params) {
  return map_sqlite_failed(database::execute_with_params(c, sql, params));
}

Result<bool> exists(Connection& c, std::string_view sql, const std::vector<Param>& params = {}) {
  return map_sqlite_failed(database::query_value<bool>(c, sql, params));
}

Result<bool> has_table(Connection& c, std::string_view table) {
  return map_sqlite_failed(database::table_exists(c, table));
}

Result<bool> channel_exists(Connection& c, std::string_view channel_id) {
  return exists(c, kChannelExists, {channel_id});
}

// A view that shows slow flags or "not responding" changed; without a projection there is no
// view to invalidate.
Result<void> bump_view_revision_if_projected(Connection& c) {
  // Probing first keeps the writers usable on a database that has no projection tables, where a
  // slow flag can change without any revision to raise.
  auto projected = has_table(c, "catalog_projection_meta");
  if (!projected) return std::unexpected(projected.error());
  if (!*projected) return {};
  return bump_catalog_view_revision(c, true);
}

// A channel without a row reads as not slow, the same as a row with slow=0.
Result<bool> read_channel_slow_flag(Connection& c, std::string_view channel_id) {
  return exists(c, "SELECT EXISTS(SELECT 1 FROM channel_speed_v1 WHERE channel_id=?1 AND slow=1)", {channel_id});
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and pass the
    // test for being below 0x20. The cast keeps ordinary non-ASCII text from being taken for
    // control characters.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Also applied to the addresses of a checked list, which gives them the same byte limit as ids.
bool valid_channel_id(std::string_view id) { return !id.empty() && id.size() <= kCheckChannelIdBytes; }

bool valid_observation(const ChannelCheckObservation& o) {
  if (!valid_channel_id(o.channel_id) || has_control_character(o.channel_id)) return false;
  if (!is_check_verdict(o.verdict)) return false;
  // Without a list, the observation makes no claim about backups. That is acceptable in form here;
  // whether it suffices for this channel is decided in record_failure, which knows the stored
  // addresses.
  if (!o.checked_urls) return true;
  const auto& urls = *o.checked_urls;
  if (urls.size() < kUrlsMin || urls.size() > kUrlsMax) return false;
  return std::ranges::all_of(urls, [](const std::string& url) { return valid_channel_id(url); });
}

// The channel's addresses as SQLite lists them, with the list text itself.
struct AddressList {
  std::string text;
  std::vector<std::string> urls;
};

// A channel without addresses gives the text [] and an empty vector, not an error. The text goes
// into SQL comparisons and the vector is compared with the addresses an observation reports.
Result<AddressList> read_address_list(Connection& c, std::string_view channel_id) {
  auto text = map_sqlite_failed(database::query_value<std::string>(c, "SELECT " + address_list_sql("?1"), {channel_id}));
  if (!text) return std::unexpected(text.error());
  boost::system::error_code error;
  const auto parsed = boost::json::parse(*text, error);
  if (error || !parsed.is_array()) return fail("channel-check-invalid");
  // The text is moved only after parsing; the parsed value holds its own copies of the strings, so
  // the loop below does not depend on it.
  AddressList list{std::move(*text), {}};
  for (const auto& url : parsed.get_array()) {
    if (!url.is_string()) return fail("channel-check-invalid");
    list.urls.emplace_back(url.get_string());
  }
  return list;
}

// One failure observation of a known channel; answers whether it was recorded.
Result<bool> record_failure(Connection& c, const ChannelCheckObservation& o, std::int64_t now_ms) {
  auto list = read_address_list(c, o.channel_id);
  if (!list) return std::unexpected(list.error());
  const std::string_view id = o.channel_id;
  // A channel with at most one address can only fail as a whole, so a report of a checked list no
  // longer fits it and is refused as outdated.
  if (list->urls.size() <= 1) {
    if (o.checked_urls) return false;
    // The channel lost its backups: a streak of whole-list failures does not carry over.
    auto deleted = changes(c, "DELETE FROM channel_check_multi_v1 WHERE channel_id=?1", {id});
    if (!deleted) return std::unexpected(deleted.error());
    // Clearing first_fail_ms makes the final write start a new streak at now_ms. When no list row
    // was deleted, the earlier failures were already single-address ones and the streak continues.
    if (*deleted > 0) {
      if (auto reset = run(c, "UPDATE channel_check_v1 SET first_fail_ms=NULL WHERE channel_id=?1", {id}); !reset) {
        return std::unexpected(reset.error());
      }
    }
  } else {
    // Order counts as well as content: a report for a, b is refused once the stored order is b, a.
    // A refused failure changes nothing and does not extend a streak.
    if (!o.checked_urls || *o.checked_urls != list->urls) return false;
    const std::string_view urls = list->text;
    // The streak goes on only when the previous failure was a whole-list failure of this list.
    if (auto reset = run(c,
                         "UPDATE channel_check_v1 SET first_fail_ms=NULL WHERE channel_id=?1 AND NOT EXISTS(SELECT 1 "
                         "FROM channel_check_multi_v1 m WHERE m.channel_id=?1 AND "
                         "m.failed_ms=channel_check_v1.last_fail_ms AND m.urls=?2)",
                         {id, urls});
        !reset) {
      return std::unexpected(reset.error());
    }
    // Must come after the reset above, which compares against the previous failure; storing first
    // would overwrite failed_ms and urls. Example: list a, b fails at 1000 and 4000, so the streak
    // runs from 1000. If the list becomes a, c and fails at 9000, the reset finds different urls
    // and the streak restarts at 9000.
    if (auto stored = run(c,
                          "INSERT INTO channel_check_multi_v1 VALUES(?1,?2,?3) ON CONFLICT(channel_id) DO UPDATE SET "
                          "failed_ms=?2,urls=?3",
                          {id, now_ms, urls});
        !stored) {
      return std::unexpected(stored.error());
    }
  }
  // Uses the same now_ms as the list row, since the link between the two tables is that failed_ms
  // equals last_fail_ms.
  if (auto written = run(c, kWriteFailure, {id, now_ms, std::string_view(o.verdict)}); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

// The failure filter over the alias k (a row of channel_check_v1): a channel without backups
// fails on any failure; one with backups only on a whole-list failure of its current list.
Result<std::string> channel_check_filter_sql(Connection& c) {
  const std::string no_backup =
      "NOT EXISTS(SELECT 1 FROM channel_url WHERE channel_id=k.channel_id AND ordinal>0)";
  auto multi = has_table(c, "channel_check_multi_v1");
  if (!multi) return std::unexpected(multi.error());
  // The SQL must not mention a table that does not exist, or preparing it would fail. The returned
  // text therefore fits the schema at the moment of the call and should not be kept across the
  // creation of the table.
  if (!*multi) return no_backup;
  // The first branch also demands that no list row exists. A channel that just lost its backups
  // still has its old row, so its earlier whole-list streak is not counted as a single-address one
  // until record_failure has removed that row.
  return "((" + no_backup +
         " AND NOT EXISTS(SELECT 1 FROM channel_check_multi_v1 m WHERE m.channel_id=k.channel_id)) OR EXISTS(SELECT "
         "1 FROM channel_check_multi_v1 m WHERE m.channel_id=k.channel_id AND m.failed_ms=k.last_fail_ms AND m.urls=" +
         address_list_sql("k.channel_id") + "))";
}

Result<std::vector<std::string>> read_slow_channels(Connection& c) {
  auto present = has_table(c, "channel_speed_v1");
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::vector<std::string>();
  return map_sqlite_failed(database::query_text_column(
      c, "SELECT s.channel_id FROM channel_speed_v1 s WHERE s.slow=1 AND EXISTS(SELECT 1 FROM channel c WHERE "
         "c.id=s.channel_id) ORDER BY s.channel_id LIMIT 200000"));
}

// Rows without a running streak are returned as they are. Rows with one must pass the failure
// filter, so a channel whose address list changed since its last failure is left out instead of
// being shown with an outdated streak.
Result<std::vector<ChannelCheckState>> read_check_rows(Connection& c) {
  std::vector<ChannelCheckState> states;
  auto present = channel_check_table_exists(c);
  if (!present) return std::unexpected(present.error());
  if (!*present) return states;
  auto filter = channel_check_filter_sql(c);
  if (!filter) return std::unexpected(filter.error());
  auto statement = map_sqlite_failed(c.prepare(
      "SELECT k.channel_id,k.checked_ms,k.ok_ms,k.first_fail_ms,k.last_fail_ms,k.verdict FROM channel_check_v1 k "
      "WHERE EXISTS(SELECT 1 FROM channel c WHERE c.id=k.channel_id) AND (k.first_fail_ms IS NULL OR " +
      *filter + ") ORDER BY k.channel_id LIMIT 200000"));
  if (!statement) return std::unexpected(statement.error());
  using OptionalMs = database::ColumnReader<std::optional<std::int64_t>>;
  for (;;) {
    auto row = map_sqlite_failed(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = statement->column_text(0);
    auto checked = statement->column_int(1);
    auto ok = OptionalMs::read(*statement, 2);
    auto first = OptionalMs::read(*statement, 3);
    auto last = OptionalMs::read(*statement, 4);
    auto verdict = statement->column_text(5);
    // Checks all six columns before any is dereferenced, and reports the first failure in column
    // order.
    for (const auto* failure : {id ? nullptr : &id.error(), checked ? nullptr : &checked.error(),
                                ok ? nullptr : &ok.error(), first ? nullptr : &first.error(),
                                last ? nullptr : &last.error(), verdict ? nullptr : &verdict.error()}) {
      if (failure != nullptr) return database::storage_failure(*failure);
    }
    states.push_back({std::move(*id), *checked, *ok, *first, *last, std::move(*verdict),
                      is_not_responding(*first, *last)});
  }
  return states;
}

}  // namespace

bool is_check_verdict(std::string_view verdict) {
  // Compares text, not pointers, because the argument is a string_view.
  return std::ranges::find(kVerdicts, verdict) != kVerdicts.end();
}

bool is_answering_verdict(std::string_view verdict) { return verdict == "Reachable" || verdict == "PlayedHere"; }

bool is_not_responding(std::optional<std::int64_t> first, std::optional<std::int64_t> last) {
  // A streak of exactly kNotRespondingMs counts. The first and last failure are compared, not the
  // current time, so a single failure has length 0 however long ago it happened.
  // not_responding_predicate_sql states the same rule in SQL and must change with it.
  return first && last && *last - *first >= kNotRespondingMs;
}

// Keeps input order and duplicates; mark_channel_slow tolerates both.
std::vector<std::string> collect_responding_channels(std::span<const ChannelCheckObservation> observations) {
  std::vector<std::string> ids;
  for (const auto& o : observations) {
    if (is_answering_verdict(o.verdict)) ids.push_back(o.channel_id);
  }
  return ids;
}

// All or nothing: one bad observation rejects the whole batch before anything is written, and so
// does an empty batch.
Result<void> validate_channel_checks(const ChannelCheckBatch& batch) {
  const auto count = batch.observations.size();
  if (batch.schema_version != 1 || count == 0 || count > kChannelCheckBatchLimit ||
      !std::ranges::all_of(batch.observations, valid_observation)) {
    return fail("channel-check-invalid");
  }
  return {};
}

// Returns the flag after the write, or an empty optional when the channel is not in the catalog,
// which is not an error.
Result<std::optional<bool>> record_channel_speed(Connection& c, std::string_view channel_id, std::int64_t start_ms,
                                                 std::int64_t now_ms) {
  using Answer = std::optional<bool>;
  if (!valid_channel_id(channel_id) || start_ms < 0 || start_ms > kStartMsMax) return fail("channel-check-invalid");
  if (auto created = run(c, kCreateSpeed); !created) return std::unexpected(created.error());
  auto known = channel_exists(c, channel_id);
  if (!known) return std::unexpected(known.error());
  if (!*known) return Answer();
  auto before = read_channel_slow_flag(c, channel_id);
  if (!before) return std::unexpected(before.error());
  Result<void> written;
  if (start_ms < kFastStartMs || start_ms > kSlowStartMs) {
    // The condition yields 1 above the slow limit and 0 otherwise, which here can only mean below
    // the fast limit.
    written = run(c, kUpsertSpeed, {channel_id, std::int64_t{start_ms > kSlowStartMs}, start_ms, now_ms});
  } else {
    // In between, the flag keeps its value; a channel without a row stays without one.
    written = run(c, "UPDATE channel_speed_v1 SET start_ms=?2,updated_ms=?3 WHERE channel_id=?1",
                  {channel_id, start_ms, now_ms});
  }
  if (!written) return std::unexpected(written.error());
  if (auto pruned = run(c, "DELETE FROM channel_speed_v1 WHERE channel_id NOT IN(SELECT id FROM channel)"); !pruned) {
    return std::unexpected(pruned.error());
  }
  // Read back instead of derived from start_ms, because in the dead band the result depends on the
  // stored row. The revision is raised only on a real change, so repeated equal measurements do
  // not invalidate the view.
  auto after = read_channel_slow_flag(c, channel_id);
  if (!after) return std::unexpected(after.error());
  if (*after != *before) {
    if (auto bumped = bump_view_revision_if_projected(c); !bumped) return std::unexpected(bumped.error());
  }
  return Answer(*after);
}

// Returns how many observations were written; unknown channels and refused failures are skipped
// without an error. A channel listed twice is counted twice, and its later observation decides the
// stored verdict.
Result<std::uint64_t> record_channel_check(Connection& c, const ChannelCheckBatch& batch, std::int64_t now_ms) {
  if (auto valid = validate_channel_checks(batch); !valid) return std::unexpected(valid.error());
  for (const auto sql : {kCreateCheck, kCreateMulti}) {
    if (auto created = run(c, sql); !created) return std::unexpected(created.error());
  }
  std::uint64_t recorded = 0;
  for (const auto& o : batch.observations) {
    auto known = channel_exists(c, o.channel_id);
    if (!known) return std::unexpected(known.error());
    if (!*known) continue;
    if (is_answering_verdict(o.verdict)) {
      // Clearing both failure times ends the streak, so the next failure begins a new one with
      // first_fail_ms set to its own time.
      if (auto written = run(c,
                             "INSERT INTO channel_check_v1(channel_id,checked_ms,ok_ms,first_fail_ms,last_fail_ms,"
                             "verdict) VALUES(?1,?2,?2,NULL,NULL,?3) ON CONFLICT(channel_id) DO UPDATE SET "
                             "checked_ms=?2,ok_ms=?2,first_fail_ms=NULL,last_fail_ms=NULL,verdict=?3",
                             {std::string_view(o.channel_id), now_ms, std::string_view(o.verdict)});
          !written) {
        return std::unexpected(written.error());
      }
      ++recorded;
      continue;
    }
    auto failed = record_failure(c, o, now_ms);
    if (!failed) return std::unexpected(failed.error());
    if (*failed) ++recorded;
  }
  // A channel that is healthy again loses its list row.
  for (const std::string_view prune :
       {"DELETE FROM channel_check_v1 WHERE channel_id NOT IN(SELECT id FROM channel)",
        "DELETE FROM channel_check_multi_v1 WHERE channel_id NOT IN(SELECT channel_id FROM channel_check_v1 WHERE "
        "last_fail_ms IS NOT NULL)"}) {
    // The order matters: the second statement relies on the first having removed the check rows of
    // deleted channels, so their list rows go in the same call.
    if (auto pruned = run(c, prune); !pruned) return std::unexpected(pruned.error());
  }
  return recorded;
}

// Returns how many channels became slow. The update applies only where slow=0, so channels already
// flagged, and repeats of an id, add nothing. An existing start_ms is kept, and ids missing from
// the catalog insert no row.
Result<std::uint64_t> mark_channel_slow(Connection& c, std::span<const std::string> channel_ids, std::int64_t now_ms) {
  if (auto created = run(c, kCreateSpeed); !created) return std::unexpected(created.error());
  std::uint64_t marked = 0;
  for (const auto& id : channel_ids) {
    auto changed = changes(c,
                           "INSERT INTO channel_speed_v1(channel_id,slow,start_ms,updated_ms) SELECT ?1,1,NULL,?2 WHERE "
                           "EXISTS(SELECT 1 FROM channel WHERE id=?1) ON CONFLICT(channel_id) DO UPDATE SET "
                           "slow=1,updated_ms=?2 WHERE slow=0",
                           {std::string_view(id), now_ms});
    if (!changed) return std::unexpected(changed.error());
    marked += static_cast<std::uint64_t>(*changed);
  }
  if (marked > 0) {
    if (auto bumped = bump_view_revision_if_projected(c); !bumped) return std::unexpected(bumped.error());
  }
  return marked;
}

Result<ChannelCheckReceipt> record_scan_channel_checks(Connection& c, std::int64_t since_ms, std::int64_t now_ms,
                                                       bool slow_pass) {
  ChannelCheckReceipt receipt;
  // Set before the early return, so a slow pass that finds nothing reports 0 while an ordinary
  // pass leaves the field unset.
  if (slow_pass) receipt.marked = 0;
  auto snapshots = has_table(c, "source_snapshot_entry");
  if (!snapshots) return std::unexpected(snapshots.error());
  if (!*snapshots) return receipt;
  // An entry belongs to the catalog channel whose primary address is the entry's first; the
  // bare columns beside MAX() come from each channel's latest check.
  auto statement = map_sqlite_failed(c.prepare(
      "SELECT cu.channel_id,e.check_verdict,MAX(e.check_ms),EXISTS(SELECT 1 FROM channel_url backup WHERE "
      "backup.channel_id=cu.channel_id AND backup.ordinal>0) FROM source_snapshot_entry e CROSS JOIN channel_url cu "
      "ON cu.ordinal=0 AND cu.url=json_extract(e.channel,'$.urls[0]') WHERE e.available=1 AND e.check_ms>=?1 AND "
      "e.check_ms<=?2 AND e.check_verdict IS NOT NULL AND NOT (e.check_verdict='TimedOut' AND "
      "json_extract(e.evidence,'$.records[0].evidence.kind') IS 'slow') GROUP BY cu.channel_id"));
  // The IS comparison gives false rather than NULL when the evidence has no such entry. With = the
  // whole condition would become NULL and drop those TimedOut rows. Rows excluded by WHERE do not
  // compete in MAX(), so an older eligible check can represent the channel.
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = map_sqlite_failed(statement->bind_all({since_ms, now_ms})); !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<ChannelCheckObservation> observations;
  for (;;) {
    auto row = map_sqlite_failed(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = map_sqlite_failed(statement->column_text(0));
    if (!id) return std::unexpected(id.error());
    auto verdict = map_sqlite_failed(statement->column_text(1));
    if (!verdict) return std::unexpected(verdict.error());
    auto backup = map_sqlite_failed(statement->column_bool(3));
    if (!backup) return std::unexpected(backup.error());
    // A snapshot failure here speaks for the primary address alone, so it is taken only when there
    // is no backup. TimedOut counts for a single-address channel but is dropped for one with two
    // addresses, where record_failure would refuse it anyway. Reachable counts for both.
    const bool taken = is_answering_verdict(*verdict) || (is_check_verdict(*verdict) && !*backup);
    if (!taken || !valid_channel_id(*id)) continue;
    observations.push_back({std::move(*id), std::move(*verdict), std::nullopt});
  }
  if (slow_pass) {
    // In a slow pass, the channels that did answer are the ones flagged as slow. Failures get no
    // flag and go only into the check tables.
    auto marked = mark_channel_slow(c, collect_responding_channels(observations), now_ms);
    if (!marked) return std::unexpected(marked.error());
    receipt.marked = *marked;
  }
  // Splits the work because validation rejects a batch above the limit. The last chunk holds the
  // remainder, and without observations the loop does not run.
  for (std::size_t start = 0; start < observations.size(); start += kChannelCheckBatchLimit) {
    const auto end = std::min(observations.size(), start + kChannelCheckBatchLimit);
    ChannelCheckBatch chunk{1, {observations.begin() + static_cast<std::ptrdiff_t>(start),
                                observations.begin() + static_cast<std::ptrdiff_t>(end)}};
    auto recorded = record_channel_check(c, chunk, now_ms);
    if (!recorded) return std::unexpected(recorded.error());
    receipt.recorded += *recorded;
  }
  return receipt;
}

// Creates no tables: on a database where nothing was ever recorded, both lists come back empty.
Result<ChannelChecksView> read_channel_check_states(Connection& c, std::int64_t now_ms) {
  auto slow = read_slow_channels(c);
  if (!slow) return std::unexpected(slow.error());
  auto checks = read_check_rows(c);
  if (!checks) return std::unexpected(checks.error());
  return ChannelChecksView{1, now_ms, std::move(*checks), std::move(*slow)};
}

Result<bool> channel_check_table_exists(Connection& c) { return has_table(c, "channel_check_v1"); }

// The result names channel_check_v1 without probing for it, so callers need
// channel_check_table_exists to be true before using the text. channel_id_sql is inserted as an
// SQL expression and must not contain raw data.
Result<std::string> not_responding_predicate_sql(Connection& c, std::string_view channel_id_sql) {
  auto filter = channel_check_filter_sql(c);
  if (!filter) return std::unexpected(filter.error());
  return std::string(channel_id_sql) +
         " IN(SELECT k.channel_id FROM channel_check_v1 k WHERE k.first_fail_ms IS NOT NULL AND "
         "k.last_fail_ms-k.first_fail_ms>=" +
         std::to_string(kNotRespondingMs) + " AND " + *filter + ")";
}

namespace {

// The frame of the three writers: the writer lock, then the gated write transaction.
template <class T>
Result<T> locked_check_write(const database::ReadyStorage& storage, const database::InterruptCheck& check,
                             const std::function<Result<T>(Connection&)>& body) {
  // The guard lives until the function returns, so the lock covers the whole transaction and the
  // notice after it. A failed write gives no notice.
  auto guard = database::process_storage_writer_lock().lock();
  if (!guard) return std::unexpected(guard.error());
  auto written = database::run_gated_write<T>(storage, check, database::kLongBusySeconds, body);
  if (written) database::note_database_write();
  return written;
}

}  // namespace

Result<ChannelCheckReceipt> store_channel_checks(const database::ReadyStorage& storage, const ChannelCheckBatch& batch,
                                                 std::int64_t now_ms, const database::InterruptCheck& check) {
  // Checked before the lock so that an invalid batch does not wait for other writers.
  // record_channel_check validates again because the scan path calls it directly.
  if (auto valid = validate_channel_checks(batch); !valid) return std::unexpected(valid.error());
  return locked_check_write<ChannelCheckReceipt>(storage, check, [&](Connection& c) -> Result<ChannelCheckReceipt> {
    auto recorded = record_channel_check(c, batch, now_ms);
    if (!recorded) return std::unexpected(recorded.error());
    return ChannelCheckReceipt{1, *recorded, std::nullopt};
  });
}

Result<ChannelCheckReceipt> store_scan_channel_checks(const database::ReadyStorage& storage, std::int64_t since_ms,
                                                      std::int64_t now_ms, bool slow_pass,
                                                      const database::InterruptCheck& check) {
  return locked_check_write<ChannelCheckReceipt>(
      storage, check, [&](Connection& c) { return record_scan_channel_checks(c, since_ms, now_ms, slow_pass); });
}

Result<ChannelStart> store_channel_start(const database::ReadyStorage& storage, std::string_view channel_id,
                                         std::int64_t start_ms, std::int64_t now_ms,
                                         const database::InterruptCheck& check) {
  return locked_check_write<ChannelStart>(storage, check, [&](Connection& c) -> Result<ChannelStart> {
    auto slow = record_channel_speed(c, channel_id, start_ms, now_ms);
    if (!slow) return std::unexpected(slow.error());
    // An empty flag tells the caller that the channel is unknown, as distinct from known and not
    // slow.
    return ChannelStart{1, *slow};
  });
}

Result<ChannelChecksView> load_channel_checks(const database::ReadyStorage& storage, std::int64_t now_ms,
                                              const database::InterruptCheck& check) {
  // Asks for an interrupt before opening the database. This path only reads, so it does not take
  // the writer lock.
  if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
  auto connection = database::open_main_database(storage.root.database(), true, database::kLongBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  return read_channel_check_states(*connection, now_ms);
}

}  // namespace zorvex::catalog
