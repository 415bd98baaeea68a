/*
 * Reads the next file page of one stored title and writes it to the catalog. The step runs in a
 * fixed order: discovery lock, stored position, page fetch, apply. One ArchiveCall carries the
 * deadline and the admission check through the lock and the fetch. The storage generation of the
 * first job is handed to the second, so that a page read for one storage is not written to
 * another.
 */
#include "archives/archive_item_files/item_files_step.h"

#include "archives/archive_ia_client/archive_discovery_lock.h"
#include "archives/archive_item_files/item_file_pages.h"
#include "archives/archive_library_store/archive_apply.h"
#include "archives/archive_provider_net/provider_network.h"
#include "database/storage_writer_lock.h"

namespace zorvex::archives {

namespace {

// Turns the stored position into a page request with a client and a byte budget that last for this
// page. `stored` is passed along on a restart too, because the new position must still name the
// row it replaces.
Result<ItemOutcome> fetch_next_page(const ItemProgressReply& stored, const FileStepRequest& request,
                                    const ArchiveCall& call) {
  auto client = archive_http_client(kIaMainHost, call);
  if (!client) return std::unexpected(client.error());
  ArchiveByteBudget budget{0};
  const ItemFilePageRequest page{.item_id = stored.item_id,
                                 .downloads = stored.downloads,
                                 .curation_year = stored.progress.curation_year,
                                 .stored = stored.progress,
                                 .restart = request.restart};
  return fetch_item_file_page(page, *client, call, budget);
}

}  // namespace

Result<ItemFilesStepResult> run_archive_item_files_step(const FileStepRequest& request,
                                                        const ItemFilesStepContext& context) {
  ArchiveCall call;
  call.admit = [&admission = context.admission] { return database::admit_request(admission); };
  // Set before the lock is taken, so time spent waiting for the lock counts against the deadline.
  call.deadline = IaClock::now() + kItemFilesStepDeadline;
  call.network = context.network;
  // Held until the function returns, so the position read below is not overtaken by another holder
  // of the lock before it is applied.
  auto held = take_archive_discovery_lock(call);
  if (!held) return std::unexpected(held.error());

  auto stored = run_library_job<ItemProgressReply>(
      context.admission, std::nullopt, context.library,
      [&](const ArchiveLibraryHandle& handle, const LibraryCheck&) {
        return archive_library_read_item_progress(handle, request);
      });
  if (!stored) return std::unexpected(stored.error());

  auto outcome = fetch_next_page(stored->value, request, call);
  if (!outcome) return std::unexpected(outcome.error());
  // Points into `outcome`, which has to outlive the move into `apply`.
  auto* item = std::get_if<ItemRecord>(&*outcome);
  if (item == nullptr) return fail("archive-item-unavailable", "the item is no longer an acceptable film");
  // The fetch may have used up the time or the admission, so both are checked before anything is
  // written.
  if (auto checked = archive_checkpoint(call); !checked) return std::unexpected(checked.error());
  const auto now = archive_clock_ms();
  if (!now) return fail("archive-clock-invalid");

  ApplyRequest apply;
  apply.items.push_back(std::move(*item));
  apply.examined = 1;
  apply.observed_at = *now;
  apply.item_mode = true;
  const SearchPosition position{.year = stored->value.progress.curation_year};
  auto applied = run_library_job<ApplyResult>(
      context.admission, stored->generation, context.library,
      [&](const ArchiveLibraryHandle& handle, const LibraryCheck& admit) -> Result<ApplyResult> {
        // Taken inside the job and held until the apply returns; the wait polls `admit`, so it can
        // end early.
        auto guard = database::process_archive_writer_lock().lock_polling(admit);
        if (!guard) return std::unexpected(guard.error());
        return archive_library_apply_items(handle, admit, request.expected_revision, position, apply);
      });
  if (!applied) return std::unexpected(applied.error());
  // The reply moves out of this optional, so it must hold a value.
  if (!applied->value.progress) return fail("archive-committed-receipt-invalid", "no pending file page");
  return ItemFilesStepResult{.revision = applied->value.revision,
                             .progress = std::move(*applied->value.progress),
                             .admitted = applied->value.admitted,
                             .confirmed_dead = applied->value.confirmed_dead};
}

}  // namespace zorvex::archives
