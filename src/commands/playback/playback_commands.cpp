/*
 * Turns shell calls for viewing, fullscreen, native playback and stored settings into typed
 * requests, and answers each through the call's one-shot resolver. A handler with arguments reads
 * them first and refuses a bad one before it starts work. Then it answers on the spot, or hands a
 * lambda to a frame: run_request for tasks without storage, run_storage_command for jobs on the
 * ready database. Such work runs apart from the handler's locals, so its inputs are copied or
 * moved into the lambda. The app's NativeLive owner is shared state: the live commands change it,
 * and native_video compares a request with the relay address it serves.
 */
#include "commands/playback/playback_commands.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <limits>
#include <map>

#include "accounts/account_playback_owner/playback_owner.h"
#include "archives/archive_playback_owner/playback_owner.h"
#include "commands/frame/request_frame.h"
#include "commands/frame/storage_frame.h"
#include "common/clock.h"
#include "common/command_arguments.h"
#include "common/desktop_platform.h"
#include "database/writer_runners.h"
#include "playback/equivalent_channels.h"
#include "playback/equivalent_paid_channels.h"
#include "playback/native_live.h"
#include "playback/native_video.h"
#include "playback/viewing_settings.h"
#include "playback/viewing_wake_records.h"
#include "shell/shell.h"

namespace zorvex::playback_commands {
namespace {

using command_frame::run_storage_command;

using command_frame::StorageAdmission;
using command_frame::ReadLock;
using command_frame::StorageJob;

// Both wake commands answer this when their task is lost, since both build their frame request
// with wake_request.
constexpr std::string_view kWakeLost = "viewing-wake-worker-unconfirmed";

// The diagnostics as a sorted map, so the keys come out in byte order.
std::string wake_diagnostics() {
  // Null stands for not known here. No state is read, so requestedActive stays null even right
  // after viewing was switched on.
  const std::map<std::string, boost::json::value> diagnostics = {
      {"adapterVersion", "viewing-wake-v1"}, {"decorKeepScreenOn", nullptr},
      {"foreground", nullptr},               {"nodes", boost::json::array()},
      {"platform", boost::json::string_view(kDesktopPlatform)},
      {"requestedActive", nullptr},
      {"schemaVersion", 1},                  {"truncated", false},
      {"webViewKeepScreenOn", nullptr},      {"windowKeepScreenOn", nullptr}};
  return record::write_text(diagnostics);
}

// The wake commands answer from a task of the runtime, counted as an operation until they have
// answered; a task that throws answers the wake commands' lost-task code.
command_frame::Request wake_request(command_frame::Admission admission) {
  return {.admission = admission, .pool = command_frame::Pool::Io, .worker_failed = std::string(kWakeLost),
          .missing_state = "storage-initializing"};
}

// Programmes are compared with this instant: a clock before the epoch reads as the epoch, one
// past the 64-bit range as its end, so the guide decides rather than a refusal.
std::int64_t saturated_now_ms() {
  // The clock is read once, so the test on the raw duration below judges the same instant that
  // gave ms.
  const auto now = std::chrono::system_clock::now();
  const std::int64_t ms = unix_time_ms_at(now);
  if (ms >= 0) return ms;
  // A negative ms can come from either end of the range, and only the raw duration tells them
  // apart. One second before the epoch gives 0; an instant after the epoch that still came out
  // negative gives the 64-bit maximum.
  return now.time_since_epoch() < std::chrono::system_clock::duration::zero()
             ? 0
             : std::numeric_limits<std::int64_t>::max();
}

// Runs one native live command as a task; a task that fails answers "native-live-closed" rather
// than leaving the caller waiting.
template <class Work>
void answer_from_live_task(shell::App& app, shell::CommandCall& call, Work work) {
  const auto live = app.try_state<playback::NativeLive>();
  // Without a managed owner no task is started, and the code is the one a failed task gives, so
  // the caller handles a single answer for both.
  if (!live) return std::move(call.resolver).reject("native-live-closed");
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::None, .pool = command_frame::Pool::Io,
       .worker_failed = "native-live-closed", .missing_state = {}},
      [live, work = std::move(work)](const command_frame::RequestScope& scope)
          -> boost::asio::awaitable<Result<command_frame::JsonText>> {
        // The lambda is a coroutine that reads live and work from its captures, so the closure has
        // to stay alive until it finishes. json_text marks the string as finished JSON, which
        // makes it the reply itself and not a quoted string.
        co_return command_frame::json_text(co_await work(*live, scope.app.runtime()));
      });
}

// The address the owner named by a native video request serves now: the account playback's media
// address, the archive playback's or the native live relay's; nothing when that owner serves
// nothing current (every failure on the way included).
boost::asio::awaitable<std::optional<std::string>> native_video_known_source(shell::App& app,
                                                                             playback::NativeVideoSourceOwner owner) {
  switch (owner) {
    case playback::NativeVideoSourceOwner::AccountProxy:
      co_return co_await accounts::current_media_address(accounts::account_playback_owner());
    case playback::NativeVideoSourceOwner::ArchiveProxy:
      co_return co_await archives::current_playback_source(archives::archive_playback_owner());
    case playback::NativeVideoSourceOwner::NativeLive:
      if (const auto live = app.try_state<playback::NativeLive>()) co_return playback::current_relay_address(*live);
      co_return std::nullopt;
    // A request without an owner has no address to compare with. The validator then gets nullopt
    // and still checks the rest of the request.
    case playback::NativeVideoSourceOwner::None:
      break;
  }
  co_return std::nullopt;
}

}  // namespace

// Arguments are refused in the order url, allowHttp, progressive, so a call that lacks several is
// told about the first. progressive may be left out and then counts as false, but a value of the
// wrong type is still refused.
void native_live_open(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto url = args.required<std::string>("url");
  if (!url) return shell::reject(std::move(call.resolver), url.error());
  const auto allow_http = args.required<bool>("allowHttp");
  if (!allow_http) return shell::reject(std::move(call.resolver), allow_http.error());
  const auto progressive = args.optional<bool>("progressive");
  if (!progressive) return shell::reject(std::move(call.resolver), progressive.error());
  answer_from_live_task(app, call,
                        [url = std::move(*url), allow_http = *allow_http, progressive = progressive->value_or(false)](
                            playback::NativeLive& live, shell::Runtime& runtime) -> boost::asio::awaitable<Result<std::string>> {
                          auto opened = co_await playback::open_native_live(live, runtime, url, allow_http, progressive);
                          if (!opened) co_return std::unexpected(opened.error());
                          // Written as text here because the live commands share one wrapper whose
                          // work yields a string; close hands back its "null" the same way.
                          co_return record::write_text(*opened);
                        });
}

// Answers in the handler itself, as the renewal has nothing to await. A missing owner gives
// native-live-stale and not native-live-closed: where there is no owner, no session number can be
// current.
void native_live_renew(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto session = args.required<std::uint64_t>("session");
  if (!session) return shell::reject(std::move(call.resolver), session.error());
  const auto live = app.try_state<playback::NativeLive>();
  if (!live) return std::move(call.resolver).reject("native-live-stale");
  auto renewed = playback::renew_native_live(*live, *session);
  if (!renewed) return shell::reject(std::move(call.resolver), renewed.error());
  std::move(call.resolver).resolve_json("null");
}

void native_live_close(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto session = args.required<std::uint64_t>("session");
  if (!session) return shell::reject(std::move(call.resolver), session.error());
  answer_from_live_task(app, call,
                        [session = *session](playback::NativeLive& live,
                                             shell::Runtime&) -> boost::asio::awaitable<Result<std::string>> {
                          // The reply waits for this, so a caller that gets null may count on the
                          // session's port being shut. A number that is not current leaves the
                          // running session alone: with 2 playing, closing 1 changes nothing.
                          co_await playback::close_native_live(live, session);
                          co_return std::string("null");
                        });
}

void set_viewing_active(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto active = args.required<bool>("active");
  if (!active) return shell::reject(std::move(call.resolver), active.error());
  // A refusal further down does not put the old value back, so the flag can read true after the
  // caller was told application-closing.
  database::viewing_active().exchange(*active);
  // Switching viewing off is counted without the closing check, so it is never refused.
  command_frame::run_request(
      app, call, wake_request(*active ? command_frame::Admission::Operation : command_frame::Admission::Counted),
      [active = *active](const command_frame::RequestScope& scope) -> Result<playback::ViewingWakeState> {
        // Activation looks at the interruption once more inside the task, because closing may have
        // begun after admission. Deactivation skips the look, in keeping with its Counted
        // admission.
        if (active) {
          if (auto admitted = scope.interrupt(); !admitted) return std::unexpected(admitted.error());
        }
        // Built from the request's own value and not from the shared flag, which another call may
        // have changed by now.
        return playback::initial_viewing_wake_state(active);
      });
}

void get_viewing_wake_diagnostics(shell::App& app, shell::CommandCall& call) {
  command_frame::run_request(app, call, wake_request(command_frame::Admission::Operation),
                             [] { return command_frame::json_text(wake_diagnostics()); });
}

void native_video(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto request = args.required<playback::NativeVideoRequest>("request");
  if (!request) return shell::reject(std::move(call.resolver), request.error());
  // Should the task fail, the request is answered as if its owner served nothing.
  const auto unknown = playback::validate_native_video_request(*request, std::nullopt);
  // The request is validated as if no address were known. An open of a relay address then fails,
  // and that error's code becomes the fallback; a status request needs no address, passes, and
  // falls back to native-video-unavailable.
  const std::string fallback = unknown ? "native-video-unavailable" : unknown.error().code;
  // The fallback has to be worked out before this call, because the request is moved into the
  // closure.
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::None, .pool = command_frame::Pool::Io, .worker_failed = fallback,
       .missing_state = {}},
      [request = std::move(*request)](const command_frame::RequestScope& scope) -> boost::asio::awaitable<Result<void>> {
        // The owner's lock is held only while its address is read, never during the checks.
        const auto known = co_await native_video_known_source(scope.app, playback::native_video_source_owner(request));
        if (auto checked = playback::validate_native_video_request(request, known); !checked) co_return checked;
        co_return fail("native-video-unavailable");
      });
}

void set_fullscreen(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto enabled = args.required<bool>("enabled");
  if (!enabled) return shell::reject(std::move(call.resolver), enabled.error());
  // std::function wants a copyable target; the one-shot resolver is shared instead.
  auto resolver = std::make_shared<shell::Resolver>(std::move(call.resolver));
  // The label picks the window that made the call. The callback may run once at most, since the
  // first answer uses the shared resolver up.
  app.set_fullscreen(call.label, *enabled, [resolver](bool done) {
    if (!done) return std::move(*resolver).reject("fullscreen-unavailable");
    std::move(*resolver).resolve_json("null");
  });
}

void acknowledge_back(shell::App&, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto request_id = args.required<std::string>("requestId");
  if (!request_id) return shell::reject(std::move(call.resolver), request_id.error());
  std::move(call.resolver).resolve_json("null");
}

void read_viewing_settings(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto request_id = args.required<std::string>("requestId");
  if (!request_id) return shell::reject(std::move(call.resolver), request_id.error());
  run_storage_command(
      app, call, {.admission = StorageAdmission::Request, .request_id = *request_id, .read_lock = ReadLock::Interruptible},
      [](const StorageJob&, const database::ReadyStorage& ready) -> Result<playback::ViewingSettings> {
        // The connection is opened read-only, and kBusySeconds limits how long it waits for a
        // writer.
        auto connection = database::open_main_database(ready.root.database(), true, database::kBusySeconds);
        if (!connection) return std::unexpected(connection.error());
        return playback::read_viewing_settings_store(*connection);
      });
}

void write_viewing_settings(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto request = args.required<playback::ViewingSettingsWrite>("request");
  if (!request) return shell::reject(std::move(call.resolver), request.error());
  const auto request_id = args.required<std::string>("requestId");
  if (!request_id) return shell::reject(std::move(call.resolver), request_id.error());
  // The result is only kept here; the frame reports it through arguments_check. A call with both a
  // bad value and no requestId is therefore refused for the requestId. The check must also come
  // before the request is moved into the job.
  const auto valid = playback::validate_viewing_settings_write(*request);
  run_storage_command(
      app, call,
      {.admission = StorageAdmission::Request, .request_id = *request_id,
       .arguments_check = [valid] { return valid; }, .read_lock = ReadLock::Interruptible},
      [write = std::move(*request)](const StorageJob& job,
                                    const database::ReadyStorage& ready) -> Result<playback::ViewingSettings> {
        // The process-wide writer lock is taken first and the admitted write runs inside it, so
        // settings writes of this process follow one another. Both lambdas may capture by
        // reference because they have run by the time the job returns its result.
        return database::locked<playback::ViewingSettings>(database::process_storage_writer_lock(), [&] {
          return database::run_admitted_write<playback::ViewingSettings>(
              ready, job.interrupt,
              [&](database::Connection& connection) { return playback::write_viewing_settings_store(connection, write); });
        });
      });
}

namespace {

// Both equivalent-channel commands: the query read from `query`, then the search on a read-only
// connection with a short busy wait, in the storage frame.
template <class Query, class Reply>
void run_equivalent_search(shell::App& app, shell::CommandCall& call,
                           Result<Reply> (*find)(database::Connection&, const Query&, std::int64_t)) {
  // Query and Reply are deduced from the search function passed in, so that one argument settles
  // both the record read here and the reply's type.
  const record::CommandArguments args(call.name, call.args.get());
  auto query = args.required<Query>("query");
  if (!query) return shell::reject(std::move(call.resolver), query.error());
  run_storage_command(
      app, call, {.admission = StorageAdmission::Immediate, .worker_failed = "equivalent-source-worker"},
      [query = std::move(*query), find](const StorageJob&, const database::ReadyStorage& ready) -> Result<Reply> {
        auto connection = database::open_main_database(ready.root.database(), true, database::kBusySeconds);
        if (!connection) return std::unexpected(connection.error());
        // The time is taken inside the job and not when the call came in, so a wait for the
        // database does not leave the programmes compared with an old instant.
        return find(*connection, query, saturated_now_ms());
      });
}

}  // namespace

void equivalent_live_channels(shell::App& app, shell::CommandCall& call) {
  run_equivalent_search(app, call, &playback::find_equivalent_live_channels);
}

void equivalent_paid_channels(shell::App& app, shell::CommandCall& call) {
  run_equivalent_search(app, call, &playback::find_equivalent_paid_channels);
}

}  // namespace zorvex::playback_commands
