// What the areas may hang on a connection besides statements, without SQLite's C API: functions
// their SQL calls (the catalog's folding, matching and ranking) and the progress hook a long read
// is cancelled through.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "database/sqlite.h"

struct sqlite3_context;
struct sqlite3_value;

namespace zorvex::database {

// One call of a registered function: its arguments and its result, valid during the call only.
// A body that sets no result answers NULL.
class FunctionCall {
 public:
  enum class Type { Integer, Real, Text, Blob, Null };

  int argument_count() const { return count_; }
  Type argument_type(int index) const;
  // The argument in SQLite's text form (a number reads as its digits); NULL reads as empty.
  std::string_view argument_text(int index) const;

  void result_int(std::int64_t value);
  void result_text(std::string_view text);                // copied
  void result_blob(std::span<const std::uint8_t> bytes);  // copied
  void result_null();
  // Fails the statement that made the call with `message`.
  void result_error(std::string_view message);

 private:
  friend struct FunctionCallAccess;
  FunctionCall(sqlite3_context* context, int count, sqlite3_value** arguments)
      : context_(context), count_(count), arguments_(arguments) {}
  sqlite3_context* context_;
  int count_;
  sqlite3_value** arguments_;
};

using SqlFunction = std::function<void(FunctionCall&)>;

// Lets the connection's SQL call `name` with `arguments` arguments, answered by `body`. The
// function is declared deterministic over UTF-8 text, so SQLite may fold repeated calls within
// a statement; it replaces one of the same name and arity, and `body` lives until then or until
// the connection closes. Errors: Storage.
SqlResult<void> create_function(Connection& connection, const std::string& name, int arguments,
                                SqlFunction body);

// While it lives, `stop` is asked every `instructions` virtual machine instructions of the
// statements the connection runs; answering true interrupts the running statement, which fails
// with SQLITE_INTERRUPT. A long read is so cancelled from its own thread, between two rows or in
// the middle of a sort. One hook per connection at a time; it must not outlive the connection.
class ProgressHook {
 public:
  ProgressHook(Connection& connection, int instructions, std::function<bool()> stop);
  ProgressHook(const ProgressHook&) = delete;
  ProgressHook& operator=(const ProgressHook&) = delete;
  ~ProgressHook();  // removes the handler

 private:
  static int call(void* hook);
  Connection& connection_;
  std::function<bool()> stop_;
};

}  // namespace zorvex::database
