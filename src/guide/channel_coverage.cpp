/*
 * Measures how much of a time window the stored programmes of one channel cover, with cancellation
 * and work limits around the reads. A request is checked first, then a progress hook is put on the
 * connection, and one transaction compares the source's revisions with the request before the
 * programme rows are swept in start order. The ChannelCoverage passed along starts without numbers
 * and is filled as the checks pass, so an early return still carries what was learnt. The hook
 * shares two flags with its caller, and these outrank whatever the interrupted reads returned.
 */
#include "guide/channel_coverage.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "database/guide_schema.h"
#include "database/query_helpers.h"
#include "database/sql_hooks.h"
#include "discovery/text_scan.h"
#include "guide/guide_rules.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::Param;

// The programme rows of the window in start order: those that end after its start, and those
// without an end that start inside it. The index is named so a database without it fails
// instead of scanning the whole table.
constexpr std::string_view kWindowPrograms =
    "SELECT start_ms,stop_ms FROM guide_program INDEXED BY guide_program_channel_time\n"
    "         WHERE guide_source_id=?1 AND channel_id=?2 AND start_ms<?4\n"
    "         AND ((stop_ms IS NOT NULL AND stop_ms>?3) OR (stop_ms IS NULL AND start_ms>=?3))\n"
    "         ORDER BY start_ms,ordinal LIMIT 4097";

// Not blank, within `max_bytes`, and no C0 or C1 control character (tab and line ends included).
Result<void> check_coverage_text(std::string_view text, std::size_t max_bytes) {
  // UTF-8 is checked before the loop, so the loop can decode one code point at a time. The limit
  // counts bytes, not characters.
  if (text.empty() || text.size() > max_bytes || !discovery::is_valid_utf8(text)) return fail("guide-invalid-field");
  bool blank = true;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = discovery::next_code_point(text.substr(at));
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fail("guide-invalid-field");
    blank = blank && database::is_guide_white_space(c);
    at += length;
  }
  if (blank) return fail("guide-invalid-field");
  return {};
}

// The order decides the error code: an instant out of range is reported as such even when the
// window is also too long. It also means that the subtraction in the bounds test works on instants
// already checked.
Result<void> check_coverage_request(const CoverageRequest& request) {
  if (auto valid = check_coverage_text(request.source_id, 256); !valid) return valid;
  if (auto valid = check_coverage_text(request.xmltv_channel_id, 16'384); !valid) return valid;
  if (auto valid = validate_guide_instant(request.start_ms); !valid) return valid;
  if (auto valid = validate_guide_instant(request.end_ms); !valid) return valid;
  const bool bounded = request.end_ms > request.start_ms && request.end_ms - request.start_ms <= kCoverageMaxWindowMs &&
                       request.schema_version == 1 && request.expected_source_revision >= 0 &&
                       request.expected_published_revision >= 0;
  if (!bounded) return fail("guide-invalid-query-bounds");
  return {};
}

// The programme sweep from the window's start: gaps where the next programme starts past the
// covered prefix, the covered prefix extended by each programme's end. Answers false when the
// window holds more programmes than a request may look at.
struct Sweep {
  // Everything in the window before this point is already counted as covered or as a gap; it never
  // moves back.
  std::int64_t cursor = 0;
  std::int64_t covered = 0;
  std::int64_t rows = 0;
  std::int64_t unknown_ends = 0;
  std::int64_t gap_count = 0;
  std::vector<CoverageGap> gaps;
};

// Needs the rows in ascending start order, since a gap once recorded is never reopened. With the
// cursor at 100, a programme [150,300) records the gap [100,150), adds 150 and moves the cursor to
// 300; then [200,350) adds 50, and [210,320) adds nothing because it ends before the cursor.
Result<void> sweep_program(Sweep& sweep, const CoverageRequest& request, std::int64_t start,
                           std::optional<std::int64_t> stop) {
  if (auto valid = validate_guide_instant(start); !valid) return valid;
  ++sweep.rows;
  // A programme without an end leaves the cursor alone, so its time can still be reported as a
  // gap.
  if (!stop) {
    ++sweep.unknown_ends;
    return {};
  }
  if (auto valid = validate_guide_instant(*stop); !valid) return valid;
  // A bad stored end fails the whole assessment; skipping the row could report a false gap.
  if (*stop <= start) return fail("guide-invalid-program-end");
  const std::int64_t from = std::max(start, request.start_ms);
  const std::int64_t to = std::min(*stop, request.end_ms);
  if (from > sweep.cursor) record_coverage_gap(sweep.gaps, sweep.gap_count, sweep.cursor, from);
  if (to > sweep.cursor) {
    sweep.covered += to - std::max(sweep.cursor, from);
    sweep.cursor = to;
  }
  return {};
}

// Fills `coverage` from the window's programmes; a window over the programme limit leaves it
// "work-limit" with its revisions and no numbers.
Result<void> sweep_window(Connection& connection, const CoverageRequest& request, const CoverageCancelled& cancelled,
                          ChannelCoverage& coverage) {
  auto rows = connection.prepare(kWindowPrograms);
  if (!rows) return std::unexpected(guide_db_error(rows.error()));
  if (auto bound = rows->bind_all({Param{request.source_id}, Param{request.xmltv_channel_id}, Param{request.start_ms},
                                   Param{request.end_ms}});
      !bound) {
    return std::unexpected(guide_db_error(bound.error()));
  }
  // Starting at the window's start makes the time before the first programme a gap, and with no
  // rows leaves the whole window as one.
  Sweep sweep{.cursor = request.start_ms};
  for (;;) {
    auto more = rows->step();
    if (!more) return std::unexpected(guide_db_error(more.error()));
    if (!*more) break;
    if (auto go = check_coverage_cancel(cancelled); !go) return go;
    // The statement asks for one row more than the limit: 4,096 rows are assessed, and meeting the
    // 4,097th gives up. The sums so far stay in the local sweep and are dropped.
    if (sweep.rows == kCoverageMaxPrograms) {
      coverage.reason = "work-limit";
      return {};
    }
    auto start = rows->column_int(0);
    auto stop = database::ColumnReader<std::optional<std::int64_t>>::read(*rows, 1);
    if (!start) return std::unexpected(guide_db_error(start.error()));
    if (!stop) return std::unexpected(guide_db_error(stop.error()));
    if (auto swept = sweep_program(sweep, request, *start, *stop); !swept) return swept;
  }
  if (auto go = check_coverage_cancel(cancelled); !go) return go;
  if (sweep.cursor < request.end_ms) record_coverage_gap(sweep.gaps, sweep.gap_count, sweep.cursor, request.end_ms);
  // Numbers are set only once all rows are swept. Here covered_ms plus the length of all gaps,
  // kept or not, equals the window's length.
  coverage.status = "assessed";
  coverage.reason.reset();
  coverage.covered_ms = sweep.covered;
  coverage.gap_count = sweep.gap_count;
  coverage.gaps_complete = sweep.gap_count <= static_cast<std::int64_t>(kCoverageKeptGaps);
  coverage.gaps = std::move(sweep.gaps);
  coverage.unknown_end_count = sweep.unknown_ends;
  return {};
}

// The source's state against the request; answers whether the channel's programmes are to be
// read, having set the reason otherwise.
Result<bool> check_published_state(Connection& connection, const CoverageRequest& request,
                                   ChannelCoverage& coverage) {
  // A missing row is an answer, while any other database failure is an error.
  auto stored = database::query_row<std::int64_t, std::optional<std::int64_t>>(
      connection, "SELECT revision,published_revision FROM guide_source WHERE id=?1", {Param{request.source_id}});
  if (!stored && stored.error().kind == database::SqliteFailure::Kind::NoRow) {
    coverage.reason = "source-missing";
    return false;
  }
  if (!stored) return std::unexpected(guide_db_error(stored.error()));
  const auto [revision, published] = *stored;
  if (revision < 0 || (published && *published < 0)) return fail("guide-invalid-stored-revision");
  coverage.source_revision = revision;
  if (!published) {
    coverage.reason = "source-stale";
    return false;
  }
  coverage.published_revision = published;
  // Matching the request is not enough: stored 2 and published 1, both expected, is still stale
  // because the two differ.
  if (revision != request.expected_source_revision || *published != request.expected_published_revision ||
      revision != *published) {
    coverage.reason = "source-stale";
    return false;
  }
  auto channel = guide_db_result(database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM guide_channel WHERE guide_source_id=?1 AND id=?2)",
      {Param{request.source_id}, Param{request.xmltv_channel_id}}));
  if (!channel) return std::unexpected(channel.error());
  if (!*channel) coverage.reason = "channel-missing";
  return *channel;
}

// Relies on the defaults for the rest: not assessed, no reason, no revisions and no numbers.
ChannelCoverage unassessed(const CoverageRequest& request) {
  ChannelCoverage coverage;
  coverage.start_ms = request.start_ms;
  coverage.end_ms = request.end_ms;
  return coverage;
}

}  // namespace

Result<void> check_coverage_cancel(const CoverageCancelled& cancelled) {
  if (cancelled && cancelled()) return fail("guide-cancelled");
  return {};
}

void record_coverage_gap(std::vector<CoverageGap>& gaps, std::int64_t& gap_count, std::int64_t start_ms,
                         std::int64_t end_ms) {
  ++gap_count;
  if (gaps.size() < kCoverageKeptGaps) gaps.push_back({start_ms, end_ms});
}

Result<ChannelCoverage> channel_schedule_coverage(Connection& connection, const CoverageRequest& request,
                                                  const CoverageCancelled& cancelled) {
  // One transaction makes the revisions, the channel and the programmes come from the same
  // snapshot; otherwise a write between the statements could mix two states.
  auto transaction = begin_guide_transaction(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(transaction.error());
  ChannelCoverage coverage = unassessed(request);
  auto readable = check_published_state(connection, request, coverage);
  if (!readable) return std::unexpected(readable.error());
  if (*readable) {
    if (auto swept = sweep_window(connection, request, cancelled, coverage); !swept) {
      return std::unexpected(swept.error());
    }
  }
  if (auto go = check_coverage_cancel(cancelled); !go) return std::unexpected(go.error());
  if (auto committed = guide_db_result(transaction->commit()); !committed) return std::unexpected(committed.error());
  return coverage;
}

Result<ChannelCoverage> assess_channel_coverage(Connection& connection, const CoverageRequest& request,
                                                const CoverageCancelled& cancelled) {
  if (auto valid = check_coverage_request(request); !valid) return std::unexpected(valid.error());
  if (auto go = check_coverage_cancel(cancelled); !go) return std::unexpected(go.error());
  bool was_cancelled = false;
  bool exhausted = false;
  std::int64_t steps = 0;
  auto assessed = [&] {
    // Called about once per 1,000 database steps; true interrupts the running statement. The 256th
    // call reaches 256,000 and ends the work. The hook object lives only inside this lambda, so it
    // is gone before the flags are read.
    const database::ProgressHook budget(connection, 1000, [&] {
      // Once tripped it stays tripped, without asking for cancellation again.
      if (was_cancelled || exhausted) return true;
      if (cancelled && cancelled()) return was_cancelled = true;
      steps += 1000;
      if (steps >= kCoverageStepBudget) return exhausted = true;
      return false;
    });
    return channel_schedule_coverage(connection, request, cancelled);
  }();
  // An interrupted statement comes back as a database error, so the flags decide before the
  // assessed result is looked at.
  if (was_cancelled) return fail("guide-cancelled");
  if (auto go = check_coverage_cancel(cancelled); !go) return std::unexpected(go.error());
  // Built afresh, so unlike the answer for too many rows it has no revisions.
  if (exhausted) {
    ChannelCoverage limited = unassessed(request);
    limited.reason = "work-limit";
    return limited;
  }
  return assessed;
}

}  // namespace zorvex::guide
