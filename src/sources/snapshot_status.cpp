/*
 * Reads a source's snapshot state and picks the entries whose last stream check no longer counts.
 * Both public reads validate their arguments and ask the interrupt check before opening a read
 * snapshot, and make all their queries inside it, so the revision and the rows belong to one
 * database state. The listing compares the caller's revision with the stored one, resolves the
 * permission from the stored definition, and then steps a query that compares each entry's
 * recorded check with its current content, address and permission. Pages are bounded by rows and
 * by serialized bytes, and the last ordinal kept is the cursor for the next call.
 */
#include "sources/snapshot_status.h"

#include <array>
#include <string>

#include "catalog/checkpoint_revision.h"
#include "common/desktop_platform.h"
#include "common/json/writer.h"
#include "common/record.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::map_sqlite_failed;

// Upper bound for a request's now_ms; it also keeps the later cast to a signed 64-bit value from
// overflowing.
constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::uint64_t kPageRowLimit = 64;
constexpr std::size_t kPageByteLimit = 1'047'552;  // 1 MiB less room for the page's frame

// Profiles are compared as whole strings and the budget inside is not parsed, so a new budget
// needs its own entry here.
constexpr std::array<std::string_view, 3> kObserverProfiles = {
    "reachability-v3/native-media-resources-v1/max-20000/sequential",
    "reachability-v3/native-media-resources-v1/max-45000/sequential",
    "reachability-v3/native-media-resources-v1/max-60000/sequential",
};

// Builds the query for due entries. Any one reason is enough, because the conditions are joined
// with OR. The NULL tests are spelled out since a comparison with NULL is not true in SQL, and a
// never-checked entry would otherwise be left out.
std::string due_entries_sql(bool content_column) {
  // Without the column nothing shows which content was checked, so the constant 1 makes each
  // available entry after the cursor due. Naming a column that does not exist would make the
  // prepare fail.
  const std::string content =
      content_column ? "checked_content_hash IS NULL OR checked_content_hash<>content_hash" : "1";
  // ?5, ?6 and ?8 are cutoff times, not durations: a check at or before its cutoff has expired.
  // Verdicts other than the two positive ones use ?8 when the definite-failure condition holds and
  // ?6 otherwise.
  return "SELECT entry_id,ordinal,content_hash,address_hash,channel FROM source_snapshot_entry WHERE source_id=?1 AND "
         "available=1 AND ordinal>?2 AND (" +
         content +
         " OR check_ms IS NULL OR check_permission IS NULL OR check_address IS NULL OR check_verdict IS NULL OR "
         "check_ms>?3 OR check_permission<>?4 OR check_address<>address_hash OR (check_verdict IN('Reachable',"
         "'PlayedHere') AND check_ms<=?5) OR (check_verdict NOT IN('Reachable','PlayedHere') AND check_ms<=CASE WHEN " +
         std::string(kDefiniteFailureCondition) + " THEN ?8 ELSE ?6 END)) ORDER BY ordinal LIMIT ?7";
}

// Returns the latest check time that counts as expired. With now 1000 and ttl 400 that is 600;
// with now 400 and ttl 1000 it is 0, where a plain unsigned subtraction would wrap to a huge
// value.
std::int64_t saturating_age(std::uint64_t now, std::uint64_t ttl) {
  return static_cast<std::int64_t>(now > ttl ? now - ttl : 0);
}

// Callers may shorten the lifetimes but not extend them past the constants. The bounds on the
// clock and the ordinal also make the signed casts in read_due_page lossless.
Result<void> check_request(const SnapshotChecksRequest& request) {
  if (request.limit < 1 || request.limit > kPageRowLimit || request.now_ms > kMaxSafeInteger ||
      request.positive_ttl_ms > kPositiveTtlMs || request.retry_after_ms > kRetryAfterMs ||
      request.definite_failure_ttl_ms > kDefiniteFailureTtlMs ||
      (request.after_ordinal && *request.after_ordinal > static_cast<std::uint64_t>(kSnapshotOrdinalMax))) {
    return fail("source-snapshot-invalid");
  }
  return {};
}

// Steps the due entries into a page within its row and byte limits.
Result<SnapshotCheckPage> read_due_page(Connection& connection, const SnapshotChecksRequest& request,
                                        const std::string& permission, const database::InterruptCheck& check) {
  auto content_column = checked_content_column_exists(connection);
  if (!content_column) return std::unexpected(content_column.error());
  auto statement = connection.prepare(due_entries_sql(*content_column));
  if (!statement) return database::storage_failure(statement.error());
  // The query asks for ordinals strictly greater than this value, so the first page needs -1; 0
  // would skip the entry at ordinal 0.
  const std::int64_t after = request.after_ordinal ? static_cast<std::int64_t>(*request.after_ordinal) : -1;
  // Values are listed in parameter order ?1 to ?8, so the definite-failure cutoff comes last. One
  // row more than the limit is requested: with limit 64 and 65 due entries, the 65th row proves
  // that more remain.
  if (auto bound = statement->bind_all(
          {std::string_view(request.source_id), after, static_cast<std::int64_t>(request.now_ms),
           std::string_view(permission), saturating_age(request.now_ms, request.positive_ttl_ms),
           saturating_age(request.now_ms, request.retry_after_ms), static_cast<std::int64_t>(request.limit + 1),
           saturating_age(request.now_ms, request.definite_failure_ttl_ms)});
      !bound) {
    return database::storage_failure(bound.error());
  }
  SnapshotCheckPage page;
  std::size_t bytes = 0;
  while (true) {
    auto row = statement->step();
    if (!row) return database::storage_failure(row.error());
    // The only place that sets exhausted. If exactly 64 entries are due at limit 64, the 65th step
    // finds no row and the page still reports the end; leaving through either limit below keeps it
    // false.
    if (!*row) {
      page.exhausted = true;
      break;
    }
    // Asked once per row, so a long page can be interrupted partway.
    if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
    auto entry_id = statement->column_text(0);
    auto ordinal = statement->column_int(1);
    auto content_hash = statement->column_text(2);
    auto address_hash = statement->column_text(3);
    auto channel_text = statement->column_text(4);
    if (!entry_id || !ordinal || !content_hash || !address_hash || !channel_text) {
      return database::storage_failure(!entry_id ? entry_id.error() : !ordinal ? ordinal.error()
                                       : !content_hash ? content_hash.error() : !address_hash ? address_hash.error()
                                                                                              : channel_text.error());
    }
    // Checked before the cast below, which would turn a negative ordinal into a very large
    // unsigned one.
    if (*ordinal < 0 || *ordinal > kSnapshotOrdinalMax) return fail("source-snapshot-invalid");
    // Unreadable channel JSON fails the whole page instead of being skipped.
    auto channel = record::read_text<bj::value>(*channel_text);
    if (!channel) return fail("source-snapshot-invalid");
    SnapshotCheckRow entry{std::move(*entry_id),     static_cast<std::uint64_t>(*ordinal), std::move(*content_hash),
                           std::move(*address_hash), permission,                           std::move(*channel)};
    // The row is serialized just to measure it, since the byte limit applies to the written form.
    const std::string serialized = record::write_text(entry);
    if (page.rows.size() >= request.limit) break;
    // The extra byte leaves room for a separator between rows. A row that would cross the limit is
    // not added, so the next page starts with it.
    bytes += serialized.size() + 1;
    if (bytes > kPageByteLimit) break;
    page.rows.push_back(std::move(entry));
  }
  // The cursor comes from the last row kept, not the last row read, so a row dropped by a limit is
  // read again. An empty page has no cursor.
  if (!page.rows.empty()) page.after_ordinal = page.rows.back().ordinal;
  return page;
}

}  // namespace

bool is_reachability_profile(std::string_view profile) {
  return std::ranges::find(kObserverProfiles, profile) != kObserverProfiles.end();
}

Result<void> check_runtime_profile(std::string_view platform, std::string_view observer_profile) {
  if (platform != kDesktopPlatform || !is_reachability_profile(observer_profile)) {
    return fail("source-snapshot-runtime-profile-invalid");
  }
  return {};
}

// Works on the caller's connection, so the stage is seen in the same transaction as the counts
// around it.
Result<SourceSnapshotState> read_staging_state(Connection& connection, std::string_view stage_id) {
  auto stage = read_snapshot_stage(connection, stage_id);
  if (!stage) return std::unexpected(stage.error());
  return snapshot_state_from_stage(*stage);
}

Result<SourceSnapshotStatus> read_source_snapshot_status(const database::ReadyStorage& storage,
                                                         std::string_view source_id,
                                                         const database::InterruptCheck& check) {
  if (auto checked = check_snapshot_text(source_id, 256); !checked) return std::unexpected(checked.error());
  if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
  return database::run_read_snapshot<SourceSnapshotStatus>(
      storage, database::kLongBusySeconds, [&](Connection& c) -> Result<SourceSnapshotStatus> {
        // The answer for a source without a snapshot: revision "0" and no entries. It is returned
        // unchanged when the snapshot namespace is absent, which is not an error here.
        SourceSnapshotStatus status{1, std::string(source_id), "0", 0, 0, std::nullopt};
        auto present = read_snapshot_namespace(c);
        if (!present) return std::unexpected(present.error());
        if (!*present) return status;
        auto revision = read_snapshot_revision(c, source_id);
        if (!revision) return std::unexpected(revision.error());
        status.source_revision = std::to_string(*revision);
        auto counts = map_sqlite_failed(database::count_snapshot_entries(c, source_id));
        if (!counts) return std::unexpected(counts.error());
        status.total = static_cast<std::uint64_t>(std::get<0>(*counts));
        status.missing = static_cast<std::uint64_t>(std::get<1>(*counts));
        auto stage_id = database::read_stage_id(c, source_id);
        // A missing row just means that no stage is being built; any other failure is passed on.
        if (stage_id) {
          auto staging = read_staging_state(c, *stage_id);
          if (!staging) return std::unexpected(staging.error());
          status.staging = std::move(*staging);
        } else if (stage_id.error().kind != database::SqliteFailure::Kind::NoRow) {
          return database::storage_failure(stage_id.error());
        }
        if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
        return status;
      });
}

Result<SnapshotCheckPage> list_unchecked_snapshot_entries(const database::ReadyStorage& storage,
                                                          const SnapshotChecksRequest& request,
                                                          const database::InterruptCheck& check) {
  if (auto valid = check_request(request); !valid) return std::unexpected(valid.error());
  if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
  return database::run_read_snapshot<SnapshotCheckPage>(
      storage, database::kLongBusySeconds, [&](Connection& c) -> Result<SnapshotCheckPage> {
        if (auto present = read_snapshot_namespace(c); !present) return std::unexpected(present.error());
        auto current = read_snapshot_revision(c, request.source_id);
        if (!current) return std::unexpected(current.error());
        // Both revisions are compared as numbers. A mismatch refuses the page, because a cursor
        // taken at one revision need not fit the entries of another.
        auto expected = catalog::parse_checkpoint_revision(request.expected_source_revision);
        if (!expected) return std::unexpected(expected.error());
        if (*current != *expected) return fail("source-snapshot-revision-stale");
        // A source that was never promoted can pass the comparison above with revision 0; it then
        // fails here, having no stored definition.
        auto definition_text = map_sqlite_failed(database::read_snapshot_definition(c, request.source_id));
        if (!definition_text) return std::unexpected(definition_text.error());
        auto definition = record::read_text<bj::value>(*definition_text);
        if (!definition) return fail("source-snapshot-invalid");
        // Resolved once, before the rows are read: the query compares it with each entry's
        // check_permission, and each listed row carries a copy.
        auto permission = resolve_source_permission(c, *definition, request.platform, request.observer_profile);
        if (!permission) return std::unexpected(permission.error());
        auto page = read_due_page(c, request, *permission, check);
        if (!page) return page;
        if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
        page->source_revision = std::to_string(*current);
        return page;
      });
}

}  // namespace zorvex::sources
