// The retention cleanup is admitted by the guide owner under its own source key, which cancels a
// cleanup still running; then its request id is registered and the work runs its storage steps
// one after another on the blocking pool. The owner's operation ends with the work.
#include "commands/guide/guide_retention_command.h"

#include <memory>
#include <string>

#include "commands/frame/request_frame.h"
#include "commands/guide/guide_frame.h"
#include "common/command_arguments.h"
#include "guide/native_guide/guide_retention_cleanup.h"
#include "guide/native_guide/native_guides.h"
#include "shell/shell.h"

namespace zorvex::guide_commands {

struct RetentionCleanupArguments {
  std::string request_id;
};

}  // namespace zorvex::guide_commands

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::RetentionCleanupArguments> {
  using T = zorvex::guide_commands::RetentionCleanupArguments;
  static constexpr std::string_view name = "RetentionCleanupArguments";
  static constexpr auto members = std::make_tuple(field("requestId", &T::request_id));
};

namespace zorvex::guide_commands {
namespace {

struct CleanupTask {
  guide::GuideOperation operation;

  Result<command_frame::JsonText> operator()(const command_frame::RequestScope& scope) {
    auto receipt = guide::guide_retention_cleanup_work(*scope.admission, *operation.flag());
    operation.end();
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    return command_frame::JsonText{guide::write_guide_retention_result(*receipt)};
  }
};

}  // namespace

void guide_retention_cleanup(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<RetentionCleanupArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  auto guides = app.try_state<guide::NativeGuides>();
  if (!guides) return std::move(call.resolver).reject("application-closing");
  auto admitted = guide::admit_guide_preview(*guides, guide::kRetentionMaintenanceKey, args->request_id);
  if (!admitted) return shell::reject(std::move(call.resolver), admitted.error());
  command_frame::run_request(app, call, guide_tracked_request(args->request_id), CleanupTask{std::move(*admitted)});
}

}  // namespace zorvex::guide_commands
