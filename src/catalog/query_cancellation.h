// The catalog query cancellation registry: one process-wide record of the page queries in
// flight (the stage each has reached, the cancellations accepted while it ran) and of how many
// requests were received, admitted, rejected, completed, succeeded, cancelled, failed or
// abandoned. It only counts and tracks; it never changes a query's answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/poisonable.h"
#include "common/record.h"
#include "shell/request_registry.h"

namespace zorvex::catalog {

inline constexpr std::size_t kMaxTrackedQueries = 24;

struct QueryCancellationSnapshot {
  std::uint64_t received = 0;
  std::uint64_t admitted = 0;
  std::uint64_t rejected = 0;
  std::uint64_t completed = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t canceled = 0;
  std::uint64_t failed = 0;
  std::uint64_t abandoned = 0;
  std::map<std::string, std::uint64_t> stages;  // stage name to count, written in key order
  std::uint64_t cancel_accepted = 0;
  std::uint64_t cancel_accepted_pending = 0;
  std::uint64_t progress_callbacks = 0;
};

struct QueryCancellationState {
  std::map<std::string, std::string, std::less<>> stage;  // request id to stage name
  std::set<std::string, std::less<>> canceled_ids;        // cancellations accepted while tracked
  QueryCancellationSnapshot counters;                     // stages and pending are derived
};

class QueryCancellationRegistry {
 public:
  Poisonable<QueryCancellationState> state{"catalog-query-registry-lock"};
  std::atomic<std::uint64_t> progress_callbacks{0};
};

// The process's registry, created empty on first use.
QueryCancellationRegistry& query_cancellation_registry();

// The guard one page query holds from reading its arguments until it answers; ending it counts
// the request as rejected (never registered) or abandoned (registered, never completed).
class QueryLifecycle {
 public:
  QueryLifecycle(QueryCancellationRegistry& registry, std::string request_id);
  QueryLifecycle(QueryLifecycle&& other) noexcept;
  QueryLifecycle& operator=(QueryLifecycle&&) = delete;
  ~QueryLifecycle();

  const std::string& request_id() const { return request_id_; }

 private:
  friend void note_query_admitted(QueryLifecycle& lifecycle);
  friend void note_query_outcome(QueryLifecycle& lifecycle, const Result<void>& answer);
  QueryCancellationRegistry* registry_;
  std::string request_id_;
  bool registered_ = false;
  bool completed_ = false;
};

QueryLifecycle note_query_received(QueryCancellationRegistry& registry, std::string request_id);
void note_query_admitted(QueryLifecycle& lifecycle);
void mark_catalog_query_stage(QueryCancellationRegistry& registry, std::string_view request_id, std::string_view stage);
// `answer` is the page (success) or the query's code.
void note_query_outcome(QueryLifecycle& lifecycle, const Result<void>& answer);
void count_progress_callback(QueryCancellationRegistry& registry);

// cancel_catalog_query: cancels the id in the request registry, then counts the accepted
// cancellation. Errors: "request-lock" and those of cancel_request_id.
Result<void> cancel_catalog_query_request(QueryCancellationRegistry& registry, Poisonable<shell::RequestRegistry>& requests,
                                          std::string_view request_id);

// Every counter and the stages; a broken registry reads as zeros (progress callbacks still count).
QueryCancellationSnapshot snapshot_query_cancellations(QueryCancellationRegistry& registry);

}  // namespace zorvex::catalog

template <>
struct zorvex::record::RecordInfo<zorvex::catalog::QueryCancellationSnapshot> {
  using R = zorvex::catalog::QueryCancellationSnapshot;
  static constexpr std::string_view name = "QueryCancellationSnapshot";
  static constexpr auto members = std::make_tuple(
      field("received", &R::received), field("admitted", &R::admitted), field("rejected", &R::rejected),
      field("completed", &R::completed), field("succeeded", &R::succeeded), field("canceled", &R::canceled),
      field("failed", &R::failed), field("abandoned", &R::abandoned), field("stages", &R::stages),
      field("cancelAccepted", &R::cancel_accepted), field("cancelAcceptedPending", &R::cancel_accepted_pending),
      field("progressCallbacks", &R::progress_callbacks));
};
