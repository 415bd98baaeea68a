/*
 * Carries SQL from text to typed values over SQLite's handles. `Connection::prepare` yields a
 * `Statement`, which is bound with `bind_all`, advanced with `step` and read through the column
 * readers while a row is current; `reset` comes before binding again. A `Statement` owns its
 * prepared handle but only borrows the connection's, for error details. `Transaction` keeps no
 * committed flag and relies on the connection's autocommit state. Failures reported by SQLite pass
 * through `storage_failure`, those found by the checks here mostly through `kind_failure`.
 */
#include "database/sqlite.h"

#include <sqlite3.h>

#include <cstring>

namespace zorvex::database {
namespace {

// The message belongs to the handle's most recent call, so this has to run before anything else
// uses the handle. Without a handle, the generic text for the code is used.
SqliteFailure storage_failure(sqlite3* handle, int code) {
  const char* message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
  return SqliteFailure{SqliteFailure::Kind::Storage, code, -1, message ? message : ""};
}

SqliteFailure kind_failure(SqliteFailure::Kind kind, int column, std::string message) {
  return SqliteFailure{kind, 0, column, std::move(message)};
}

}  // namespace

// Decodes each sequence to its code point, then checks the value against the smallest one its
// length may encode.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    std::uint32_t code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2, minimum = 0x80, code = byte & 0x1Fu;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3, minimum = 0x800, code = byte & 0x0Fu;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4, minimum = 0x10000, code = byte & 0x07u;
    } else {
      // A continuation byte in lead position (0x80 to 0xBF) or a lead from 0xF8 up.
      return false;
    }
    // Catches a sequence cut off by the end of the text and keeps the loop below within bounds.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      code = (code << 6) | (next & 0x3Fu);
    }
    // C0 80 decodes to 0, below its minimum of 0x80, and is refused as overlong; ED A0 80 decodes
    // to 0xD800, a surrogate.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

SqlResult<Connection> Connection::open(const std::filesystem::path& path, Mode mode) {
  sqlite3* handle = nullptr;
  const int access = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY
                     : mode == Mode::Create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                            : SQLITE_OPEN_READWRITE;
  // NOMUTEX drops SQLite's own lock on the connection, so two threads must not use it at the same
  // time.
  const int flags = access | SQLITE_OPEN_NOMUTEX;
  const int status = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (status != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the error and must be closed; the
    // failure is therefore built before the close. If no handle could be allocated, `status` is
    // the code to report.
    auto failure = storage_failure(handle, sqlite3_extended_errcode(handle));
    if (!handle) failure.sqlite_code = status;
    sqlite3_close_v2(handle);
    return std::unexpected(failure);
  }
  // From here SQLite's calls return extended codes, such as 517 (SQLITE_BUSY_SNAPSHOT) instead of
  // plain 5 (SQLITE_BUSY).
  sqlite3_extended_result_codes(handle, 1);
  return Connection(handle);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // The v2 close accepts statements that are not finalized yet: SQLite frees the connection when
  // the last of them goes.
  if (handle_) sqlite3_close_v2(handle_);
}

SqlResult<void> Connection::execute_batch(std::string_view sql) {
  // `sqlite3_exec` needs a terminating zero, which a view does not promise.
  const std::string text(sql);
  // Stops at the first failing statement. Those before it keep their effect unless the batch runs
  // inside a transaction.
  const int status = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, nullptr);
  if (status != SQLITE_OK) return std::unexpected(last_failure(status));
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int status = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()),
                                        &statement, &tail);
  if (status != SQLITE_OK) return std::unexpected(last_failure(status));
  // Takes ownership before the checks below, so their early returns finalize the statement.
  Statement prepared(statement, handle_);
  // Anything after the first statement but blanks and ';' would be a second statement.
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  // "SELECT 1; ;" leaves " ;" and passes; "SELECT 1; SELECT 2" leaves " SELECT 2" and fails. A
  // trailing SQL comment counts as further text too.
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return std::unexpected(kind_failure(SqliteFailure::Kind::MultipleStatements, -1,
                                        "more than one statement"));
  }
  // SQLite reports success with a null statement for text holding only blanks or comments.
  if (!statement) {
    return std::unexpected(SqliteFailure{SqliteFailure::Kind::Storage, SQLITE_MISUSE, -1,
                                         "empty statement"});
  }
  return prepared;
}

// SQLite keeps retrying a locked table for about this long before giving up with SQLITE_BUSY; zero
// or less turns the waiting off.
SqlResult<void> Connection::set_busy_timeout_ms(int milliseconds) {
  const int status = sqlite3_busy_timeout(handle_, milliseconds);
  if (status != SQLITE_OK) return std::unexpected(last_failure(status));
  return {};
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(handle_) != 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(handle_); }

void Connection::rollback_if_open() {
  // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail, hence
  // the autocommit test. The handle is null after a move.
  if (handle_ && !autocommit()) sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// With `code` 5 and a recorded 517 the low bytes agree (517 & 0xFF is 5), so 517 is reported; with
// a recorded 1 it stays 5.
SqliteFailure Connection::last_failure(int code) const {
  const int extended = sqlite3_extended_errcode(handle_);
  // sqlite3_exec and prepare return the primary code; keep the richer extended code when the
  // connection recorded the same failure.
  const int chosen = (extended & 0xFF) == (code & 0xFF) ? extended : code;
  return storage_failure(handle_, chosen);
}

void Connection::interrupt() { sqlite3_interrupt(handle_); }

// Empty for an in-memory or temporary database.
std::filesystem::path Connection::path() const {
  const char* name = sqlite3_db_filename(handle_, "main");
  return name ? std::filesystem::path(name) : std::filesystem::path();
}

Statement::~Statement() {
  if (statement_) sqlite3_finalize(statement_);
}

// This is the highest placeholder number, not the number of uses: "?1 ... ?1" counts 1, a lone
// "?3" counts 3.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(statement_); }

int Statement::column_count() const { return sqlite3_column_count(statement_); }

// A statement that has been stepped must be reset first, or SQLite refuses the binding. Bound
// values survive a reset. If one binding fails, those before it stay in place.
SqlResult<void> Statement::bind_all(const std::vector<Param>& params) {
  if (static_cast<int>(params.size()) != parameter_count()) {
    return std::unexpected(kind_failure(SqliteFailure::Kind::ParameterCountMismatch, -1,
                                        "parameter count mismatch"));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so `params[0]` goes to ?1.
    const int index = static_cast<int>(i) + 1;
    const int status = std::visit(
        [&](const auto& value) -> int {
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return sqlite3_bind_null(statement_, index);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return sqlite3_bind_int64(statement_, index, value);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(statement_, index, value);
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            // A non-null pointer keeps an empty text a text value rather than NULL.
            return sqlite3_bind_text64(statement_, index, value.empty() ? "" : value.data(),
                                       value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            // As with text, the non-null pointer keeps an empty blob from becoming NULL.
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffers may go after
            // the call.
            return sqlite3_bind_blob64(statement_, index,
                                       value.bytes.empty() ? "" : static_cast<const void*>(
                                                                      value.bytes.data()),
                                       value.bytes.size(), SQLITE_TRANSIENT);
          }
        },
        params[i]);
    if (status != SQLITE_OK) return std::unexpected(storage_failure(owner_, status));
  }
  return {};
}

SqlResult<bool> Statement::step() {
  const int status = sqlite3_step(statement_);
  if (status == SQLITE_ROW) return true;
  if (status == SQLITE_DONE) return false;
  // Reads the code from the connection, so no other call on it may come between the step and this
  // line.
  return std::unexpected(storage_failure(owner_, sqlite3_extended_errcode(owner_)));
}

// SQLite repeats the last step's error here, so a failure may mean that the earlier step failed,
// not the reset.
SqlResult<void> Statement::reset() {
  const int status = sqlite3_reset(statement_);
  if (status != SQLITE_OK) return std::unexpected(storage_failure(owner_, status));
  return {};
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

SqlResult<std::int64_t> Statement::column_int(int index) const {
  // Nothing is converted: a stored 3.0 or the text "3" is refused, and so is NULL.
  if (sqlite3_column_type(statement_, index) != SQLITE_INTEGER) {
    return std::unexpected(kind_failure(SqliteFailure::Kind::InvalidColumnType, index,
                                        "column " + std::to_string(index) + " is not integer"));
  }
  return sqlite3_column_int64(statement_, index);
}

SqlResult<bool> Statement::column_bool(int index) const {
  auto value = column_int(index);
  if (!value) return std::unexpected(value.error());
  // Every nonzero integer reads as true, 2 and -1 included.
  return *value != 0;
}

SqlResult<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(statement_, index) != SQLITE_TEXT) {
    return std::unexpected(kind_failure(SqliteFailure::Kind::InvalidColumnType, index,
                                        "column " + std::to_string(index) + " is not text"));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  // Copies by byte count, which keeps embedded zeros, because SQLite's pointer is only good until
  // the next step or reset.
  std::string value(text ? text : "", static_cast<std::size_t>(
                                          sqlite3_column_bytes(statement_, index)));
  // SQLite stores text without checking its encoding, so the check is made on reading.
  if (!is_valid_utf8(value)) {
    return std::unexpected(kind_failure(SqliteFailure::Kind::InvalidUtf8, index,
                                        "column " + std::to_string(index) + " is not UTF-8"));
  }
  return value;
}

SqlResult<Value> Statement::column_value(int index) const {
  switch (sqlite3_column_type(statement_, index)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(statement_, index)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(statement_, index));
    case SQLITE_TEXT: {
      // Unlike `column_text`, this returns the stored bytes without a UTF-8 check.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
      return Value(std::string(text, static_cast<std::size_t>(
                                         sqlite3_column_bytes(statement_, index))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, index));
      // For an empty blob SQLite returns a null pointer and size 0; the range is then empty,
      // giving an empty `Blob` rather than a NULL value.
      return Value(Blob{std::vector<std::uint8_t>(data, data + size)});
    }
    default:
      return Value(nullptr);
  }
}

// A failed begin creates no `Transaction`, so nothing is rolled back. The object keeps the
// connection's address, so the connection must neither move nor go away before it.
SqlResult<Transaction> Transaction::begin(Connection& connection,
                                          std::string_view begin_statement) {
  if (auto begun = connection.execute_batch(begin_statement); !begun) {
    return std::unexpected(begun.error());
  }
  return Transaction(&connection);
}

Transaction::~Transaction() {
  // After a successful commit autocommit is on again and this does nothing; after a failed one
  // that left the transaction open, it rolls back. A moved-from object has no connection and skips
  // it.
  if (connection_) connection_->rollback_if_open();
}

SqlResult<void> Transaction::commit() { return connection_->execute_batch("COMMIT"); }

}  // namespace zorvex::database
