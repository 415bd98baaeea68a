#include "lifecycle/close_sequence.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iostream>

#include "accounts/account_playback_owner/playback_owner.h"
#include "common/json/writer.h"
#include "common/record.h"
#include "commands/storage/storage_startup_job.h"
#include "database/backup_owner.h"
#include "commands/frame/native_state.h"
#include "platform/update_owner.h"
#include "platform/speech_recognition.h"
#include "playback/native_live.h"
#include "guide/native_guide/native_guides.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/favorites/favorites_owner.h"
#include "sharing/lan/lan_manager.h"
#include "archives/archive_download_owner/archive_download_owner.h"
#include "archives/archive_playback_owner/playback_owner.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

namespace zorvex::lifecycle {

using command_frame::NativeState;

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::CleanupResult;
using platform::CloseCompletion;
using platform::CloseIdentity;
using platform::ClosePart;
using platform::CloseReason;
using platform::CloseStage;

struct CloseStarting {
  std::string request_id;
  std::uint64_t generation = 0;
};

}  // namespace zorvex::lifecycle

template <>
struct zorvex::record::RecordInfo<zorvex::lifecycle::CloseStarting> {
  using S = zorvex::lifecycle::CloseStarting;
  static constexpr std::string_view name = "CloseStarting";
  static constexpr auto members =
      std::make_tuple(field("requestId", &S::request_id), field("generation", &S::generation));
};

namespace zorvex::lifecycle {
namespace {

// One half's or one step's outcome: an error code with its reason, or none.
struct Outcome {
  std::optional<std::string> error;
  std::optional<CloseReason> reason;
};

// Delivered when a page of the window listens for it; otherwise nobody can acknowledge.
bool emit_close_starting(shell::App& app, const CloseIdentity& identity) {
  return app.emit("native-close-starting",
                  record::write_text(CloseStarting{identity.request_id, identity.generation}));
}

void emit_close_blocked(shell::App& app, const std::string& code) {
  app.emit("native-close-blocked", json::quoted(code));
}

// The front end's acknowledgement as the page's cleanup left it: received (a result, or the channel
// closed without one), or the still-open receiver.
struct AckState {
  std::optional<std::optional<CleanupResult>> received;
  std::shared_ptr<platform::AckReceiver> receiver;
};

asio::awaitable<Outcome> frontend_cleanup_part(shell::App& app, NativeState& state, const CloseIdentity& identity,
                                               CloseTrigger trigger, bool delivered, AckState ack) {
  Outcome outcome;
  if (!delivered) {
    // No page heard the close: a signal's has nothing to clean up there, a window's needs its page.
    if (trigger == CloseTrigger::Window) outcome = {"cleanup-event-unavailable", CloseReason::EventUnavailable};
  } else {
    std::optional<CleanupResult> result;
    if (ack.received) {
      result = *ack.received;
    } else {
      result = co_await ack.receiver->receive();
    }
    if (!result) {
      outcome = {"frontend-cleanup-unconfirmed", CloseReason::FrontendUnconfirmed};
    } else if (*result == CleanupResult::Failed) {
      outcome = {"frontend-cleanup-failed", CloseReason::FrontendFailed};
    }
  }
  state.close_owner.settle_close_part(identity, ClosePart::Frontend);
  emit_close_progress(app, identity);
  co_return outcome;
}

asio::awaitable<Outcome> native_drain_part(shell::App& app, NativeState& state, const CloseIdentity& identity,
                                           std::shared_ptr<CloseCompletion> drain) {
  const std::optional<std::string> error = co_await drain->wait();
  state.close_owner.settle_close_part(identity, ClosePart::Native);
  emit_close_progress(app, identity);
  co_return error ? Outcome{error, CloseReason::NativeFailed} : Outcome{};
}

asio::awaitable<std::optional<std::string>> wait_storage_choice_idle(NativeState& state,
                                                                     std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state.storage_choice->busy.load()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return "storage-recovery-stop-unconfirmed";
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::nullopt;
}

// Waits until the registered requests and the tracked operations have all ended. Error:
// "request-lock" (then only the operations are waited for).
asio::awaitable<std::optional<std::string>> wait_requests_and_operations(NativeState& state) {
  std::shared_ptr<shell::OperationTracker> requests;
  std::optional<std::string> lock_error;
  if (auto registry = state.requests.lock()) {
    requests = (*registry)->in_flight;
  } else {
    lock_error = registry.error().code;
  }
  auto operations_idle = state.operations->wait_idle();
  if (!requests) {
    co_await std::move(operations_idle);
    co_return lock_error;
  }
  auto requests_idle = requests->wait_idle();
  co_await (std::move(requests_idle) && std::move(operations_idle));
  co_return std::nullopt;
}

// Waits until the resume registry has stopped and the registered requests and the tracked
// operations have all ended. Errors: "request-lock", else "scan-resume-stop-unconfirmed".
asio::awaitable<std::optional<std::string>> drain_in_flight(NativeState& state) {
  auto resume_stopped = scan::stop_resume_registry(state.scan_resume_registry);
  auto in_flight_idle = wait_requests_and_operations(state);
  const auto [resume, lock_error] = co_await (std::move(resume_stopped) && std::move(in_flight_idle));
  if (lock_error) co_return lock_error;
  if (resume) co_return "scan-resume-stop-unconfirmed";
  co_return std::nullopt;
}

// Stops a recognition in progress; the wait for its thread runs on the blocking pool.
asio::awaitable<std::optional<std::string>> stop_speech(shell::App& app) {
  const auto speech = app.try_state<platform::WindowsSpeech>();
  if (!speech) co_return std::nullopt;
  auto stop = [speech] { return platform::shutdown_speech(*speech); };
  const auto stopped = co_await shell::run_blocking(app.runtime(), stop);
  co_return stopped ? std::nullopt : std::optional<std::string>(stopped.error().code);
}

// Ends the backup owner; a periodic backup in progress gives way first. The join runs on the
// blocking pool.
asio::awaitable<void> stop_backup_owner(shell::App& app) {
  const auto owner = app.try_state<database::BackupOwner>();
  if (!owner) co_return;
  auto stop = [owner] { owner->stop(); };
  co_await shell::run_blocking(app.runtime(), stop);
}

asio::awaitable<std::optional<std::string>> stop_cast_sessions(std::shared_ptr<sharing::casting::CastingManager> casting) {
  if (casting) co_await sharing::casting::shutdown_cast_sessions(std::move(casting));
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> stop_archive_downloads() {
  const auto stopped = co_await archives::archive_download_shutdown(archives::archive_download_owner());
  if (!stopped) co_return "archive-download-stop-unconfirmed";  // whatever the owner's message
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> stop_archive_playback() {
  const auto stopped = co_await archives::archive_playback_shutdown(archives::archive_playback_owner());
  if (!stopped) co_return "archive-playback-stop-unconfirmed";
  co_return std::nullopt;
}

// Both archive owners together; the downloads' code comes first.
asio::awaitable<std::optional<std::string>> stop_archive_owners() {
  const auto [downloads, playback] = co_await (stop_archive_downloads() && stop_archive_playback());
  co_return downloads ? downloads : playback;
}

// The owners that serve media on this machine; the native live shutdown reports nothing.
asio::awaitable<std::optional<std::string>> stop_media_owners(shell::App& app, std::shared_ptr<sharing::lan::LanManager> lan) {
  const auto live = app.try_state<playback::NativeLive>();
  auto lan_stopped = lan ? sharing::lan::stop_lan_server(std::move(lan))
                         : []() -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; }();
  auto downloads_stopped = stop_archive_owners();
  if (!live) {
    const auto [lan_code, downloads_code] = co_await (std::move(lan_stopped) && std::move(downloads_stopped));
    co_return lan_code ? lan_code : downloads_code;
  }
  auto live_stopped = playback::shutdown_native_live(*live);
  // The live shutdown reports nothing; it goes first so the group yields the two codes.
  const auto [lan_code, downloads_code] =
      co_await (std::move(live_stopped) && std::move(lan_stopped) && std::move(downloads_stopped));
  co_return lan_code ? lan_code : downloads_code;
}

// The account playback first: its close step raises the generation, so no session of it fetches
// again while the other owners stop; its code comes first.
asio::awaitable<std::optional<std::string>> stop_live_owners(shell::App& app, std::shared_ptr<sharing::lan::LanManager> lan) {
  const auto account_code = co_await accounts::stop_playback_at_close(accounts::account_playback_owner());
  const auto media_code = co_await stop_media_owners(app, std::move(lan));
  co_return account_code ? account_code : media_code;
}

asio::awaitable<std::optional<std::string>> stop_guide_owner(std::shared_ptr<guide::NativeGuides> guides) {
  if (!guides) co_return std::nullopt;
  co_return co_await guide::close_guide_owner(std::move(guides));
}

// Stops what the native side runs, then drains; completes `drain` with the first error in the
// order of the steps.
asio::awaitable<void> stop_native_owners(shell::App& app, std::shared_ptr<NativeState> state,
                                         std::shared_ptr<CloseCompletion> drain, CloseLimits limits) {
  if (const auto favorites = app.try_state<sharing::favorites::Owner>()) {
    sharing::favorites::stop_favorites_session(*favorites, std::nullopt);
  }
  co_await command_frame::ensure_storage_started(app);  // its outcome is not ours to judge
  auto choice_idle = wait_storage_choice_idle(*state, limits.storage_choice_idle);
  auto speech_stopped = stop_speech(app);
  auto casting_stopped = stop_cast_sessions(app.try_state<sharing::casting::CastingManager>());
  auto live_stopped = stop_live_owners(app, app.try_state<sharing::lan::LanManager>());
  auto guide_stopped = stop_guide_owner(app.try_state<guide::NativeGuides>());
  const auto [storage_choice, speech, casting, live, guides] =
      co_await (std::move(choice_idle) && std::move(speech_stopped) && std::move(casting_stopped) &&
                std::move(live_stopped) && std::move(guide_stopped));
  co_await stop_backup_owner(app);
  const auto drained = co_await drain_in_flight(*state);
  for (const auto* error : {&storage_choice, &speech, &casting, &live, &guides, &drained}) {
    if (*error) {
      drain->complete(*error);
      co_return;
    }
  }
  drain->complete(std::nullopt);
}

// The page's acknowledgement within `limit`, as receive_for answers it, and whether a page still
// listens. A page that went away after hearing the start (its tab closed as the close began) can
// never answer: the progress reports it is sent meanwhile find no listener, and the wait ends.
struct AckWait {
  std::optional<std::optional<CleanupResult>> received;
  bool listening = true;
};

asio::awaitable<AckWait> await_acknowledgement(shell::App& app, const CloseIdentity& identity,
                                               platform::AckReceiver& receiver, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kListenerCheck{250};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return AckWait{};
    auto received = co_await receiver.receive_for(std::min(left, kListenerCheck));
    if (received) co_return AckWait{std::move(received), true};
    if (!emit_close_progress(app, identity)) co_return AckWait{std::nullopt, false};
  }
}

// The native stop: refuse new work and close the registries, then register (or
// join) the native drain. Returns the first error with its reason, and the drain completion.
struct Stopping {
  Outcome outcome;
  std::shared_ptr<CloseCompletion> drain;
};

Stopping begin_stopping(shell::App& app, const std::shared_ptr<NativeState>& state, const CloseLimits& limits) {
  Stopping stopping;
  mark_closing(*state);
  if (auto registry = state->requests.lock()) {
    close_request_registry(**registry);
  } else {
    stopping.outcome = {registry.error().code, CloseReason::RequestLock};
  }
  if (auto sessions = state->media_sessions.lock()) {
    discovery::close_media_sessions(**sessions);
  } else if (!stopping.outcome.error) {
    stopping.outcome = {sessions.error().code, CloseReason::RequestLock};
  }
  auto drain = state->close_owner.begin_native_drain();
  if (!drain) {
    if (!stopping.outcome.error) stopping.outcome = {drain.error().code, CloseReason::NativeFailed};
    stopping.drain = std::make_shared<CloseCompletion>();  // not registered with the owner
  } else {
    stopping.drain = drain->first;
  }
  if (!drain || drain->second) {
    shell::spawn_task(app.runtime(), "zorv-stop-native-owners", stop_native_owners(app, state, stopping.drain, limits));
  }
  return stopping;
}

// A service manager stops the program with a signal and keeps its stderr: that is where the
// stop's outcome is seen when no page shows it.
void log_signal_close(bool delivered, const std::optional<std::string>& error) {
  const std::string line = std::string("[Zorv close] trigger=signal page=") + (delivered ? "listening" : "none") +
                           (error ? " outcome=blocked code=" + *error : " outcome=settled") + '\n';
  std::cerr << line;
}

asio::awaitable<void> close_sequence(shell::App& app, CloseIdentity identity,
                                     std::shared_ptr<platform::AckReceiver> receiver,
                                     std::shared_ptr<CloseCompletion> completion, CloseLimits limits,
                                     CloseTrigger trigger) {
  const auto state = app.try_state<NativeState>();
  state->close_owner.set_close_stage(identity, CloseStage::Frontend);
  bool delivered = emit_close_starting(app, identity);
  emit_close_progress(app, identity);

  AckState ack{std::nullopt, receiver};
  if (delivered) {
    // The receiver is checked first; after the limit the native owners are stopped anyway and
    // the acknowledgement is still awaited by the front-end half. A page that left meanwhile
    // counts as one that never heard the close.
    auto wait = co_await await_acknowledgement(app, identity, *receiver, limits.acknowledgement);
    ack.received = std::move(wait.received);
    delivered = wait.listening;
  }

  Stopping stopping = begin_stopping(app, state, limits);
  state->close_owner.set_close_stage(identity, CloseStage::FrontendAndNative);
  emit_close_progress(app, identity);

  // Named first: no temporary with a destructor stands in the co_await expression.
  auto frontend_half = frontend_cleanup_part(app, *state, identity, trigger, delivered, std::move(ack));
  auto native_half = native_drain_part(app, *state, identity, stopping.drain);
  const auto [frontend, native] = co_await (std::move(frontend_half) && std::move(native_half));
  const Outcome drained = frontend.error ? frontend : native;

  state->close_owner.set_close_stage(identity, CloseStage::FinalNativeDrain);
  emit_close_progress(app, identity);
  // The resume registry stopped with the native owners; this last wait answers only the request lock.
  const auto in_flight = co_await wait_requests_and_operations(*state);

  Outcome outcome = stopping.outcome;
  if (!outcome.error) outcome = drained;
  if (!outcome.error && in_flight) outcome = {in_flight, CloseReason::RequestLock};
  state->close_owner.finish_close_attempt(identity, outcome.error, outcome.reason);
  emit_close_progress(app, identity);
  if (trigger == CloseTrigger::Signal) log_signal_close(delivered, outcome.error);
  if (outcome.error) {
    emit_close_blocked(app, *outcome.error);
    co_return;
  }
  platform::restart_after_update();
  app.exit(0);
  (void)completion;  // completed by finish_close_attempt
}

}  // namespace

bool emit_close_progress(shell::App& app, const CloseIdentity& identity) {
  const auto state = app.try_state<NativeState>();
  if (!state) return false;
  const auto status = state->close_owner.close_attempt_status(identity);
  return status && app.emit("native-close-progress", record::write_text(*status));
}

asio::awaitable<Result<void>> request_close(shell::App& app, CloseLimits limits, CloseTrigger trigger) {
  const auto state = app.try_state<NativeState>();
  if (!state) co_return fail("application-closing");
  auto begun = state->close_owner.begin_close_attempt();
  if (!begun) co_return std::unexpected(begun.error());

  CloseIdentity identity;
  std::shared_ptr<CloseCompletion> completion;
  if (auto* created = std::get_if<platform::CloseOwner::Created>(&*begun)) {
    identity = created->identity;
    completion = created->completion;
    shell::spawn_task(app.runtime(), "zorv-close-sequence",
                      close_sequence(app, identity, created->acknowledgement, completion, limits, trigger));
  } else {
    const auto& joined = std::get<platform::CloseOwner::Joined>(*begun);
    identity = joined.identity;
    completion = joined.completion;
    emit_close_starting(app, identity);
    emit_close_progress(app, identity);
  }

  const auto to_result = [](const std::optional<std::string>& error) -> Result<void> {
    if (error) return fail(*error);
    return {};
  };
  if (const auto ended = co_await completion->wait_for(limits.observation)) co_return to_result(*ended);
  if (!state->close_owner.mark_observation_deadline(identity)) co_return to_result(co_await completion->wait());
  emit_close_progress(app, identity);
  const auto status = state->close_owner.close_attempt_status(identity);
  if (!status || !status->running) co_return to_result(co_await completion->wait());
  // The attempt goes on; this caller stops watching and the page offers retry or forced exit.
  emit_close_blocked(app, "cleanup-stop-timeout");
  co_return fail("cleanup-stop-timeout");
}

namespace {

// A coroutine of its own (not a capturing lambda): its parameters live in its frame.
asio::awaitable<void> answer_request_exit(shell::App& app, shell::Resolver resolver) {
  const auto closed = co_await request_close(app);
  shell::resolve_null_or_error(std::move(resolver), closed);
}

}  // namespace

void request_exit(shell::App& app, shell::CommandCall& call) {
  shell::spawn_task(app.runtime(), "request_exit", answer_request_exit(app, std::move(call.resolver)));
}

}  // namespace zorvex::lifecycle
