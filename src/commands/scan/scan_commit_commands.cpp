/*
 * Turns three commands into jobs on ready storage: two write a scan commit, one reads the current
 * revisions. RecordInfo specialisations tie the argument and reply structs to their JSON keys and
 * stand ahead of the handlers that use them. Every handler goes through run_request_bound, which
 * rejects the call if its arguments cannot be read and otherwise hands the request id and a job to
 * run_storage_command. The job owns the parsed arguments, so it does not depend on the handler's
 * stack frame.
 */
#include "commands/scan/scan_commit_commands.h"

#include <cstdint>
#include <string>

#include "commands/frame/storage_frame.h"
#include "common/command_arguments.h"
#include "scan/scan_commit_storage.h"
#include "scan/scan_reads.h"

namespace zorvex::scan_commands {

// The arguments of the two commits: the record and the caller's request id.
template <class Commit>
struct CommitArguments {
  // The payload is called commit for batch and window alike; only the RecordInfo below tells their
  // JSON keys apart.
  Commit commit;
  std::string request_id;
};

struct RevisionsArguments {
  std::string request_id;
};

// The reply of read_scan_commit_revisions.
struct ScanCommitRevisions {
  std::uint8_t schema_version = 1;
  // Both revisions travel as decimal text, so the reply holds "2" in quotes and not the number 2.
  std::string catalog_revision;
  std::string health_revision;
};

}  // namespace zorvex::scan_commands

namespace zorvex::record {

template <>
struct RecordInfo<scan_commands::CommitArguments<scan::scan_commit::Batch>> {
  using R = scan_commands::CommitArguments<scan::scan_commit::Batch>;
  static constexpr std::string_view name = "BatchArguments";
  static constexpr auto members = std::make_tuple(field("batch", &R::commit), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<scan_commands::CommitArguments<scan::scan_commit::Window>> {
  using R = scan_commands::CommitArguments<scan::scan_commit::Window>;
  static constexpr std::string_view name = "WindowArguments";
  static constexpr auto members = std::make_tuple(field("window", &R::commit), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<scan_commands::RevisionsArguments> {
  using R = scan_commands::RevisionsArguments;
  static constexpr std::string_view name = "RevisionsArguments";
  static constexpr auto members = std::make_tuple(field("requestId", &R::request_id));
};

// The members are written in the order listed here, so schemaVersion leads the reply although
// catalogRevision sorts before it. Reordering the tuple changes the reply text.
template <>
struct RecordInfo<scan_commands::ScanCommitRevisions> {
  using R = scan_commands::ScanCommitRevisions;
  static constexpr std::string_view name = "ScanCommitRevisions";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("catalogRevision", &R::catalog_revision),
                      field("healthRevision", &R::health_revision));
};

}  // namespace zorvex::record

namespace zorvex::scan_commands {
namespace {

using database::ReadyStorage;
using command_frame::StorageAdmission;
using command_frame::ReadLock;
using command_frame::StorageJob;

// Args needs a RecordInfo and a request_id member. Job is called with the job scope, the ready
// storage and the parsed arguments, and what it returns becomes the result of the storage command.
template <class Args, class Job>
void run_request_bound(shell::App& app, shell::CommandCall& call, Job job) {
  auto args = record::read_arguments<Args>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The request id is taken from args before args is moved into the job below; built in the
  // reverse order, the command would get a moved-from string.
  command_frame::StorageCommand command{
      .admission = StorageAdmission::Request, .request_id = args->request_id, .read_lock = ReadLock::RequestBound};
  run_storage_command(app, call, std::move(command),
                      [job = std::move(job), args = std::move(*args)](const StorageJob& scope,
                                                                      const ReadyStorage& ready) {
                        return job(scope, ready, args);
                      });
}

}  // namespace

void commit_scan_batch(shell::App& app, shell::CommandCall& call) {
  using Args = CommitArguments<scan::scan_commit::Batch>;
  // job.interrupt is handed on, not called here, which leaves it to the storage step to choose the
  // points where a closing or cancelled request may still stop the commit.
  run_request_bound<Args>(app, call, [](const StorageJob& job, const ReadyStorage& ready, const Args& args) {
    return scan::scan_commit::locked_commit_scan_batch(ready, args.commit, job.interrupt);
  });
}

void commit_scan_window(shell::App& app, shell::CommandCall& call) {
  using Args = CommitArguments<scan::scan_commit::Window>;
  run_request_bound<Args>(app, call, [](const StorageJob& job, const ReadyStorage& ready, const Args& args) {
    return scan::scan_commit::locked_commit_scan_window(ready, args.commit, job.interrupt);
  });
}

void read_scan_commit_revisions(shell::App& app, shell::CommandCall& call) {
  // The arguments go unnamed in the job because the request id has already done its work in
  // admission and the read takes no other input.
  run_request_bound<RevisionsArguments>(
      app, call, [](const StorageJob& job, const ReadyStorage& ready, const RevisionsArguments&) -> Result<ScanCommitRevisions> {
        auto read = scan::run_commit_revisions_read(ready);
        if (!read) return std::unexpected(read.error());
        // A request closed or cancelled while it read answers that, not the revisions.
        if (auto checked = job.interrupt(); !checked) return std::unexpected(checked.error());
        return ScanCommitRevisions{1, std::move(read->catalog_revision), std::move(read->health_revision)};
      });
}

}  // namespace zorvex::scan_commands
