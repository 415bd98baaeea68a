/*
 * Proves that one copy of the library is sound, and keeps its namespace row in step with what the
 * tables hold. Inspection goes from cheap settings to expensive content: it reads the row,
 * recomputes the digest over the row and the domain data, and compares the result with the stored
 * digest. A write ends with the advance, which uses the same digest function, so both sides must
 * build the digest text identically. A deep inspection of a file hands the quick check to a second
 * thread, which stops at each progress tick until the calling thread answers. The two threads
 * share a single channel under one mutex, plus a slot for the result.
 */
#include "archives/archive_library_store/archive_namespace.h"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "archives/archive_library_store/archive_authority.h"
#include "archives/archive_library_store/archive_library_domain.h"
#include "archives/archive_library_store/archive_library_files.h"
#include "archives/archive_library_store/archive_library_schema.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "common/thread_name.h"
#include "database/query_helpers.h"
#include "database/sql_hooks.h"
#include "database/storage_timings.h"

namespace zorvex::archives {

// Both threads wait on the same condition variable with different predicates, so every change is
// made under the mutex and followed by notify_all. Waking just one waiter would be correct only as
// long as a single thread waits at a time.
struct VerifierPacing::Channel {
  std::mutex mutex;
  std::condition_variable changed;
  bool tick = false;                 // one slot
  // Empty means that no decision has come yet, while false is a decision to stop. The handler
  // needs the difference to know whether to go on waiting.
  std::optional<bool> answer;        // handed over directly
  bool tick_receiver_gone = false;
  bool answer_sender_gone = false;
  bool finished = false;
};

namespace {

using database::Connection;
constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// Runs before any table content is read, so the later queries can rely on the expected schema.
// Each failed read goes through library_failure, while a value that was read but is not accepted
// gets a code of its own.
Result<void> settings_and_schema(Connection& connection) {
  auto version = database::read_user_version(connection);
  if (!version) return library_failure(version.error());
  if (*version != 1) return fail("archive-library-schema-unsupported", "user_version " + std::to_string(*version));
  auto journal = database::query_value<std::string>(connection, "PRAGMA journal_mode");
  if (!journal) return library_failure(journal.error());
  if (*journal != "delete") return fail("archive-library-schema-unsupported", "journal mode " + *journal);
  if (auto schema = check_archive_schema_fingerprint(connection, true); !schema) return schema;
  auto pages = database::read_page_count(connection);
  if (!pages) return library_failure(pages.error());
  auto page_size = database::read_page_size(connection);
  if (!page_size) return library_failure(page_size.error());
  // The page size must be exactly 4096, which makes the page limit a byte limit too: a file of N
  // pages holds N * 4096 bytes.
  if (*pages > kArchivePageLimit || *page_size != 4096) return fail("archive-library-limit", "pages");
  return {};
}

// A connection with a file path is checked through a second connection on the verifier thread,
// where `check` can stop the work. Without a path there is nothing a second connection could open,
// so the check runs here and `check` is not consulted until it returns.
Result<void> quick_check(Connection& connection, const LibraryCheck& check) {
  const auto path = connection.path();
  if (!path.empty()) return run_archive_verifier(path, check);
  auto answer = database::read_quick_check(connection);
  if (!answer) return library_failure(answer.error());
  if (*answer != "ok") return integrity_failed(*answer);
  return {};
}

struct VerifierOutcome {
  std::mutex mutex;
  std::optional<Result<void>> result;
};

// Body of the verifier thread. It opens its own connection, so the caller's connection is not used
// from two threads.
Result<void> verify_archive_library(const std::filesystem::path& path, int period,
                                    const std::shared_ptr<VerifierPacing::Channel>& channel) {
  auto connection = open_archive_library_connection(path, false, true);
  if (!connection) return std::unexpected(connection.error());
  Result<void> outcome;
  {
    // The inner block removes the progress hook before the connection it is attached to is closed.
    // An interrupted quick check arrives below as a failed read; run_archive_verifier later
    // replaces that error with the caller's.
    database::ProgressHook hook(*connection, period, VerifierPacing(channel));
    auto answer = database::read_quick_check(*connection);
    if (!answer) {
      outcome = library_failure(answer.error());
    } else if (*answer != "ok") {
      outcome = integrity_failed(*answer);
    }
  }
  return outcome;
}

}  // namespace

// Runs on the verifier thread inside SQLite's progress callback, so the quick check stands still
// while this waits. One tick is matched by one answer, and therefore a single slot for each is
// enough.
bool VerifierPacing::operator()() {
  std::unique_lock lock(channel_->mutex);
  if (channel_->tick_receiver_gone) return true;
  channel_->tick = true;
  channel_->changed.notify_all();
  channel_->changed.wait(lock, [&] {
    return channel_->answer.has_value() || channel_->answer_sender_gone || channel_->tick_receiver_gone;
  });
  // Woken without an answer means that one of the controlling ends was dropped. Nobody will decide
  // any more, so the check is interrupted instead of waiting forever.
  if (!channel_->answer) return true;
  const bool go_on = *channel_->answer;
  // Emptying the slot makes the next tick wait for a new decision; otherwise one "go on" would let
  // all later ticks through.
  channel_->answer.reset();
  return !go_on;
}

VerifierController::VerifierController() : channel_(std::make_shared<VerifierPacing::Channel>()) {}

// A pending tick is reported before the finished flag, and taking it clears the slot. With neither
// present after `wait`, the result is Timeout, which lets the caller do its own work between
// ticks.
VerifierController::Tick VerifierController::take_tick(std::chrono::milliseconds wait) {
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait_for(lock, wait, [&] { return channel_->tick || channel_->finished; });
  if (channel_->tick) {
    channel_->tick = false;
    return Tick::Taken;
  }
  return channel_->finished ? Tick::Finished : Tick::Timeout;
}

void VerifierController::answer(bool go_on) {
  std::lock_guard lock(channel_->mutex);
  channel_->answer = go_on;
  channel_->changed.notify_all();
}

// Once set, the handler interrupts at its next tick without waiting, and a handler already waiting
// wakes up. The flag is not cleared again.
void VerifierController::drop_tick_receiver() {
  std::lock_guard lock(channel_->mutex);
  channel_->tick_receiver_gone = true;
  channel_->changed.notify_all();
}

// An answer that was already handed over still counts: the handler looks at the slot first and
// interrupts only when it is empty.
void VerifierController::drop_answer_sender() {
  std::lock_guard lock(channel_->mutex);
  channel_->answer_sender_gone = true;
  channel_->changed.notify_all();
}

void VerifierController::mark_finished() {
  std::lock_guard lock(channel_->mutex);
  channel_->finished = true;
  channel_->changed.notify_all();
}

Result<void> run_archive_verifier(const std::filesystem::path& path, const LibraryCheck& check, int progress_period) {
  const auto started = std::chrono::steady_clock::now();
  struct Timing {
    std::chrono::steady_clock::time_point start;
    // The destructor records the duration on every way out, including a refused first check and a
    // thread that could not start.
    ~Timing() {
      database::record_archive_timing(database::ArchiveOperation::Other, database::ArchivePhase::QuickCheck,
                                      std::chrono::steady_clock::now() - start);
    }
  } timing{started};
  if (auto go_on = run_check(check); !go_on) return go_on;
  VerifierController controller;
  auto outcome = std::make_shared<VerifierOutcome>();
  std::thread verifier;
  try {
    // The path is copied and the channel and outcome are held through shared pointers, so the
    // thread owns all it uses. The captured controller is a copy, but it points to the same
    // channel as the one outside.
    verifier = std::thread([path, progress_period, channel = controller.channel(), outcome, controller]() mutable {
      set_current_thread_name("zorv-archive-verifier");
      auto result = verify_archive_library(path, progress_period, channel);
      {
        std::lock_guard lock(outcome->mutex);
        outcome->result = std::move(result);
      }
      // Must come after the result is stored: the loop below leaves on Finished, and the result is
      // read next.
      controller.mark_finished();
    });
  } catch (const std::system_error& error) {
    return fail("archive-library-storage-failed", error.what());
  }
  std::optional<Error> stopped;
  // Keeps the first failure and does not ask again, so a check that would pass later cannot revive
  // a stopped run.
  const auto consult = [&] {
    if (stopped) return;
    if (auto go_on = run_check(check); !go_on) stopped = go_on.error();
  };
  // A failed check does not leave the loop. The verifier may be waiting for an answer, so its
  // ticks are still taken and answered with false until it reports Finished; leaving earlier would
  // block the join.
  while (true) {
    const auto tick = controller.take_tick(std::chrono::seconds(1));
    if (tick == VerifierController::Tick::Finished) break;
    consult();
    if (tick == VerifierController::Tick::Taken) controller.answer(!stopped);
  }
  verifier.join();
  // The caller's error goes first, since the interruption it caused also leaves a less telling
  // database error in the outcome.
  if (stopped) return std::unexpected(*stopped);
  std::lock_guard lock(outcome->mutex);
  if (!outcome->result) return fail("archive-library-storage-failed", "verifier answer lost");
  return *outcome->result;
}

// The row is distrusted until its size, signs and digest form have been tested, and the binding is
// parsed only after that. The two revisions come from the live tables, not from the row.
Result<ArchiveNamespaceState> read_archive_namespace(Connection& connection) {
  auto row = database::query_row<std::string, std::int64_t, std::int64_t, std::string>(
      connection, "SELECT binding,sequence,epoch,digest FROM archive_namespace_meta_v1 WHERE singleton=1");
  if (!row) return library_failure(row.error());
  auto& [binding_text, sequence, epoch, digest] = *row;
  if (binding_text.size() > 2048 || sequence < 0 || epoch < 0 || !is_lower_hex(digest, 64)) {
    return integrity_failed("namespace row");
  }
  // The query above picks singleton=1 and would not notice further rows, so the count is tested
  // separately.
  auto count = database::query_value<std::int64_t>(connection, "SELECT count(*) FROM archive_namespace_meta_v1");
  if (!count) return library_failure(count.error());
  if (*count != 1) return integrity_failed("namespace rows");
  auto binding = parse_archive_binding(binding_text);
  if (!binding) return std::unexpected(binding.error());
  if (auto valid = validate_archive_binding(*binding); !valid) return std::unexpected(valid.error());
  auto revisions = read_bookmark_meta_revision(connection);
  if (!revisions) return std::unexpected(revisions.error());
  // Revisions may only grow from the imported ones: with source_revision 40, a current 40 or 41
  // passes and 39 fails.
  if (revisions->first < binding->source_revision || revisions->second < binding->source_bookmark_revision) {
    return integrity_failed("revision below the binding's");
  }
  return ArchiveNamespaceState{std::move(*binding), digest, sequence, epoch, revisions->first, revisions->second};
}

// The order and spelling of the fields are part of the stored format. Changing either makes
// existing copies fail inspection.
std::string archive_namespace_digest(const ArchiveNamespaceState& state, const std::string& domain_digest) {
  const std::string text = "[1," + binding_json(state.binding) + "," + std::to_string(state.sequence) + "," +
                           std::to_string(state.epoch) + "," + std::to_string(state.catalog_revision) + "," +
                           std::to_string(state.bookmark_revision) + ",\"" + domain_digest + "\"]";
  return lower_hex(sha256(text));
}

Result<void> advance_archive_namespace(Connection& connection, bool new_epoch, const LibraryCheck& check) {
  auto exists = database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name='archive_namespace_meta_v1' AND type='table')");
  if (!exists) return library_failure(exists.error());
  if (!*exists) return {};
  // In autocommit mode the UPDATE would be committed apart from the content change it describes,
  // and a crash between them would leave a digest that does not match.
  if (connection.autocommit()) return fail("archive-library-transaction-required");
  if (auto go_on = run_check(check); !go_on) return go_on;
  if (auto schema = check_archive_schema_fingerprint(connection, true); !schema) return schema;
  if (auto measured = measure_archive_library(connection); !measured) return measured;
  auto state = read_archive_namespace(connection);
  if (!state) return std::unexpected(state.error());
  auto content = digest_archive_library_domain(connection, check);
  if (!content) return std::unexpected(content.error());
  // The comparison uses the old sequence and epoch, so it differs only if the content or a live
  // revision moved. From sequence 7 and epoch 2, an unchanged library stays at 7/2, a change gives
  // 8/2 and new_epoch gives 8/3.
  if (!new_epoch && archive_namespace_digest(*state, *content) == state->digest) return {};
  // Tested before the increment because signed overflow is undefined.
  if (state->sequence == kLargest) return fail("archive-library-sequence-exhausted");
  ++state->sequence;
  if (new_epoch) {
    if (state->epoch == kLargest) return fail("archive-library-epoch-exhausted");
    ++state->epoch;
  }
  const std::string digest = archive_namespace_digest(*state, *content);
  auto updated = database::execute_with_params(
      connection, "UPDATE archive_namespace_meta_v1 SET sequence=?1,epoch=?2,digest=?3 WHERE singleton=1",
      {state->sequence, state->epoch, std::string_view(digest)});
  if (!updated) return library_failure(updated.error());
  // The row is already updated here, so on an error the caller has to roll back its transaction.
  return run_check(check);
}

Result<ArchiveNamespaceState> inspect_archive_library(Connection& connection, bool deep, const LibraryCheck& check) {
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  if (auto settled = settings_and_schema(connection); !settled) return std::unexpected(settled.error());
  if (deep) {
    if (auto checked = quick_check(connection, check); !checked) return std::unexpected(checked.error());
  }
  auto violations = database::count_foreign_key_violations(connection);
  if (!violations) return library_failure(violations.error());
  if (*violations != 0) return integrity_failed("foreign key violations");
  auto state = read_archive_namespace(connection);
  if (!state) return state;
  auto content = digest_archive_library_domain(connection, check);
  if (!content) return std::unexpected(content.error());
  // Sequence 0 means no advance has changed the row since the import, so the content must still
  // have the imported digest. Later sequences are held only to the namespace digest.
  if (state->sequence == 0 && *content != state->binding.imported_digest) {
    return integrity_failed("content differs from the imported data");
  }
  if (archive_namespace_digest(*state, *content) != state->digest) return integrity_failed("namespace digest");
  if (auto measured = measure_archive_library(connection); !measured) return std::unexpected(measured.error());
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  return state;
}

// Writes nothing: the transaction holds all of this connection's reads to one snapshot, and COMMIT
// just ends it. On failure it is rolled back, so the connection comes back without an open
// transaction.
Result<ArchiveNamespaceState> commit_archive_library(Connection& connection, const LibraryCheck& check) {
  if (auto begun = connection.execute_batch("BEGIN DEFERRED"); !begun) return library_failure(begun.error());
  auto state = inspect_archive_library(connection, true, check);
  if (!state) {
    connection.rollback_if_open();
    return state;
  }
  if (auto committed = connection.execute_batch("COMMIT"); !committed) {
    connection.rollback_if_open();
    return library_failure(committed.error());
  }
  return state;
}

}  // namespace zorvex::archives
