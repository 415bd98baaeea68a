// The consumers of one LAN server run: every paired browser, keyed by its cookie token, with its
// lease deadline, paused flag, the publication revision it may fetch and a generation. Leases
// (media or request) count against per-consumer and server-wide limits until dropped; a holder can
// ask whether its lease is still current or wait until it is not. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/poisonable.h"
#include "sharing/lan/lan_token.h"

namespace zorvex::sharing::lan {

using MonoClock = std::chrono::steady_clock;

inline constexpr std::size_t kConsumerLimit = 8;
inline constexpr std::uint64_t kMediaLeasesPerConsumer = 4;
inline constexpr std::uint64_t kMediaLeasesTotal = 32;
inline constexpr std::uint64_t kRequestLeasesPerConsumer = 1;
inline constexpr std::uint64_t kRequestLeasesTotal = 8;

struct ConsumerState {
  std::optional<std::uint64_t> revision;
  MonoClock::time_point lease_deadline{};
  std::uint64_t generation = 0;
  bool paused = false;
  bool removed = false;
};

// One consumer's watched state: one writer at a time (under the registry lock) publishes a whole
// value and wakes every waiter; readers take a copy.
class ConsumerEntry {
 public:
  explicit ConsumerEntry(ConsumerState initial) : state_(initial) {}
  std::pair<ConsumerState, std::uint64_t> snapshot() const;
  void publish(ConsumerState next);
  // `wake` runs once the version differs from `seen` (at once when it already does).
  void on_change(std::uint64_t seen, std::function<void()> wake);

  std::atomic<std::uint64_t> media_leases{0};
  std::atomic<std::uint64_t> request_leases{0};

 private:
  mutable std::mutex mutex_;  // guards the three below
  ConsumerState state_;
  std::uint64_t version_ = 0;
  std::vector<std::function<void()>> waiters_;
};

struct LeaseCounters {
  std::atomic<std::uint64_t> media{0};
  std::atomic<std::uint64_t> request{0};
};

enum class LeaseKind { Media, Request };

class ConsumerLease {
 public:
  ConsumerLease(LeaseKind kind, std::uint64_t generation, std::uint64_t revision, std::shared_ptr<ConsumerEntry> entry,
                std::shared_ptr<LeaseCounters> counters);
  ConsumerLease(ConsumerLease&& other) noexcept = default;
  ConsumerLease& operator=(ConsumerLease&&) = delete;
  ConsumerLease(const ConsumerLease&) = delete;
  ~ConsumerLease();

  LeaseKind kind() const { return kind_; }
  bool current_in(const ConsumerState& state, MonoClock::time_point now) const;
  const std::shared_ptr<ConsumerEntry>& entry() const { return entry_; }

 private:
  LeaseKind kind_;
  std::uint64_t generation_;
  std::uint64_t revision_;
  std::shared_ptr<ConsumerEntry> entry_;
  std::shared_ptr<LeaseCounters> counters_;
};

bool lan_lease_is_current(const ConsumerLease& lease);

// Completes once the lease is no longer current. Must run on a strand (or a single-threaded
// context): a change is delivered by a post to the waiting coroutine's executor. When the caller
// is cancelled it returns at once.
boost::asio::awaitable<void> lan_lease_ended(const ConsumerLease& lease);

class ConsumerRegistry {
 public:
  ConsumerRegistry();

  // Errors: "consumer-token-invalid", "consumer-lease-expired", "consumer-state-unavailable",
  // "consumer-owner-stopped", "consumer-already-registered", "consumer-viewer-limit".
  Result<void> register_consumer(std::string_view token, MonoClock::time_point deadline);
  // Errors: "consumer-state-unavailable", "consumer-owner-stopped", "consumer-unauthorized",
  // "consumer-lease-expired" (the consumer is removed), "consumer-generation-limit".
  Result<void> touch(std::string_view token, bool paused, MonoClock::time_point deadline);
  // Errors: "consumer-state-unavailable", "consumer-owner-stopped", "consumer-unauthorized",
  // media: "consumer-paused", "consumer-revision-stale", "consumer-media-limit",
  // "consumer-total-media-limit"; request: "consumer-control-limit", "consumer-total-control-limit".
  Result<ConsumerLease> check(std::string_view token, LeaseKind kind, std::uint64_t revision = 0);
  // Errors: "consumer-state-unavailable", "consumer-owner-stopped", "consumer-revision-stale",
  // "consumer-generation-limit".
  Result<void> set_revision(std::uint64_t revision);
  // Errors: "consumer-state-unavailable", "consumer-generation-limit".
  Result<void> withdraw_revision();
  Result<void> revoke(std::string_view token);
  Result<void> expire(MonoClock::time_point now);
  Result<void> stop();

  std::uint64_t media_leases() const { return counters_->media.load(); }
  std::uint64_t request_leases() const { return counters_->request.load(); }

 private:
  struct Table {
    std::optional<std::uint64_t> revision;
    SecretTable<std::shared_ptr<ConsumerEntry>> consumers;  // by cookie token
    std::uint64_t highest_revision = 0;
    std::uint64_t generation = 0;
    bool stopped = false;
  };
  static void prune(Table& table, MonoClock::time_point now);
  // The consumer under `token` while its lease runs; one whose lease has passed is removed here
  // rather than by a pass over the table (the request that asks has just swept it).
  static const std::shared_ptr<ConsumerEntry>* live(Table& table, std::string_view token, MonoClock::time_point now);
  static void remove(Table& table, std::string_view token);
  static Result<void> next_generation(Table& table);

  std::shared_ptr<LeaseCounters> counters_ = std::make_shared<LeaseCounters>();
  Poisonable<Table> table_{"consumer-state-unavailable"};
};

}  // namespace zorvex::sharing::lan
