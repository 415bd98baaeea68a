// The namespace row of a library copy ("archive_namespace_meta_v1": binding, sequence, epoch,
// digest), its advance inside every library write, and the verification that proves a copy
// sound: settings, schema, quick check (on the "zorv-archive-verifier" thread, paced and
// stoppable by the caller), foreign keys, namespace and domain digests, limits.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "archives/archive_library_store/archive_library_types.h"
#include "database/sqlite.h"

namespace zorvex::archives {

// Errors: "archive-library-storage-failed" (no row), "archive-library-integrity-failed", the
// library mapping.
Result<ArchiveNamespaceState> read_archive_namespace(database::Connection& connection);

// SHA-256 of "[1,<binding>,<sequence>,<epoch>,<catalog revision>,<bookmark revision>,"<digest>"]".
std::string archive_namespace_digest(const ArchiveNamespaceState& state, const std::string& domain_digest);

// Inside the caller's write transaction, as its last change: raises the sequence when the
// content digest changed (and with `new_epoch` always, the epoch too) and stores the new digest.
// No namespace table: nothing. Errors: "archive-library-transaction-required",
// "archive-library-sequence-exhausted", "archive-library-epoch-exhausted", the schema, limit and
// walk codes, the check's code, the library mapping.
Result<void> advance_archive_namespace(database::Connection& connection, bool new_epoch, const LibraryCheck& check);

// The whole verification of one copy; `deep` adds the quick check. Errors:
// "archive-library-schema-unsupported", "archive-library-limit", "archive-library-integrity-failed",
// the check's code, the library mapping.
Result<ArchiveNamespaceState> inspect_archive_library(database::Connection& connection, bool deep,
                                                      const LibraryCheck& check);
// inspect_archive_library (deep) inside one read transaction of its own.
Result<ArchiveNamespaceState> commit_archive_library(database::Connection& connection, const LibraryCheck& check);

// The quick check of the file at `path` on its own thread; the caller's thread answers each of
// the verifier's progress ticks with `check` (and consults it at least once a second), so a
// failing check stops the verifier within one progress period. Errors: the check's code,
// "archive-library-integrity-failed", "archive-library-storage-failed", the library mapping.
Result<void> run_archive_verifier(const std::filesystem::path& path, const LibraryCheck& check,
                                  int progress_period = 10'000);

// The verifier's progress handler body: sends one tick, waits for the answer; true interrupts.
// Exposed for the pacing tests.
class VerifierPacing {
 public:
  struct Channel;
  explicit VerifierPacing(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  bool operator()();

 private:
  std::shared_ptr<Channel> channel_;
};

// The two channel ends the controlling thread holds: take a tick (waiting at most `wait`),
// answer it, or drop either end.
class VerifierController {
 public:
  VerifierController();
  std::shared_ptr<VerifierPacing::Channel> channel() const { return channel_; }
  enum class Tick { Taken, Timeout, Finished };
  Tick take_tick(std::chrono::milliseconds wait);
  void answer(bool go_on);
  void drop_tick_receiver();
  void drop_answer_sender();
  void mark_finished();  // the verifier ended; a waiting take_tick returns Finished

 private:
  std::shared_ptr<VerifierPacing::Channel> channel_;
};

}  // namespace zorvex::archives
