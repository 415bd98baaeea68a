/*
 * Carries one storage command from its call to its single reply, as a coroutine on the app's
 * runtime. The admission fills a Holds with the operation, the request id's registration and the
 * storage choice; then the job goes to the blocking pool with the checks of its read lock.
 * Refusals, values and exceptions meet in one result, which is answered at the end; only missing
 * state is answered earlier. The job borrows locals of the coroutine, which stay in place because
 * the coroutine waits for it.
 */
#include "commands/frame/storage_frame.h"

#include <memory>

#include "platform/startup_milestones.h"
#include "shell/request_registry.h"
#include "shell/runtime_tasks.h"

namespace zorvex::command_frame::detail {
namespace {

using platform::MilestoneOutcome;
using platform::NativeMilestone;

namespace asio = boost::asio;

// The start-up milestones of the first read_record_pair; nothing for any other call.
class FirstReadTrace {
 public:
  // The claim is tried only for a command that wants the trace, so no other command can use it up.
  // Without a claim the pointer stays null and every later call does nothing.
  explicit FirstReadTrace(bool wanted) {
    platform::StartupMilestones* milestones = wanted ? platform::startup_milestones() : nullptr;
    if (milestones && milestones->claim_first_read()) milestones_ = milestones;
  }
  void operator()(NativeMilestone milestone, std::optional<MilestoneOutcome> outcome = {}) const {
    if (milestones_) platform::record_startup_milestone(milestone, outcome);
  }
  void finish(bool succeeded) const {
    if (milestones_) milestones_->finish_first_read(succeeded);
  }

 private:
  platform::StartupMilestones* milestones_ = nullptr;
};

// Clears the busy flag of the storage choice when it goes (the command took the flag).
class ChoiceHold {
 public:
  // Make one only after winning the busy flag: the destructor clears the flag without asking who
  // set it.
  explicit ChoiceHold(std::shared_ptr<StorageChoice> choice) : choice_(std::move(choice)) {}
  // A copy would clear the flag a second time, perhaps after another command had taken it.
  ChoiceHold(const ChoiceHold&) = delete;
  ChoiceHold& operator=(const ChoiceHold&) = delete;
  ~ChoiceHold() { choice_->busy.store(false); }

 private:
  std::shared_ptr<StorageChoice> choice_;
};

// What an admitted command holds. Dropping the registration ends it (and frees its id).
struct Holds {
  // Declared first and so destroyed last: whatever path ends the coroutine, the registration and
  // the choice go before the operation does.
  shell::OperationGuard operation;
  std::shared_ptr<Poisonable<RequestRegistration>> registration;  // null without a request id
  std::unique_ptr<ChoiceHold> choice;
  std::uint64_t choice_generation = 0;
};

// The registration is put in a lockable holder because the io thread owns it while the job's
// interrupt check reads it from the blocking pool. A refused id returns its error and the empty
// holder is dropped.
Result<std::shared_ptr<Poisonable<RequestRegistration>>> hold_request(NativeState& state,
                                                                      const std::string& id) {
  auto holder = std::make_shared<Poisonable<RequestRegistration>>("request-lock");
  auto registration = register_request(state, id);
  if (!registration) return std::unexpected(registration.error());
  if (auto slot = holder->lock()) **slot = std::move(*registration);
  return holder;
}

// The admission before the job: start-up wait, closing and command checks, the request id and
// the operation, in the order the command's kind gives.
asio::awaitable<Result<void>> admit(shell::App& app, NativeState& state, const StorageRootState& root,
                                    const StorageCommand& command, const FirstReadTrace& trace,
                                    Holds& holds) {
  if (command.admission == StorageAdmission::Request) {
    if (state.closing->load()) co_return fail("application-closing");
    if (command.arguments_check) {
      if (auto checked = command.arguments_check(); !checked) co_return checked;
    }
    if (command.request_id) {
      auto registration = hold_request(state, *command.request_id);
      if (!registration) co_return std::unexpected(registration.error());
      // Kept in Holds at once, so a refusal by any later step still ends the registration.
      holds.registration = std::move(*registration);
    }
  }
  auto entered = enter_operation(state);
  if (!entered) co_return std::unexpected(entered.error());
  holds.operation = std::move(*entered);
  const auto take_choice = [&]() -> Result<void> {
    bool expected = false;
    // Only the command that turns the flag from false to true gets the choice. A loser makes no
    // ChoiceHold and so leaves the winner's flag alone.
    if (!state.storage_choice->busy.compare_exchange_strong(expected, true)) {
      return fail("storage-choice-busy");
    }
    holds.choice = std::make_unique<ChoiceHold>(state.storage_choice);
    // Read once the flag is held; a command that takes no choice hands its job 0.
    holds.choice_generation = state.storage_choice->generation.load();
    return {};
  };
  if (command.admission == StorageAdmission::AfterStartup) {
    co_await ensure_storage_started(app);
    trace(NativeMilestone::ReadPairStartupJoined);
  }
  if (command.takes_choice && command.choice_first) {
    if (auto taken = take_choice(); !taken) co_return taken;
  }
  // The close may have begun during the wait for start-up, so the flag is read after it.
  if (command.admission == StorageAdmission::AfterStartup && state.closing->load()) {
    co_return fail("application-closing");
  }
  if (command.check) {
    if (auto checked = command.check(state, root); !checked) co_return checked;
  }
  if (command.settle) {
    if (auto settled = co_await command.settle(); !settled) co_return settled;
  }
  // The flag is not held while settle waits, so another command may take the choice meanwhile and
  // this one then answers "storage-choice-busy".
  if (command.takes_choice && !command.choice_first) {
    if (auto taken = take_choice(); !taken) co_return taken;
  }
  co_return Result<void>{};
}

// The first check runs before the lock and the second under it. Plain gives neither and falls
// through to the empty checks at the end.
database::FrameChecks checks_of(ReadLock lock, NativeState& state, const database::InterruptCheck& interrupt) {
  switch (lock) {
    case ReadLock::Plain: break;
    case ReadLock::Interruptible: return database::interrupt_checks(interrupt);
    case ReadLock::Verified: {
      // Readiness is asked under the lock only.
      const database::InterruptCheck verified = [&state]() -> Result<void> {
        if (!state.storage_ready->load()) return fail("storage-not-ready");
        return {};
      };
      return {{}, verified, std::nullopt};
    }
    case ReadLock::RequestBound: {
      // The interrupt comes first: a cancelled request on storage not yet verified answers with
      // its cancellation, not "storage-not-ready".
      const database::InterruptCheck bound = [&state, interrupt]() -> Result<void> {
        if (auto checked = interrupt(); !checked) return checked;
        if (!state.storage_ready->load()) return fail("storage-not-ready");
        return {};
      };
      return {interrupt, bound, std::nullopt};
    }
  }
  return {};
}

// The resolver, command and job are taken by value because the coroutine outlives the call that
// starts it.
asio::awaitable<void> run_command(shell::App& app, shell::Resolver resolver, StorageCommand command,
                                  ErasedJob job) {
  const auto state = app.try_state<NativeState>();
  const auto root = app.try_state<StorageRootState>();
  if (!state || !root) co_return std::move(resolver).reject("storage-initializing");
  const FirstReadTrace trace(command.traces_first_read);
  Holds holds;
  Result<std::string> reply = fail(std::string(command.worker_failed));
  if (auto admitted = co_await admit(app, *state, *root, command, trace, holds); !admitted) {
    reply = std::unexpected(std::move(admitted.error()));
  } else {
    // The plain pointer is null without a request id. It stays valid for the job, since the
    // registration is dropped only after the job has been awaited.
    const database::InterruptCheck interrupt = [&state = *state, registration = holds.registration.get()] {
      return database::check_closing_or_canceled(*state.closing, registration);
    };
    // StorageJob keeps a reference to interrupt, which therefore has to be a named local that
    // outlives the job.
    const StorageJob scope{*state, *root, interrupt, holds.choice_generation};
    const JobFrame frame{checks_of(command.read_lock, *state, interrupt), [&trace](bool succeeded) {
                           trace(NativeMilestone::ReadPairSnapshotFinished,
                                 succeeded ? MilestoneOutcome::Succeeded : MilestoneOutcome::Failed);
                         }};
    auto blocking = [&job, &scope, &frame, &trace] {
      trace(NativeMilestone::ReadPairWorkerStarted);
      trace(NativeMilestone::ReadPairSnapshotStarted);
      return job(scope, frame);
    };
    // Recorded before the job is handed over, so it precedes the two milestones the worker records
    // itself.
    trace(NativeMilestone::ReadPairWorkerQueued);
    try {
      reply = co_await shell::run_blocking(app.runtime(), blocking);
    } catch (...) {
      reply = fail(std::string(command.worker_failed));
    }
    // A registration exists only when the command gave an id, so request_id can be dereferenced
    // here.
    if (holds.registration) {
      // Released before the reply, so the page may use the id again at once.
      auto registry = state->requests.lock();
      if (registry) {
        release_request_id(**registry, *command.request_id);
      } else {
        reply = std::unexpected(registry.error());
      }
    }
  }
  // This also covers a command refused after its id was registered, which skips the branch above.
  holds.registration.reset();
  holds.choice.reset();  // before the reply: a status asked right after it no longer says "choosing"
  // Takes the final outcome: a job that succeeded but met a registry failure counts as failed, as
  // does a refused admission.
  trace.finish(reply.has_value());
  if (reply) {
    std::move(resolver).resolve_json(std::move(*reply));
  } else {
    shell::reject(std::move(resolver), reply.error());
  }
}

}  // namespace

// Returns without waiting for the job; the answer comes later through the resolver moved out of
// the call.
void run_storage_command(shell::App& app, shell::CommandCall& call, StorageCommand command, ErasedJob job) {
  shell::spawn_task(app.runtime(), call.name,
                    run_command(app, std::move(call.resolver), std::move(command), std::move(job)));
}

}  // namespace zorvex::command_frame::detail
