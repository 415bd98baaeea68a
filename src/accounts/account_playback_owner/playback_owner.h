// The account playback owner: at most one provider-account playback (a live channel or an
// on-demand title) in the process, each behind its own account proxy session. Every start gets
// the next playback generation; a session is current exactly while its generation is the
// counter's value, so a start or the close step makes every earlier session's authority checks
// fail at once. Starts never queue (a held owner answers "account-playback-busy"); stops, the
// close step and the questions wait for the owner in arrival order. All operations run on the
// runtime's io threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_playback_proxy/proxy_server.h"
#include "common/error.h"

namespace zorvex::accounts {

struct AccountPlaybackSession {
  std::string account_id;
  std::string media_key;  // the channel id, or "vod-" and the item id
  std::string media_address;
  AccountProxyHandle proxy;
};

class AccountPlaybackOwner;

// The owner held: released when dropped (the next waiter, if any, takes it over).
class OwnerGuard {
 public:
  OwnerGuard() = default;
  explicit OwnerGuard(AccountPlaybackOwner* owner) : owner_(owner) {}
  OwnerGuard(OwnerGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  OwnerGuard& operator=(OwnerGuard&& other) noexcept;
  ~OwnerGuard();

 private:
  AccountPlaybackOwner* owner_ = nullptr;
};

class AccountPlaybackOwner {
 public:
  // The process's owner counts from 0; tests may start elsewhere (near the counter's end).
  explicit AccountPlaybackOwner(std::uint64_t first_generation = 0) : generation_(first_generation) {}

  // The counter: 0 at start, raised by 1 per start and by the close step, never past 2^64 - 1.
  std::uint64_t generation() const { return generation_.load(); }
  // Error: "account-playback-generation-exhausted" (the counter keeps its value).
  Result<std::uint64_t> raise_generation();

  // The owner without waiting, or nothing when it is held.
  std::optional<OwnerGuard> try_take();
  // The owner, waiting in arrival order.
  boost::asio::awaitable<OwnerGuard> take();

  // The slot; touch it only while holding the owner.
  std::optional<AccountPlaybackSession>& slot() { return slot_; }

 private:
  friend class OwnerGuard;
  void release();

  std::atomic<std::uint64_t> generation_{0};
  std::mutex mutex_;  // guards the two below
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
  std::optional<AccountPlaybackSession> slot_;
};

// The owner of this process.
AccountPlaybackOwner& account_playback_owner();

struct PlaybackStart {
  OwnerGuard guard;
  std::uint64_t generation = 0;
};

// The first steps of both starts: the owner without waiting ("account-playback-busy"), the next
// generation, and the running session's proxy shut down (its code ends the start and the session
// stays).
boost::asio::awaitable<Result<PlaybackStart>> begin_playback_start(AccountPlaybackOwner& owner);

// The last step of both starts: the session goes into the slot, then `admit` must still pass;
// when it does not, the new session's proxy is shut down again and the admission's code (or the
// shutdown's) is answered. Error also: "account-playback-owner-lost".
boost::asio::awaitable<Result<void>> install_playback_session(AccountPlaybackOwner& owner, const OwnerGuard& guard,
                                                              AccountPlaybackSession& session,
                                                              const std::function<Result<void>()>& admit);

// 1 to 20 digits without a leading "0", within 64 bits. Error: "account-playback-session-invalid".
Result<std::uint64_t> parse_session_generation(std::string_view text);

// Stops the playback of that generation when it is the running one; an older generation is a
// success without effect. Errors: "account-playback-session-invalid", "account-proxy-state",
// "account-proxy-shutdown".
boost::asio::awaitable<Result<void>> stop_playback_work(AccountPlaybackOwner& owner, const std::string& text);

// Stops the running playback when it belongs to the account.
boost::asio::awaitable<Result<void>> stop_account_playback(AccountPlaybackOwner& owner, const std::string& account_id);

// Stops the running playback when it plays that channel of the account; success when it plays
// anything else or nothing.
boost::asio::awaitable<Result<void>> stop_channel_playback(AccountPlaybackOwner& owner, const std::string& account_id,
                                                   const std::string& media_key);

// The close step: the generation raised (every check of the running session now fails), the
// session stopped. Answers "account-playback-stop-unconfirmed" when either failed.
boost::asio::awaitable<std::optional<std::string>> stop_playback_at_close(AccountPlaybackOwner& owner);

// For native video: the running session's address while it is the latest start, live and not
// progressive.
boost::asio::awaitable<std::optional<std::string>> current_media_address(AccountPlaybackOwner& owner);

}  // namespace zorvex::accounts
