// A lock that remembers a holder that failed. A guard released while an exception unwinds marks
// the lock poisoned; from then on every user gets the lock's own error code ("storage-lock",
// "request-lock", ...) instead of state that a half-finished change may have left behind.
//
// Both exclusive and shared access are offered (a reader-writer lock); a plain mutex is the same
// type used only through lock()/try_lock(). Thread-safe; the guarded value is reached only
// through a guard.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace zorvex {

template <class T>
class Poisonable {
 public:
  // Access to the value; poisons the lock when released during stack unwinding (a reader
  // that unwinds may have been mid-decision, so shared guards poison too).
  template <bool Shared>
  class BasicGuard {
   public:
    using Reference = std::conditional_t<Shared, const T&, T&>;
    BasicGuard(BasicGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    BasicGuard(const BasicGuard&) = delete;
    BasicGuard& operator=(const BasicGuard&) = delete;
    BasicGuard& operator=(BasicGuard&&) = delete;
    ~BasicGuard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      if constexpr (Shared) {
        owner_->mutex_.unlock_shared();
      } else {
        owner_->mutex_.unlock();
      }
    }
    Reference operator*() const { return owner_->value_; }
    std::remove_reference_t<Reference>* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit BasicGuard(Poisonable* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    int exceptions_;
  };
  using Guard = BasicGuard<false>;
  using SharedGuard = BasicGuard<true>;

  template <class... Args>
  explicit Poisonable(std::string code, Args&&... args)
      : code_(std::move(code)), value_(std::forward<Args>(args)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Waits for exclusive access. Errors: the lock's code when poisoned (the lock is released).
  Result<Guard> lock() {
    mutex_.lock();
    return checked(Guard(this));
  }
  // Waits for shared access. Errors: the lock's code when poisoned.
  Result<SharedGuard> lock_shared() {
    mutex_.lock_shared();
    return checked(SharedGuard(this));
  }
  // One attempt without waiting: nullopt while another holder has it; otherwise as lock().
  std::optional<Result<Guard>> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return checked(Guard(this));
  }

  bool poisoned() const { return poisoned_.load(); }
  const std::string& code() const { return code_; }

 private:
  template <class G>
  Result<G> checked(G guard) {
    if (poisoned_.load()) return fail(code_);  // the guard releases the lock as it goes
    return guard;
  }

  const std::string code_;
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by mutex_
};

}  // namespace zorvex
