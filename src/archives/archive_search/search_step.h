// One step of the Internet Archive search: under the archive discovery lock, the stored progress
// checked, one page of at most 20 search results fetched, every result inspected (four at a
// time, their outcomes taken in result order), and what was found handed to the apply
// transaction with the step's counters and the next page. Everything up to the end of the
// inspections runs under one 20 s network deadline and one 20 MiB byte budget; any failure
// before the apply leaves the catalog and the progress as they were. Single items that fail do
// not fail the step: they are counted as transient failures, keep the same page as the next one
// and, through the apply, set a retry time.
//
// Blocking: the step blocks its thread on the lock, the network and the storage jobs; run it on
// a network worker, never on an io thread. The inspections run on threads of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "archives/archive_library_store/archive_apply.h"
#include "archives/archive_ia_client/ia_client.h"
#include "archives/archive_provider_net/policed_fetch.h"
#include "archives/archive_search/discovery_lock.h"
#include "archives/archive_search/search_request.h"
#include "common/error.h"

namespace zorvex::archives {

// The step's two storage jobs, each a blocking job of the command's request.
struct SearchStorage {
  // The read-only progress check; answers the storage generation it ran under.
  std::function<Result<std::uint64_t>(const StepRequest&, const std::string& query_key)> check_progress;
  // The write of the apply, refused with "scan-manifest-root-changed" unless the storage is
  // still at `generation`; answers the step result.
  std::function<Result<ApplyResult>(std::uint64_t generation, const StepRequest&, const SearchPosition&,
                                    const ApplyRequest&)>
      apply;
};

struct SearchContext {
  std::function<Result<void>()> admit;  // the command's admit_request; null admits everything
  SearchStorage storage;
  ProviderNetworkAccess network;  // the production access (with its test reroute hook) by default
  ArchiveDiscoveryLock* lock = nullptr;  // null: the process's
  std::chrono::milliseconds lock_wait{20'000};
  std::chrono::milliseconds network_time{20'000};

  SearchContext();
};

// Errors: the admission's codes, "archive-request-timeout" (the lock wait or the network
// deadline), the progress check's and the apply's codes, the client's and the fetch's codes
// for the search page, the search response's codes, "archive-clock-invalid", a title match's
// error, "archive-response-limit" (the step's budget exhausted by its inspections),
// "scan-manifest-worker-failed" (a storage job lost).
Result<ApplyResult> archive_search_work(const StepRequest& request, const std::string& query_key,
                                        const SearchContext& context);

}  // namespace zorvex::archives
