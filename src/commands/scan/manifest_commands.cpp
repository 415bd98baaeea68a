#include "commands/scan/manifest_commands.h"

#include <boost/json/parse.hpp>

#include "commands/frame/storage_frame.h"
#include "common/command_arguments.h"
#include "common/data_protection.h"
#include "database/storage_job_frame.h"
#include "database/storage_writer_lock.h"
#include "database/writer_runners.h"
#include "scan/manifest_operations.h"

namespace zorvex::scan_commands {
namespace {

using database::ReadyStorage;
using storage_commands::Admission;
using storage_commands::StorageCommand;
using storage_commands::StorageJob;

template <class Request>
using Arguments = ManifestArguments<Request>;

// The checks around every storage step: closing and cancellation before the lock; under it the
// storage generation of the first step (when there was one), the same checks and readiness.
database::FrameChecks step_checks(const StorageJob& job, std::optional<std::uint64_t> captured) {
  const database::InterruptCheck admitted = [&job]() -> Result<void> {
    if (auto checked = job.interrupt(); !checked) return checked;
    if (!job.state.storage_ready->load()) return fail("storage-not-ready");
    return {};
  };
  return {job.interrupt, admitted, captured};
}

// One storage step under the read lock; its value comes back with the generation it ran under.
template <class T, class Action>
Result<database::Generational<T>> storage_step(const StorageJob& job, std::optional<std::uint64_t> captured,
                                               Action&& action) {
  return database::run_storage_frame(
      *job.state.storage, step_checks(job, captured),
      [&](const ReadyStorage& ready, std::uint64_t generation) -> Result<database::Generational<T>> {
        auto value = action(ready);
        if (!value) return std::unexpected(value.error());
        return database::Generational<T>{std::move(*value), generation};
      });
}

template <class T>
Result<T> writer_locked(const std::function<Result<T>()>& runner) {
  return database::locked<T>(database::process_storage_writer_lock(), runner);
}

// The protection step, between two admissions; no storage lock is held.
Result<std::vector<std::uint8_t>> protection_step(const StorageJob& job, std::string_view entropy,
                                                  std::span<const std::uint8_t> input, scan::ProtectDirection direction) {
  if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
  std::vector<std::uint8_t> copy(input.begin(), input.end());
  auto output = scan::protect_manifest_bytes(protection::default_key_file(), entropy, copy, direction);
  protection::wipe(copy);
  if (!output) return output;
  if (auto admitted = job.interrupt(); !admitted) {
    protection::wipe(*output);
    return std::unexpected(admitted.error());
  }
  return output;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <class Request, class Job>
void run_manifest_command(shell::App& app, shell::CommandCall& call, Job job) {
  auto args = record::read_arguments<Arguments<Request>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  StorageCommand command{.admission = Admission::Request, .request_id = args->request_id};
  run_storage_command(app, call, std::move(command),
                      [job = std::move(job), request = std::move(args->request)](const StorageJob& scope) {
                        return job(scope, request);
                      });
}

}  // namespace

void begin_scan_candidate_manifest(shell::App& app, shell::CommandCall& call) {
  run_manifest_command<ManifestBegin>(app, call, [](const StorageJob& job, const ManifestBegin& request) -> Result<ManifestState> {
    auto begun = storage_step<scan::StoredManifest>(job, std::nullopt, [&](const ReadyStorage& ready) {
      return writer_locked<scan::StoredManifest>([&] { return scan::run_manifest_begin(ready, request, job.interrupt); });
    });
    if (!begun) return std::unexpected(begun.error());
    return begun->value.reply();
  });
}

void find_scan_candidate_manifest(shell::App& app, shell::CommandCall& call) {
  run_manifest_command<ManifestFind>(app, call, [](const StorageJob& job, const ManifestFind& request) -> Result<boost::json::value> {
    auto found = storage_step<std::optional<scan::StoredManifest>>(
        job, std::nullopt, [&](const ReadyStorage& ready) { return scan::run_manifest_find(ready, request, job.interrupt); });
    if (!found) return std::unexpected(found.error());
    std::optional<ManifestState> sealed;
    if (found->value) sealed = found->value->reply();
    // The lookup's members are in ascending byte order, as a generic value is written.
    return boost::json::parse(write_manifest_lookup(sealed));
  });
}

void append_scan_candidate_manifest_page(shell::App& app, shell::CommandCall& call) {
  run_manifest_command<ManifestAppend>(app, call, [](const StorageJob& job, const ManifestAppend& request) -> Result<ManifestState> {
    auto prepared = storage_step<scan::PreparedPage>(job, std::nullopt, [&](const ReadyStorage& ready) {
      return scan::run_manifest_page_prepare(ready, request, job.interrupt);
    });
    if (!prepared) return std::unexpected(prepared.error());
    const scan::PreparedPage& page = prepared->value;
    auto sealed = protection_step(job, page.binding, bytes_of(page.plaintext), scan::ProtectDirection::Protect);
    if (!sealed) return std::unexpected(sealed.error());
    auto stored = storage_step<scan::StoredManifest>(job, prepared->generation, [&](const ReadyStorage& ready) {
      return writer_locked<scan::StoredManifest>(
          [&] { return scan::run_manifest_page_store(ready, page, *sealed, job.interrupt); });
    });
    if (!stored) return std::unexpected(stored.error());
    return stored->value.reply();
  });
}

void seal_scan_candidate_manifest(shell::App& app, shell::CommandCall& call) {
  run_manifest_command<ManifestSeal>(app, call, [](const StorageJob& job, const ManifestSeal& request) -> Result<catalog::CommitRevisions> {
    auto prepared = storage_step<scan::OriginSeal>(job, std::nullopt, [&](const ReadyStorage& ready) {
      return scan::run_origin_directory_prepare(ready, request, job.interrupt);
    });
    if (!prepared) return std::unexpected(prepared.error());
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
    protection::wipe(seal.capsule);
    if (!committed) return std::unexpected(committed.error());
    return std::move(committed->value);
  });
}

void read_scan_candidate_manifest_page(shell::App& app, shell::CommandCall& call) {
  run_manifest_command<ManifestRead>(app, call, [](const StorageJob& job, const ManifestRead& request) -> Result<ManifestPage> {
    auto fetched = storage_step<scan::StoredManifestPage>(job, std::nullopt, [&](const ReadyStorage& ready) {
      return scan::run_manifest_page_fetch(ready, request, job.interrupt);
    });
    if (!fetched) return std::unexpected(fetched.error());
    const scan::StoredManifestPage& page = fetched->value;
    auto plaintext = protection_step(job, page.binding, page.ciphertext, scan::ProtectDirection::Unprotect);
    if (!plaintext) return std::unexpected(plaintext.error());
    auto bound = storage_step<bool>(job, fetched->generation, [&](const ReadyStorage& ready) -> Result<bool> {
      auto opened = scan::run_manifest_page_open(ready, request, page, job.interrupt);
      if (!opened) return std::unexpected(opened.error());
      return true;
    });
    if (!bound) {
      protection::wipe(*plaintext);
      return std::unexpected(bound.error());
    }
    if (auto admitted = job.interrupt(); !admitted) {
      protection::wipe(*plaintext);
      return std::unexpected(admitted.error());
    }
    return scan::authenticate_manifest_page(page, std::move(*plaintext));
  });
}

}  // namespace zorvex::scan_commands
