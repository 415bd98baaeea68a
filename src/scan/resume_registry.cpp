/*
 * Moves the registry's single slot from idle to opening to open and back. admit_resume_open claims
 * an idle slot, install_resume_plan turns that opening into an open plan, and lookup_resume_plan
 * leases the plan out until it is flagged canceled. The registry lock guards the slot and the
 * closing flag; the plan's state has its own lock, reached through a lease. Whoever closes or
 * stops sets flags under the registry lock, lets go of it and then waits, because guards and
 * leases take that same lock as they end.
 */
#include "scan/resume_registry.h"

#include "common/ascii_token.h"
#include "common/hex.h"

namespace zorvex::scan {
namespace {

using shell::OperationGuard;

// Joins the call operators of several lambdas so that std::visit picks one by alternative; leaving
// an alternative out fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

bool valid_resume_request_id(std::string_view id) { return is_ascii_token(id, 128, "-_"); }

OpeningGuard::OpeningGuard(std::string request_id, std::shared_ptr<ScanResumeRegistry> registry,
                           OperationGuard registry_unit, OperationGuard opening_unit)
    : request_id_(std::move(request_id)),
      registry_(std::move(registry)),
      registry_unit_(std::move(registry_unit)),
      opening_unit_(std::move(opening_unit)) {}

// Frees the slot first and ends the units after that, so whoever waits for this opening finds the
// slot already released.
OpeningGuard::~OpeningGuard() {
  if (!registry_) return;  // moved from
  if (!consumed_) {
    if (auto state = registry_->state.lock()) {
      // The id check keeps a late guard from clearing a slot that has since passed to another
      // request.
      if (const auto* opening = std::get_if<ResumeOpening>(&(*state)->slot); opening && opening->request_id == request_id_) {
        (*state)->slot = ResumeIdle{};
      }
    }
  }
  opening_unit_.end();
  registry_unit_.end();
}

ResumeLease::ResumeLease(std::weak_ptr<ScanResumeRegistry> registry, std::shared_ptr<ResumePlanHandle> handle,
                         OperationGuard registry_unit, OperationGuard plan_unit)
    : registry_(std::move(registry)),
      handle_(std::move(handle)),
      registry_unit_(std::move(registry_unit)),
      plan_unit_(std::move(plan_unit)) {}

ResumeLease::~ResumeLease() {
  if (!handle_) return;  // moved from
  // Must come before the release: the release needs a count of zero, and this lease would
  // otherwise still count itself, leaving a canceled plan in the slot.
  plan_unit_.end();
  if (const auto registry = registry_.lock()) release_resume_slot(*registry, handle_);
  // Lets go of the plan before the registry unit ends, so a stop that waits for that unit doesn't
  // return while this lease still holds the plan.
  handle_.reset();
  registry_unit_.end();
}

Result<OpeningGuard> admit_resume_open(const std::shared_ptr<ScanResumeRegistry>& registry, std::string_view request_id) {
  if (!valid_resume_request_id(request_id)) return fail("invalid-request-id");
  auto state = registry->state.lock();
  if (!state) return std::unexpected(state.error());
  if ((*state)->closing) return fail("application-closing");
  if (!std::holds_alternative<ResumeIdle>((*state)->slot)) return fail("scan-resume-owner-busy");
  ResumeOpening opening;
  opening.request_id = std::string(request_id);
  // Entered before the opening is moved into the slot, as the local one has no tracker afterwards.
  auto opening_unit = opening.activity->enter();
  (*state)->slot = std::move(opening);
  // Both units are entered under the registry lock, so a stop either sees this opening or has
  // already made it fail. The temporary guard is destroyed with the lock still held; having been
  // moved from, its destructor returns before locking again.
  return OpeningGuard(std::string(request_id), registry, registry->activity->enter(), std::move(opening_unit));
}

Result<void> install_resume_plan(OpeningGuard& guard, std::string_view plan_id, ResumePlanState plan_state) {
  if (!valid_resume_request_id(plan_id)) return fail("scan-resume-plan-invalid");
  auto state = guard.registry().state.lock();
  if (!state) return std::unexpected(state.error());
  if ((*state)->closing) return fail("application-closing");
  const auto* opening = std::get_if<ResumeOpening>(&(*state)->slot);
  // Cancellation marks the opening in the slot, not the guard, so the slot is what must be asked.
  // The plan keeps the request id and can still be canceled by it.
  if (!opening || opening->canceled || opening->request_id != guard.request_id()) return fail("canceled");
  auto handle = std::make_shared<ResumePlanHandle>();
  **handle->state.lock() = std::move(plan_state);
  (*state)->slot = ResumeOpen{guard.request_id(), std::string(plan_id), std::move(handle)};
  // Comes last, so that every earlier return leaves the guard to free the slot.
  guard.consume();
  return {};
}

// An id that matches nothing is a success. An opening is only flagged here; its slot is freed when
// its guard goes.
Result<void> cancel_scan_resume_request(ScanResumeRegistry& registry, std::string_view request_id) {
  auto state = registry.state.lock();
  if (!state) return std::unexpected(state.error());
  ResumeSlot& slot = (*state)->slot;
  if (auto* opening = std::get_if<ResumeOpening>(&slot); opening && opening->request_id == request_id) {
    opening->canceled = true;
  } else if (auto* open = std::get_if<ResumeOpen>(&slot); open && open->request_id == request_id) {
    open->handle->canceled.store(true);
    // Leases begin under this same lock, so none can slip in after the count is read. If one is
    // still running, the flag is already set and its destructor frees the slot.
    if (open->handle->activity->in_flight() == 0) slot = ResumeIdle{};
  }
  return {};
}

Result<ResumeLease> lookup_resume_plan(const std::shared_ptr<ScanResumeRegistry>& registry, std::string_view plan_id) {
  auto state = registry->state.lock();
  if (!state) return std::unexpected(state.error());
  if ((*state)->closing) return fail("application-closing");
  const auto* open = std::get_if<ResumeOpen>(&(*state)->slot);
  if (!open) return fail("scan-resume-plan-unavailable");
  // A canceled plan can stay in the slot while its leases run out, but to new callers it is as
  // stale as a wrong id.
  if (open->plan_id != plan_id || open->handle->canceled.load()) return fail("scan-resume-plan-stale");
  return ResumeLease(registry, open->handle, registry->activity->enter(), open->handle->activity->enter());
}

void release_resume_slot(ScanResumeRegistry& registry, const std::shared_ptr<ResumePlanHandle>& handle) {
  auto state = registry.state.lock();
  if (!state) return;
  const auto* open = std::get_if<ResumeOpen>(&(*state)->slot);
  // Compares the handle itself, not an id, so a plan installed later is left alone. Calling it
  // twice is harmless: the second call finds nothing to free.
  if (open && open->handle == handle && handle->canceled.load() && handle->activity->in_flight() == 0) {
    (*state)->slot = ResumeIdle{};
  }
}

Result<Poisonable<ResumePlanState>::Guard> lock_plan(const ResumeLease& lease, const PlanPreamble& preamble) {
  auto state = lease.handle().state.lock();
  if (!state) return std::unexpected(state.error());
  if (preamble.canceled && lease.handle().canceled.load()) return fail("canceled");
  const auto quarantined = [&]() -> Result<void> {
    if (!preamble.quarantined.empty() && (*state)->quarantined) return fail(std::string(preamble.quarantined));
    return {};
  };
  // With both marks set, this decides which code the caller sees; the same check below then passes
  // again, as the lock is still held.
  if (preamble.quarantined_first) {
    if (auto checked = quarantined(); !checked) return std::unexpected(checked.error());
  }
  if (!preamble.take_busy.empty() && (*state)->take_busy) return fail(std::string(preamble.take_busy));
  if (auto checked = quarantined(); !checked) return std::unexpected(checked.error());
  // Hands the held lock to the caller; each failure above releases it.
  return state;
}

Result<void> check_canceled(const ResumeLease& lease) {
  if (lease.handle().canceled.load()) return fail("canceled");
  return {};
}

Result<std::string> random_hex_token() {
  // 32 bytes give 64 characters, which also satisfy valid_resume_request_id.
  auto token = random_lower_hex(32);
  if (!token) return fail("scan-resume-random-failed");
  return std::move(*token);
}

// Parameters are taken by value because the coroutine's frame must keep them alive across the
// wait.
boost::asio::awaitable<Result<void>> close_resume_plan(std::shared_ptr<ScanResumeRegistry> registry,
                                                       std::string plan_id) {
  std::shared_ptr<ResumePlanHandle> handle;
  {
    auto state = registry->state.lock();
    if (!state) co_return std::unexpected(state.error());
    const ResumeSlot& slot = (*state)->slot;
    if (std::holds_alternative<ResumeIdle>(slot)) co_return Result<void>{};
    const auto* open = std::get_if<ResumeOpen>(&slot);
    if (open == nullptr || open->plan_id != plan_id) co_return fail("scan-resume-plan-stale");
    // This copy keeps the plan alive during the wait, when the last lease may already empty the
    // slot.
    handle = open->handle;
    handle->canceled.store(true);
  }
  co_await handle->activity->wait_idle();
  release_resume_slot(*registry, handle);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> close_resume_open(std::shared_ptr<ScanResumeRegistry> registry,
                                                       std::string request_id) {
  if (!valid_resume_request_id(request_id)) co_return fail("invalid-request-id");
  std::shared_ptr<shell::OperationTracker> activity;
  std::shared_ptr<ResumePlanHandle> handle;
  {
    auto state = registry->state.lock();
    if (!state) co_return std::unexpected(state.error());
    ResumeSlot& slot = (*state)->slot;
    if (auto* opening = std::get_if<ResumeOpening>(&slot); opening && opening->request_id == request_id) {
      opening->canceled = true;
      activity = opening->activity;
    } else if (auto* open = std::get_if<ResumeOpen>(&slot); open && open->request_id == request_id) {
      handle = open->handle;
      handle->canceled.store(true);
      activity = handle->activity;
    }
  }
  if (activity) co_await activity->wait_idle();
  // Only an open plan needs this; a canceled opening leaves the slot through its guard.
  if (handle) release_resume_slot(*registry, handle);
  co_return Result<void>{};
}

boost::asio::awaitable<std::optional<std::string>> stop_resume_registry(std::shared_ptr<ScanResumeRegistry> registry) {
  {
    auto state = registry->state.lock();
    if (!state) co_return state.error().code;
    (*state)->closing = true;
    std::visit(Overloaded{[](ResumeIdle&) {}, [](ResumeOpening& opening) { opening.canceled = true; },
                          [](ResumeOpen& open) { open.handle->canceled.store(true); }},
               (*state)->slot);
  }
  // Covers openings and leases alike. No new ones can start, since closing is never reset.
  co_await registry->activity->wait_idle();
  auto state = registry->state.lock();
  if (!state) co_return state.error().code;
  (*state)->slot = ResumeIdle{};
  co_return std::nullopt;
}

}  // namespace zorvex::scan
