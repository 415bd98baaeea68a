/*
 * Turns shell commands on scan checkpoints into storage jobs: three mutations, a full read and a
 * summary read. Commands that take arguments decode them into a plain struct through the
 * RecordInfo specialisations, and a decoding error goes back through the call's resolver before
 * storage is involved. The mutations then differ only in the Mutation value they pass on, and meet
 * in one helper that runs it under the process-wide writer lock. The two reads go through the same
 * storage frame but do not take that writer lock here.
 */
#include "commands/scan/checkpoint_commands.h"

#include <optional>
#include <string>

#include "commands/frame/storage_frame.h"
#include "common/command_arguments.h"
#include "common/record.h"
#include "database/storage_writer_lock.h"
#include "database/writer_runners.h"
#include "scan/checkpoint_operations.h"

namespace zorvex::scan_commands {
namespace {

using database::ReadyStorage;
using scan::scan_commit::Mutation;
using command_frame::StorageAdmission;
using command_frame::ReadLock;
using command_frame::run_storage_command;
using command_frame::StorageCommand;
using command_frame::StorageJob;

struct WriteArguments {
  std::string checkpoint;
  std::string expected_catalog_revision;
  std::string expected_checkpoint_revision;
  std::optional<std::string> request_id;
};

struct AdvanceArguments {
  // A variant, so decoding alone does not prove that it holds an advance; the handler has to check
  // which alternative arrived.
  Mutation mutation;
  std::string expected_catalog_revision;
  std::string expected_checkpoint_revision;
  std::optional<std::string> request_id;
};

struct DiscardArguments {
  std::string job_id;
  std::string expected_catalog_revision;
  std::string expected_checkpoint_revision;
  std::optional<std::string> request_id;
};

struct SummaryArguments {
  // Not optional, unlike in the mutation structs, so a summary read always hands a request id to
  // the storage frame.
  std::string request_id;
};

// The shared body of the three mutations. The revision texts are parsed inside the job, after
// the locks, so a malformed revision never overtakes a lock or storage failure.
void apply_checkpoint_mutation(shell::App& app, shell::CommandCall& call, std::string expected_catalog_revision,
                               std::string expected_checkpoint_revision, std::optional<std::string> request_id,
                               Mutation mutation) {
  StorageCommand command{.admission = StorageAdmission::Request, .request_id = std::move(request_id),
                         .read_lock = ReadLock::Interruptible};
  // The job owns its revision texts and mutation through move captures, so it does not depend on
  // this function's locals, even if it runs after the return. The lambda is not mutable, so the
  // captures are const and are passed on without being moved out.
  run_storage_command(
      app, call, std::move(command),
      [catalog_revision = std::move(expected_catalog_revision),
       checkpoint_revision = std::move(expected_checkpoint_revision),
       mutation = std::move(mutation)](const StorageJob& job, const ReadyStorage& ready) {
        // The inner lambda captures by reference, which works because its result is what this call
        // returns: it has run before the job's captures can go away. The whole mutation, including
        // parsing of the revisions, happens while the writer lock is held.
        return database::locked<catalog::CommitRevisions>(database::process_storage_writer_lock(), [&] {
          return scan::run_checkpoint_mutation(ready, catalog_revision, checkpoint_revision, mutation, job.interrupt);
        });
      });
}

}  // namespace
}  // namespace zorvex::scan_commands

namespace zorvex::record {

// These specialisations must be declared before read_arguments is first instantiated with their
// types, which is why scan_commands is closed here and reopened below for the handlers.
template <>
struct RecordInfo<scan_commands::WriteArguments> {
  using R = scan_commands::WriteArguments;
  static constexpr std::string_view name = "WriteScanCheckpoint";
  // Each entry ties an external key to a struct member. The keys are camelCase while the members
  // are snake_case, so renaming a member is a local change but renaming a key changes what callers
  // must send.
  static constexpr auto members = std::make_tuple(
      field("checkpoint", &R::checkpoint), field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<scan_commands::AdvanceArguments> {
  using R = scan_commands::AdvanceArguments;
  static constexpr std::string_view name = "AdvanceScanCheckpoint";
  static constexpr auto members = std::make_tuple(
      field("mutation", &R::mutation), field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<scan_commands::DiscardArguments> {
  using R = scan_commands::DiscardArguments;
  static constexpr std::string_view name = "DiscardScanCheckpoint";
  static constexpr auto members = std::make_tuple(
      field("jobId", &R::job_id), field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<scan_commands::SummaryArguments> {
  using R = scan_commands::SummaryArguments;
  static constexpr std::string_view name = "ReadScanCheckpointSummary";
  static constexpr auto members = std::make_tuple(field("requestId", &R::request_id));
};

}  // namespace zorvex::record

namespace zorvex::scan_commands {

using command_frame::run_storage_command;

void write_scan_checkpoint(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<WriteArguments>(call.name, call.args.get());
  // Rejecting moves the resolver out of the call, so the handler must return at once and not use
  // the call again.
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Every field is moved from exactly once, so the unspecified order in which the function
  // arguments are evaluated does no harm.
  apply_checkpoint_mutation(app, call, std::move(args->expected_catalog_revision),
                            std::move(args->expected_checkpoint_revision), std::move(args->request_id),
                            scan::scan_commit::SaveCheckpoint{std::move(args->checkpoint)});
}

void advance_scan_checkpoint(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<AdvanceArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Only an advance: anything else is refused before admission, even while closing.
  if (!std::holds_alternative<scan::scan_commit::AdvanceCheckpoint>(args->mutation)) {
    // For example, a mutation that decodes as SaveCheckpoint or DiscardCheckpoint is well formed,
    // yet ends here with scan-checkpoint-invalid and never reaches the shared helper.
    return shell::reject(std::move(call.resolver), Error{"scan-checkpoint-invalid"});
  }
  apply_checkpoint_mutation(app, call, std::move(args->expected_catalog_revision),
                            std::move(args->expected_checkpoint_revision), std::move(args->request_id),
                            std::move(args->mutation));
}

// Callers send only a job id; the DiscardCheckpoint alternative is built here, so no check on the
// variant is needed as it is for an advance.
void discard_scan_checkpoint(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<DiscardArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  apply_checkpoint_mutation(app, call, std::move(args->expected_catalog_revision),
                            std::move(args->expected_checkpoint_revision), std::move(args->request_id),
                            scan::scan_commit::DiscardCheckpoint{std::move(args->job_id)});
}

// Takes no arguments, so there is no decoding step that could reject the call. Request id and read
// lock keep their defaults, and the operation is not given the job's interrupt.
void read_scan_checkpoint(shell::App& app, shell::CommandCall& call) {
  run_storage_command(app, call, {.admission = StorageAdmission::Immediate},
                      [](const StorageJob&, const ReadyStorage& ready) { return scan::run_checkpoint_read(ready); });
}

void read_scan_checkpoint_summary(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<SummaryArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  StorageCommand command{.admission = StorageAdmission::Request, .request_id = std::move(args->request_id),
                         .read_lock = ReadLock::Interruptible};
  run_storage_command(app, call, std::move(command),
                      [](const StorageJob& job, const ReadyStorage& ready) -> Result<scan::CheckpointSummary> {
                        // The flag is loaded when the job runs, not when the command arrives, so a
                        // change in between is seen. The lambda's explicit return type lets this
                        // failure and the summary share one Result.
                        if (!job.state.storage_ready->load()) return fail("storage-not-ready");
                        return scan::run_checkpoint_summary(ready, job.interrupt);
                      });
}

}  // namespace zorvex::scan_commands
