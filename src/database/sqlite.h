// Our thin layer over SQLite's C API: a connection, a prepared statement and a transaction, each
// owning its handle and releasing it on every path. No ORM: callers write SQL and bind
// positional parameters ("?1", "?2", ...). The C API's header stays in sqlite.cpp.
//
// Failures are SqliteFailure values; the storage code turns them into its kebab-case codes with
// map_storage_error (storage_errors.h). None of these types is thread-safe: a connection belongs
// to the one operation (and thread) that opened it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zorvex::database {

// Why a statement or query failed. `sqlite_code` is SQLite's extended result code for Storage
// failures; `column` names the column of InvalidColumnType and InvalidUtf8.
struct SqliteFailure {
  enum class Kind {
    Storage,                 // SQLite returned an error code
    NoRow,                   // a single-row query found no row
    InvalidColumnType,       // a column held another storage class than declared
    InvalidUtf8,             // a text column was not UTF-8
    ParameterCountMismatch,  // placeholders and bound parameters differ in number
    MultipleStatements,      // the text held more than one statement
    RowsReturned,            // a statement that must change rows returned one
  };
  Kind kind = Kind::Storage;
  int sqlite_code = 0;
  int column = -1;
  std::string message;
};

template <class T>
using SqlResult = std::expected<T, SqliteFailure>;

// A raw column value with its storage class.
struct Blob {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// A positional parameter. Text is bound as UTF-8 text (an empty text stays text, never NULL).
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string_view, Blob>;

class Statement;

// True for well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

class Connection {
 public:
  enum class Mode { ReadOnly, ReadWrite, Create };

  // Opens an existing file; only Create (read-write) makes a missing one, and ":memory:" with
  // it is a private in-memory database. Errors: Storage.
  static SqlResult<Connection> open(const std::filesystem::path& path, Mode mode);

  Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes; a failure of the close itself is ignored

  // Runs a batch of statements separated by ";" (PRAGMA batches, DDL). Errors: Storage.
  SqlResult<void> execute_batch(std::string_view sql);
  // Prepares exactly one statement. Errors: Storage, MultipleStatements.
  SqlResult<Statement> prepare(std::string_view sql);
  SqlResult<void> set_busy_timeout_ms(int milliseconds);
  // True outside an explicit transaction.
  bool autocommit() const;
  // Rows changed by the last finished INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  // Rolls back an open transaction; its own failure is ignored.
  void rollback_if_open();
  // A failure in SQLite's own terms for the connection's last error (`code` when given).
  SqliteFailure last_failure(int code) const;
  // Asks the running statement to stop (SQLITE_INTERRUPT); safe from any thread.
  void interrupt();
  // The file behind the "main" schema.
  std::filesystem::path path() const;

  sqlite3* handle() const { return handle_; }

 private:
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  sqlite3* handle_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : statement_(std::exchange(other.statement_, nullptr)), owner_(other.owner_) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();  // finalizes

  int parameter_count() const;
  int column_count() const;
  // Binds in order to ?1, ?2, ...; the count must match the placeholders exactly.
  // Errors: ParameterCountMismatch (nothing bound), Storage.
  SqlResult<void> bind_all(const std::vector<Param>& params);
  // One step: true when a row is ready, false when done. Errors: Storage.
  SqlResult<bool> step();
  SqlResult<void> reset();

  // Column readers of the current row; each checks the storage class.
  SqlResult<std::int64_t> column_int(int index) const;
  SqlResult<bool> column_bool(int index) const;
  SqlResult<std::string> column_text(int index) const;
  SqlResult<Value> column_value(int index) const;
  bool column_is_null(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* statement, sqlite3* owner) : statement_(statement), owner_(owner) {}
  sqlite3_stmt* statement_ = nullptr;
  sqlite3* owner_ = nullptr;
};

// A transaction begun by the given statement ("BEGIN DEFERRED", "BEGIN IMMEDIATE"). Destroying
// it while the connection is still inside the transaction sends "ROLLBACK" (failure ignored).
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& connection, std::string_view begin_statement);
  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT"; on failure the transaction is rolled back when this object goes.
  SqlResult<void> commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

// Reading one typed column: int64_t, bool, std::string, Value, or std::optional of the first
// three (NULL is absent).
template <class T>
struct ColumnReader;
template <>
struct ColumnReader<std::int64_t> {
  static SqlResult<std::int64_t> read(const Statement& s, int i) { return s.column_int(i); }
};
template <>
struct ColumnReader<bool> {
  static SqlResult<bool> read(const Statement& s, int i) { return s.column_bool(i); }
};
template <>
struct ColumnReader<std::string> {
  static SqlResult<std::string> read(const Statement& s, int i) { return s.column_text(i); }
};
template <>
struct ColumnReader<Value> {
  static SqlResult<Value> read(const Statement& s, int i) { return s.column_value(i); }
};
template <class T>
struct ColumnReader<std::optional<T>> {
  static SqlResult<std::optional<T>> read(const Statement& s, int i) {
    if (s.column_is_null(i)) return std::optional<T>{};
    auto value = ColumnReader<T>::read(s, i);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }
};

}  // namespace zorvex::database
