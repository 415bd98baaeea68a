// The live authority check of a playing account stream: before upstream requests the playback
// proxy asks whether the account, its catalog and the channel are still what playback started
// with. One run re-reads the media authority, compares it with the captured one and resolves the
// stream reference again, in one read transaction; the answer is only ok or a code.
//
// A storage writer at work does not fail the check and never blocks a worker: an attempt takes
// the storage writer lock only when it is free; while another operation holds it the attempt
// reads without waiting and, on a busy database, the run sleeps (at most 100 ms at a time)
// until the writer is done, within 20 s in all. A busy database with the lock free is retried
// at most 6 times within 12 s. Waits and retries are logged to standard error
// ("[Zorv authority] ..."), every failure is traced by phase:
//   0 generation-before, 1 live-verify, 2 live-snapshot, 3 live-reference, 4 generation-after.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "accounts/account_stream_checks.h"
#include "accounts/account_vault_store.h"
#include "common/error.h"
#include "database/storage_cell.h"
#include "database/storage_writer_lock.h"
#include "shell/runtime.h"

namespace zorvex::accounts {

// The budget of one run.
struct LiveAuthorityBudget {
  std::chrono::milliseconds deadline{20000};
  std::chrono::milliseconds busy_window{12000};
  int busy_retries = 6;
  std::chrono::milliseconds step{100};
  std::chrono::milliseconds busy_timeout{2000};
};

// What a session captured when it started; cloned for every run.
struct LiveAuthorityRequest {
  std::shared_ptr<database::StorageCell> storage;
  database::StorageWriterLock* writer = nullptr;  // the process-wide storage writer lock
  AdmissionCheck admit;                             // the playback's admission
  std::string account_id;
  std::string stream_reference;
  AccountMediaAuthority expected;
  std::uint64_t storage_generation = 0;
  std::uint64_t session_generation = 0;
  std::function<std::uint64_t()> current_session;       // the owner's session generation now
  std::function<void(int phase, std::string_view text)> trace;  // the playback trace, mode "paid"
  LiveAuthorityBudget budget;
};

// One run. Errors: "account-playback-session-replaced", "account-authority-read-admission-timeout",
// "sqlite-busy" (retries used up), "account-media-reference-revoked", the resolution's codes,
// "scan-manifest-worker-failed", "scan-manifest-root-changed", "storage-writer-lock", admission
// and storage codes.
boost::asio::awaitable<Result<void>> account_catalog_authority(shell::Runtime& runtime, LiveAuthorityRequest request);

}  // namespace zorvex::accounts
