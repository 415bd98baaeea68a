// NativeState: the one application state object that nearly every command, every storage job
// and the close sequence reach. It sits with the command frame because only handlers, the close
// and setup may hold it; the areas below take the narrow handles they use (a flag, the tracker,
// the registry, the storage cell). Created once by setup, registered as managed state and shared by
// every holder. It holds the storage cell, the closing and storage-ready flags, the storage
// choice record, the in-flight operation tracker, the request-id registry behind the request
// lock ("request-lock"), the media sessions behind the media-session lock ("media-session-lock")
// and the close owner.
//
// Flags are atomics read from any thread. The request lock is held only for short map work; it
// is taken before the registry's entries lock, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.h"
#include "shell/operation_tracker.h"
#include "common/poisonable.h"
#include "shell/request_registry.h"
#include "database/storage_cell.h"
#include "discovery/media_sessions.h"
#include "platform/close_owner.h"
#include "scan/resume_registry.h"

namespace zorvex::shell {
class App;
}

namespace zorvex::command_frame {

// The storage directory choice and retry: a busy flag taken with a compare-and-set, and a
// generation that force_exit and the window's destruction advance so a running choice finds
// itself outdated.
struct StorageChoice {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> busy{false};
};

struct NativeState {
  std::shared_ptr<database::StorageCell> storage = std::make_shared<database::StorageCell>();
  std::shared_ptr<std::atomic<bool>> storage_ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StorageChoice> storage_choice = std::make_shared<StorageChoice>();
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<shell::OperationTracker> operations = std::make_shared<shell::OperationTracker>();
  std::shared_ptr<scan::ScanResumeRegistry> scan_resume_registry =
      std::make_shared<scan::ScanResumeRegistry>();
  Poisonable<shell::RequestRegistry> requests{"request-lock"};
  Poisonable<discovery::MediaSessionRegistry> media_sessions{"media-session-lock"};
  platform::CloseOwner close_owner;
};

// Begins one tracked operation: counted first, then the closing flag is read, so the close
// sequence either waits for it or it is refused. Errors: "application-closing".
Result<shell::OperationGuard> enter_operation(NativeState& state);

// The re-check a storage job runs on the worker pool right before its action. Errors:
// "application-closing", "canceled" (the request was cancelled or its canceller dropped),
// "request-lock".
Result<void> native_state_or_closing(shell::App& app, Poisonable<RequestRegistration>* registration);

// cancel_playlist: cancels the id in the request registry, then in the scan resume registry and
// the guide owner (when registered); both of those run. Errors: "request-lock" and those of
// cancel_request_id (then nothing else runs), else "scan-resume-registry-lock", else
// "guide-owner-lock".
Result<void> cancel_request(shell::App& app, NativeState& state, std::string_view id);

// register_request_id under the request lock. Errors: "request-lock" and register_request_id's.
Result<RequestRegistration> register_request(NativeState& state, std::string_view id);

// The admission of a command with a request id: enters an operation, registers the id and runs
// the admission check. Errors: those of enter_operation, register_request_id and admit_request.
Result<std::shared_ptr<database::RequestAdmission>> begin_registered_request(shell::App& app, std::string_view id);

// Whether admit_request would now refuse the admission (installed as a progress handler by long
// storage statements).
bool request_admission_refused(database::RequestAdmission& admission);

// Marks the application closing and advances the storage choice generation (force_exit and the
// window's destruction).
void mark_closing(NativeState& state);

}  // namespace zorvex::command_frame
