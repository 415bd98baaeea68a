#include "accounts/account_playback_owner/playback_owner.h"

#include <limits>
#include <utility>

#include "shell/runtime_tasks.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace zorvex::accounts {

namespace asio = boost::asio;

OwnerGuard& OwnerGuard::operator=(OwnerGuard&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

OwnerGuard::~OwnerGuard() {
  if (owner_) owner_->release();
}

Result<std::uint64_t> AccountPlaybackOwner::raise_generation() {
  std::uint64_t current = generation_.load();
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) return fail("account-playback-generation-exhausted");
  } while (!generation_.compare_exchange_weak(current, current + 1));
  return current + 1;
}

std::optional<OwnerGuard> AccountPlaybackOwner::try_take() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return OwnerGuard(this);
}

asio::awaitable<OwnerGuard> AccountPlaybackOwner::take() {
  auto arm = [this](std::function<void()> wake) {
    std::unique_lock lock(mutex_);
    if (held_) return waiters_.push_back(std::move(wake));
    held_ = true;
    lock.unlock();
    wake();
  };
  co_await shell::suspend_until(arm);
  co_return OwnerGuard(this);
}

void AccountPlaybackOwner::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Handed over: the owner stays held for the next waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

AccountPlaybackOwner& account_playback_owner() {
  // Never destroyed: a session left in the slot at exit must not reach a runtime already gone.
  static AccountPlaybackOwner* const owner = new AccountPlaybackOwner;
  return *owner;
}

namespace {

// Shuts the slot's proxy down; on success the slot is emptied, on failure it keeps the session.
asio::awaitable<Result<void>> end_slot_session(AccountPlaybackOwner& owner) {
  auto& slot = owner.slot();
  if (!slot) co_return Result<void>{};
  auto stopped = co_await shutdown_account_proxy(slot->proxy);
  if (!stopped) co_return stopped;
  slot.reset();
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<PlaybackStart>> begin_playback_start(AccountPlaybackOwner& owner) {
  auto guard = owner.try_take();
  if (!guard) co_return fail("account-playback-busy");
  auto generation = owner.raise_generation();
  if (!generation) co_return std::unexpected(generation.error());
  if (auto ended = co_await end_slot_session(owner); !ended) co_return std::unexpected(ended.error());
  co_return PlaybackStart{std::move(*guard), *generation};
}

asio::awaitable<Result<void>> install_playback_session(AccountPlaybackOwner& owner, const OwnerGuard&,
                                                       AccountPlaybackSession& session,
                                                       const std::function<Result<void>()>& admit) {
  owner.slot() = std::move(session);
  const auto admitted = admit();
  if (admitted) co_return Result<void>{};
  if (!owner.slot()) co_return fail("account-playback-owner-lost");
  if (auto ended = co_await end_slot_session(owner); !ended) co_return ended;
  co_return admitted;
}

Result<std::uint64_t> parse_session_generation(std::string_view text) {
  if (text.empty() || text.size() > 20 || text.front() == '0') return fail("account-playback-session-invalid");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("account-playback-session-invalid");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fail("account-playback-session-invalid");
    value = value * 10 + digit;
  }
  return value;
}

asio::awaitable<Result<void>> stop_playback_work(AccountPlaybackOwner& owner, const std::string& text) {
  const auto parsed = parse_session_generation(text);
  if (!parsed) co_return std::unexpected(parsed.error());
  const OwnerGuard guard = co_await owner.take();
  if (*parsed > owner.generation()) co_return fail("account-playback-session-invalid");
  auto& slot = owner.slot();
  if (!slot) co_return Result<void>{};
  const auto running = current_proxy_generation(slot->proxy);
  if (!running) co_return std::unexpected(running.error());
  if (*running != *parsed) co_return Result<void>{};
  co_return co_await end_slot_session(owner);
}

asio::awaitable<Result<void>> stop_account_playback(AccountPlaybackOwner& owner, const std::string& account_id) {
  const OwnerGuard guard = co_await owner.take();
  if (!owner.slot() || owner.slot()->account_id != account_id) co_return Result<void>{};
  co_return co_await end_slot_session(owner);
}

asio::awaitable<Result<void>> stop_channel_playback(AccountPlaybackOwner& owner, const std::string& account_id,
                                                    const std::string& media_key) {
  const OwnerGuard guard = co_await owner.take();
  auto& slot = owner.slot();
  if (!slot || slot->account_id != account_id || slot->media_key != media_key) co_return Result<void>{};
  co_return co_await end_slot_session(owner);
}

asio::awaitable<std::optional<std::string>> stop_playback_at_close(AccountPlaybackOwner& owner) {
  const OwnerGuard guard = co_await owner.take();
  const bool raised = owner.raise_generation().has_value();
  if (auto ended = co_await end_slot_session(owner); !ended) co_return "account-playback-stop-unconfirmed";
  if (!raised) co_return "account-playback-stop-unconfirmed";
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> current_media_address(AccountPlaybackOwner& owner) {
  const OwnerGuard guard = co_await owner.take();
  auto& slot = owner.slot();
  if (!slot) co_return std::nullopt;
  const auto running = current_proxy_generation(slot->proxy);
  if (!running || *running != owner.generation()) co_return std::nullopt;
  co_return live_media_address(slot->proxy);
}

}  // namespace zorvex::accounts
#pragma GCC diagnostic pop
