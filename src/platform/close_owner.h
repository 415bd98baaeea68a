// The close owner: the small state machine that makes closing the application a negotiated,
// observable protocol with the front end. It owns the close attempts (a random request id and a
// generation name each one), the front end's cleanup acknowledgement (delivered once per
// attempt), the attempt's progress (emitted as "native-close-progress"), the attempt's
// completion on which every close request waits, and the native drain completion that a later
// attempt joins instead of stopping the native owners again.
//
// Two locks, each held only for a short body and never together: the attempt lock and the
// native drain lock; both report "close-owner-lock" once poisoned. Waiting happens outside them,
// on the asynchronous runtime (CloseCompletion::wait, AckReceiver::receive).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/poisonable.h"
#include "common/record.h"

namespace zorvex::platform {

enum class CleanupResult : std::uint8_t { Drained, Failed };

enum class CloseStage : std::uint8_t {
  Starting, FrontendAndNative, Frontend, Native, FinalNativeDrain, Settled, Failed,
};

enum class CloseReason : std::uint8_t {
  ObservationDeadline, EventUnavailable, FrontendFailed, FrontendUnconfirmed, NativeFailed, RequestLock,
};

enum class ClosePart : std::uint8_t { Frontend, Native };

// Names one attempt in every event and command of the close protocol.
struct CloseIdentity {
  std::string request_id;  // "close-" + 32 lowercase hexadecimal digits
  std::uint64_t generation = 0;
  friend bool operator==(const CloseIdentity&, const CloseIdentity&) = default;
};

// Payload of "native-close-progress".
struct CloseProgress {
  std::uint32_t schema_version = 1;
  std::uint64_t generation = 0;
  bool running = false;
  CloseStage stage = CloseStage::Starting;
  std::optional<CloseReason> reason;
  bool frontend_settled = false;
  bool native_settled = false;
};

// Completed at most once, with an error code or none; waiters are woken together.
class CloseCompletion {
 public:
  void complete(std::optional<std::string> error);
  bool done() const;
  // Completed with an error.
  bool failed() const;
  // Resumes the awaiting task (on its own executor) once completed: the error, or none.
  boost::asio::awaitable<std::optional<std::string>> wait();
  // As wait(), for at most `limit`: nullopt when the time ran out first.
  boost::asio::awaitable<std::optional<std::optional<std::string>>> wait_for(std::chrono::milliseconds limit);

 private:
  // Calls `wake` once completed (at once when it already is).
  void on_done(std::function<void()> wake);

  mutable std::mutex mutex_;  // guards everything below
  bool done_ = false;
  std::optional<std::string> error_;
  std::vector<std::function<void()>> waiters_;
};

// The one-shot channel of the front end's cleanup acknowledgement.
class AckChannel;
class AckReceiver {
 public:
  explicit AckReceiver(std::shared_ptr<AckChannel> channel) : channel_(std::move(channel)) {}
  AckReceiver(AckReceiver&&) noexcept = default;
  AckReceiver& operator=(AckReceiver&&) noexcept = default;
  ~AckReceiver();
  // The acknowledgement, or none when the sending side was dropped without one.
  boost::asio::awaitable<std::optional<CleanupResult>> receive();
  // As receive(), for at most `limit`: nullopt when the time ran out first (still open).
  boost::asio::awaitable<std::optional<std::optional<CleanupResult>>> receive_for(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<AckChannel> channel_;
};

class CloseOwner {
 public:
  struct Joined {
    CloseIdentity identity;
    std::shared_ptr<CloseCompletion> completion;
  };
  struct Created {
    CloseIdentity identity;
    std::shared_ptr<AckReceiver> acknowledgement;
    std::shared_ptr<CloseCompletion> completion;
  };
  using Begun = std::variant<Joined, Created>;

  // `generation_counter`: the last generation handed out (0 for a new owner).
  explicit CloseOwner(std::uint64_t generation_counter = 0);

  // Joins the running or settled attempt, or creates the next one (after none or a failed one).
  // Errors: "close-owner-lock", "close-generation-exhausted", "close-random-unavailable".
  Result<Begun> begin_close_attempt();
  // The front end's acknowledgement for the current running attempt. The same answer again is
  // accepted; errors: "close-owner-lock", "cleanup-ack-obsolete", "cleanup-ack-conflict".
  Result<void> apply_cleanup_ack(const CloseIdentity& identity, CleanupResult result);
  void set_close_stage(const CloseIdentity& identity, CloseStage stage);
  void settle_close_part(const CloseIdentity& identity, ClosePart part);
  bool mark_observation_deadline(const CloseIdentity& identity);
  std::optional<CloseProgress> close_attempt_status(const CloseIdentity& identity);
  void finish_close_attempt(const CloseIdentity& identity, std::optional<std::string> error,
                            std::optional<CloseReason> reason);
  // The native drain completion and whether this call created it (then the caller stops the
  // native owners). A failed drain is replaced; a running or successful one is joined.
  Result<std::pair<std::shared_ptr<CloseCompletion>, bool>> begin_native_drain();

 private:
  struct Attempt {
    std::shared_ptr<AckChannel> ack;  // the sending side; none once used or ended
    CloseIdentity identity;
    std::shared_ptr<CloseCompletion> completion;
    bool running = true;
    bool frontend_settled = false;
    bool native_settled = false;
    std::optional<CleanupResult> ack_result;
    CloseStage stage = CloseStage::Starting;
    std::optional<CloseReason> reason;
  };
  struct Attempts {
    std::uint64_t generation_counter = 0;
    std::optional<Attempt> attempt;
  };
  // The current running attempt named by `identity`, under the lock; null otherwise.
  template <class Body>
  void with_running(const CloseIdentity& identity, Body body);

  Poisonable<Attempts> attempts_;
  Poisonable<std::shared_ptr<CloseCompletion>> native_drain_{"close-owner-lock"};
};

}  // namespace zorvex::platform

template <>
struct zorvex::record::EnumInfo<zorvex::platform::CleanupResult> {
  static constexpr std::array<std::pair<zorvex::platform::CleanupResult, std::string_view>, 2> spellings{{
      {zorvex::platform::CleanupResult::Drained, "drained"},
      {zorvex::platform::CleanupResult::Failed, "failed"},
  }};
};

template <>
struct zorvex::record::EnumInfo<zorvex::platform::CloseStage> {
  using S = zorvex::platform::CloseStage;
  static constexpr std::array<std::pair<S, std::string_view>, 7> spellings{{
      {S::Starting, "starting"}, {S::FrontendAndNative, "frontend-and-native"}, {S::Frontend, "frontend"},
      {S::Native, "native"}, {S::FinalNativeDrain, "final-native-drain"}, {S::Settled, "settled"},
      {S::Failed, "failed"},
  }};
};

template <>
struct zorvex::record::EnumInfo<zorvex::platform::CloseReason> {
  using R = zorvex::platform::CloseReason;
  static constexpr std::array<std::pair<R, std::string_view>, 6> spellings{{
      {R::ObservationDeadline, "observation-deadline"}, {R::EventUnavailable, "event-unavailable"},
      {R::FrontendFailed, "frontend-failed"}, {R::FrontendUnconfirmed, "frontend-unconfirmed"},
      {R::NativeFailed, "native-failed"}, {R::RequestLock, "request-lock"},
  }};
};

template <>
struct zorvex::record::RecordInfo<zorvex::platform::CloseProgress> {
  using P = zorvex::platform::CloseProgress;
  static constexpr std::string_view name = "CloseProgress";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &P::schema_version), field("generation", &P::generation),
      field("running", &P::running), field("stage", &P::stage),
      field("reason", &P::reason, Presence::Optional, Absent::Null),
      field("frontendSettled", &P::frontend_settled), field("nativeSettled", &P::native_settled));
};
