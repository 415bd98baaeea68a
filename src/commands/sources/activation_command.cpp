// activate_source_snapshot_checks: the activation owner's work, one storage step after another
// on the blocking pool. The first step selects the candidates and begins the manifest; then each
// page of stream addresses is read, protected and stored; then the origin directory is prepared,
// protected and, with the manifest, sealed in the final commit. Every step after the first
// expects the storage generation the first one ran under. What earlier steps committed stays
// when a later one fails: an open manifest that the next activation replaces.
#include <chrono>
#include <iostream>

#include "commands/frame/storage_frame.h"
#include "commands/frame/storage_steps.h"
#include "commands/sources/source_commands.h"
#include "common/command_arguments.h"
#include "common/data_protection.h"
#include "common/desktop_platform.h"
#include "common/record.h"
#include "scan/candidate_manifest_records.h"
#include "scan/manifest_operations.h"
#include "sources/activation_pages.h"
#include "sources/activation_progress.h"
#include "sources/source_activation.h"

namespace zorvex::source_commands {
namespace {

namespace snapshots = sources;
using database::ReadyStorage;
using command_frame::StorageJob;
using command_frame::storage_step;
using command_frame::writer_locked;

constexpr std::string_view kActivationPlatform = kDesktopPlatform;

// Sends the progress events of one activation: never fails, logs one failed emission.
class ProgressReporter {
 public:
  ProgressReporter(shell::AppHandle& app, const StorageJob& job, snapshots::ActivationProgressState state)
      : app_(app), job_(job), state_(std::move(state)), start_(std::chrono::steady_clock::now()) {}

  void report(std::uint64_t prepared, bool sealing) {
    if (!job_.interrupt() || !state_.enabled) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    auto payload = snapshots::advance_activation_progress(state_, prepared, sealing,
                                                          static_cast<std::uint64_t>(elapsed.count()));
    if (!payload || !*payload) return;
    const scan::ProgressEvent event = scan::source_activation_progress(scan::kSourceActivationProgressEvent, **payload);
    if (!app_.emit(event.name, event.payload) && !logged_) {
      std::cerr << "source-activation-progress-unavailable\n";
      logged_ = true;
    }
  }

 private:
  shell::AppHandle& app_;
  const StorageJob& job_;
  snapshots::ActivationProgressState state_;
  std::chrono::steady_clock::time_point start_;
  bool logged_ = false;
};

// Stores the pages from the cursor on; the cursor follows the manifest.
Result<void> store_pages(const StorageJob& job, const snapshots::ActivationRequest& request,
                         snapshots::ActivationCursor& cursor, std::uint64_t generation, ProgressReporter& progress) {
  while (cursor.next_index < cursor.candidate_count) {
    auto page = storage_step<scan::PreparedPage>(job, generation, [&](const ReadyStorage& ready) {
      return snapshots::read_activation_page(ready, request, cursor, job.interrupt);
    });
    if (!page) return std::unexpected(page.error());
    auto sealed = command_frame::protection_step(job, page->value.binding,
                                                    command_frame::bytes_of(page->value.plaintext),
                                                    scan::ProtectDirection::Protect);
    if (!sealed) return std::unexpected(sealed.error());
    auto stored = storage_step<scan::StoredManifest>(job, generation, [&](const ReadyStorage& ready) {
      return writer_locked<scan::StoredManifest>(
          [&] { return scan::run_manifest_page_store(ready, page->value, *sealed, job.interrupt); });
    });
    if (!stored) return std::unexpected(stored.error());
    cursor.manifest_revision = stored->value.revision;
    cursor.next_index = static_cast<std::uint64_t>(stored->value.next_index);
    progress.report(cursor.next_index, false);
  }
  return {};
}

// The seal preparation, its protection and the final commit.
Result<catalog::CommitRevisions> seal_activation(const StorageJob& job, const snapshots::ActivationRequest& request,
                                                 const snapshots::ActivationCursor& cursor, std::uint64_t generation) {
  const scan::ManifestSeal seal{cursor.manifest_id, cursor.manifest_revision, request.expected_catalog_revision,
                                request.expected_checkpoint_revision};
  auto prepared = storage_step<scan::OriginSeal>(job, generation, [&](const ReadyStorage& ready) {
    return scan::run_origin_directory_prepare(ready, seal, job.interrupt);
  });
  if (!prepared) return std::unexpected(prepared.error());
  scan::OriginSeal& origin = prepared->value;
  auto capsule = command_frame::protection_step(job, origin.binding, command_frame::bytes_of(origin.capsule),
                                                   scan::ProtectDirection::Protect);
  if (!capsule) {
    protection::wipe(origin.capsule);
    return std::unexpected(capsule.error());
  }
  auto committed = storage_step<catalog::CommitRevisions>(job, generation, [&](const ReadyStorage& ready) {
    return writer_locked<catalog::CommitRevisions>([&] {
      return snapshots::retire_scan_manifests(ready, request, {seal, &origin}, *capsule, job.interrupt);
    });
  });
  protection::wipe(origin.capsule);
  if (!committed) return std::unexpected(committed.error());
  return std::move(committed->value);
}

Result<snapshots::SnapshotChecksActivated> activate(shell::AppHandle& app, const StorageJob& job,
                                                     snapshots::ActivationRequest request,
                                                     const std::string& request_id) {
  auto selected = storage_step<snapshots::ActivationFill>(job, std::nullopt, [&](const ReadyStorage& ready) {
    return writer_locked<snapshots::ActivationFill>(
        [&] { return snapshots::fill_source_activation_rows(ready, std::move(request), kActivationPlatform, job.interrupt); });
  });
  if (!selected) return std::unexpected(selected.error());
  const snapshots::ActivationRequest& kept = selected->value.request;
  const snapshots::ActivationOutcome& outcome = selected->value.outcome;
  const std::uint64_t generation = selected->generation;
  ProgressReporter progress(app, job,
                            snapshots::start_activation_progress(request_id, generation, outcome.candidate_count));
  progress.report(outcome.next_index, false);
  if (!outcome.manifest_id) {
    return snapshots::SnapshotChecksActivated{1, std::nullopt, std::nullopt, 0, kept.expected_catalog_revision,
                                              kept.expected_checkpoint_revision};
  }
  snapshots::ActivationCursor cursor{*outcome.manifest_id, outcome.manifest_revision, outcome.job_id,
                                     outcome.review_digest, outcome.candidate_count, outcome.next_index};
  if (auto stored = store_pages(job, kept, cursor, generation, progress); !stored) {
    return std::unexpected(stored.error());
  }
  progress.report(cursor.next_index, true);
  auto committed = seal_activation(job, kept, cursor, generation);
  if (!committed) return std::unexpected(committed.error());
  if (!committed->checkpoint_revision) return fail("source-activation-receipt-invalid");
  return snapshots::SnapshotChecksActivated{1, cursor.job_id, cursor.review_digest, cursor.candidate_count,
                                            committed->catalog_revision, *committed->checkpoint_revision};
}

}  // namespace

void activate_source_snapshot_checks(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<scan::ManifestArguments<snapshots::ActivationRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  command_frame::StorageCommand command{.admission = command_frame::StorageAdmission::Request,
                                           .request_id = args->request_id};
  run_storage_command(app, call, std::move(command),
                      [handle = app.handle(), request = std::move(args->request),
                       request_id = args->request_id](const StorageJob& job) {
                        return activate(*handle, job, request, request_id);
                      });
}

}  // namespace zorvex::source_commands
