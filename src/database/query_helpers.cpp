/*
 * Runs small SQL statements on the caller's connection and hands failures back unmapped. Writes go
 * through run_prepared, and single-row reads through the query_row and query_value templates. The
 * snapshot reads match a source's stored entries with a staged set by entry_id, to count changes
 * and add up sizes. Each read is a statement of its own, so figures that must agree with each
 * other need one transaction held by the caller.
 */
#include "database/query_helpers.h"

namespace zorvex::database {

using std::int64_t;
using std::optional;
using std::string;
using std::string_view;
using std::tuple;

SqlResult<int64_t> execute_with_params(Connection& connection, string_view sql,
                                       const std::vector<Param>& params) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto ran = run_prepared(*statement, params); !ran) return std::unexpected(ran.error());
  // Read straight after the run, since another write on this connection would replace the count.
  return connection.changes();
}

SqlResult<void> run_prepared(Statement& statement, const std::vector<Param>& params) {
  if (auto bound = statement.bind_all(params); !bound) return std::unexpected(bound.error());
  // The step's outcome is kept and the statement reset before it is examined, so a failed step or
  // an unexpected row also leaves the statement ready to be bound again.
  auto row = statement.step();
  (void)statement.reset();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    // Only a statement that yields no row is accepted, so a SELECT or a RETURNING clause ends
    // here. Changes it has already made are not undone by this function.
    return std::unexpected(
        SqliteFailure{SqliteFailure::Kind::RowsReturned, 0, -1, "statement returned rows"});
  }
  return {};
}

SqlResult<std::vector<string>> query_text_column(Connection& connection, string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  // No rows gives an empty list, not NoRow. A failure part way drops the texts read so far.
  std::vector<string> texts;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return texts;
    auto text = statement->column_text(0);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
}

SqlResult<void> commit_and_finish(Connection& connection) {
  auto committed = connection.execute_batch("COMMIT");
  // A COMMIT that fails, for instance because the database is busy, can leave the transaction
  // open. The result was stored first, so the rollback cannot replace it.
  if (!committed) connection.rollback_if_open();
  return committed;
}

SqlResult<int64_t> read_user_version(Connection& c) {
  return query_value<int64_t>(c, "PRAGMA user_version");
}
SqlResult<int64_t> read_page_size(Connection& c) {
  return query_value<int64_t>(c, "PRAGMA page_size");
}
SqlResult<int64_t> read_page_count(Connection& c) {
  return query_value<int64_t>(c, "PRAGMA page_count");
}
SqlResult<int64_t> count_foreign_key_violations(Connection& c) {
  return query_value<int64_t>(c, "SELECT count(*) FROM pragma_foreign_key_check");
}
// quick_check answers a single "ok" or one row per problem, so the first row is enough to tell the
// two apart.
SqlResult<string> read_quick_check(Connection& c) {
  return query_value<string>(c, "PRAGMA quick_check");
}
// EXISTS yields a row holding 0 or 1 in either case, so a missing table reads as false and not as
// NoRow. Views do not count.
SqlResult<bool> table_exists(Connection& connection, std::string_view name) {
  return query_value<bool>(connection, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1)",
                           {Param(name)});
}

SqlResult<bool> account_exists(Connection& c, string_view account_id) {
  return query_value<bool>(c, "SELECT EXISTS(SELECT 1 FROM account_vault_meta_v1 WHERE id=?1)",
                           {account_id});
}

// UNION drops duplicates, so a source that is both stored and staged counts once: stored a and b,
// staged b and c, asked for a, gives 2.
SqlResult<int64_t> count_other_snapshot_sources(Connection& c, string_view source_id) {
  return query_value<int64_t>(
      c,
      "SELECT count(*) FROM (SELECT source_id FROM source_snapshot_source UNION SELECT source_id "
      "FROM source_snapshot_stage) WHERE source_id<>?1",
      {source_id});
}
SqlResult<string> read_stage_id(Connection& c, string_view source_id) {
  return query_value<string>(c, "SELECT id FROM source_snapshot_stage WHERE source_id=?1",
                             {source_id});
}
// Answers all entries and, second, the unavailable ones. Without rows sum is NULL, which coalesce
// turns into 0.
SqlResult<tuple<int64_t, int64_t>> count_snapshot_entries(Connection& c, string_view source_id) {
  return query_row<int64_t, int64_t>(
      c,
      "SELECT count(*),coalesce(sum(available=0),0) FROM source_snapshot_entry WHERE "
      "source_id=?1",
      {source_id});
}
SqlResult<string> read_snapshot_definition(Connection& c, string_view source_id) {
  return query_value<string>(
      c, "SELECT definition FROM source_snapshot_source WHERE source_id=?1", {source_id});
}
// Covers each stored entry, taking the staged channel text where there is one and the old text
// otherwise. The cast to BLOB makes length count bytes, not characters, and each entry adds one
// more. With "ab" restaged as "abcd" and "xyz" not staged, the answer is 2 entries and 5 + 4 = 9.
SqlResult<tuple<int64_t, int64_t>> read_snapshot_carry_totals(Connection& c,
                                                              string_view source_id,
                                                              string_view stage_id) {
  return query_row<int64_t, int64_t>(
      c,
      "SELECT count(*),coalesce(sum(length(CAST(coalesce(n.channel,o.channel) AS BLOB))+1),0) "
      "FROM source_snapshot_entry o LEFT JOIN source_snapshot_stage_entry n ON n.snapshot_id=?2 "
      "AND n.entry_id=o.entry_id WHERE o.source_id=?1",
      {source_id, stage_id});
}
// Counts only staged entries that have no stored counterpart, by the same byte rule, so adding it
// to the carry total counts no entry twice. The two ids come in the opposite order there, and both
// are string_view, so the compiler will not notice a swap.
SqlResult<int64_t> read_stage_new_entry_bytes(Connection& c, string_view stage_id,
                                              string_view source_id) {
  return query_value<int64_t>(
      c,
      "SELECT coalesce(sum(length(CAST(n.channel AS BLOB))+1),0) FROM "
      "source_snapshot_stage_entry n WHERE snapshot_id=?1 AND NOT EXISTS(SELECT 1 FROM "
      "source_snapshot_entry o WHERE o.source_id=?2 AND o.entry_id=n.entry_id)",
      {stage_id, source_id});
}
// Answers new, changed and unchanged entries of the stage. An entry stored as unavailable counts
// as changed even when its hash and permission agree. Of five staged entries, two not stored, one
// with another hash, one unavailable and one identical give 2, 2 and 1.
SqlResult<tuple<int64_t, int64_t, int64_t>> count_stage_changes(Connection& c,
                                                                 string_view stage_id,
                                                                 string_view source_id,
                                                                 const Param& permission) {
  return query_row<int64_t, int64_t, int64_t>(
      c,
      "SELECT coalesce(sum(o.entry_id IS NULL),0),coalesce(sum(o.entry_id IS NOT NULL AND "
      "(o.content_hash<>n.content_hash OR o.permission<>?3 OR o.available=0)),0),"
      "coalesce(sum(o.entry_id IS NOT NULL AND o.content_hash=n.content_hash AND "
      "o.permission=?3 AND o.available=1),0) FROM source_snapshot_stage_entry n LEFT JOIN "
      "source_snapshot_entry o ON o.source_id=?2 AND o.entry_id=n.entry_id WHERE "
      "n.snapshot_id=?1",
      {stage_id, source_id, permission});
}
// Entries already unavailable are left out, so they are not counted as dropped again. With a and b
// available, c unavailable and only a staged, the answer is 1.
SqlResult<int64_t> count_snapshot_entries_dropped(Connection& c, string_view source_id,
                                                  string_view stage_id) {
  return query_value<int64_t>(
      c,
      "SELECT count(*) FROM source_snapshot_entry o WHERE source_id=?1 AND available=1 AND NOT "
      "EXISTS(SELECT 1 FROM source_snapshot_stage_entry n WHERE n.snapshot_id=?2 AND "
      "n.entry_id=o.entry_id)",
      {source_id, stage_id});
}

}  // namespace zorvex::database
