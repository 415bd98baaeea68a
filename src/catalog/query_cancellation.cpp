/*
 * Counts requests and keeps, by request id, the stage and any accepted cancellation of those still
 * running. note_query_received returns a guard; note_query_admitted and note_query_outcome set its
 * two flags, and its destructor reads them to settle the request and drop its id. Counters and ids
 * share one lock, so a snapshot sees them at one moment, while progress callbacks use a separate
 * atomic. The calls must come in that order, or a request lands in the wrong totals.
 */
#include "catalog/query_cancellation.h"

#include <limits>

#include "shell/request_registry.h"

namespace zorvex::catalog {
namespace {

void add_one(std::uint64_t& counter) {
  // At the largest value the counter stays put instead of wrapping to 0.
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// Runs `update` under the registry's lock; a broken registry is left alone.
template <class Update>
void update_registry(QueryCancellationRegistry& registry, Update update) {
  if (auto state = registry.state.lock()) update(**state);
}

}  // namespace

QueryCancellationRegistry& query_cancellation_registry() {
  static QueryCancellationRegistry registry;
  return registry;
}

QueryLifecycle::QueryLifecycle(QueryCancellationRegistry& registry, std::string request_id)
    : registry_(&registry), request_id_(std::move(request_id)) {}

// Clearing the source's pointer leaves just one of the two guards to settle the request.
QueryLifecycle::QueryLifecycle(QueryLifecycle&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      request_id_(std::move(other.request_id_)),
      registered_(other.registered_),
      completed_(other.completed_) {}

QueryLifecycle::~QueryLifecycle() {
  if (!registry_) return;  // moved from
  update_registry(*registry_, [&](QueryCancellationState& state) {
    if (const auto found = state.stage.find(request_id_); found != state.stage.end()) state.stage.erase(found);
    if (const auto found = state.canceled_ids.find(request_id_); found != state.canceled_ids.end()) {
      state.canceled_ids.erase(found);
    }
    // An admitted and completed request adds nothing here, because note_query_outcome has already
    // counted it.
    if (!registered_) {
      add_one(state.counters.rejected);
    } else if (!completed_) {
      add_one(state.counters.abandoned);
    }
  });
}

QueryLifecycle note_query_received(QueryCancellationRegistry& registry, std::string request_id) {
  update_registry(registry, [&](QueryCancellationState& state) {
    add_one(state.counters.received);
    // With 24 ids held, a further request is still counted as received but adds no stage entry.
    if (state.stage.size() < kMaxTrackedQueries) {
      state.stage[request_id] = "command-enter";
    }
  });
  return QueryLifecycle(registry, std::move(request_id));
}

void mark_catalog_query_stage(QueryCancellationRegistry& registry, std::string_view request_id, std::string_view stage) {
  update_registry(registry, [&](QueryCancellationState& state) {
    // Inserting a missing id here would bypass the limit and could leave an entry with no guard to
    // remove it.
    if (const auto found = state.stage.find(request_id); found != state.stage.end()) found->second = std::string(stage);
  });
}

void note_query_admitted(QueryLifecycle& lifecycle) {
  lifecycle.registered_ = true;
  update_registry(*lifecycle.registry_, [](QueryCancellationState& state) { add_one(state.counters.admitted); });
  mark_catalog_query_stage(*lifecycle.registry_, lifecycle.request_id_, "registered");
}

void note_query_outcome(QueryLifecycle& lifecycle, const Result<void>& answer) {
  lifecycle.completed_ = true;
  update_registry(*lifecycle.registry_, [&](QueryCancellationState& state) {
    add_one(state.counters.completed);
    if (answer) {
      add_one(state.counters.succeeded);
    } else if (answer.error().code == "canceled" || answer.error().code == "catalog-query-cancelled") {
      add_one(state.counters.canceled);
    } else {
      add_one(state.counters.failed);
    }
  });
}

void count_progress_callback(QueryCancellationRegistry& registry) {
  std::uint64_t seen = registry.progress_callbacks.load();
  // A failed exchange reloads `seen`, so the limit is checked again before each retry.
  while (seen != std::numeric_limits<std::uint64_t>::max() &&
         !registry.progress_callbacks.compare_exchange_weak(seen, seen + 1)) {
  }
}

Result<void> cancel_catalog_query_request(QueryCancellationRegistry& registry, Poisonable<shell::RequestRegistry>& requests,
                                          std::string_view request_id) {
  {
    // The request lock ends with this block, so it is not held while the registry's lock is taken.
    auto locked = requests.lock();
    if (!locked) return std::unexpected(locked.error());
    if (auto canceled = cancel_request_id(**locked, request_id); !canceled) return canceled;
  }
  update_registry(registry, [&](QueryCancellationState& tracked) {
    add_one(tracked.counters.cancel_accepted);
    // Cancelling one tracked id twice counts 2 accepted but 1 pending; ids without a stage entry
    // are not kept, so this set cannot outgrow `stage`.
    if (tracked.stage.contains(request_id)) tracked.canceled_ids.emplace(request_id);
  });
  return {};
}

QueryCancellationSnapshot snapshot_query_cancellations(QueryCancellationRegistry& registry) {
  QueryCancellationSnapshot snapshot;
  update_registry(registry, [&](QueryCancellationState& state) {
    snapshot = state.counters;
    snapshot.stages.clear();
    // Three ids at "registered", "registered" and "sql-enter" become {registered: 2, sql-enter:
    // 1}.
    for (const auto& [id, stage] : state.stage) ++snapshot.stages[stage];
    snapshot.cancel_accepted_pending = state.canceled_ids.size();
  });
  snapshot.progress_callbacks = registry.progress_callbacks.load();
  return snapshot;
}

}  // namespace zorvex::catalog
