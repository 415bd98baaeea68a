#include "commands/platform/platform_commands.h"

#include "commands/frame/native_state.h"
#include "common/record.h"
#include "database/storage_records.h"
#include "platform/app_checksum.h"
#include "platform/renderer_recovery.h"
#include "platform/replaced_program.h"
#include "platform/startup_milestones.h"
#include "platform/update_owner.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

namespace zorvex::platform_commands {
namespace {

void reply(shell::CommandCall& call, std::string json) { std::move(call.resolver).resolve_json(std::move(json)); }

}  // namespace

void get_native_startup_milestones(shell::App&, shell::CommandCall& call) {
  reply(call, record::write_text(native_startup_milestones()));
}

void get_native_root_selection_milestones(shell::App&, shell::CommandCall& call) {
  reply(call, record::write_text(root_selection_milestones()));
}

void runtime_info(shell::App& app, shell::CommandCall& call) {
  const auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("storage-initializing");
  const auto info = database::storage_runtime_info(*state->storage);
  if (!info) return std::move(call.resolver).reject(info.error().code);
  reply(call, record::write_text(*info));
}

// The answer comes from a task of the asynchronous runtime, as every start-up probe of the page.
void renderer_recovery_bootstrap(shell::App& app, shell::CommandCall& call) {
  auto resolver = std::make_shared<shell::Resolver>(std::move(call.resolver));
  auto body = [](std::shared_ptr<shell::Resolver> answer) -> boost::asio::awaitable<void> {
    std::move(*answer).resolve_json(record::write_text(platform::renderer_recovery_state()));
    co_return;
  };
  shell::spawn_task(app.runtime(), "renderer-recovery-bootstrap", body(std::move(resolver)));
}

void update_cancel(shell::App& app, shell::CommandCall& call) {
  if (auto owner = app.try_state<platform::UpdateOwner>()) owner->download_cancel.store(true);
  reply(call, "null");
}

void update_restart(shell::App&, shell::CommandCall& call) {
  platform::mark_restart_requested();
  reply(call, "null");
}

void app_checksum(shell::App& app, shell::CommandCall& call) {
  auto body = [](shell::Runtime& runtime, shell::Resolver answer,
                 std::filesystem::path program) -> boost::asio::awaitable<void> {
    auto job = [program = std::move(program)] { return platform::app_checksum(program); };
    Result<AppChecksum> checksum = fail("identity-file-unavailable");
    try {
      checksum = co_await shell::run_blocking(runtime, job);
    } catch (...) {
      // A lost job answers as an unreadable file: there is no digest to give.
    }
    if (!checksum) co_return shell::reject(std::move(answer), checksum.error());
    std::move(answer).resolve_json(record::write_text(*checksum));
  };
  shell::spawn_task(app.runtime(), call.name,
                    body(app.runtime(), std::move(call.resolver), platform::running_program()));
}

}  // namespace zorvex::platform_commands
