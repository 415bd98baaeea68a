// The frame of a command whose work is one job: its admission, the request id's registration
// (which cancel_playlist cancels), the job on the pool it names, and one reply shaped from the
// job's value. Beside it, the network frame answers a cancellation at once without waiting for the
// work, and the storage frame runs the storage commands' start-up wait and read lock; here the
// work itself watches `RequestScope::interrupt` and answers "canceled" when it sees the id
// cancelled.
//
// In this order, each step answering with its own code when it refuses:
//   1. the state lookup (NativeState, and StorageRootState with `needs_storage_root`):
//      `missing_state` without it, unless there is no such code;
//   2. the admission:
//        None       nothing: the work runs also once the application closes
//        ClosingFlag  the closing flag alone ("application-closing"), when the state is there
//        Counted    the operation is counted without the closing check (never refused)
//        Operation  enter_operation ("application-closing")
//        Request    enter_operation, the request id registered ("request-lock" and the registry's
//                   codes), then admit_request ("application-closing", "canceled",
//                   "storage-not-ready")
//   3. the work, on the caller's thread, the io thread (where it may be a coroutine), the
//      blocking pool or the network pool. A work that throws answers `worker_failed` (without
//      one, the exception goes on to the caller: for work that cannot throw, on the caller's
//      thread);
//   4. what the work holds is dropped, then the request id is released and the operation ends,
//      then the one reply: the value written as a record, null for Result<void>, a JsonText or a
//      shell::Reply as it is, a failure through shell::reject.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/frame/native_state.h"
#include "commands/frame/storage_frame.h"
#include "commands/frame/storage_state.h"
#include "common/error.h"
#include "common/record.h"
#include "database/storage_cell.h"
#include "shell/shell.h"

namespace zorvex::command_frame {

// What a command's work answers: a JSON text or raw bytes, or the failure (answered through
// shell::reject).
using WorkReply = Result<shell::Reply>;

WorkReply json_reply(std::string json_text);
WorkReply bytes_reply(std::vector<std::uint8_t> bytes);
WorkReply error_reply(Error error);

// Answers the call with a work reply.
void send_reply(shell::Resolver&& resolver, WorkReply reply);

// A reply the work has already written as JSON.
struct JsonText {
  std::string text;
};

inline Result<JsonText> json_text(Result<std::string> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return JsonText{std::move(*text)};
}

enum class Admission : std::uint8_t { None, ClosingFlag, Counted, Operation, Request };

enum class Pool : std::uint8_t {
  Caller,    // in the handler, before it returns
  Io,        // a task on the io thread; the work may be a coroutine
  Blocking,  // the blocking pool
  // The network pool, for work that blocks its thread as long as a server takes to answer: it is
  // wide enough for every cancellable request at once, where a few slow ones would hold every
  // storage worker of the blocking pool.
  Network,
};

struct Request {
  Admission admission = Admission::Request;
  std::string request_id;  // registered by Admission::Request
  Pool pool = Pool::Blocking;
  std::string worker_failed;
  // The answer without NativeState (or, with needs_storage_root, StorageRootState); none: the work
  // runs without them (Admission::None only).
  std::optional<std::string> missing_state = "application-closing";
  bool needs_storage_root = false;
};

// What the work is handed; everything in it stays valid until the work has returned.
struct RequestScope {
  shell::App& app;
  NativeState* state = nullptr;                         // null only without `missing_state`
  StorageRootState* root = nullptr;                     // with needs_storage_root
  database::RequestAdmission* admission = nullptr;      // with Admission::Request
  // The admission asked again: admit_request with Admission::Request, the closing flag with
  // Admission::Operation; it always admits otherwise.
  database::InterruptCheck interrupt;
  // The same admission, shared, for work that hands it to tasks of its own.
  std::shared_ptr<database::RequestAdmission> shared_admission;

  // The storage steps' view of the request (needs the storage root).
  StorageJob job() const { return {*state, *root, interrupt}; }
};

namespace detail {

struct ErasedWork {
  std::function<WorkReply(const RequestScope&)> now;                             // or
  std::function<boost::asio::awaitable<WorkReply>(const RequestScope&)> later;  // on the io thread
};

void run_request(shell::App& app, shell::CommandCall& call, Request request, ErasedWork work);

template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<boost::asio::awaitable<T>> : std::true_type {};

template <class Value>
WorkReply shape_reply(Value value) {
  if (!value) return std::unexpected(std::move(value.error()));
  using T = typename Value::value_type;
  if constexpr (std::is_void_v<T>) {
    return json_reply("null");
  } else if constexpr (std::is_same_v<T, shell::Reply>) {
    return std::move(*value);
  } else if constexpr (std::is_same_v<T, JsonText>) {
    return json_reply(std::move(value->text));
  } else {
    return json_reply(record::write_text(*value));
  }
}

template <class Work>
decltype(auto) invoke_work(Work& work, const RequestScope& scope) {
  if constexpr (std::is_invocable_v<Work&, const RequestScope&>) {
    return work(scope);
  } else {
    return work();
  }
}

}  // namespace detail

// Runs `work` in the frame: Result<T> work(const RequestScope&) (or without the scope); with
// Pool::Io it may return boost::asio::awaitable<Result<T>>.
template <class Work>
void run_request(shell::App& app, shell::CommandCall& call, Request request, Work work) {
  // Shared so the erased callable copies; the frame drops its one copy before the reply.
  auto held = std::make_shared<Work>(std::move(work));
  using Returned = decltype(detail::invoke_work(*held, std::declval<const RequestScope&>()));
  detail::ErasedWork erased;
  if constexpr (detail::IsAwaitable<Returned>::value) {
    erased.later = [held](const RequestScope& scope) -> boost::asio::awaitable<WorkReply> {
      co_return detail::shape_reply(co_await detail::invoke_work(*held, scope));
    };
  } else {
    erased.now = [held](const RequestScope& scope) { return detail::shape_reply(detail::invoke_work(*held, scope)); };
  }
  held.reset();
  detail::run_request(app, call, std::move(request), std::move(erased));
}

}  // namespace zorvex::command_frame
