/*
 * Works out when a guide source should next be fetched and keeps the last attempt per source in
 * the database. The stored path runs through guide_refresh_entry, which joins approval, the last
 * attempt and the mapped channels' last stops into one due time; planning, the due check and the
 * recording of an attempt all rest on it. After a fetch, assess_refresh_coverage applies the same
 * arithmetic to the parsed programmes in memory instead of the stored ones. An attempt is written
 * in the transaction that found the source due, and later reads take it as a new base for both
 * cooldown and idle time.
 */
#include "guide/guide_refresh.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <variant>

#include "database/guide_schema.h"
#include "database/query_helpers.h"
#include "guide/guide_keys.h"
#include "guide/guide_rules.h"
#include "guide/guide_sources.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::Param;
using database::SqliteFailure;

// The last base whose cooldown hour is still a valid instant.
constexpr std::int64_t kLastCooldownBase = database::kGuideInstantMax - kRefreshCooldownMs;
// Bounds the summed size of the ids that read_target_table holds in memory, since the limit on
// their number says nothing about their length.
constexpr std::size_t kTargetIdBytesLimit = 16'777'216;

// The distinct guide channels that live catalog channels are mapped to.
constexpr std::string_view kTargetsSql =
    "SELECT DISTINCT m.xmltv_channel_id FROM guide_mapping m JOIN channel c ON c.id=m.app_channel_id AND "
    "c.source_id=m.catalog_source_id JOIN source s ON s.id=c.source_id WHERE m.guide_source_id=?1 AND NOT "
    "EXISTS(SELECT 1 FROM removed r WHERE r.id=c.id)";

// A schedule's end moved earlier by the lead time, so the refresh comes before the end.
std::int64_t before_lead(std::int64_t stop_ms) { return stop_ms <= kRefreshLeadMs ? 0 : stop_ms - kRefreshLeadMs; }

// The cooldown is applied last, so it wins over both other values. With a cooldown at 60 minutes
// and an idle time at 180, a wanted 105 stays 105, a wanted 5 becomes 60 and a wanted 585 becomes
// 180.
std::int64_t clamp_due(std::int64_t wanted, std::int64_t idle, std::int64_t cooldown) {
  return std::max(std::min(wanted, idle), cooldown);
}

// The base is compared with the last allowed one before the addition, so the sum cannot pass
// kGuideInstantMax.
Result<std::int64_t> cooldown_after(std::int64_t base_ms) {
  if (auto valid = validate_guide_instant(base_ms); !valid || base_ms > kLastCooldownBase) {
    return fail("guide-invalid-instant");
  }
  return base_ms + kRefreshCooldownMs;
}

// The outer result carries a failed query, the inner optional a NULL column, which approved()
// takes as not published.
Result<std::optional<std::int64_t>> read_published_revision(Connection& connection, std::string_view id) {
  return guide_db_result(database::query_value<std::optional<std::int64_t>>(
      connection, "SELECT published_revision FROM guide_source WHERE id=?1", {Param{id}}));
}

// An edit that raises the revision without publishing withdraws approval: revision 2 with
// published revision 1 is refused. The update time is required here because guide_refresh_entry
// dereferences it without another test.
bool approved(const GuideSource& source, const std::optional<std::int64_t>& published) {
  return source.kind == "url" && published && *published == source.revision && source.updated_ms;
}

// The checks the due test and the attempt share: policy on, the source stored at the expected
// revision and approved; answers the source with its entry.
struct DueSource {
  GuideSource source;
  GuideRefreshPlanEntry entry;
};
// Callers open their transaction first, so the policy, the source and its entry come from one
// snapshot. The order of the tests decides which error is seen: a switched-off policy hides a
// missing source, and a stale revision hides a missing approval.
Result<DueSource> due_source(Connection& connection, std::string_view source_id, std::int64_t expected_revision) {
  if (auto on = require_automatic_guide_updates(connection); !on) return std::unexpected(on.error());
  auto stored = read_guide_source(connection, source_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return fail("guide-source-missing");
  if ((*stored)->revision != expected_revision) return fail("guide-stale-revision");
  // The switch was required above, so the entry can be computed as if it were on.
  auto entry = guide_refresh_entry(connection, **stored, true);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return fail("guide-refresh-source-unapproved");
  return DueSource{std::move(**stored), std::move(**entry)};
}

// Runs inside the caller's write transaction and does not commit, so the caller can still drop the
// row by letting the transaction go.
Result<void> record_attempt_row(Connection& connection, const GuideSource& source, std::int64_t now_ms) {
  auto fingerprint = refresh_fingerprint_of(source);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // The table is made in the same transaction as the row, so a rollback on first use removes both.
  if (auto made = guide_db_result(connection.execute_batch(
          "CREATE TABLE IF NOT EXISTS guide_refresh_state(source_id TEXT PRIMARY KEY REFERENCES guide_source(id) "
          "ON DELETE CASCADE,schema_version INTEGER NOT NULL CHECK(schema_version=1),fingerprint TEXT NOT "
          "NULL,attempted_ms INTEGER NOT NULL);"));
      !made) {
    return made;
  }
  // There is one row per source. The fingerprint is replaced along with the time, so an attempt at
  // a new address overwrites the one at the old address.
  auto written = guide_db_result(database::execute_with_params(
      connection,
      "INSERT INTO guide_refresh_state VALUES(?1,1,?2,?3) ON CONFLICT(source_id) DO UPDATE SET "
      "schema_version=1,fingerprint=excluded.fingerprint,attempted_ms=excluded.attempted_ms",
      {Param{source.id}, Param{*fingerprint}, Param{now_ms}}));
  if (!written) return std::unexpected(written.error());
  return {};
}

// Target id -> the latest stop the fetched guide brings for it.
using TargetStops = std::unordered_map<std::string, std::optional<std::int64_t>>;

// Collects the ids with no stop yet; assess_refresh_coverage fills the stops in. Too many targets
// are an error and not a shortened map, because a dropped target could be the one that ends first.
Result<TargetStops> read_target_table(Connection& connection, std::string_view source_id,
                                      const std::atomic<bool>& cancel) {
  // One row more than kRefreshTargetLimit is enough to show that the limit is passed without
  // reading the rest. This number and the one in guide_refresh_due_at must follow that constant.
  auto statement = connection.prepare(std::string(kTargetsSql) + " LIMIT 100001");
  if (!statement) return std::unexpected(guide_db_error(statement.error()));
  if (auto bound = statement->bind_all({Param{source_id}}); !bound) return std::unexpected(guide_db_error(bound.error()));
  TargetStops targets;
  std::size_t id_bytes = 0;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(guide_db_error(more.error()));
    if (!*more) return targets;
    auto id = statement->column_text(0);
    if (!id) return std::unexpected(guide_db_error(id.error()));
    if (cancel.load(std::memory_order_acquire)) return fail("canceled");
    // Tested before the row is stored: with 100,000 ids in the map, the one at hand is already too
    // many. A byte sum exactly at the limit still passes.
    if (targets.size() >= static_cast<std::size_t>(kRefreshTargetLimit) || id_bytes + id->size() > kTargetIdBytesLimit) {
      return fail("guide-refresh-target-limit");
    }
    // The size must be added before the id is moved into the map.
    id_bytes += id->size();
    // DISTINCT in the query keeps ids from repeating, so the map's size equals the number of rows
    // read.
    targets.emplace(std::move(*id), std::nullopt);
  }
}

}  // namespace

Result<std::int64_t> idle_refresh_due(bool automatic_updates, std::int64_t base_ms) {
  if (!automatic_updates) return fail("guide-refresh-disabled");
  // The limit is tested by subtraction because a signed overflow in the addition would be
  // undefined behaviour.
  if (base_ms > std::numeric_limits<std::int64_t>::max() - kRefreshIdleMs) return fail("guide-clock-unavailable");
  const std::int64_t due = base_ms + kRefreshIdleMs;
  if (auto valid = validate_guide_instant(due); !valid) return std::unexpected(valid.error());
  return due;
}

// Writes nothing and does not create the table, so it also works on a read-only connection.
Result<std::optional<std::int64_t>> read_last_refresh_attempt(Connection& connection, const GuideSource& source) {
  // Selecting from a table that does not exist would be a database failure, so its presence is
  // asked first and its absence means no attempt.
  auto table = guide_db_result(database::query_value<std::int64_t>(
      connection, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='guide_refresh_state')"));
  if (!table) return std::unexpected(table.error());
  if (!*table) return std::optional<std::int64_t>{};
  auto fingerprint = refresh_fingerprint_of(source);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto attempted = database::query_value<std::int64_t>(
      connection,
      "SELECT attempted_ms FROM guide_refresh_state WHERE source_id=?1 AND fingerprint=?2 AND schema_version=1",
      {Param{source.id}, Param{*fingerprint}});
  // No row matches when none was written or when the stored fingerprint belongs to earlier
  // settings; both count as no attempt.
  if (!attempted && attempted.error().kind == SqliteFailure::Kind::NoRow) return std::optional<std::int64_t>{};
  if (!attempted) return std::unexpected(guide_db_error(attempted.error()));
  return std::optional<std::int64_t>{*attempted};
}

// All three tables give true. None of them gives false up to user version 10 and an error from 11
// on; one or two are an error at any version.
Result<bool> catalog_tables_present(Connection& connection) {
  auto count = guide_db_result(database::query_value<std::int64_t>(
      connection, "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN('channel','source','removed')"));
  if (!count) return std::unexpected(count.error());
  if (*count == 3) return true;
  if (*count == 0) {
    auto version = guide_db_result(database::read_user_version(connection));
    if (!version) return std::unexpected(version.error());
    if (*version <= 10) return false;
  }
  return fail("guide-refresh-catalog-unavailable");
}

// Takes the instant as a parameter so that callers can assess at the update time or at the
// present. Only the expired count depends on it when the source has an update time.
Result<GuideRefreshTargets> guide_refresh_due_at(Connection& connection, const GuideSource& source,
                                                 std::int64_t at_ms) {
  if (auto valid = validate_guide_instant(at_ms); !valid) return std::unexpected(valid.error());
  auto attempt = read_last_refresh_attempt(connection, source);
  if (!attempt) return std::unexpected(attempt.error());
  // The smallest integer stands for a missing attempt, so it cannot win the comparison.
  const std::int64_t base = std::max(source.updated_ms.value_or(at_ms), attempt->value_or(std::numeric_limits<std::int64_t>::min()));
  auto cooldown = cooldown_after(base);
  if (!cooldown) return std::unexpected(cooldown.error());
  GuideRefreshTargets targets{.assessed_ms = at_ms, .cooldown_until_ms = *cooldown};
  auto present = catalog_tables_present(connection);
  if (!present) return std::unexpected(present.error());
  // Without a catalog there are no targets, but the cooldown is still answered.
  if (!*present) return targets;
  // Each target gets the latest stop among its programmes. max() skips NULL stops, so the value is
  // NULL only when no programme has one, and count(last_stop) leaves such targets out. With last
  // stops at 2 h and 2 h 30 min, assessed at 2 h, the row is 2, 2, 1 and 2 h. The coalesce is
  // needed because sum() over no rows is NULL.
  auto row = guide_db_result(database::query_row<std::int64_t, std::int64_t, std::int64_t, std::optional<std::int64_t>>(
      connection,
      "WITH targets AS MATERIALIZED (" + std::string(kTargetsSql) +
          " LIMIT 100001), horizons AS MATERIALIZED (SELECT (SELECT max(stop_ms) FROM guide_program p WHERE "
          "p.guide_source_id=?1 AND p.channel_id=t.xmltv_channel_id) AS last_stop FROM targets t) SELECT "
          "count(*),count(last_stop),coalesce(sum(last_stop<=?2),0),min(last_stop) FROM horizons",
      {Param{source.id}, Param{at_ms}}));
  if (!row) return std::unexpected(row.error());
  // The order must match the columns of the SELECT, since three of them share one type and a swap
  // would still compile.
  std::tie(targets.target_count, targets.known_end_count, targets.expired_count, targets.earliest_last_stop_ms) = *row;
  if (targets.target_count > kRefreshTargetLimit) return fail("guide-refresh-target-limit");
  targets.missing_end_count = targets.target_count - targets.known_end_count;
  return targets;
}

// Opens no transaction itself, so a caller that needs the source and its targets from one snapshot
// must hold one.
Result<GuideRefreshTargets> read_source_refresh_targets(Connection& connection, std::string_view source_id,
                                                        std::int64_t at_ms) {
  auto source = read_guide_source(connection, source_id);
  if (!source) return std::unexpected(source.error());
  if (!*source) return fail("guide-source-missing");
  return guide_refresh_due_at(connection, **source, at_ms);
}

// Combines the idle time, the cooldown and the mapped schedules. The present time plays no part,
// so the due time stays put until the stored data changes.
Result<std::optional<GuideRefreshPlanEntry>> guide_refresh_entry(Connection& connection, const GuideSource& source,
                                                                 bool automatic_updates) {
  auto published = read_published_revision(connection, source.id);
  if (!published) return std::unexpected(published.error());
  if (!approved(source, *published)) return std::optional<GuideRefreshPlanEntry>{};
  const std::int64_t updated = *source.updated_ms;
  auto attempt = read_last_refresh_attempt(connection, source);
  if (!attempt) return std::unexpected(attempt.error());
  auto targets = guide_refresh_due_at(connection, source, updated);
  if (!targets) return std::unexpected(targets.error());
  // The later of attempt and update is also the base of the cooldown, so the idle limit lies two
  // hours after it.
  auto idle = idle_refresh_due(automatic_updates, std::max(attempt->value_or(0), updated));
  if (!idle) return std::unexpected(idle.error());
  std::int64_t due = *idle;
  // With no targets there is no schedule to follow, and the idle time stands.
  if (targets->target_count > 0) {
    // A target whose schedule has no known end makes the source due at its cooldown.
    const std::int64_t wanted =
        targets->missing_end_count == 0 ? before_lead(targets->earliest_last_stop_ms.value_or(updated)) : updated;
    // For an update at 0 without an attempt and an earliest last stop at 120 minutes, the wanted
    // time is 105, which lies between 60 and 180 and is kept.
    due = clamp_due(wanted, *idle, targets->cooldown_until_ms);
  }
  return std::optional<GuideRefreshPlanEntry>{GuideRefreshPlanEntry{source.id, source.revision, due}};
}

Result<GuideRefreshPlan> plan_guide_refresh(Connection& connection, std::int64_t now_ms) {
  if (auto valid = validate_guide_instant(now_ms); !valid) return std::unexpected(valid.error());
  // One transaction keeps the switch, the list of sources and their entries consistent with each
  // other.
  auto transaction = begin_guide_transaction(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(transaction.error());
  GuideRefreshPlan plan{.now_ms = now_ms};
  auto on = read_automatic_guide_updates(connection);
  if (!on) return std::unexpected(on.error());
  if (*on) {
    auto sources = list_guide_sources(connection);
    if (!sources) return std::unexpected(sources.error());
    for (const auto& source : *sources) {
      auto entry = guide_refresh_entry(connection, source, true);
      // A failure in one source fails the whole plan; an unapproved source is merely left out.
      if (!entry) return std::unexpected(entry.error());
      if (*entry) plan.sources.push_back(std::move(**entry));
    }
  }
  if (auto done = guide_db_result(transaction->commit()); !done) return std::unexpected(done.error());
  return plan;
}

Result<RefreshDueCheck> check_refresh_due(Connection& connection, std::string_view source_id,
                                          std::int64_t expected_revision, std::int64_t now_ms) {
  if (auto valid = validate_guide_instant(now_ms); !valid) return std::unexpected(valid.error());
  // A reader: its deferred transaction is rolled back when it goes.
  auto transaction = begin_guide_transaction(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(transaction.error());
  auto due = due_source(connection, source_id, expected_revision);
  if (!due) return std::unexpected(due.error());
  return RefreshDueCheck{std::move(due->source), due->entry.next_due_ms, now_ms >= due->entry.next_due_ms};
}

// The request check runs before the lock is taken and again just before the answer, so a
// cancellation that arrives while waiting or reading still takes effect.
Result<RecordedRefreshAttempt> record_guide_refresh_attempt(Connection& connection, std::string_view source_id,
                                                            std::int64_t expected_revision, std::int64_t now_ms,
                                                            const RefreshRequestCheck& check) {
  if (auto admitted = check(); !admitted) return std::unexpected(admitted.error());
  if (auto valid = validate_guide_instant(now_ms); !valid) return std::unexpected(valid.error());
  // Taking the writer lock before the due test keeps two callers from both finding the source due.
  // The second one reads the first one's attempt and is told it is not due.
  auto transaction = begin_guide_transaction(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(transaction.error());
  auto due = due_source(connection, source_id, expected_revision);
  if (!due) return std::unexpected(due.error());
  if (now_ms < due->entry.next_due_ms) {
    if (auto admitted = check(); !admitted) return std::unexpected(admitted.error());
    return RecordedRefreshAttempt{std::move(due->source), due->entry.next_due_ms, false};
  }
  // Only the number of targets is used. The cooldown in this result still counts from the earlier
  // base, so the next time is computed from now_ms.
  auto targets = guide_refresh_due_at(connection, due->source, now_ms);
  if (!targets) return std::unexpected(targets.error());
  auto next = targets->target_count > 0 ? Result<std::int64_t>{now_ms + kRefreshCooldownMs}
                                        : idle_refresh_due(true, now_ms);
  if (!next) return std::unexpected(next.error());
  // The idle branch has been validated already; this covers the cooldown branch. It comes before
  // the write, so an invalid time records nothing.
  if (auto valid = validate_guide_instant(*next); !valid) return std::unexpected(valid.error());
  if (auto recorded = record_attempt_row(connection, due->source, now_ms); !recorded) {
    return std::unexpected(recorded.error());
  }
  // The last point at which a refusal can still undo the attempt, since returning here leaves the
  // transaction uncommitted.
  if (auto admitted = check(); !admitted) return std::unexpected(admitted.error());
  if (auto done = guide_db_result(transaction->commit()); !done) return std::unexpected(done.error());
  return RecordedRefreshAttempt{std::move(due->source), *next, true};
}

// Takes now_ms as the base where the stored path takes the update time or the last attempt, and
// reads stops from the parsed guide only.
Result<std::int64_t> assess_refresh_coverage(Connection& connection, const GuideSource& source,
                                             const ParsedGuide& guide, std::int64_t now_ms,
                                             const std::atomic<bool>& cancel) {
  auto on = read_automatic_guide_updates(connection);
  if (!on) return std::unexpected(on.error());
  auto idle = idle_refresh_due(*on, now_ms);
  if (!idle) return std::unexpected(idle.error());
  if (cancel.load(std::memory_order_acquire)) return fail("canceled");
  auto present = catalog_tables_present(connection);
  if (!present) return std::unexpected(present.error());
  if (!*present) return *idle;
  auto targets = read_target_table(connection, source.id, cancel);
  if (!targets) return std::unexpected(targets.error());
  for (const auto& program : guide.programs) {
    if (cancel.load(std::memory_order_acquire)) return fail("canceled");
    const auto target = targets->find(program.channel_id);
    // Channels that are not targets and programmes without a stop are passed over before
    // validation, so a bad end on an unmapped channel does not fail the refresh.
    if (target == targets->end() || !program.stop_ms) continue;
    if (!validate_guide_instant(*program.stop_ms) || *program.stop_ms <= program.start_ms) {
      return fail("guide-invalid-program-end");
    }
    // The first stop seen seeds the maximum, and programmes may come in any order.
    target->second = std::max(target->second.value_or(*program.stop_ms), *program.stop_ms);
  }
  auto cooldown = cooldown_after(now_ms);
  if (!cooldown) return std::unexpected(cooldown.error());
  if (targets->empty()) return *idle;
  std::optional<std::int64_t> earliest;
  bool every_stop_known = true;
  for (const auto& [id, stop] : *targets) {
    // One target without a stop settles the result, so the remaining ones need not be looked at.
    if (!stop) {
      every_stop_known = false;
      break;
    }
    earliest = std::min(earliest.value_or(*stop), *stop);
  }
  // Passing now_ms as the wanted time yields the cooldown, because it lies an hour before it. The
  // earliest stop is set when every stop is known, as the map is not empty here. Latest stops of 5
  // h and 2 h 30 min after now give 2 h 15 min.
  return clamp_due(every_stop_known ? before_lead(*earliest) : now_ms, *idle, *cooldown);
}

}  // namespace zorvex::guide
