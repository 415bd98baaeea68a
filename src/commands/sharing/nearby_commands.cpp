/*
 * Hands out the running program or a text, either as a nearby share or through the e-mail
 * composer. The nearby start runs as a coroutine on the Io pool and goes from a look at the
 * running share, through the identity check and the hashing of the file, to opening the share. The
 * two composer commands share one template and differ only in the check that supplies the
 * attachment. Failures travel up as Result values, and the first one ends the chain before
 * anything is opened or shown.
 */
#include "commands/sharing/nearby_commands.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdlib>

#include "commands/frame/native_state.h"
#include "commands/frame/request_frame.h"
#include "common/record.h"
#include "platform/app_checksum.h"
#include "platform/app_identity.h"
#include "platform/replaced_program.h"
#include "sharing/nearby_download/nearby_owner.h"
#include "sharing/nearby_download/nearby_share.h"
#include "sharing/native_sharing/share_sheet.h"
#include "shell/app_context.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

namespace zorvex::sharing_commands {
namespace {

struct ShareArguments {
  std::string title;
  std::string text;
};

}  // namespace
}  // namespace zorvex::sharing_commands

namespace zorvex::record {
// A specialization must be declared in a namespace that encloses its primary template, hence the
// closing and reopening of the command namespace. It also has to come before read_arguments uses
// the type.
template <>
struct RecordInfo<sharing_commands::ShareArguments> {
  static constexpr std::string_view name = "ShareArguments";
  static constexpr auto members = std::make_tuple(field("title", &sharing_commands::ShareArguments::title),
                                                  field("text", &sharing_commands::ShareArguments::text));
};
}  // namespace zorvex::record

namespace zorvex::sharing_commands {
namespace {

namespace nearby = sharing::nearby_download;
namespace asio = boost::asio;

constexpr std::string_view kShown = R"({"shown":true})";

// Ten minutes; end-to-end tests only may shorten it with VYT_TEST_NEARBY_SECONDS (1 to 600).
std::chrono::milliseconds share_lifetime() {
  // Text without digits parses as 0 and 601 is past the range, so both fall through to ten minutes
  // instead of being clamped; 30 gives thirty seconds.
  if (const char* value = std::getenv("VYT_TEST_NEARBY_SECONDS")) {
    const auto seconds = std::strtol(value, nullptr, 10);
    if (seconds >= 1 && seconds <= 600) return std::chrono::seconds(seconds);
  }
  return std::chrono::minutes(10);
}

// The program file as it is on disk, found, measured and hashed on the worker pool.
asio::awaitable<Result<std::shared_ptr<const nearby::ServedFile>>> prepare_served_file(shell::Runtime& runtime,
                                                                                      std::filesystem::path program) {
  // The job holds its own copy of the path, because the original is still needed after the wait to
  // build the served file.
  auto job = [program] { return platform::app_checksum(program); };
  auto checksum = co_await shell::run_blocking(runtime, job);
  // Whatever made the checksum fail, the caller sees this one code.
  if (!checksum) co_return fail("share-app-unavailable");
  co_return std::make_shared<const nearby::ServedFile>(
      nearby::desktop_served_file(std::move(program), std::move(checksum->sha256), checksum->bytes));
}

// The message checked on the caller's thread, then the composer started on the worker pool.
template <class Check>
void share(shell::App& app, shell::CommandCall& call, Check check) {
  // Both refusals happen before any work is queued, so a blank title is answered without using a
  // worker.
  auto args = record::read_arguments<ShareArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (auto valid = sharing::native_sharing::validate_share_message(args->title, args->text); !valid) {
    return shell::reject(std::move(call.resolver), valid.error());
  }
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::None, .pool = command_frame::Pool::Blocking,
       .worker_failed = "share-unavailable", .missing_state = {}},
      [args = std::move(*args), check]() -> Result<command_frame::JsonText> {
        // The check runs on the worker. An error stops here, an empty optional means the text goes
        // alone, and a path becomes the attachment.
        auto attachment = check();
        if (!attachment) return std::unexpected(attachment.error());
        auto shown = sharing::native_sharing::show_share_sheet(args.title, args.text, *attachment);
        if (!shown) return std::unexpected(shown.error());
        return command_frame::JsonText{std::string(kShown)};
      });
}

}  // namespace

// The coroutine keeps a reference to the scope, not a copy, so the caller must keep the scope
// alive until the result is delivered.
asio::awaitable<Result<nearby::NearbyStatus>> start_nearby_share(const command_frame::RequestScope& scope,
                                                                 std::shared_ptr<nearby::NearbyOwner> owner) {
  auto& app = scope.app;
  // An active share is answered as it stands, before the identity check and the hashing, so a
  // repeated start opens no second share.
  if (auto running = nearby::nearby_status_snapshot(*owner); running.active) co_return running;
  const auto program = platform::running_program();
  // Asked before the test for an empty path, so the identity's own error code wins when both would
  // fail.
  if (auto allowed = platform::load_app_identity(app.context().package.version, program); !allowed) {
    co_return std::unexpected(allowed.error());
  }
  if (program.empty()) co_return fail("share-app-unavailable");
  auto file = co_await prepare_served_file(app.runtime(), program);
  if (!file) co_return std::unexpected(file.error());
  // The owner is moved only now, since the snapshot above still needed it. The changed callback
  // refers to the application and must not run after it is gone.
  co_return nearby::open_nearby_share({
      .runtime = app.runtime(),
      .owner = std::move(owner),
      .file = std::move(*file),
      .closing = scope.state->closing,
      .changed = [&app] { app.emit("nearby-share-changed", "null"); },
      .lifetime = share_lifetime(),
  });
}

void nearby_start(shell::App& app, shell::CommandCall& call) {
  // A missing owner is answered at once; otherwise the lambda's copy of the pointer keeps the
  // owner alive while the request runs.
  auto owner = app.try_state<nearby::NearbyOwner>();
  if (!owner) return std::move(call.resolver).reject("nearby-unavailable");
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::Operation, .pool = command_frame::Pool::Io,
       .worker_failed = "nearby-unavailable"},
      [owner](const command_frame::RequestScope& scope) { return start_nearby_share(scope, owner); });
}

void share_text(shell::App& app, shell::CommandCall& call) {
  share(app, call, [] { return Result<std::optional<std::filesystem::path>>(std::nullopt); });
}

void share_app_file(shell::App& app, shell::CommandCall& call) {
  // The version is copied on the caller's thread, while the identity check itself waits until the
  // worker calls this lambda.
  share(app, call, [version = app.context().package.version]() -> Result<std::optional<std::filesystem::path>> {
    const auto program = platform::running_program();
    if (auto allowed = platform::load_app_identity(version, program); !allowed) return std::unexpected(allowed.error());
    if (program.empty()) return fail("share-app-unavailable");
    return std::optional<std::filesystem::path>(program);
  });
}

}  // namespace zorvex::sharing_commands
