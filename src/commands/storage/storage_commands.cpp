/*
 * Turns shell calls into jobs for run_storage_command, which gets three things from each handler:
 * the call, a set of options and a function to run. Handlers with arguments read them first and
 * reject the call themselves if that fails. A job function that takes ReadyStorage works on opened
 * storage, while one that takes just the StorageJob or the cell's contents can also deal with
 * storage that failed. Retry and directory choice share the same settle step and choice option,
 * because both may replace the storage root that the archive owners work on.
 */
#include "commands/storage/storage_commands.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "archives/archive_download_owner/archive_download_owner.h"
#include "archives/archive_playback_owner/playback_owner.h"
#include "catalog/record_store.h"
#include "commands/frame/storage_frame.h"
#include "commands/storage/storage_location_jobs.h"
#include "commands/storage/storage_records.h"
#include "common/command_arguments.h"
#include "scan/checkpoint_store.h"

namespace zorvex::storage_commands {
namespace {

using command_frame::ReadLock;
using command_frame::run_storage_command;
using command_frame::StorageAdmission;
using command_frame::StorageCommand;
using command_frame::StorageJob;
using command_frame::StorageRootState;

// Reads just the call's name and argument object. The resolver stays in the call, so a handler
// that gets an error back can still move it into reject.
template <class T>
Result<T> arguments(shell::CommandCall& call) {
  return record::read_arguments<T>(call.name, call.args.get());
}

// Carries the choice generation the job was given, not the current one. The blocking jobs compare
// it with the live counter to notice that the choice has moved since.
LocationJobContext location_context(const StorageJob& job) {
  return {job.state, job.root, job.choice_generation};
}

// Working storage is never switched: nothing of the new directory is touched.
Result<void> refuse_switch(command_frame::NativeState& state, const StorageRootState& root) {
  // Tested before the lock is taken, since this answer does not depend on the cell.
  if (root.explicit_environment) return fail("storage-explicit-environment-restart-required");
  auto guard = state.storage->read_lock();
  if (!guard) return std::unexpected(guard.error());
  // Either sign of working storage is enough to refuse. choose_storage_directory_blocking repeats
  // this test once it holds the cell, because storage may become ready between the two.
  if (state.storage_ready->load() || (**guard).state.is_ready()) return fail("storage-healthy-switch-refused");
  return {};
}

// The recovery view's status, from the cell's contents whether ready or failed.
Result<RecoveryStatus> recovery_status(const StorageJob& job, const database::CellContents& contents) {
  const bool healthy = contents.state.is_ready() || job.state.storage_ready->load();
  RecoveryStatus status;
  // A recovery is offered when four things hold together: the directory was not set by the
  // environment, storage is not healthy, the bookmarks can be used and the application is not
  // closing.
  status.available = !job.root.explicit_environment && !healthy && job.root.bookmarks.has_value() &&
                     !job.state.closing->load();
  // A choice in progress hides the other two states, so healthy storage with the busy flag set
  // still reads "choosing".
  status.state = job.state.storage_choice->busy.load() ? "choosing" : healthy ? "healthy" : "failed";
  // Depends on the cell alone, not on the healthy value above, which the ready flag can also make
  // true. With a ready cell the category stays unset and is sent as null.
  if (!contents.state.is_ready()) {
    status.error_category = std::string(database::storage_recovery_category(contents.state.failure));
  }
  status.explicit_environment = job.root.explicit_environment;
  return status;
}

// The archive playback and download owners stopped together before the storage root may be
// replaced: the playback's code first, then the download's.
boost::asio::awaitable<Result<void>> stop_archive_owners() {
  using boost::asio::experimental::awaitable_operators::operator&&;
  // Both shutdowns run at the same time and the wait ends when both have finished. A failure
  // returned as a Result is an ordinary value here, so it does not cancel the other shutdown as an
  // exception would.
  const auto [playback, downloads] = co_await (archives::archive_playback_shutdown(archives::archive_playback_owner()) &&
                                               archives::archive_download_shutdown(archives::archive_download_owner()));
  if (!playback) co_return playback;
  co_return downloads;
}

}  // namespace

void storage_recovery_status(shell::App& app, shell::CommandCall& call) {
  run_storage_command(app, call, {}, &recovery_status);
}

// Has no refuse_switch check, unlike the directory choice: a retry on ready storage is allowed and
// just verifies it again. The job itself refuses the cases that would replace working storage.
void retry_storage(shell::App& app, shell::CommandCall& call) {
  run_storage_command(app, call, {.settle = stop_archive_owners, .takes_choice = true},
                      [](const StorageJob& job) -> Result<RetriedStorage> {
    auto mode = retry_storage_blocking(location_context(job));
    if (!mode) return std::unexpected(mode.error());
    return RetriedStorage{std::move(*mode)};
  });
}

// The path is moved into the job because the handler's arguments are gone by the time the blocking
// pool runs it. refuse_switch turns the call down before the new directory is touched, and the job
// checks again under its locks.
void choose_storage_directory(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<ChosenPath>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_storage_command(app, call,
                      {.check = refuse_switch, .settle = stop_archive_owners, .takes_choice = true, .choice_first = true},
                      [path = std::move(args->path)](const StorageJob& job) -> Result<ChosenDirectory> {
                        auto chosen = choose_storage_directory_blocking(location_context(job), path);
                        if (!chosen) return std::unexpected(chosen.error());
                        return ChosenDirectory{};
                      });
}

void read_record(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<NamedRecord>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_storage_command(app, call, {},
                      [name = std::move(args->name)](const StorageJob&, const database::ReadyStorage& ready) {
                        return catalog::read_named_record(ready, name);
                      });
}

// The job takes no ReadyStorage: it passes the storage cell, the ready flag and the verification
// to check_storage_revisions. A read of the guide capture depends on this having succeeded once,
// as the command tests show.
void read_record_pair(shell::App& app, shell::CommandCall& call) {
  run_storage_command(app, call, {.traces_first_read = true}, [](const StorageJob& job) {
    const database::RootVerification<catalog::VerifiedStoredPair> verify = catalog::verify_stored_pair;
    return database::check_storage_revisions(*job.state.storage, *job.state.storage_ready, verify);
  });
}

// Passes on the application's closing flag, where the pair and receipt writes pass the job's own
// interrupt.
void write_record(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<NamedContents>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_storage_command(app, call, {.admission = StorageAdmission::Immediate},
                      [args = std::move(*args)](const StorageJob& job, const database::ReadyStorage& ready) {
                        return catalog::locked_write_record(ready, args.name, args.contents, *job.state.closing);
                      });
}

// Faults in the checkpoint arguments are noted here but answered from arguments_check, so they
// take their place among the request checks instead of being rejected at once.
void write_record_pair(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<PairArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // True when just one of the two is given. A scanCheckpoint without expectedCheckpointRevision
  // compares true with false and is refused; both or neither passes.
  const bool unpaired_checkpoint =
      args->scan_checkpoint.has_value() != args->expected_checkpoint_revision.has_value();
  // The carried mutation is read here; an unreadable one is refused where an unpaired one is.
  catalog::CheckpointStore store;
  std::optional<Error> unreadable_checkpoint;
  if (args->scan_checkpoint) {
    // Parses a copy, because the original JSON is still needed below, where it is moved into the
    // write.
    auto mutation = record::read_value<scan::scan_commit::Mutation>(boost::json::value(*args->scan_checkpoint));
    if (mutation) {
      store = scan::checkpoint_store(std::move(*mutation));
    } else {
      unreadable_checkpoint =
          Error{"invalid args `scanCheckpoint` for command `write_record_pair`: " + mutation.error().message};
    }
  }
  // Moves the texts out of args but leaves request_id and the checkpoint in place, as both are
  // read again below.
  catalog::RecordPairWrite<catalog::CheckpointMutation> write{
      {std::move(args->catalog), std::move(args->preferences)}, std::move(args->health),
      std::move(args->expected_catalog_revision), std::move(args->expected_health_revision),
      std::nullopt, args->expected_checkpoint_revision.value_or("")};
  if (args->scan_checkpoint) write.checkpoint = std::move(*args->scan_checkpoint);
  run_storage_command(app, call,
                      {.admission = StorageAdmission::Request, .request_id = args->request_id,
                       .arguments_check = [unpaired_checkpoint, unreadable_checkpoint]() -> Result<void> {
                         // Comes first, so a checkpoint that is both unpaired and unreadable is
                         // answered with the missing revision.
                         if (unpaired_checkpoint) return fail("scan-checkpoint-revision-required");
                         if (unreadable_checkpoint) return std::unexpected(*unreadable_checkpoint);
                         return {};
                       },
                       .read_lock = ReadLock::Interruptible},
                      [write = std::move(write), store = std::move(store)](const StorageJob& job,
                                                                           const database::ReadyStorage& ready) {
                        return catalog::locked_write_record_pair(ready, write, job.interrupt, store);
                      });
}

void write_record_receipt(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<ReceiptArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Built before the job takes the arguments.
  StorageCommand command{.admission = StorageAdmission::Request, .request_id = args->request_id,
                         .read_lock = ReadLock::Interruptible};
  // C++ does not fix the order in which function arguments are evaluated. Reading request_id
  // inside this call could therefore happen after the lambda had moved args away.
  run_storage_command(app, call, std::move(command),
                      [args = std::move(*args)](const StorageJob& job, const database::ReadyStorage& ready) {
                        return catalog::locked_write_record_receipt(ready, args.name, args.contents,
                                                                     args.expected_catalog_revision, job.interrupt);
                      });
}

// Immediate admission means it does not wait for start-up: before that it answers
// "storage-not-ready". The Verified lock opens once a read_record_pair has verified the stored
// records.
void read_guide_capture(shell::App& app, shell::CommandCall& call) {
  run_storage_command(app, call, {.admission = StorageAdmission::Immediate, .read_lock = ReadLock::Verified},
                      [](const StorageJob&, const database::ReadyStorage& ready) {
                        return catalog::read_record_capture(ready);
                      });
}

}  // namespace zorvex::storage_commands
