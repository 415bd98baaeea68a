// Statement and single-row query helpers. Each small read of the storage code is a named helper
// owning its statement text and the declared types of its values; it runs on a connection the
// caller holds (usually inside the caller's transaction), takes no lock and maps no error: the
// caller turns a SqliteFailure into its area's code. A missing row is its own failure kind
// (SqliteFailure::Kind::NoRow), so a caller can treat it as absence where that is meaningful.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "database/sqlite.h"

namespace zorvex::database {

// Prepares `sql` (exactly one statement), binds `params` (their count must equal the
// placeholders, else nothing runs), steps once and reads the first row's columns by the declared
// types. Errors: Storage, NoRow, InvalidColumnType, InvalidUtf8, ParameterCountMismatch,
// MultipleStatements.
template <class... Ts>
SqlResult<std::tuple<Ts...>> query_row(Connection& connection, std::string_view sql,
                                       const std::vector<Param>& params = {}) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(params); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SqliteFailure{SqliteFailure::Kind::NoRow, 0, -1, "no row"});
  std::tuple<SqlResult<Ts>...> columns;
  int index = 0;
  std::apply([&](auto&... column) {
    ((column = ColumnReader<Ts>::read(*statement, index++)), ...);
  }, columns);
  std::optional<SqliteFailure> failure;
  std::apply([&](auto&... column) {
    ((!failure && !column ? void(failure = column.error()) : void()), ...);
  }, columns);
  if (failure) return std::unexpected(*failure);
  return std::apply([](auto&... column) { return std::tuple<Ts...>(std::move(*column)...); },
                    columns);
}

// query_row of a single column, returned bare.
template <class T>
SqlResult<T> query_value(Connection& connection, std::string_view sql,
                         const std::vector<Param>& params = {}) {
  auto row = query_row<T>(connection, sql, params);
  if (!row) return std::unexpected(row.error());
  return std::move(std::get<0>(*row));
}

// One statement that changes rows. Returns the number of rows changed.
// Errors: ParameterCountMismatch, RowsReturned, MultipleStatements, Storage.
SqlResult<std::int64_t> execute_with_params(Connection& connection, std::string_view sql,
                                            const std::vector<Param>& params);

// Runs a prepared statement that changes rows with `params` (bind, step, reset), leaving it
// ready for the next run, so one preparation serves a whole loop of writes.
// Errors: ParameterCountMismatch, RowsReturned, Storage.
SqlResult<void> run_prepared(Statement& statement, const std::vector<Param>& params);

// Every row's first column as text, in the order the query returns them.
// Errors: Storage, InvalidColumnType, InvalidUtf8, MultipleStatements.
SqlResult<std::vector<std::string>> query_text_column(Connection& connection,
                                                      std::string_view sql);

// "COMMIT"; when it fails the transaction is rolled back (that failure discarded) and the
// commit's failure returned, so no transaction stays open.
SqlResult<void> commit_and_finish(Connection& connection);

// Whether the main database has a table of that name (tables created on first use by their
// writer are read as empty while missing).
SqlResult<bool> table_exists(Connection& connection, std::string_view name);

// The named helpers. A value of `metadata` comes from its singleton row.
SqlResult<std::int64_t> read_user_version(Connection& c);
SqlResult<std::int64_t> read_page_size(Connection& c);
SqlResult<std::int64_t> read_page_count(Connection& c);
SqlResult<std::int64_t> count_foreign_key_violations(Connection& c);
SqlResult<std::string> read_quick_check(Connection& c);  // first row only
SqlResult<bool> account_exists(Connection& c, std::string_view account_id);

// Source snapshots and activation.
SqlResult<std::int64_t> count_other_snapshot_sources(Connection& c, std::string_view source_id);
SqlResult<std::string> read_stage_id(Connection& c, std::string_view source_id);
SqlResult<std::tuple<std::int64_t, std::int64_t>> count_snapshot_entries(
    Connection& c, std::string_view source_id);
SqlResult<std::string> read_snapshot_definition(Connection& c, std::string_view source_id);
SqlResult<std::tuple<std::int64_t, std::int64_t>> read_snapshot_carry_totals(
    Connection& c, std::string_view source_id, std::string_view stage_id);
SqlResult<std::int64_t> read_stage_new_entry_bytes(Connection& c, std::string_view stage_id,
                                                   std::string_view source_id);
SqlResult<std::tuple<std::int64_t, std::int64_t, std::int64_t>> count_stage_changes(
    Connection& c, std::string_view stage_id, std::string_view source_id, const Param& permission);
SqlResult<std::int64_t> count_snapshot_entries_dropped(Connection& c, std::string_view source_id,
                                                       std::string_view stage_id);

}  // namespace zorvex::database
