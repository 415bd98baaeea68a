// The scan resume registry: the one process-wide place where a bounded resume of a saved scan
// lives between commands. It holds at most one plan (being opened, or open), admits its
// opening, hands it out to later commands as leases, cancels it by request id and is stopped by
// the native close. The plan's own state (schedule, take cache, remembered verdicts) sits behind
// the handle's plan lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "shell/operation_tracker.h"
#include "common/poisonable.h"
#include "scan/resume_plan_state.h"

namespace zorvex::scan {

struct ResumePlanHandle {
  // Its live leases; the registry's own tracker counts admitted openings and live leases.
  std::shared_ptr<shell::OperationTracker> activity = std::make_shared<shell::OperationTracker>();
  std::atomic<bool> canceled{false};  // set by close, cancellation and stop; never cleared
  Poisonable<ResumePlanState> state{"scan-resume-registry-lock"};
};

struct ResumeIdle {};
struct ResumeOpening {
  std::string request_id;
  std::shared_ptr<shell::OperationTracker> activity = std::make_shared<shell::OperationTracker>();
  bool canceled = false;
};
struct ResumeOpen {
  std::string request_id;
  std::string plan_id;
  std::shared_ptr<ResumePlanHandle> handle;
};
using ResumeSlot = std::variant<ResumeIdle, ResumeOpening, ResumeOpen>;

struct ResumeRegistryState {
  ResumeSlot slot;
  bool closing = false;
};

struct ScanResumeRegistry {
  std::shared_ptr<shell::OperationTracker> activity = std::make_shared<shell::OperationTracker>();
  Poisonable<ResumeRegistryState> state{"scan-resume-registry-lock"};
};

// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_".
bool valid_resume_request_id(std::string_view id);

// What an admitted opening holds; dropped unconsumed, it returns the slot to idle.
class OpeningGuard {
 public:
  OpeningGuard(std::string request_id, std::shared_ptr<ScanResumeRegistry> registry, shell::OperationGuard registry_unit,
               shell::OperationGuard opening_unit);
  OpeningGuard(OpeningGuard&&) noexcept = default;
  OpeningGuard& operator=(OpeningGuard&&) = delete;
  ~OpeningGuard();

  const std::string& request_id() const { return request_id_; }
  ScanResumeRegistry& registry() const { return *registry_; }
  void consume() { consumed_ = true; }

 private:
  std::string request_id_;
  std::shared_ptr<ScanResumeRegistry> registry_;
  shell::OperationGuard registry_unit_;
  shell::OperationGuard opening_unit_;
  bool consumed_ = false;
};

// What an operation on the open plan holds while it runs.
class ResumeLease {
 public:
  ResumeLease(std::weak_ptr<ScanResumeRegistry> registry, std::shared_ptr<ResumePlanHandle> handle,
              shell::OperationGuard registry_unit, shell::OperationGuard plan_unit);
  ResumeLease(ResumeLease&&) noexcept = default;
  ResumeLease& operator=(ResumeLease&&) = delete;
  ~ResumeLease();

  ResumePlanHandle& handle() const { return *handle_; }
  const std::shared_ptr<ResumePlanHandle>& shared_handle() const { return handle_; }

 private:
  std::weak_ptr<ScanResumeRegistry> registry_;
  std::shared_ptr<ResumePlanHandle> handle_;
  shell::OperationGuard registry_unit_;
  shell::OperationGuard plan_unit_;
};

// Errors: "invalid-request-id", "scan-resume-registry-lock", "application-closing",
// "scan-resume-owner-busy".
Result<OpeningGuard> admit_resume_open(const std::shared_ptr<ScanResumeRegistry>& registry, std::string_view request_id);

// Errors: "scan-resume-plan-invalid", "scan-resume-registry-lock", "application-closing",
// "canceled" (the opening was cancelled or replaced meanwhile).
Result<void> install_resume_plan(OpeningGuard& guard, std::string_view plan_id, ResumePlanState state = {});

// Flags the opening or the open plan of this request id; frees an idle open plan at once.
// Errors: "scan-resume-registry-lock".
Result<void> cancel_scan_resume_request(ScanResumeRegistry& registry, std::string_view request_id);

// Errors: "scan-resume-registry-lock", "application-closing", "scan-resume-plan-unavailable",
// "scan-resume-plan-stale".
Result<ResumeLease> lookup_resume_plan(const std::shared_ptr<ScanResumeRegistry>& registry, std::string_view plan_id);

// Frees the slot when it holds this very handle, cancelled and no longer in use.
void release_resume_slot(ScanResumeRegistry& registry, const std::shared_ptr<ResumePlanHandle>& handle);

// The marks an operation on an open plan refuses, checked in this order after the plan lock:
// canceled ("canceled"), then take busy and quarantined with the codes given (empty: not
// checked); when both are given, `quarantined_first` says which comes first.
struct PlanPreamble {
  std::string_view take_busy;
  std::string_view quarantined;
  bool quarantined_first = false;
  bool canceled = true;
};

// The plan lock with the preamble's checks passed. Errors: "scan-resume-registry-lock",
// "canceled", the preamble's codes.
Result<Poisonable<ResumePlanState>::Guard> lock_plan(const ResumeLease& lease, const PlanPreamble& preamble);

// "canceled" as soon as the plan is flagged; takes no lock.
Result<void> check_canceled(const ResumeLease& lease);

// 64 lower-case hexadecimal characters from the system random source. Errors:
// "scan-resume-random-failed".
Result<std::string> random_hex_token();

// Closes the open plan of this id and returns once its last lease has ended; nothing open is
// success. Errors: "scan-resume-registry-lock", "scan-resume-plan-stale" (an opening in progress,
// or another plan open).
boost::asio::awaitable<Result<void>> close_resume_plan(std::shared_ptr<ScanResumeRegistry> registry,
                                                       std::string plan_id);

// Cancels the opening of this request id, or the plan it installed, and returns once its work
// has ended; anything else is left alone. Errors: "invalid-request-id",
// "scan-resume-registry-lock".
boost::asio::awaitable<Result<void>> close_resume_open(std::shared_ptr<ScanResumeRegistry> registry,
                                                       std::string request_id);

// The native close: no new work, everything flagged, then waits until every opening and lease
// has ended and empties the slot. Errors (as codes): "scan-resume-registry-lock".
boost::asio::awaitable<std::optional<std::string>> stop_resume_registry(std::shared_ptr<ScanResumeRegistry> registry);

}  // namespace zorvex::scan
