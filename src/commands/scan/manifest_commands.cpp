/*
 * Runs the five manifest commands as jobs in the storage frame, all through one shared runner that
 * reads the arguments and picks the code for a lost worker. Begin and find finish in a single
 * storage step. Append, seal and read put a data protection step between two storage steps and
 * hand the first step's generation to the second, so both work on the same storage. Seal and read
 * also hold plaintext along the way, and wipe it on the failure paths they control. Every step's
 * error ends the job and becomes the reply.
 */
#include "commands/scan/manifest_commands.h"

#include <boost/json/parse.hpp>

#include "commands/frame/storage_frame.h"
#include "commands/frame/storage_steps.h"
#include "common/command_arguments.h"
#include "common/data_protection.h"
#include "database/storage_job_frame.h"
#include "database/storage_writer_lock.h"
#include "database/writer_runners.h"
#include "scan/manifest_operations.h"

namespace zorvex::scan_commands {
namespace {

using scan::ManifestState;

using database::ReadyStorage;
using command_frame::StorageAdmission;
using command_frame::StorageCommand;
using command_frame::StorageJob;
using command_frame::bytes_of;
using command_frame::protection_step;
using command_frame::storage_step;
using command_frame::writer_locked;

// Pairs the request record with its request id, so the runner can read both in one go for any
// request type.
template <class Request>
using Arguments = scan::ManifestArguments<Request>;

// A storage request (begin, find) that is lost answers the storage frame's code; the three-step
// work of append, seal and read answers the manifest work's.
constexpr std::string_view kStorageRequestLost = "storage-worker-failed";
// Answers for append, seal and read when their worker is lost.
constexpr std::string_view kManifestWorkLost = "scan-manifest-worker-failed";

// Shared body of the five commands. Bad arguments are refused here, before any storage work is
// scheduled. The job gets the frame's scope and the parsed request, and whatever it returns is the
// command's result.
template <class Request, class Job>
void run_manifest_command(shell::App& app, shell::CommandCall& call, std::string_view lost, Job job) {
  auto args = record::read_arguments<Arguments<Request>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  StorageCommand command{.admission = StorageAdmission::Request, .request_id = args->request_id, .worker_failed = lost};
  // The closure owns the job and the request, because it runs later than this function, whose args
  // are gone by then.
  run_storage_command(app, call, std::move(command),
                      [job = std::move(job), request = std::move(args->request)](const StorageJob& scope) {
                        return job(scope, request);
                      });
}

}  // namespace

// Writes in its only step, so the whole operation sits under the writer lock and there is no
// earlier generation to match.
void begin_scan_candidate_manifest(shell::App& app, shell::CommandCall& call) {
  run_manifest_command<scan::ManifestBegin>(app, call, kStorageRequestLost, [](const StorageJob& job, const scan::ManifestBegin& request) -> Result<ManifestState> {
    // nullopt stands for no expected generation: this is the job's first look at storage.
    auto begun = storage_step<scan::StoredManifest>(job, std::nullopt, [&](const ReadyStorage& ready) {
      return writer_locked<scan::StoredManifest>([&] { return scan::run_manifest_begin(ready, request, job.interrupt); });
    });
    if (!begun) return std::unexpected(begun.error());
    return begun->value.reply();
  });
}

// Only reads, so it takes no writer lock. Finding no manifest is a success: the empty optional
// goes on to the lookup writer and is not turned into an error.
void find_scan_candidate_manifest(shell::App& app, shell::CommandCall& call) {
  run_manifest_command<scan::ManifestFind>(app, call, kStorageRequestLost, [](const StorageJob& job, const scan::ManifestFind& request) -> Result<boost::json::value> {
    auto found = storage_step<std::optional<scan::StoredManifest>>(
        job, std::nullopt, [&](const ReadyStorage& ready) { return scan::run_manifest_find(ready, request, job.interrupt); });
    if (!found) return std::unexpected(found.error());
    std::optional<ManifestState> sealed;
    if (found->value) sealed = found->value->reply();
    // The lookup's members are in ascending byte order, as a generic value is written.
    return boost::json::parse(scan::write_manifest_lookup(sealed));
  });
}

// The page is checked and laid out without the writer lock, protected, and only then stored under
// it. The slow protection work thus does not hold up other writers.
void append_scan_candidate_manifest_page(shell::App& app, shell::CommandCall& call) {
  run_manifest_command<scan::ManifestAppend>(app, call, kManifestWorkLost, [](const StorageJob& job, const scan::ManifestAppend& request) -> Result<ManifestState> {
    auto prepared = storage_step<scan::PreparedPage>(job, std::nullopt, [&](const ReadyStorage& ready) {
      return scan::run_manifest_page_prepare(ready, request, job.interrupt);
    });
    if (!prepared) return std::unexpected(prepared.error());
    const scan::PreparedPage& page = prepared->value;
    // The binding made by the prepare step goes into the protection along with the bytes.
    auto sealed = protection_step(job, page.binding, bytes_of(page.plaintext), scan::ProtectDirection::Protect);
    if (!sealed) return std::unexpected(sealed.error());
    // Passing the generation from the prepare step ties this write to the storage that was
    // checked; the page itself is reused from that step.
    auto stored = storage_step<scan::StoredManifest>(job, prepared->generation, [&](const ReadyStorage& ready) {
      return writer_locked<scan::StoredManifest>(
          [&] { return scan::run_manifest_page_store(ready, page, *sealed, job.interrupt); });
    });
    if (!stored) return std::unexpected(stored.error());
    return stored->value.reply();
  });
}

// Protects the capsule built by the prepare step and commits it together with the seal. If the
// prepare step fails there is no capsule yet, so that path has nothing to wipe.
void seal_scan_candidate_manifest(shell::App& app, shell::CommandCall& call) {
  run_manifest_command<scan::ManifestSeal>(app, call, kManifestWorkLost, [](const StorageJob& job, const scan::ManifestSeal& request) -> Result<catalog::CommitRevisions> {
    auto prepared = storage_step<scan::OriginSeal>(job, std::nullopt, [&](const ReadyStorage& ready) {
      return scan::run_origin_directory_prepare(ready, request, job.interrupt);
    });
    if (!prepared) return std::unexpected(prepared.error());
    // A mutable reference, since wiping overwrites the capsule in place.
    scan::OriginSeal& seal = prepared->value;
    auto capsule = protection_step(job, seal.binding, bytes_of(seal.capsule), scan::ProtectDirection::Protect);
    if (!capsule) {
      protection::wipe(seal.capsule);
      return std::unexpected(capsule.error());
    }
    auto committed = storage_step<catalog::CommitRevisions>(job, prepared->generation, [&](const ReadyStorage& ready) {
      return writer_locked<catalog::CommitRevisions>(
          [&] { return scan::run_manifest_seal(ready, request, seal, *capsule, job.interrupt); });
    });
    // Placed before the result is looked at, so the plain capsule is wiped whether the commit
    // succeeded or failed.
    protection::wipe(seal.capsule);
    if (!committed) return std::unexpected(committed.error());
    return std::move(committed->value);
  });
}

// The plaintext exists from the second step on, but is returned only after the stored page has
// been checked again, the request is still live and the page has been authenticated. Each earlier
// exit that holds plaintext wipes it first.
void read_scan_candidate_manifest_page(shell::App& app, shell::CommandCall& call) {
  run_manifest_command<scan::ManifestRead>(app, call, kManifestWorkLost, [](const StorageJob& job, const scan::ManifestRead& request) -> Result<scan::ManifestPage> {
    auto fetched = storage_step<scan::StoredManifestPage>(job, std::nullopt, [&](const ReadyStorage& ready) {
      return scan::run_manifest_page_fetch(ready, request, job.interrupt);
    });
    if (!fetched) return std::unexpected(fetched.error());
    const scan::StoredManifestPage& page = fetched->value;
    auto plaintext = protection_step(job, page.binding, page.ciphertext, scan::ProtectDirection::Unprotect);
    if (!plaintext) return std::unexpected(plaintext.error());
    // Only the success of this second check matters, so its result is dropped and replaced by
    // true. The ciphertext was read before the unprotect step, and storage may have moved on
    // since.
    auto bound = storage_step<bool>(job, fetched->generation, [&](const ReadyStorage& ready) -> Result<bool> {
      auto opened = scan::run_manifest_page_open(ready, request, page, job.interrupt);
      if (!opened) return std::unexpected(opened.error());
      return true;
    });
    if (!bound) {
      protection::wipe(*plaintext);
      return std::unexpected(bound.error());
    }
    // A last look at cancellation, so a request cancelled during the third step does not get the
    // page.
    if (auto admitted = job.interrupt(); !admitted) {
      protection::wipe(*plaintext);
      return std::unexpected(admitted.error());
    }
    // The plaintext is moved into the call, which owns it from here on; that is why the failure
    // path below has no wipe.
    auto opened = scan::authenticate_manifest_page(page, std::move(*plaintext));
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->page);
  });
}

}  // namespace zorvex::scan_commands
