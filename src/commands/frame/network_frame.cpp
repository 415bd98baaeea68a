/*
 * Runs network work on the runtime's network pool and answers the call once. For a registered
 * request, a Flight owns the registration, the operation and the resolver; the work's result and
 * the id's cancellation both end in finish, where the first to arrive answers and the other
 * returns. Unregistered work skips admission and cancellation by id, and just watches the
 * runtime's stop.
 */
#include "commands/frame/network_frame.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "commands/frame/native_state.h"
#include "shell/runtime.h"

namespace zorvex::command_frame {
namespace {

using shell::OperationGuard;

namespace asio = boost::asio;

// One admitted request from registration to its reply. Exactly one `finish` answers.
class Flight : public std::enable_shared_from_this<Flight> {
 public:
  Flight(std::shared_ptr<NativeState> state, RequestRegistration registration, OperationGuard operation,
         std::string canceled_code, shell::Resolver resolver)
      : state_(std::move(state)),
        registration_(std::move(registration)),
        operation_(std::move(operation)),
        canceled_code_(std::move(canceled_code)),
        resolver_(std::move(resolver)),
        canceled_(registration_.receiver->stop_token()) {}

  // Links the work's stop token to the id's cancellation and the runtime's stop. A cancellation
  // is answered from an io thread: its callback runs where the sender fired, under the request
  // lock, which `finish` takes.
  void arm(shell::Runtime& runtime) {
    // Weak, because the callback is stored in the flight itself and a strong pointer would form a
    // cycle. The posted work holds a strong one, so the lock below succeeds while the work still
    // runs.
    auto self = weak_from_this();
    auto io = runtime.io_executor();
    on_cancel_.emplace(canceled_, [this, self, io] {
      work_stop_.request_stop();
      asio::post(io, [self] {
        if (auto flight = self.lock()) flight->finish(error_reply(Error{flight->canceled_code_}));
      });
    });
    on_runtime_stop_.emplace(runtime.network_stop(), [this] { work_stop_.request_stop(); });
  }

  std::stop_token work_token() const { return work_stop_.get_token(); }

  void finish(WorkReply reply) {
    if (done_.exchange(true)) return;
    // Work that finishes after the id was cancelled, but before the posted cancellation ran, still
    // answers with the cancelled code.
    if (canceled_.stop_requested()) reply = error_reply(Error{canceled_code_});  // the cancellation won
    {
      auto registry = state_->requests.lock();
      if (registry) {
        release_request_id(**registry, registration_.request_id);
      } else {
        reply = error_reply(registry.error());
      }
    }
    registration_ = {};
    operation_.end();
    std::optional<shell::Resolver> resolver;
    {
      std::lock_guard lock(mutex_);
      resolver = std::move(resolver_);
      // A moved-from optional still counts as engaged, so it is emptied explicitly. The reply is
      // sent after the lock is released.
      resolver_.reset();
    }
    if (resolver) send_reply(std::move(*resolver), std::move(reply));
  }

 private:
  std::shared_ptr<NativeState> state_;
  RequestRegistration registration_;
  OperationGuard operation_;
  std::string canceled_code_;
  std::mutex mutex_;  // guards resolver_
  std::optional<shell::Resolver> resolver_;
  std::atomic<bool> done_{false};
  // Initialized from registration_, so it must be declared after it; as a copy, it outlasts the
  // clearing in finish.
  std::stop_token canceled_;
  std::stop_source work_stop_;
  // The callbacks are declared last and so destroyed first: their destructors wait for a callback
  // running on another thread, which still uses work_stop_.
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
  std::optional<std::stop_callback<std::function<void()>>> on_runtime_stop_;
};

WorkReply run_guarded(const NetworkWork& work, std::stop_token stop) {
  try {
    return work(std::move(stop));
  } catch (const std::exception&) {
    return error_reply(Error{"network-failure"});
  }
}

}  // namespace

void run_registered(shell::App& app, shell::CommandCall& call, RegisteredCommand command, NetworkWork work) {
  const auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("application-closing");
  OperationGuard operation;
  if (command.admission == NetworkAdmission::ClosingFlag) {
    if (state->closing->load()) return std::move(call.resolver).reject("application-closing");
  } else {
    auto entered = enter_operation(*state);
    if (!entered) return shell::reject(std::move(call.resolver), entered.error());
    operation = std::move(*entered);
  }
  // Runs before the id is taken, so a failure here leaves nothing to release in the registry.
  if (command.before_registration) {
    if (auto prepared = command.before_registration(); !prepared) {
      return shell::reject(std::move(call.resolver), prepared.error());
    }
  }
  auto registration = register_request(*state, command.request_id);
  if (!registration) return shell::reject(std::move(call.resolver), registration.error());
  auto flight = std::make_shared<Flight>(state, std::move(*registration), std::move(operation),
                                         std::move(command.canceled_code), std::move(call.resolver));
  // Armed before the work is queued: if the id is already cancelled, the callback fires at once
  // and the work starts with its stop requested.
  flight->arm(app.runtime());
  asio::post(app.runtime().network_executor(), [flight, work = std::move(work)] {
    flight->finish(run_guarded(work, flight->work_token()));
  });
}

void run_unregistered(shell::App& app, shell::CommandCall& call, NetworkWork work) {
  // Captures of a non-mutable lambda are const; behind a pointer the resolver can still be moved
  // out.
  auto resolver = std::make_shared<shell::Resolver>(std::move(call.resolver));
  asio::post(app.runtime().network_executor(),
             [resolver, work = std::move(work), stop = app.runtime().network_stop()] {
               send_reply(std::move(*resolver), run_guarded(work, stop));
             });
}

}  // namespace zorvex::command_frame
