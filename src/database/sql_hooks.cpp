/*
 * Registers C++ callables as SQL functions and lets a predicate stop long statements.
 * `create_function` puts the body on the heap as SQLite's user data; when SQL calls the function,
 * `FunctionCallAccess::run` wraps the raw arguments in a `FunctionCall` and hands it to that body,
 * which reads arguments and sets its result through it. `ProgressHook` instead gives SQLite its
 * own address, so it has to stay in place until its destructor clears the handler.
 */
#include "database/sql_hooks.h"

#include <sqlite3.h>

namespace zorvex::database {

// Builds the call object for SQLite's callback; FunctionCall's constructor stays private.
struct FunctionCallAccess {
  static void run(sqlite3_context* context, int count, sqlite3_value** arguments) {
    FunctionCall call(context, count, arguments);
    (*static_cast<SqlFunction*>(sqlite3_user_data(context)))(call);
  }
};

SqlResult<void> create_function(Connection& connection, const std::string& name, int arguments,
                                SqlFunction body) {
  // SQLite owns the body from here and deletes it with the function, also when the
  // registration itself fails.
  auto* held = new SqlFunction(std::move(body));
  // The two null callbacks are the aggregate step and final; with only `run` given, the function
  // is scalar.
  const int status = sqlite3_create_function_v2(
      connection.handle(), name.c_str(), arguments, SQLITE_UTF8 | SQLITE_DETERMINISTIC, held,
      &FunctionCallAccess::run, nullptr, nullptr,
      +[](void* data) { delete static_cast<SqlFunction*>(data); });
  if (status != SQLITE_OK) return std::unexpected(connection.last_failure(status));
  return {};
}

FunctionCall::Type FunctionCall::argument_type(int index) const {
  // The index is not checked here: the caller keeps it from 0 up to `argument_count()` - 1.
  switch (sqlite3_value_type(arguments_[index])) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Real;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

std::string_view FunctionCall::argument_text(int index) const {
  // The text first: its conversion decides the byte count read after it.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments_[index]));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_value_bytes(arguments_[index]))};
}

void FunctionCall::result_int(std::int64_t value) { sqlite3_result_int64(context_, value); }

void FunctionCall::result_text(std::string_view text) {
  sqlite3_result_text64(context_, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void FunctionCall::result_blob(std::span<const std::uint8_t> bytes) {
  sqlite3_result_blob64(context_, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

void FunctionCall::result_null() { sqlite3_result_null(context_); }

// The byte length is passed along, so `message` needs no terminating zero; SQLite keeps its own
// copy.
void FunctionCall::result_error(std::string_view message) {
  sqlite3_result_error(context_, message.data(), static_cast<int>(message.size()));
}

ProgressHook::ProgressHook(Connection& connection, int instructions, std::function<bool()> stop)
    : connection_(connection), stop_(std::move(stop)) {
  sqlite3_progress_handler(connection_.handle(), instructions, &ProgressHook::call, this);
}

// Runs before `stop_` is destroyed, so no later statement can call into a dead hook.
ProgressHook::~ProgressHook() { sqlite3_progress_handler(connection_.handle(), 0, nullptr, nullptr); }

int ProgressHook::call(void* hook) { return static_cast<ProgressHook*>(hook)->stop_() ? 1 : 0; }

}  // namespace zorvex::database
