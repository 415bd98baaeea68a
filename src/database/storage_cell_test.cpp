/*
 * Exercises the storage cell, request admission and the timing meters through their public calls,
 * comparing returned codes and then rereading the cell. Cancellations travel through a real
 * channel, and locks are poisoned by throwing while a guard is alive. A default cell starts at
 * generation 1, so the first replacement is expected to give 2. Read guards taken as temporaries
 * end with their statement, which lets the next call on the same thread take the write side.
 */
#include "database/storage_cell.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "database/storage_timings.h"
#include "common/cancellation.h"

namespace zorvex::database {
namespace {

struct Admission {
  // The two flags are declared before `admission` because its initializer copies them, and members
  // are built in declaration order. The cell pointer stays null: admission is decided from the
  // flags and the registration alone.
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(true);
  // Optional so that a test can destroy the sender without sending, the second way a request
  // becomes canceled.
  std::optional<CancellationSender> sender;
  RequestAdmission admission{nullptr, ready, closing};

  Admission() {
    auto [send, receive] = CancellationSender::channel();
    sender.emplace(std::move(send));
    (*admission.registration.lock())->receiver = std::move(receive);
  }
  // The exception destroys the guard during unwinding, and that marks the lock as poisoned.
  // Catching it here lets the test go on with the poisoned lock.
  void poison() {
    try {
      auto guard = admission.registration.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  std::string admit() {
    auto admitted = admit_request(admission);
    return admitted ? "ok" : admitted.error().code;
  }
};

// Each row sets up failures at several levels; the earliest check in the order must win.
TEST(AdmitRequest, ChecksRunInOrderAndTheFirstFailureWins) {
  // Each row clears the failure that won in the row above, so the next check in the order becomes
  // visible.
  const struct {
    bool closing, poisoned, canceled, not_ready;
    const char* expected;
  } cases[] = {
      {true, true, true, true, "application-closing"},
      {false, true, true, true, "request-lock"},
      {false, false, true, true, "canceled"},
      {false, false, false, true, "storage-not-ready"},
      {false, false, false, false, "ok"},
  };
  for (const auto& c : cases) {
    // A new fixture per row, since a poisoned lock or a consumed cancellation would carry over
    // into the next one.
    Admission a;
    a.closing->store(c.closing);
    a.ready->store(!c.not_ready);
    if (c.canceled) a.sender->send();
    if (c.poisoned) a.poison();
    EXPECT_EQ(a.admit(), c.expected) << c.expected;
  }
}

TEST(AdmitRequest, ACancellationOnceSeenStaysCanceledAlsoWhenTheSenderWasDropped) {
  Admission sent;
  sent.sender->send();
  EXPECT_EQ(sent.admit(), "canceled");
  EXPECT_EQ(sent.admit(), "canceled");
  // The receiver is gone after the first check, so the second "canceled" came from its absence and
  // not from a second signal.
  EXPECT_FALSE((*sent.admission.registration.lock())->receiver.has_value());

  Admission dropped;
  EXPECT_EQ(dropped.admit(), "ok");
  // The "ok" above shows that a live, silent sender does not cancel; destroying it does.
  dropped.sender.reset();
  EXPECT_EQ(dropped.admit(), "canceled");
  dropped.ready->store(false);
  EXPECT_EQ(dropped.admit(), "canceled");  // still before storage readiness
  dropped.closing->store(true);
  EXPECT_EQ(dropped.admit(), "application-closing");
}

TEST(CheckClosingOrCanceled, ClosingFirstThenTheRegistration) {
  Admission a;
  std::atomic<bool> closing{false};
  EXPECT_TRUE(check_closing_or_canceled(closing, nullptr).has_value());
  EXPECT_TRUE(check_closing_or_canceled(closing, &a.admission.registration).has_value());
  a.sender->send();
  EXPECT_EQ(check_closing_or_canceled(closing, &a.admission.registration).error().code,
            "canceled");
  closing = true;
  EXPECT_EQ(check_closing_or_canceled(closing, &a.admission.registration).error().code,
            "application-closing");
  EXPECT_EQ(ensure_not_closing(closing).error().code, "application-closing");
  std::atomic<bool> cancel{true};
  EXPECT_EQ(check_step_canceled([] { return Result<void>{}; }, cancel).error().code, "canceled");
  // Both conditions hold here, a failing step and a set flag, and the step's own code wins.
  EXPECT_EQ(check_step_canceled([] { return Result<void>(fail("own")); }, cancel).error().code,
            "own");
}

// The archive library is left null, and the verifications in these tests ignore the root they are
// given.
StorageState ready_state() { return StorageState::with(ReadyStorage{StorageRoot{"/data"}, "mode"}); }

std::string code_of(const Result<void>& result) { return result ? "ok" : result.error().code; }

TEST(StorageCell, StartupInstallsOnceAndOnlyForItsGeneration) {
  std::atomic<bool> closing{false};
  {
    StorageCell cell;
    closing = true;
    // A refusal because of closing also leaves start-up pending, so the same generation 1 can
    // still be installed once the flag is cleared.
    EXPECT_EQ(code_of(install_storage_state(cell, 1, ready_state(), closing)), "application-closing");
    EXPECT_EQ((*cell.read_lock())->state.failure, "storage-initializing");
    closing = false;
    // Installing does not advance the generation. The next attempt therefore passes a matching 1
    // and is turned away only because start-up is no longer pending.
    EXPECT_EQ(code_of(install_storage_state(cell, 1, ready_state(), closing)), "ok");
    EXPECT_TRUE((*cell.read_lock())->state.is_ready());
    // A second installation: start-up is no longer pending.
    EXPECT_EQ(code_of(install_storage_state(cell, 1, StorageState::failed("x"), closing)),
              "storage-startup-obsolete");
    EXPECT_TRUE((*cell.read_lock())->state.is_ready());
  }
  {
    // The retry moves the generation from 1 to 2, so an install expecting 1 is stale. Its guard
    // sits in its own block because the install needs the same lock and would otherwise wait on
    // its own thread.
    StorageCell cell;
    { auto retry = cell.begin_generation(); ASSERT_TRUE(retry.has_value()); }  // a retry began
    EXPECT_EQ(code_of(install_storage_state(cell, 1, ready_state(), closing)),
              "storage-startup-obsolete");
    EXPECT_EQ((*cell.read_lock())->generation, 2u);
  }
}

TEST(StorageCell, GenerationExhaustionAndPoisoningChangeNothing) {
  const auto last = std::numeric_limits<std::uint64_t>::max();
  // One more step from 2^64 - 1 would wrap to 0 and let old generation numbers match again, so the
  // cell has to refuse and keep both fields.
  StorageCell cell(CellContents{StorageState::failed("storage-initializing"), last, true});
  EXPECT_EQ(cell.begin_generation().error().code, "storage-generation-exhausted");
  EXPECT_EQ((*cell.read_lock())->generation, last);
  EXPECT_TRUE((*cell.read_lock())->startup_pending);

  StorageCell poisoned;
  try {
    // The generation is already 2 when the exception poisons the lock. The install below passes 2,
    // so its "storage-lock" cannot be mistaken for a stale generation.
    auto guard = poisoned.begin_generation();
    throw 1;
  } catch (int) {
  }
  std::atomic<bool> closing{false};
  EXPECT_EQ(poisoned.read_lock().error().code, "storage-lock");
  EXPECT_EQ(code_of(install_storage_state(poisoned, 2, ready_state(), closing)), "storage-lock");
  EXPECT_EQ(storage_runtime_info(poisoned).error().code, "storage-lock");
}

TEST(StorageCell, PoisonedLocationSlotFailsTheInstallAsStorageLock) {
  StorageCell cell;
  // Only the slot gets poisoned. The cell's own lock stays usable, which is why the outcome can be
  // read back from its state below.
  StorageLocationSlot slot("storage-lock", StorageLocation{});
  try {
    auto guard = slot.lock();
    throw 1;
  } catch (int) {
  }
  std::atomic<bool> closing{false};
  StorageLocation location;
  location.directory = "/elsewhere";
  EXPECT_EQ(code_of(install_startup_storage_state(cell, 1, ready_state(), closing, location, slot)),
            "storage-lock");
  auto state = cell.read_lock();
  EXPECT_EQ((*state)->state.failure, "storage-lock");
  // With pending cleared, a later start-up install cannot replace the recorded failure.
  EXPECT_FALSE((*state)->startup_pending);
}

TEST(StorageCell, RevisionChecksReportAndRecordVerificationFailures) {
  std::atomic<bool> verified{false};
  std::atomic<bool> closing{false};
  StorageCell cell;
  auto verify_fails = [](const ReadyStorage&) -> Result<int> { return fail("health-stored-target-mismatch"); };
  // The state is not ready, so the answer is the stored code and not the one `verify_fails` would
  // give. `<int>` is spelled out because a lambda does not let the compiler deduce the type
  // through std::function.
  EXPECT_EQ(check_storage_revisions<int>(cell, verified, verify_fails).error().code,
            "storage-initializing");
  ASSERT_TRUE(install_storage_state(cell, 1, ready_state(), closing).has_value());
  // This success sets `verified`, which keeps the next failure out of the cell although the caller
  // still receives its code.
  EXPECT_EQ(*check_storage_revisions<int>(cell, verified, [](const ReadyStorage&) -> Result<int> { return 7; }), 7);
  // A failure after a success of the same job does not replace the state.
  EXPECT_EQ(check_storage_revisions<int>(cell, verified, verify_fails).error().code,
            "health-stored-target-mismatch");
  EXPECT_TRUE((*cell.read_lock())->state.is_ready());
  // Clearing the flag plays the part of a new job that has had no successful verification yet.
  verified = false;
  EXPECT_EQ(check_storage_revisions<int>(cell, verified, verify_fails).error().code,
            "health-stored-target-mismatch");
  auto state = cell.read_lock();
  EXPECT_EQ((*state)->state.failure, "health-stored-target-mismatch");
  // Two verifications failed on ready storage, but only the recorded one advanced the generation,
  // from 1 to 2.
  EXPECT_EQ((*state)->generation, 2u);
}

TEST(StorageCell, MaintenanceOutcomeOnlyForTheCurrentGeneration) {
  std::atomic<bool> closing{false};
  StorageCell cell;
  // The generation matches here, so the pending flag alone causes the false. The dereference
  // matters: false is a successful answer, not an error.
  EXPECT_FALSE(*storage_maintenance_outcome(cell, 1));  // start-up still pending
  ASSERT_TRUE(install_storage_state(cell, 1, ready_state(), closing).has_value());
  EXPECT_FALSE(*storage_maintenance_outcome(cell, 5));
  EXPECT_TRUE((*cell.read_lock())->state.is_ready());
  EXPECT_TRUE(*storage_maintenance_outcome(cell, 1));
  auto state = cell.read_lock();
  EXPECT_EQ((*state)->state.failure, "storage-maintenance-verification-failed");
  EXPECT_EQ((*state)->generation, 2u);
}

TEST(StorageTimings, MetersSaturateAt2To53Minus1) {
  // Fractions are cut off, not rounded: 1,999 ns gives 1.
  EXPECT_EQ(meter_microseconds(std::chrono::nanoseconds(1'999)), 1u);
  // 9,000,000,000,000,000 is just below the limit of 9,007,199,254,740,991 and passes unchanged.
  // The largest nanosecond count is about 9,223,372,036,854,775 microseconds, so the next line is
  // clamped.
  EXPECT_EQ(meter_microseconds(std::chrono::seconds(9'000'000'000)), 9'000'000'000'000'000u);
  EXPECT_EQ(meter_microseconds(std::chrono::nanoseconds::max()), kSaturation);
  EXPECT_EQ(meter_microseconds(std::chrono::nanoseconds(-5)), 0u);
  // The count is already at the limit and the total one below it. Adding 1,000,000 must stop both
  // there, while the maximum rises normally from 5 to 1,000,000.
  set_timing_for_test(TimingKind::Snapshot, {kSaturation, kSaturation - 1, 5});
  record_timing(TimingKind::Snapshot, std::chrono::seconds(1));
  const auto entry = storage_timings_snapshot().entries[3];
  EXPECT_EQ(entry.count, kSaturation);
  EXPECT_EQ(entry.total_us, kSaturation);
  EXPECT_EQ(entry.max_us, 1'000'000u);
  EXPECT_EQ(timing_name(TimingKind::Snapshot), "snapshot");
}

TEST(StorageTimings, ReadAdmissionIsMeteredOnEveryRead) {
  StorageCell cell;
  // The meters are shared by the whole process and other tests read cells too, so only the
  // difference is compared.
  const auto before = storage_timings_snapshot().entries[0].count;
  { auto guard = cell.read_lock(); }
  EXPECT_EQ(storage_timings_snapshot().entries[0].count, before + 1);
}

}  // namespace
}  // namespace zorvex::database
