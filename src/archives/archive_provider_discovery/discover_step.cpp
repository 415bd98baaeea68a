/*
 * Runs one discover step over all providers and commits what it found. The work takes the
 * discovery gate, reads each provider's checkpoint from the library, runs one step per provider on
 * its own thread, joins them all and writes their outcomes in a single commit. Within a provider
 * step the checkpoint drives the flow: pending hits are inspected first, a search page is fetched
 * only when none are left, and the cursor moves to the next page once the pending list is empty.
 * Provider failures become part of the entry's state, while admission refusals end the whole
 * command.
 */
#include "archives/archive_provider_discovery/discover_step.h"

#include <algorithm>
#include <array>
#include <future>

#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_discovery_commit.h"
#include "archives/archive_provider_catalog/provider_catalog_store.h"
#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_contract/provider_text.h"
#include "archives/archive_provider_loc/loc_provider.h"
#include "archives/archive_provider_nasa/nasa_provider.h"
#include "archives/archive_provider_net/provider_address_policy.h"
#include "database/storage_writer_lock.h"
#include "discovery/text_scan.h"

namespace zorvex::archives {
namespace {

using Clock = ProviderClock;

std::unexpected<Error> request_invalid(std::string what) { return fail("public-archive-request-invalid", std::move(what)); }

bool valid_request_text(std::string_view text, std::size_t limit) {
  return !discovery::trim_white_space(text).empty() && text.size() <= limit && !has_control_or_format(text);
}

// --- the provider step -------------------------------------------------------------------

struct StepState {
  // The checkpoint is edited in place and handed back even when the step fails in a way that
  // becomes a state, so what it holds at that moment is what the next step starts from.
  Cursor cursor;
  ProviderDiscoveryEntry entry;
  std::vector<ProviderItem> admitted;
  std::uint64_t received = 0;  // body bytes of all the step's fetches
};

Result<SearchPage> parse_page(ProviderId provider, const boost::json::value& answer) {
  return provider == ProviderId::loc ? parse_loc_search(answer) : parse_nasa_search(answer);
}

// One bad hit refuses the whole page. This runs before the hits enter the checkpoint, so later
// steps that read them back as pending work on ids and addresses that have passed here.
Result<void> check_hits(ProviderId provider, const SearchPage& page) {
  for (const auto& hit : page.hits) {
    if (!valid_provider_item_id(provider, hit.item_id) || !valid_contract_text(hit.title, 512)) {
      return fail("public-archive-metadata-invalid", "search hit");
    }
    if (auto metadata = check_provider_metadata_url(provider, hit.metadata_url); !metadata) {
      return std::unexpected(metadata.error());
    }
    if (auto source = check_provider_source_url(provider, hit.item_id, hit.source_url); !source) {
      return std::unexpected(source.error());
    }
  }
  return {};
}

Result<void> fetch_page(ProviderId provider, const PublicArchiveDiscoverRequest& request, const ProviderCall& call,
                        StepState& state) {
  // An absent cursor stands for the first page. The fetch adds to `state.received`, which the item
  // fetches of this step share.
  auto address = build_provider_search_url(provider, request.query, state.cursor.cursor);
  if (!address) return std::unexpected(address.error());
  auto answer = archive_provider_fetch(provider, *address, call, state.received);
  if (!answer) return std::unexpected(answer.error());
  auto page = parse_page(provider, *answer);
  if (!page) return std::unexpected(page.error());
  if (page->hits.size() > kProviderPageSize || (page->next && page->next->size() > 2048)) {
    return fail("public-archive-response-limit", "search page");
  }
  if (page->next) {
    // The built address is thrown away: building it now shows that the next cursor can be turned
    // into a request before it is stored. The advance check then refuses a page that does not lead
    // forward, which would otherwise make the search loop.
    if (auto next = build_provider_search_url(provider, request.query, page->next); !next) {
      return std::unexpected(next.error());
    }
    if (auto ahead = check_continuation_advance(provider, state.cursor.cursor, *page->next); !ahead) return ahead;
  }
  if (auto hits = check_hits(provider, *page); !hits) return hits;
  // The checkpoint changes only after every check has passed. A refused page therefore leaves the
  // cursor where it was, and the next step asks for the same page again.
  state.cursor.pending = std::move(page->hits);
  state.cursor.next_cursor = std::move(page->next);
  state.cursor.started = true;
  return {};
}

Result<ProviderItem> fetch_item(ProviderId provider, const SearchHit& hit, const ProviderCall& call, StepState& state) {
  auto document = archive_provider_fetch(provider, hit.metadata_url, call, state.received);
  if (!document) return std::unexpected(document.error());
  // The NASA item needs the search record as well as the fetched document, which is why a hit
  // carries its `search_document` along.
  auto item = provider == ProviderId::loc ? parse_loc_item(hit.item_id, *document)
                                          : parse_nasa_item(hit.item_id, hit.search_document, *document);
  if (!item) return item;
  if (auto valid = validate_provider_search_record(*item); !valid) return std::unexpected(valid.error());
  // The item must be the one that was asked for; otherwise a document could be stored under the
  // identity of another hit.
  if (item->provider != provider || item->item_id != hit.item_id) {
    return fail("public-archive-metadata-invalid", "item of another hit");
  }
  return item;
}

// Inspects up to four pending hits; answers the failure that the state reports, if any.
std::optional<Error> inspect_pending(ProviderId provider, const PublicArchiveDiscoverRequest& request,
                                     const ProviderCall& call, StepState& state) {
  std::optional<Error> remembered;
  // The number of rounds is fixed before the loop because failed hits go back to the end of the
  // list. Without this, a hit that keeps failing would be fetched again and again within one step.
  const auto rounds = std::min<std::size_t>(kProviderPageSize, state.cursor.pending.size());
  for (std::size_t round = 0; round < rounds; ++round) {
    // Checked before the hit is taken off the list, so a call that is out of time leaves the hit
    // pending.
    if (auto admitted = check_provider_call(call); !admitted) return admitted.error();
    SearchHit hit = std::move(state.cursor.pending.front());
    state.cursor.pending.erase(state.cursor.pending.begin());
    ++state.entry.examined;
    auto item = fetch_item(provider, hit, call, state);
    if (auto admitted = call.admit ? call.admit() : Result<void>{}; !admitted) return admitted.error();
    if (!item) {
      // A failed hit is kept for a later step and the others still get their turn. With four
      // pending hits of which the second fails, three are dealt with and the list ends up holding
      // just the second. Only the first failure is remembered for the entry.
      state.cursor.pending.push_back(std::move(hit));
      if (!remembered) remembered = item.error();
      continue;
    }
    auto admits = view_admits_item(*item, request);
    if (!admits) return admits.error();
    // A hit that the view does not admit is not put back: it counts as examined and is done with.
    if (*admits) state.admitted.push_back(std::move(*item));
  }
  return remembered;
}

struct FailureState {
  std::string_view code;
  std::string_view state;
  std::string_view reason;
};

FailureState failure_state(std::string_view code) {
  constexpr std::array<FailureState, 6> table{{
      {"public-archive-timeout", "waiting", "public-archive-timeout"},
      {"public-archive-rate-limited", "waiting", "public-archive-rate-limited"},
      {"public-archive-dns-unavailable", "failed", "public-archive-network-unavailable"},
      {"public-archive-network-unavailable", "failed", "public-archive-network-unavailable"},
      {"public-archive-contact-required", "failed", "public-archive-contact-required"},
      {"public-archive-server-unavailable", "failed", "public-archive-server-unavailable"},
  }};
  // The table is searched by the exact code. A code that is not listed, such as
  // "public-archive-response-limit", falls through to a failed state with the general metadata
  // reason, so new codes need a row only if they should wait or show a reason of their own.
  for (const auto& row : table) {
    if (row.code == code) return row;
  }
  return {code, "failed", "public-archive-metadata-unavailable"};
}

// The state of a failed step; a waiting one also sets the retry time of the entry and cursor.
Result<void> record_failure(ProviderId provider, const Error& failure, const ProviderCall& call, StepState& state) {
  const auto mapped = failure_state(failure.code);
  state.entry.state = std::string(mapped.state);
  state.entry.reason = std::string(mapped.reason);
  if (mapped.state != "waiting") return {};
  const auto now = archive_clock_ms();
  if (!now) return fail("archive-clock-invalid");
  // A retry time already known for the provider wins. Without one the wait is 60 s after rate
  // limiting and 1 s after a timeout: at clock 5'000 a timeout gives 6'000.
  auto retry = call.retries().retry_not_before(provider);
  if (!retry) retry = *now + (mapped.reason == "public-archive-rate-limited" ? 60'000 : 1'000);
  state.entry.retry_after_ms = static_cast<std::uint64_t>(*retry);
  state.cursor.retry_after_ms = *retry;
  return {};
}

// --- the work ------------------------------------------------------------------------------

template <class T, class F>
Result<T> library_job(F&& job) {
  // Exceptions stop here and become a failure code, so callers deal with results alone.
  try {
    return job();
  } catch (...) {
    return fail("scan-manifest-worker-failed");
  }
}

Result<std::unique_lock<std::timed_mutex>> take_gate(std::timed_mutex& gate, const ProviderCall& call) {
  while (true) {
    if (auto admitted = check_provider_call(call); !admitted) return std::unexpected(admitted.error());
    std::unique_lock<std::timed_mutex> held(gate, std::defer_lock);
    // The wait is cut into slices of 25 ms so that the call check above runs between them. That
    // check is the only way out while another step holds the gate.
    if (held.try_lock_for(std::chrono::milliseconds(25))) return held;
  }
}

Result<PublicArchiveDiscoverResult> commit_outcomes(const PublicArchiveDiscoverRequest& request, const std::string& scope,
                                                    const ArchiveLibraryHandle& handle,
                                                    std::vector<ProviderDiscoveryOutcome>& outcomes,
                                                    const std::function<Result<void>()>& admit) {
  // The revision the request expected goes into the batch, so the commit can be held against the
  // same revision the start was read under. The outcomes are moved from and must not be used
  // afterwards.
  ProviderCatalogBatch batch{request.expected_revision, scope, {}};
  for (auto& outcome : outcomes) {
    batch.entries.push_back({outcome.provider, std::move(outcome.cursor), std::move(outcome.admitted), outcome.entry});
  }
  return library_job<PublicArchiveDiscoverResult>([&]() -> Result<PublicArchiveDiscoverResult> {
    const database::InterruptCheck poll = [&admit]() -> Result<void> { return admit ? admit() : Result<void>{}; };
    // The writer lock is held until the commit returns. The admission check is polled while
    // waiting, so a request that is no longer admitted does not stay queued for the lock.
    auto writer = database::process_archive_writer_lock().lock_polling(poll);
    if (!writer) return std::unexpected(writer.error());
    return commit_provider_discovery(handle, batch, admit);
  });
}

}  // namespace

Result<void> check_discover_request(const PublicArchiveDiscoverRequest& request) {
  if (request.schema_version != 1 || !request.explicit_action) return request_invalid("schema version or action");
  if (!valid_request_text(request.request_id, 128)) return request_invalid("request id");
  if (!valid_request_text(request.query, 256) || request.query.find("://") != std::string::npos) {
    return request_invalid("query");
  }
  // Only full decades from 1960 to 2020 pass: 1970 does, 1965 fails on the remainder and 2030 on
  // the range. An absent decade is valid.
  if (request.decade && (*request.decade < 1960 || *request.decade > 2020 || *request.decade % 10 != 0)) {
    return request_invalid("decade");
  }
  if (auto revision = parse_archive_revision(request.expected_revision); !revision) {
    return std::unexpected(revision.error());
  }
  return {};
}

DiscoveryFilters discovery_filters(const PublicArchiveDiscoverRequest& request) {
  return {request.query,         request.decade,       request.language_mode,
          request.content_type,  request.curated_only, request.favorites_only};
}

Result<bool> view_admits_item(const ProviderItem& item, const PublicArchiveDiscoverRequest& request) {
  if (request.curated_only || request.favorites_only) return false;
  // An item that says nothing about its access counts as unrestricted, while one without variants
  // is refused whatever its title. Both tests come before the title matcher, so such items cannot
  // raise its errors.
  if (item.access_restricted.value_or(false) || item.variants.empty()) return false;
  auto basis = provider_title_filter(item, discovery_filters(request));
  if (!basis) return std::unexpected(basis.error());
  return basis->has_value();
}

Result<ProviderDiscoveryOutcome> archive_provider_discover_step(ProviderId provider, Cursor cursor,
                                                                const PublicArchiveDiscoverRequest& request,
                                                                const ProviderCall& call) {
  StepState state{std::move(cursor), {}, {}, 0};
  state.entry.provider_id = std::string(provider_spelling(provider));
  state.entry.state = state.cursor.complete ? "complete" : "partial";
  // Each way out that hands back an outcome goes through here, so a request refused in the
  // meantime fails instead of returning results. The state is moved from, so this may run only
  // once and as the last thing.
  const auto answer = [&]() -> Result<ProviderDiscoveryOutcome> {
    if (call.admit) {
      if (auto admitted = call.admit(); !admitted) return std::unexpected(admitted.error());
    }
    return ProviderDiscoveryOutcome{std::move(state.cursor), std::move(state.entry), std::move(state.admitted), provider};
  };
  // The early answers below come before any network use. Completion is tested first, so a finished
  // provider stays finished whatever view the request asks for.
  if (state.cursor.complete) return answer();
  if (request.curated_only || request.favorites_only) {
    state.entry.state = "complete";
    state.entry.reason = "public-archive-view-does-not-acquire";
    return answer();
  }
  if (provider == ProviderId::commons) {
    state.entry.state = "configuration-required";
    state.entry.reason = "public-archive-contact-required";
    return answer();
  }
  if (state.cursor.retry_after_ms) {
    const auto now = archive_clock_ms();
    // Without a readable clock the stored retry time is ignored and the provider is asked. The
    // checkpoint is handed back with its time unchanged.
    if (now && *state.cursor.retry_after_ms > *now) {
      state.entry.state = "waiting";
      state.entry.reason = "public-archive-rate-limited";
      state.entry.retry_after_ms = static_cast<std::uint64_t>(*state.cursor.retry_after_ms);
      return answer();
    }
  }
  state.cursor.retry_after_ms.reset();
  std::optional<Error> failure;
  // Pending hits left by an earlier step are worked off before a new page is fetched;
  // `next_cursor` still belongs to their page.
  if (state.cursor.pending.empty()) {
    if (auto page = fetch_page(provider, request, call, state); !page) failure = page.error();
  }
  if (!failure) failure = inspect_pending(provider, request, call, state);
  if (failure) {
    if (auto recorded = record_failure(provider, *failure, call, state); !recorded) return std::unexpected(recorded.error());
  } else if (state.cursor.pending.empty()) {
    // Reached only without a failure and with nothing pending, so no hit is skipped when the
    // cursor moves on. A page without a continuation leaves the cursor absent, which is what marks
    // the provider complete; an empty last page ends the same way.
    state.cursor.cursor = std::move(state.cursor.next_cursor);
    state.cursor.next_cursor.reset();
    state.cursor.complete = !state.cursor.cursor.has_value();
    state.entry.state = state.cursor.complete ? "complete" : "partial";
  }
  return answer();
}

std::timed_mutex& process_discovery_gate() {
  // The function-local static is created once, on first use, and shared by all callers in the
  // process.
  static std::timed_mutex gate;
  return gate;
}

Result<PublicArchiveDiscoverResult> provider_discover_work(const PublicArchiveDiscoverRequest& request,
                                                           const DiscoverContext& context) {
  ProviderCall call = context.network;
  call.admit = context.admit;
  // The deadline is set before the gate is taken, so time spent waiting for the gate comes out of
  // the same budget as the provider calls.
  call.deadline = Clock::now() + context.budget;
  auto gate = take_gate(context.gate ? *context.gate : process_discovery_gate(), call);
  if (!gate) return std::unexpected(gate.error());
  const auto scope = discovery_scope(discovery_filters(request));
  auto handle = library_job<ArchiveLibraryHandle>([&] { return context.library(); });
  if (!handle) return std::unexpected(handle.error());
  // The start is read before any thread is launched, so a stale revision fails without a request
  // to a provider.
  auto start = library_job<std::array<Cursor, 3>>(
      [&] { return read_provider_discovery_start(*handle, request.expected_revision, scope, request.restart); });
  if (!start) return std::unexpected(start.error());

  std::vector<std::future<Result<ProviderDiscoveryOutcome>>> steps;
  for (auto provider : kProviders) {
    // Each thread gets its own copy of the request and of its checkpoint, picked by the provider's
    // enum value, which must therefore match the array order. `call` is shared by reference and
    // has to outlive the threads; the loop below joins them all before this function returns.
    steps.push_back(std::async(std::launch::async, [&call, provider, request, cursor = (*start)[static_cast<std::size_t>(provider)]] {
      return archive_provider_discover_step(provider, cursor, request, call);
    }));
  }
  std::vector<ProviderDiscoveryOutcome> outcomes;
  std::optional<Error> failure;
  for (auto& step : steps) {
    try {
      // Every future is collected even after a failure. If several steps fail, the last one in
      // provider order is the one reported.
      auto outcome = step.get();
      if (outcome) {
        outcomes.push_back(std::move(*outcome));
      } else {
        failure = outcome.error();
      }
    } catch (...) {
      failure = Error{"public-archive-work-join-failed", {}};
    }
  }
  // Admission is asked before the steps' own failures are looked at, so a refused request reports
  // the refusal.
  if (context.admit) {
    if (auto admitted = context.admit(); !admitted) return std::unexpected(admitted.error());
  }
  if (failure) return std::unexpected(*failure);
  // A hard failure of one provider returns above and stores nothing from the others either; the
  // commit takes the outcomes as a whole.
  return commit_outcomes(request, scope, *handle, outcomes, context.admit);
}

}  // namespace zorvex::archives
