/*
 * Carries a command from admission through its work to a single reply. Admission collects what the
 * request must hold; the work then runs either directly on the caller's thread or in a spawned
 * task that awaits it on the chosen pool, with a scope that borrows from those holdings. Both
 * paths meet in finish, which drops the work and the holdings before it answers.
 */
#include "commands/frame/request_frame.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/runtime.h"
#include "shell/runtime_tasks.h"

namespace zorvex::command_frame {
namespace {

namespace asio = boost::asio;

// What an admitted request holds until its reply. Dropping the admission releases the request
// id and ends its operation.
struct Holds {
  std::shared_ptr<NativeState> state;
  std::shared_ptr<StorageRootState> root;
  // Filled for Counted and Operation; with Request the guard lives inside the admission instead.
  shell::OperationGuard operation;
  std::shared_ptr<database::RequestAdmission> admission;

  RequestScope scope(shell::App& app, Admission kind) const {
    RequestScope scope{app, state.get(), root.get(), admission.get(), {}, admission};
    if (auto* held = admission.get()) {
      scope.interrupt = [held] { return database::admit_request(*held); };
    } else if (kind == Admission::Operation) {
      scope.interrupt = [closing = state->closing] { return database::ensure_not_closing(*closing); };
    } else {
      scope.interrupt = [] { return Result<void>{}; };
    }
    return scope;
  }
};

Result<Holds> admit(shell::App& app, const Request& request) {
  Holds holds;
  holds.state = app.try_state<NativeState>();
  if (request.needs_storage_root) holds.root = app.try_state<StorageRootState>();
  // Without a missing_state code the request goes on with null pointers, which None hands to the
  // work as they are.
  if (request.missing_state && (!holds.state || (request.needs_storage_root && !holds.root))) {
    return fail(*request.missing_state);
  }
  if (request.admission == Admission::None) return holds;
  if (request.admission == Admission::ClosingFlag) {
    if (holds.state && holds.state->closing->load()) return fail("application-closing");
    return holds;
  }
  if (!holds.state) return fail("application-closing");
  switch (request.admission) {
    case Admission::None:
    case Admission::ClosingFlag: break;
    case Admission::Counted: holds.operation = holds.state->operations->enter(); break;
    case Admission::Operation: {
      auto entered = enter_operation(*holds.state);
      if (!entered) return std::unexpected(entered.error());
      holds.operation = std::move(*entered);
      break;
    }
    case Admission::Request: {
      auto admitted = begin_registered_request(app, request.request_id);
      if (!admitted) return std::unexpected(admitted.error());
      holds.admission = std::move(*admitted);
      break;
    }
  }
  return holds;
}

WorkReply run_now(const detail::ErasedWork& work, const RequestScope& scope, const std::string& worker_failed) {
  try {
    return work.now(scope);
  } catch (...) {
    if (worker_failed.empty()) throw;
    return fail(worker_failed);
  }
}

// Drops what the work holds, then the request id and the operation, then answers.
void finish(detail::ErasedWork& work, Holds& holds, shell::Resolver&& resolver, WorkReply reply) {
  // Clearing the erased functions destroys the command's callable and whatever it captured while
  // the request id is still registered.
  work = {};
  holds.admission.reset();
  holds.operation.end();
  send_reply(std::move(resolver), std::move(reply));
}

// The job on the network pool, awaited from the io thread.
template <class Job>
auto run_on_network(shell::Runtime& runtime, Job& job) {
  return asio::co_spawn(runtime.network_executor(), [&job]() -> asio::awaitable<WorkReply> { co_return job(); },
                        asio::use_awaitable);
}

// The request, holdings and work are taken by value because the coroutine outlives the handler
// that spawned it; the app is a reference and must outlive the task.
asio::awaitable<void> run_task(shell::App& app, shell::Resolver resolver, Request request, Holds holds,
                               detail::ErasedWork work) {
  WorkReply reply = fail(request.worker_failed);
  {
    // Confined to the inner block because it shares the admission: were it still alive in finish,
    // resetting the holdings would not drop the last reference, and the reply could go out with
    // the id still registered.
    const RequestScope scope = holds.scope(app, request.admission);
    auto job = [&work, &scope, &request] { return run_now(work, scope, request.worker_failed); };
    try {
      switch (request.pool) {
        case Pool::Caller:
        case Pool::Io:
          // A coroutine work bypasses run_now, so what it throws is caught below.
          if (work.later) {
            reply = co_await work.later(scope);
          } else {
            reply = job();
          }
          break;
        case Pool::Blocking: reply = co_await shell::run_blocking(app.runtime(), job); break;
        case Pool::Network:
          reply = co_await run_on_network(app.runtime(), job);
          break;
      }
    } catch (...) {
      reply = fail(request.worker_failed);
    }
  }
  finish(work, holds, std::move(resolver), std::move(reply));
}

}  // namespace

WorkReply json_reply(std::string json_text) {
  return shell::Reply{shell::Reply::Kind::Json, std::move(json_text), {}};
}

WorkReply bytes_reply(std::vector<std::uint8_t> bytes) {
  return shell::Reply{shell::Reply::Kind::Bytes, {}, std::move(bytes)};
}

WorkReply error_reply(Error error) { return std::unexpected(std::move(error)); }

void send_reply(shell::Resolver&& resolver, WorkReply reply) {
  // A failed result and a reply of kind Error both end in a rejection; the second passes its text
  // to reject.
  if (!reply) return shell::reject(std::move(resolver), reply.error());
  switch (reply->kind) {
    case shell::Reply::Kind::Json: return std::move(resolver).resolve_json(std::move(reply->text));
    case shell::Reply::Kind::Bytes: return std::move(resolver).resolve_bytes(std::move(reply->bytes));
    case shell::Reply::Kind::Error: return std::move(resolver).reject(std::move(reply->text));
  }
}

namespace detail {

void run_request(shell::App& app, shell::CommandCall& call, Request request, ErasedWork work) {
  auto holds = admit(app, request);
  if (!holds) return shell::reject(std::move(call.resolver), holds.error());
  // A coroutine has no work.now, so it takes the task path even when the pool is Caller.
  if (request.pool == Pool::Caller && work.now) {
    // The scope is a temporary, gone at the end of this statement, so it no longer shares the
    // admission when finish runs.
    WorkReply reply = run_now(work, holds->scope(app, request.admission), request.worker_failed);
    return finish(work, *holds, std::move(call.resolver), std::move(reply));
  }
  shell::spawn_task(app.runtime(), call.name,
                    run_task(app, std::move(call.resolver), std::move(request), std::move(*holds), std::move(work)));
}

}  // namespace detail
}  // namespace zorvex::command_frame
