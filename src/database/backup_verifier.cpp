/*
 * Checks a copied database on a worker thread while the calling thread decides whether the check
 * may go on, and builds the periodic backup on that check. SQLite's progress callback on the
 * worker puts a question into a shared one-slot channel and blocks; the loop in verify_copy takes
 * it, asks the decision callback and hands the answer back. A refusal makes the callback interrupt
 * the running statement. Whichever side ends first closes its end and so wakes the other, and the
 * worker is joined before verify_copy returns.
 */
#include "database/backup_verifier.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/atomic_file.h"
#include "common/thread_name.h"
#include "database/backup_gate.h"
#include "database/connections.h"
#include "database/migrations.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "database/storage_timings.h"

namespace zorvex::database {
namespace {

using Clock = std::chrono::steady_clock;

// The two channels between the verifier and the waiting thread: a request channel holding one
// byte, and a rendezvous reply channel. Either side may close; the other side then stops.
class HandshakeChannel {
 public:
  // Verifier side: sends `message` and waits for the answer; false when the waiting side is
  // gone or answered stop.
  bool ask(std::uint8_t message) {
    std::unique_lock lock(mutex_);
    // Waits until the previous request has been taken, so that it is not overwritten before the
    // other side reads it.
    changed_.wait(lock, [&] { return !request_ || waiter_closed_; });
    if (waiter_closed_) return false;
    request_ = message;
    changed_.notify_all();
    changed_.wait(lock, [&] { return reply_.has_value() || waiter_closed_; });
    if (!reply_) return false;
    const bool go_on = *reply_;
    // Emptying the slot is what releases answer(), which waits for the reply to be taken.
    reply_.reset();
    changed_.notify_all();
    return go_on;
  }
  void close_verifier() {
    std::lock_guard lock(mutex_);
    verifier_closed_ = true;
    changed_.notify_all();
  }

  // Waiting side: the next request, or nullopt once the verifier has closed its end.
  std::optional<std::uint8_t> next_request() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return request_.has_value() || verifier_closed_; });
    // The request is tested before the closed flag, so one that is still pending when the verifier
    // closes gets delivered.
    if (!request_) return std::nullopt;
    const auto message = *request_;
    request_.reset();
    changed_.notify_all();
    return message;
  }
  // Hands the answer over and waits until the verifier took it; false when it is gone.
  bool answer(bool go_on) {
    std::unique_lock lock(mutex_);
    if (verifier_closed_) return false;
    reply_ = go_on;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !reply_ || verifier_closed_; });
    // An empty slot means the verifier took the answer, even if it closed right afterwards.
    return !reply_;
  }
  void close_waiter() {
    std::lock_guard lock(mutex_);
    waiter_closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::uint8_t> request_;  // guarded by mutex_
  std::optional<bool> reply_;            // guarded by mutex_
  bool verifier_closed_ = false;         // guarded by mutex_
  bool waiter_closed_ = false;           // guarded by mutex_
};

// State of the verifier connection's progress handler.
struct HandshakeState {
  HandshakeChannel* channel = nullptr;
  const std::uint8_t* phase = nullptr;
  bool stopped = false;
  std::optional<Clock::time_point> last_call;
  std::optional<Clock::time_point> last_handshake;
  std::uint8_t last_message = 0;
};

constexpr auto kHandshakeInterval = std::chrono::milliseconds(10);

// Non-zero interrupts the running statement.
int verifier_handshake(void* context) {
  auto& state = *static_cast<HandshakeState*>(context);
  const std::uint8_t message = *state.phase == 2 ? 5 : 4;
  const auto now = Clock::now();
  if (state.stopped) return 1;
  // A reading earlier than the previous one ends the check for good, since the interval below
  // relies on time moving forward.
  if (state.last_call && now < *state.last_call) {
    state.stopped = true;
    return 1;
  }
  state.last_call = now;
  // Limits the questions per message. After a handshake with message 4 at 0 ms, a call at 6 ms
  // with 4 goes on without asking, one at 6 ms with 5 asks at once, and one at 12 ms with 4 asks
  // again.
  if (state.last_handshake && message == state.last_message &&
      now - *state.last_handshake < kHandshakeInterval) {
    return 0;
  }
  if (!state.channel->ask(message)) return 1;
  const auto after = Clock::now();
  if (after < now) {
    state.stopped = true;
    return 1;
  }
  state.last_call = after;
  // The interval runs from the answer, not from the question, so a slow decision does not use it
  // up.
  state.last_handshake = after;
  state.last_message = message;
  return 0;
}

Result<void> run_backup_verifier(const std::filesystem::path& copy, HandshakeChannel& channel) {
  auto connection = open_main_database(copy, true, 2);
  if (!connection) return std::unexpected(connection.error());
  // A negative cache_size counts KiB, so -8192 allows 8 MiB of page cache; the mmap_size of
  // 268435456 bytes is 256 MiB.
  if (auto set = connection->execute_batch(
          "PRAGMA foreign_keys=ON;PRAGMA trusted_schema=OFF;PRAGMA cache_size=-8192;PRAGMA "
          "mmap_size=268435456;");
      !set) {
    return std::unexpected(storage_operation_error(set.error()));
  }
  std::uint8_t phase = 0;
  HandshakeState state{&channel, &phase};
  sqlite3_progress_handler(connection->handle(), 1000, &verifier_handshake, &state);
  auto checked = check_database_integrity(*connection, &phase);
  // phase and state are destroyed before the connection, so the handler that points at them is
  // removed first.
  sqlite3_progress_handler(connection->handle(), 0, nullptr, nullptr);
  return checked;
}

// Owns the verifier thread: closing the waiting end and joining happen on every path.
class BackupVerification {
 public:
  static Result<std::unique_ptr<BackupVerification>> start(const std::filesystem::path& copy) {
    // The thread keeps the raw address of this object, so it lives on the heap, where moving the
    // unique_ptr does not relocate it.
    auto verification = std::unique_ptr<BackupVerification>(new BackupVerification());
    auto* self = verification.get();
    try {
      self->thread_ = std::thread([self, copy] {
        set_current_thread_name("zorv-backup-verifier");
        try {
          self->result_ = run_backup_verifier(copy, self->channel_);
        } catch (...) {
          // An exception leaving the thread function would terminate the process, so it becomes an
          // error result instead.
          self->result_ = fail("sqlite-verification-worker-failed");
        }
        // Comes after the result is stored, on success and failure alike; without it verify_copy
        // would wait forever for another request.
        self->channel_.close_verifier();
      });
    } catch (const std::system_error& error) {
      return fail("sqlite-verification-worker-failed", error.what());
    }
    return verification;
  }
  ~BackupVerification() { finish(); }

  HandshakeChannel& channel() { return channel_; }

  // Closes the waiting end, joins the thread and returns what it returned.
  Result<void> finish() {
    // Closing must precede joining: a verifier blocked in ask() would otherwise never wake, and
    // join() would hang.
    channel_.close_waiter();
    if (!thread_.joinable()) return result_;
    // Joining also makes the thread's write to result_ visible here, which is why that field needs
    // no lock.
    thread_.join();
    return result_;
  }

 private:
  BackupVerification() = default;
  HandshakeChannel channel_;
  std::thread thread_;
  Result<void> result_ = fail("sqlite-verification-worker-failed");  // written by the thread
};

bool defer_now(const DeferPredicate& defer) { return defer && defer(); }

}  // namespace

Result<void> verify_copy(const std::filesystem::path& copy, const HandshakeDecision& decide) {
  auto verification = BackupVerification::start(copy);
  if (!verification) return std::unexpected(verification.error());
  std::optional<Error> stop;
  auto& channel = (*verification)->channel();
  while (channel.next_request()) {
    count_verification_handshake();
    // The first stop is kept, and later requests are refused without calling decide again.
    if (!stop) stop = decide();
    if (!channel.answer(!stop)) break;
  }
  auto result = (*verification)->finish();
  // A stopped check usually ends with an interruption error of its own, so the stop code takes
  // precedence.
  if (stop) return std::unexpected(*stop);
  return result;
}

Result<void> verify_backup_copy(const std::filesystem::path& copy, const DeferPredicate& defer) {
  return verify_copy(copy, [&]() -> std::optional<Error> {
    if (defer_now(defer)) return Error{"storage-backup-deferred", {}};
    return std::nullopt;
  });
}

Result<void> vacuum_into_backup(const std::filesystem::path& root, const DeferPredicate& defer) {
  const auto backup = root / std::string(kBackupFileName);
  if (auto checked = ensure_no_storage_links(backup); !checked) return checked;
  if (defer_now(defer)) return fail("storage-backup-deferred");
  auto copy = TemporaryFile::create(root);
  if (!copy) return fail("sqlite-backup-failed", copy.error().context);
  {
    auto source = open_main_database(root / std::string(kDatabaseFileName), true, 2);
    if (!source) return std::unexpected(source.error());
    auto give_way = [](void* predicate) {
      return defer_now(*static_cast<const DeferPredicate*>(predicate)) ? 1 : 0;
    };
    sqlite3_progress_handler(source->handle(), 1000, give_way,
                             const_cast<DeferPredicate*>(&defer));
    const std::string target = copy->path().string();
    if (!is_valid_utf8(target)) return fail("sqlite-backup-failed", "copy path is not UTF-8");
    auto vacuumed = execute_with_params(*source, "VACUUM INTO ?1", {std::string_view(target)});
    sqlite3_progress_handler(source->handle(), 0, nullptr, nullptr);
    // Asked before the outcome is examined: giving way makes the VACUUM fail, and that should be
    // reported as a deferral while the predicate still holds, not as a failed backup.
    if (defer_now(defer)) return fail("storage-backup-deferred");
    if (!vacuumed) return fail("sqlite-backup-failed", vacuumed.error().message);
  }
  if (auto verified = verify_backup_copy(copy->path(), defer); !verified) return verified;
  if (auto synced = copy->sync(); !synced) return fail("sqlite-backup-failed", synced.error().context);
  if (defer_now(defer)) return fail("storage-backup-deferred");
  if (auto moved = copy->move_over(backup); !moved) {
    return fail("sqlite-backup-failed", moved.error().context);
  }
  // Reached after the move has succeeded; the earlier returns leave the flag as it was.
  database_dirty().store(false);
  return {};
}

}  // namespace zorvex::database
