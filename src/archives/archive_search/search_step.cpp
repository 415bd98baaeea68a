/*
 * Runs one search step from the lock to the stored result. Under the discovery lock it has storage
 * check the progress, fetches one result page, inspects its entries in small concurrent batches
 * and hands the collected outcome to storage in a single apply. The inspections share the client,
 * the call's deadline and one byte budget, while the tally is touched by the calling thread alone.
 * An error that ends the step returns before the apply, so a half-inspected page is not applied.
 */
#include "archives/archive_search/search_step.h"

#include <algorithm>
#include <future>
#include <optional>
#include <span>
#include <vector>

#include "archives/archive_classification/content_classification.h"
#include "archives/archive_item_files/item_file_pages.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_provider_net/provider_network.h"

namespace zorvex::archives {
namespace {

constexpr std::size_t kInspectionsAtOnce = 4;

// Turns an exception thrown by the job into an error result; an error the job returns itself
// passes through unchanged.
template <class T, class Job>
Result<T> storage_job(Job&& job) {
  try {
    return job();
  } catch (...) {
    return fail("scan-manifest-worker-failed");
  }
}

Result<SearchResponse> fetch_search_page(const StepRequest& request, const ArchiveClient& client,
                                         const ArchiveCall& call, ArchiveByteBudget& budget) {
  auto text = build_archive_search_url(search_expression(request), request.page);
  if (!text) return std::unexpected(text.error());
  auto address = discovery::parse_url(*text);
  if (!address) return fail("archive-address-invalid");
  auto document = fetch_archive_json_with_deadline(client, *address, call, budget);
  if (!document) return std::unexpected(document.error());
  return read_archive_search_response(*document);
}

// Counts one inspection's outcome into the apply request, in result order.
class InspectionTally {
 public:
  InspectionTally(const StepRequest& request, ApplyRequest& apply) : request_(request), apply_(apply) {}

  // Sorts failures by whether a retry can help: an error counts as transient and makes the step
  // repeat its page, while a refusal is a settled answer and does not.
  void count(const SearchEntry& entry, Result<ItemOutcome> outcome) {
    if (!outcome) {
      ++apply_.transient_failures;
      return;
    }
    if (auto* item = std::get_if<ItemRecord>(&*outcome)) return count_item(std::move(*item));
    switch (std::get<ItemRefusal>(*outcome)) {
      case ItemRefusal::deleted:
        apply_.dead_item_ids.push_back(entry.identifier);
        break;
      case ItemRefusal::year_mismatch:
        ++apply_.excluded_unknown_year;
        break;
      case ItemRefusal::rejected:
        ++apply_.unavailable;
        break;
    }
  }
  void count_lost() { ++apply_.transient_failures; }

  // The first title match that failed; it ends the step after its batch.
  const std::optional<Error>& remembered() const { return remembered_; }

 private:
  void count_item(ItemRecord item) {
    std::vector<MatchFile> files;
    for (const auto& file : item.files) files.push_back({file.name, file.file_title});
    auto matches = title_matches_query(item.title, item.search_text, files, request_.query);
    if (!matches) {
      if (!remembered_) remembered_ = matches.error();
      return;
    }
    // A matching item without files is counted as unavailable and still passed on. The files are
    // tested before the next line moves the item away.
    if (!*matches || item.files.empty()) ++apply_.unavailable;
    if (*matches) apply_.items.push_back(std::move(item));
  }

  const StepRequest& request_;
  ApplyRequest& apply_;
  std::optional<Error> remembered_;
};

using Inspection = std::future<Result<ItemOutcome>>;

std::optional<Inspection> start_inspection(const SearchEntry& entry, const StepRequest& request,
                                           const ArchiveClient& client, const ArchiveCall& call,
                                           ArchiveByteBudget& budget) {
  try {
    // The references stay valid because the caller collects the batch before returning, and a
    // future from std::async waits for its task when destroyed.
    return std::async(std::launch::async, [&entry, &request, &client, &call, &budget] {
      return inspect_search_hit(entry.identifier, entry.downloads, request.year, request.decade, client, call, budget);
    });
  } catch (...) {
    return std::nullopt;  // no thread for it: counted as a lost inspection
  }
}

// The inspections in batches; after each batch a remembered error, the byte budget, the
// admission and the deadline may end the step.
Result<void> inspect_entries(const std::vector<SearchEntry>& entries, const StepRequest& request,
                             const ArchiveClient& client, const ArchiveCall& call, ArchiveByteBudget& budget,
                             ApplyRequest& apply) {
  InspectionTally tally(request, apply);
  for (std::size_t start = 0; start < entries.size(); start += kInspectionsAtOnce) {
    const auto batch = std::span(entries).subspan(start, std::min(kInspectionsAtOnce, entries.size() - start));
    std::vector<std::optional<Inspection>> running;
    for (const auto& entry : batch) running.push_back(start_inspection(entry, request, client, call, budget));
    // Collected in result order, whichever inspection finishes first, so the item lists follow the
    // search's order.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!running[i]) {
        tally.count_lost();
        continue;
      }
      // get() rethrows what the inspection threw; one such entry is counted as lost and the batch
      // goes on.
      try {
        tally.count(batch[i], running[i]->get());
      } catch (...) {
        tally.count_lost();
      }
    }
    if (tally.remembered()) return std::unexpected(*tally.remembered());
    // Checked between batches, once the running inspections have added their bytes; exactly
    // kIaStepBudget still passes.
    if (budget.load() > kIaStepBudget) return fail("archive-response-limit", "the step's byte budget");
    if (auto checked = archive_checkpoint(call); !checked) return checked;
  }
  return {};
}

}  // namespace

SearchContext::SearchContext() : network(default_provider_network()) {}

Result<ApplyResult> archive_search_work(const StepRequest& request, const std::string& query_key,
                                        const SearchContext& context) {
  // A context without its own lock uses the common one. The lock is taken before the progress
  // check, so that check and the later apply belong to one turn.
  auto& lock = context.lock ? *context.lock : archive_discovery_lock();
  auto held = lock.acquire(context.admit, ArchiveDiscoveryLock::Clock::now() + context.lock_wait,
                           "archive-request-timeout");
  if (!held) return std::unexpected(held.error());
  auto generation = storage_job<std::uint64_t>([&] { return context.storage.check_progress(request, query_key); });
  if (!generation) return std::unexpected(generation.error());

  ArchiveCall call;
  call.admit = context.admit;
  // Set after the lock is held, so waiting for the lock does not use up network time.
  call.deadline = IaClock::now() + context.network_time;
  call.network = context.network;
  auto client = archive_http_client(kIaMainHost, call);
  if (!client) return std::unexpected(client.error());
  ArchiveByteBudget budget{0};
  auto page = fetch_search_page(request, *client, call, budget);
  if (!page) return std::unexpected(page.error());
  auto observed = archive_catalog_clock_ms();
  if (!observed) return std::unexpected(observed.error());

  // For page 19 with 401 found this gives page 20; a transient failure below sets it back to 19.
  const auto paging = search_paging(request.page, page->found);
  ApplyRequest apply;
  apply.examined = page->entries.size();
  apply.next_page = paging.next_page;
  apply.capacity_reached = paging.capacity_reached;
  apply.observed_at = *observed;
  if (auto inspected = inspect_entries(page->entries, request, *client, call, budget, apply);
      !inspected) {
    return std::unexpected(inspected.error());
  }
  // A page with failed items is fetched again once its retry time has come.
  if (apply.transient_failures > 0) apply.next_page = request.page;
  // Asked again because the inspections may have taken long; a refusal here leaves the step
  // unapplied.
  if (context.admit) {
    if (auto admitted = context.admit(); !admitted) return std::unexpected(admitted.error());
  }
  const auto position = search_position(request, query_key);
  // Passes on the generation obtained before the network work, not one read anew.
  return storage_job<ApplyResult>([&] { return context.storage.apply(*generation, request, position, apply); });
}

}  // namespace zorvex::archives
