/*
 * Computes the retention window around an instant and stores or reads the one-row record that
 * describes a source's last projection. The write derives its window from the scope's instant,
 * counts the stored programmes, hashes the interest and fingerprints the source before it touches
 * the record. The read gives back a subset of those columns and treats a missing table or row as
 * absence, not as a failure.
 */
#include "guide/guide_projection.h"

#include "database/query_helpers.h"
#include "database/schema.h"
#include "guide/guide_keys.h"
#include "guide/guide_rules.h"

namespace zorvex::guide {

Result<RetentionWindow> guide_retention_window(std::int64_t instant) {
  if (auto valid = validate_guide_instant(instant); !valid) return std::unexpected(valid.error());
  // C++ division truncates toward zero, so negative instants need the step down below. For -1 the
  // quotient is 0 and the remainder -1, which makes day -1: the anchor is -86,400,000, the start
  // -93,600,000 and the end 604,800,000.
  std::int64_t day = instant / kDayMs;
  if (instant % kDayMs < 0) --day;  // before 1970: the start of its own day
  RetentionWindow window{day * kDayMs, day * kDayMs - kWindowLeadMs, day * kDayMs + kWindowLengthMs};
  // An instant near either edge of the guide range can be valid while its window reaches past that
  // edge, so both ends are tested again.
  if (!validate_guide_instant(window.start) || !validate_guide_instant(window.end)) {
    return fail("guide-invalid-instant");
  }
  return window;
}

Result<void> create_guide_projection_table(database::Connection& connection) {
  return guide_db_result(connection.execute_batch(database::schema::kGuideProjectionTable));
}

Result<std::optional<ProjectionSummary>> read_guide_projection_summary(database::Connection& connection,
                                                                       std::string_view source_id) {
  // Asked first because selecting from a missing table would be an SQL error, which could not be
  // told apart from a real storage failure.
  auto exists = guide_db_result(database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name='guide_projection_v1')"));
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::nullopt;
  auto row = database::query_row<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                 std::int64_t, bool>(
      connection,
      "SELECT policy_version,window_start_ms,window_end_ms,input_channels,input_programs,retained_programs,"
      "identity_complete FROM guide_projection_v1 WHERE source_id=?1",
      {source_id});
  if (!row && row.error().kind == database::SqliteFailure::Kind::NoRow) return std::nullopt;
  if (!row) return std::unexpected(guide_db_error(row.error()));
  // Fills the struct by position, so the selected columns, the template types above and the fields
  // of ProjectionSummary must keep the same order.
  return std::apply([](auto... values) { return std::optional<ProjectionSummary>(ProjectionSummary{values...}); },
                    *row);
}

Result<void> upsert_guide_projection(database::Connection& connection, const RetentionScope& scope,
                                     const RetainedGuide& retained, std::int64_t published_revision) {
  auto window = guide_retention_window(scope.instant);
  if (!window) return std::unexpected(window.error());
  // Counts the rows in the table and not the programmes in `retained`, so the record reflects what
  // the connection sees at this moment.
  auto stored = guide_db_result(database::query_value<std::int64_t>(
      connection, "SELECT count(*) FROM guide_program WHERE guide_source_id=?1", {scope.source.id}));
  if (!stored) return std::unexpected(stored.error());
  auto interest = guide_interest_hash(retained.interest);
  if (!interest) return std::unexpected(interest.error());
  auto fingerprint = source_fingerprint_of(scope.source);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // The policy version is the literal 1 in both the insert and the update branch; change them
  // together. The literal takes the second column, so from there on parameter numbers trail column
  // positions by one: ?2 is the third column.
  auto written = guide_db_result(database::execute_with_params(
                             connection,
                             "INSERT INTO guide_projection_v1 VALUES(?1,1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) "
                             "ON CONFLICT(source_id) DO UPDATE SET policy_version=1,"
                             "published_revision=excluded.published_revision,anchor_ms=excluded.anchor_ms,"
                             "window_start_ms=excluded.window_start_ms,window_end_ms=excluded.window_end_ms,"
                             "interest_hash=excluded.interest_hash,authority_stamp=excluded.authority_stamp,"
                             "source_fingerprint=excluded.source_fingerprint,"
                             "input_channels=excluded.input_channels,input_programs=excluded.input_programs,"
                             "retained_programs=excluded.retained_programs,"
                             "identity_complete=excluded.identity_complete",
                             {std::string_view(scope.source.id), published_revision, window->anchor, window->start,
                              window->end, std::string_view(*interest), std::string_view(retained.authority_stamp),
                              std::string_view(*fingerprint), static_cast<std::int64_t>(retained.channels.size()),
                              retained.input_programs, *stored,
                              static_cast<std::int64_t>(retained.identity_complete ? 1 : 0)}));
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace zorvex::guide
