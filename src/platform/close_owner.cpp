/*
 * Tracks one close attempt at a time, and a native drain under its own lock, and lets coroutines
 * wait for either to end. begin_close_attempt creates an attempt or joins the present one. The
 * creator gets an AckReceiver, and a result given to apply_cleanup_ack reaches it through a shared
 * AckChannel. finish_close_attempt ends the attempt and completes the CloseCompletion that creator
 * and joiners share. Calls about an attempt carry its identity, so a late call for an earlier one
 * cannot alter its successor.
 */
#include "platform/close_owner.h"

#include "common/hex.h"

#include "shell/runtime_tasks.h"

namespace zorvex::platform {

namespace asio = boost::asio;

namespace {

// Generations are reported to the page as safe integers: at most 2^53 - 1.
constexpr std::uint64_t kLastGeneration = 9007199254740990;

// Empty when no random digits can be had; begin_close_attempt then fails without having changed
// its state.
std::optional<std::string> random_request_id() {
  auto digits = random_lower_hex(16);
  if (!digits) return std::nullopt;
  return "close-" + *digits;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void CloseCompletion::complete(std::optional<std::string> error) {
  // Waiters are moved out and called after the mutex is released, since one that calls done() or
  // wait() would otherwise lock it again.
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (done_) return;  // completed once; later completions are ignored
    done_ = true;
    error_ = std::move(error);
    waiters.swap(waiters_);
  }
  for (auto& wake : waiters) wake();
}

bool CloseCompletion::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

// False while still pending, so a caller can tell a failed run from one under way.
bool CloseCompletion::failed() const {
  std::lock_guard lock(mutex_);
  return done_ && error_.has_value();
}

void CloseCompletion::on_done(std::function<void()> wake) {
  {
    // Registered under the lock: a completion between a check and the wait is not missed.
    std::lock_guard lock(mutex_);
    if (!done_) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

// error_ is fixed by the first completion before any waiter wakes, so the value read after
// resuming is final. The completion must outlive the wait, as the callback holds a plain `this`.
asio::awaitable<std::optional<std::string>> CloseCompletion::wait() {
  auto arm = [this](std::function<void()> wake) { on_done(std::move(wake)); };
  co_await shell::suspend_until(arm);
  std::lock_guard lock(mutex_);
  co_return error_;
}

// The outer optional is empty when the limit passed; the inner one is empty when the work ended
// without error. After a timeout the wake stays registered, and a later complete() still calls it.
asio::awaitable<std::optional<std::optional<std::string>>> CloseCompletion::wait_for(std::chrono::milliseconds limit) {
  auto arm = [this](std::function<void()> wake) { on_done(std::move(wake)); };
  const bool woken = co_await shell::suspend_until_or(arm, limit);
  if (!woken) co_return std::nullopt;
  std::lock_guard lock(mutex_);
  co_return std::optional<std::optional<std::string>>(error_);
}

// ---------------------------------------------------------------------------------------------

class AckChannel {
 public:
  // False when the receiver is gone (nobody can take the value).
  bool send(CleanupResult result) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      // The refusal lets apply_cleanup_ack report that the result reached nobody.
      if (receiver_gone_) return false;
      value_ = result;
      closed_ = true;
      wake = std::exchange(waiter_, nullptr);
    }
    if (wake) wake();
    return true;
  }
  // Closes without touching value_: a receiver still waiting resumes with no result, while a value
  // sent earlier stays readable.
  void close_sender() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake = std::exchange(waiter_, nullptr);
    }
    if (wake) wake();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
  }
  // Calls `wake` once a value was sent or the sender is gone (at once when it already is).
  void on_closed(std::function<void()> wake) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        // There is room for one waiter, and a new registration replaces the old, as when receive()
        // follows a receive_for() that timed out.
        waiter_ = std::move(wake);
        return;
      }
    }
    wake();
  }
  std::optional<CleanupResult> value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::optional<CleanupResult> value_;
  bool closed_ = false;  // a value was sent, or the sender is gone
  bool receiver_gone_ = false;
  std::function<void()> waiter_;
};

// From here on send() returns false, so an acknowledgement that comes later is not taken as
// delivered.
AckReceiver::~AckReceiver() {
  if (channel_) channel_->close_receiver();
}

asio::awaitable<std::optional<CleanupResult>> AckReceiver::receive() {
  // The callback holds its own reference to the channel, independent of this receiver.
  auto arm = [channel = channel_](std::function<void()> wake) { channel->on_closed(std::move(wake)); };
  co_await shell::suspend_until(arm);
  co_return channel_->value();
}

// Three outcomes: outer empty for a timeout, inner empty when the sender closed without a result,
// otherwise the result.
asio::awaitable<std::optional<std::optional<CleanupResult>>> AckReceiver::receive_for(std::chrono::milliseconds limit) {
  auto arm = [channel = channel_](std::function<void()> wake) { channel->on_closed(std::move(wake)); };
  const bool woken = co_await shell::suspend_until_or(arm, limit);
  if (!woken) co_return std::nullopt;
  co_return std::optional<std::optional<CleanupResult>>(channel_->value());
}

// ---------------------------------------------------------------------------------------------

CloseOwner::CloseOwner(std::uint64_t generation_counter)
    : attempts_("close-owner-lock", Attempts{generation_counter, std::nullopt}) {}

// Runs `body` under the lock, and only for the running attempt with this identity; otherwise it
// silently does nothing. `body` must therefore not call methods that take the same lock.
template <class Body>
void CloseOwner::with_running(const CloseIdentity& identity, Body body) {
  auto attempts = attempts_.lock();
  if (!attempts) return;
  auto& attempt = (*attempts)->attempt;
  if (attempt && attempt->running && attempt->identity == identity) body(*attempt);
}

Result<CloseOwner::Begun> CloseOwner::begin_close_attempt() {
  auto attempts = attempts_.lock();
  if (!attempts) return std::unexpected(attempts.error());
  Attempts& state = **attempts;
  // A running or settled attempt is joined, so callers share one outcome; after a failed one a new
  // attempt is made.
  if (state.attempt && (state.attempt->running || state.attempt->stage == CloseStage::Settled)) {
    return Begun(Joined{state.attempt->identity, state.attempt->completion});
  }
  // A counter of 9007199254740989 still yields generation 9007199254740990; the next call is
  // refused.
  if (state.generation_counter >= kLastGeneration) return fail("close-generation-exhausted");
  auto request_id = random_request_id();
  if (!request_id) return fail("close-random-unavailable");
  // Counted up only once the request id exists, so a failure above uses up no generation.
  const std::uint64_t generation = ++state.generation_counter;
  auto channel = std::make_shared<AckChannel>();
  auto completion = std::make_shared<CloseCompletion>();
  if (state.attempt && state.attempt->ack) state.attempt->ack->close_sender();  // the old one's
  state.attempt = Attempt{channel, {*request_id, generation}, completion};
  return Begun(Created{state.attempt->identity, std::make_shared<AckReceiver>(channel), completion});
}

Result<void> CloseOwner::apply_cleanup_ack(const CloseIdentity& identity, CleanupResult result) {
  auto attempts = attempts_.lock();
  if (!attempts) return std::unexpected(attempts.error());
  auto& attempt = (*attempts)->attempt;
  if (!attempt || !attempt->running || attempt->identity != identity) return fail("cleanup-ack-obsolete");
  // The first result stands: the same one again succeeds, a different one is a conflict.
  if (attempt->ack_result) {
    if (*attempt->ack_result == result) return {};  // a repeat is idempotent
    return fail("cleanup-ack-conflict");
  }
  attempt->ack_result = result;
  // Taking the sender out of the attempt means the channel is sent to at most once.
  auto sender = std::exchange(attempt->ack, nullptr);
  if (sender && !sender->send(result)) return fail("cleanup-ack-obsolete");  // the close stopped listening
  return {};
}

void CloseOwner::set_close_stage(const CloseIdentity& identity, CloseStage stage) {
  with_running(identity, [&](Attempt& attempt) { attempt.stage = stage; });
}

// With one part settled the stage names the other: Frontend first gives Native, and Native after
// it gives FrontendAndNative. The two flags make the final stage the same in either order.
void CloseOwner::settle_close_part(const CloseIdentity& identity, ClosePart part) {
  with_running(identity, [&](Attempt& attempt) {
    if (part == ClosePart::Frontend) {
      attempt.frontend_settled = true;
      attempt.stage = attempt.native_settled ? CloseStage::FrontendAndNative : CloseStage::Native;
    } else {
      attempt.native_settled = true;
      attempt.stage = attempt.frontend_settled ? CloseStage::FrontendAndNative : CloseStage::Frontend;
    }
  });
}

// Records only the reason; the attempt keeps running and can still finish. False means it had
// already ended or been replaced.
bool CloseOwner::mark_observation_deadline(const CloseIdentity& identity) {
  bool marked = false;
  with_running(identity, [&](Attempt& attempt) {
    attempt.reason = CloseReason::ObservationDeadline;
    marked = true;
  });
  return marked;
}

// Unlike with_running, this also answers for an attempt that has ended, until a new one replaces
// it.
std::optional<CloseProgress> CloseOwner::close_attempt_status(const CloseIdentity& identity) {
  auto attempts = attempts_.lock();
  if (!attempts) return std::nullopt;
  const auto& attempt = (*attempts)->attempt;
  if (!attempt || attempt->identity != identity) return std::nullopt;
  return CloseProgress{1, attempt->identity.generation, attempt->running, attempt->stage,
                       attempt->reason, attempt->frontend_settled, attempt->native_settled};
}

void CloseOwner::finish_close_attempt(const CloseIdentity& identity, std::optional<std::string> error,
                                      std::optional<CloseReason> reason) {
  std::shared_ptr<CloseCompletion> completion;
  // Clearing `running` makes a second finish a no-op: `completion` stays null and the first
  // outcome is kept.
  with_running(identity, [&](Attempt& attempt) {
    attempt.running = false;
    // Without this, a receiver waiting for an acknowledgement that never came would not be woken.
    if (auto sender = std::exchange(attempt.ack, nullptr)) sender->close_sender();
    // The stage decides what the next begin_close_attempt does: Settled is joined, Failed is
    // replaced.
    attempt.stage = error ? CloseStage::Failed : CloseStage::Settled;
    attempt.reason = reason;
    completion = attempt.completion;
  });
  // Completed outside the lock: waiters may resume at once.
  if (completion) completion->complete(std::move(error));
}

// The flag is true for the caller whose call made the completion. That caller must complete it,
// since later callers join it for as long as it is pending.
Result<std::pair<std::shared_ptr<CloseCompletion>, bool>> CloseOwner::begin_native_drain() {
  auto drain = native_drain_.lock();
  if (!drain) return std::unexpected(drain.error());
  std::shared_ptr<CloseCompletion>& current = **drain;
  // A stop under way, or one that succeeded, is joined; only a failed one is repeated.
  if (current && !current->failed()) return std::pair(current, false);
  // Those still holding the failed completion keep it and its error through their own shared
  // pointer.
  current = std::make_shared<CloseCompletion>();
  return std::pair(current, true);
}


}  // namespace zorvex::platform
