// The mapping commands. The plain ones run in the guide frame, each write under the storage
// writer lock after the pre-write backup. The receipt save and the schedule status run in the
// tracked frame under their request id: the receipt's root generation is the one read under the
// storage read lock its write happens under, and the status refuses a receipt from another
// storage root. The channel coverage reads under a request id whose cancellation interrupts it.
#include "commands/guide/guide_mapping_commands.h"

#include <cstdint>
#include <string>

#include "commands/guide/guide_frame.h"
#include "common/command_arguments.h"
#include "database/writer_runners.h"
#include "guide/builtin_guide.h"
#include "guide/channel_coverage.h"
#include "guide/guide_mappings.h"
#include "guide/mapping_receipts.h"
#include "shell/shell.h"

namespace zorvex::guide_commands {

// The argument structs keep the request id beside the payload, not inside it, so a handler can
// register the id and move the payload into its job separately. The two plain writes have no id
// and so cannot be cancelled by one.
struct SaveMappingArguments {
  guide::GuideMapping mapping;
};

// Source and channel id together name one mapping; neither is enough alone.
struct RemoveMappingArguments {
  std::string catalog_source_id;
  std::string app_channel_id;
};

struct SaveReceiptArguments {
  guide::GuideMapping mapping;
  std::string request_id;
};

// The receipt comes back from the caller, so its contents are input and are validated before use.
// The expected revision is handed on to the status read along with it.
struct ScheduleStatusArguments {
  guide::Receipt receipt;
  std::int64_t expected_source_revision = 0;
  std::string request_id;
};

struct ChannelCoverageArguments {
  guide::CoverageRequest query;
  std::string request_id;
};

}  // namespace zorvex::guide_commands

namespace zorvex::record {

// These specializations give the argument reader the JSON names of the members. They must stand
// after the complete structs and before the first read_arguments call that uses them, because a
// specialization declared after its implicit instantiation is ill-formed.
template <>
struct RecordInfo<guide_commands::SaveMappingArguments> {
  using T = guide_commands::SaveMappingArguments;
  static constexpr std::string_view name = "SaveMappingArguments";
  static constexpr auto members = std::make_tuple(field("mapping", &T::mapping));
};

template <>
struct RecordInfo<guide_commands::RemoveMappingArguments> {
  using T = guide_commands::RemoveMappingArguments;
  static constexpr std::string_view name = "RemoveMappingArguments";
  // The JSON names are camelCase and the members snake_case, so renaming a member leaves the
  // interface alone, while changing a string here breaks callers.
  static constexpr auto members =
      std::make_tuple(field("catalogSourceId", &T::catalog_source_id), field("appChannelId", &T::app_channel_id));
};

template <>
struct RecordInfo<guide_commands::SaveReceiptArguments> {
  using T = guide_commands::SaveReceiptArguments;
  static constexpr std::string_view name = "SaveReceiptArguments";
  static constexpr auto members = std::make_tuple(field("mapping", &T::mapping), field("requestId", &T::request_id));
};

template <>
struct RecordInfo<guide_commands::ScheduleStatusArguments> {
  using T = guide_commands::ScheduleStatusArguments;
  static constexpr std::string_view name = "ScheduleStatusArguments";
  static constexpr auto members =
      std::make_tuple(field("receipt", &T::receipt), field("expectedSourceRevision", &T::expected_source_revision),
                      field("requestId", &T::request_id));
};

template <>
struct RecordInfo<guide_commands::ChannelCoverageArguments> {
  using T = guide_commands::ChannelCoverageArguments;
  static constexpr std::string_view name = "ChannelCoverageArguments";
  static constexpr auto members = std::make_tuple(field("query", &T::query), field("requestId", &T::request_id));
};

}  // namespace zorvex::record

namespace zorvex::guide_commands {
namespace {

// One mapping write on its own read-write connection, under the writer lock after the backup.
Result<void> locked_mapping_write(const database::ReadyStorage& ready, const database::WriteAction<void>& write) {
  // The lock is held until run_plain_write returns, so no other holder of the writer lock can come
  // between its steps. The wait cannot be interrupted, unlike the one in save_receipt.
  return database::locked<void>(database::process_storage_writer_lock(),
                                [&] { return database::run_plain_write<void>(ready, write); });
}

// The generation stored in the receipt is the one run_tracked_storage hands to the job, not one
// read earlier by the handler, so it names the root that is actually written. The receipt can
// later be given to guide_mapped_schedule_status.
Result<guide::Receipt> save_receipt(const command_frame::RequestScope& scope, const guide::GuideMapping& mapping) {
  // No expected generation: a save starts from no earlier receipt, so whichever root is current is
  // accepted.
  return run_tracked_storage(
      scope, std::nullopt,
      [&](const database::ReadyStorage& ready, std::uint64_t generation) -> Result<guide::Receipt> {
        // Polling, so a cancelled request stops waiting behind a long write.
        auto writer = database::process_storage_writer_lock().lock_polling(scope.interrupt);
        // The error ends the job before any write. On success writer must stay in scope until the
        // return below is evaluated, since it is what holds the lock during the write.
        if (!writer) return std::unexpected(writer.error());
        // The same interrupt goes to the lock wait, the write runner and the save itself, so a
        // cancellation can be noticed at each of these stages.
        return database::run_admitted_write<guide::Receipt>(ready, scope.interrupt, [&](database::Connection& c) {
          return guide::save_guide_mapping_with_receipt(c, mapping, generation, scope.interrupt);
        });
      });
}

Result<guide::MappedScheduleStatus> schedule_status(const command_frame::RequestScope& scope,
                                                    const ScheduleStatusArguments& args, std::uint64_t root) {
  // The clock is read before any storage is touched, so a clock error costs no connection, and
  // time spent waiting for storage does not shift the moment the status is computed for.
  auto now = guide::guide_now_ms();
  if (!now) return std::unexpected(now.error());
  // Passing root makes the tracked runner compare it with the current storage root first. The job
  // runs only when they agree, which is why it ignores its own generation parameter.
  return run_tracked_storage(
      scope, root, [&](const database::ReadyStorage& ready, std::uint64_t) -> Result<guide::MappedScheduleStatus> {
        return on_read_connection(ready, [&](database::Connection& connection) {
          return guide::read_mapped_schedule_status(connection, args.receipt, args.expected_source_revision, *now);
        });
      });
}

}  // namespace

// Takes no arguments, so nothing can be refused before the guide frame is entered.
void guide_mappings(shell::App& app, shell::CommandCall& call) {
  run_guide_blocking(app, call, [](const database::ReadyStorage& ready) {
    return on_read_connection(ready, guide::list_guide_mappings);
  });
}

void guide_save_mapping(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<SaveMappingArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The mapping is moved into the job because args belongs to this handler and may be gone when
  // the job runs. The inner lambda can capture by reference, as locked_mapping_write finishes with
  // it before returning.
  run_guide_blocking(app, call, [mapping = std::move(args->mapping)](const database::ReadyStorage& ready) {
    return locked_mapping_write(ready, [&](database::Connection& c) { return guide::store_guide_mapping(c, mapping); });
  });
}

void guide_remove_mapping(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<RemoveMappingArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The whole argument struct becomes the key, so both strings live as long as the job.
  run_guide_blocking(app, call, [key = std::move(*args)](const database::ReadyStorage& ready) {
    return locked_mapping_write(ready, [&](database::Connection& c) {
      return guide::delete_guide_mapping(c, key.catalog_source_id, key.app_channel_id);
    });
  });
}

void guide_save_mapping_receipt(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<SaveReceiptArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Only the id is used here; the mapping is still intact and is moved into the job below.
  auto request = guide_tracked_request(args->request_id);
  command_frame::run_request(app, call, std::move(request),
                             [mapping = std::move(args->mapping)](const command_frame::RequestScope& scope) {
                               return save_receipt(scope, mapping);
                             });
}

void guide_mapped_schedule_status(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<ScheduleStatusArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Does two things: refuses a malformed receipt and extracts the root generation it was issued
  // under, which schedule_status then requires. It comes before the request is registered, so a
  // bad receipt never occupies the id.
  auto root = guide::validate_mapping_receipt(args->receipt);
  if (!root) return shell::reject(std::move(call.resolver), root.error());
  // Must come before the lambda below, which moves the whole of args and would leave request_id in
  // a moved-from state.
  auto request = guide_tracked_request(args->request_id);
  command_frame::run_request(app, call, std::move(request),
                             [args = std::move(*args), root = *root](const command_frame::RequestScope& scope) {
                               return schedule_status(scope, args, root);
                             });
}

void guide_channel_coverage(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<ChannelCoverageArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Only the query member is moved, so request_id stays valid whichever argument is evaluated
  // first.
  run_guide_cancellable_read(app, call, args->request_id,
                             [query = std::move(args->query)](database::Connection& connection,
                                                              const ReadCancelled& cancelled) {
                               // The query gets the cancellation check itself, so a long
                               // assessment can stop partway instead of finding out only at the
                               // end.
                               return guide::assess_channel_coverage(connection, query, cancelled);
                             });
}

}  // namespace zorvex::guide_commands
