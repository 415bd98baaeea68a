/*
 * Drives the close owner through its public calls and checks which attempt, answer, stage or drain
 * comes back. Each test builds its own CloseOwner, so generations count from 1 unless a starting
 * counter is passed. Attempts come from create(), are addressed by the identity it returns and end
 * in finish_close_attempt(), whose error decides whether the next begin_close_attempt() joins or
 * creates. Asynchronous waits run to their end inside run().
 */
#include "platform/close_owner.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace zorvex::platform {
namespace {

namespace asio = boost::asio;

// For places where a new attempt must come out: std::get throws std::bad_variant_access when the
// owner joined an existing one, which fails the test.
CloseOwner::Created create(CloseOwner& owner) {
  auto begun = owner.begin_close_attempt();
  EXPECT_TRUE(begun.has_value());
  return std::get<CloseOwner::Created>(*begun);
}

// Runs `task` to its end on a fresh io_context.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
    // The exception leaves through io.run() into the test, so an empty result is not dereferenced
    // below.
    if (failure) std::rethrow_exception(failure);
    result = std::move(value);
  });
  io.run();
  return std::move(*result);
}

TEST(CloseOwner, AttemptsAreJoinedWhileRunningOrSettledAndReplacedAfterFailure) {
  CloseOwner owner;
  const auto first = create(owner);
  EXPECT_EQ(first.identity.generation, 1u);
  // The 6 characters of "close-" and 32 digits make 38; the digit search below therefore starts at
  // position 6.
  ASSERT_EQ(first.identity.request_id.size(), 38u);
  EXPECT_TRUE(first.identity.request_id.starts_with("close-"));
  EXPECT_EQ(first.identity.request_id.find_first_not_of("0123456789abcdef", 6), std::string::npos);

  auto joined = owner.begin_close_attempt();
  ASSERT_TRUE(std::holds_alternative<CloseOwner::Joined>(*joined));
  EXPECT_EQ(std::get<CloseOwner::Joined>(*joined).identity, first.identity);

  // Ending with an error makes the attempt replaceable; ending without one, as the second attempt
  // does below, leaves it to be joined.
  owner.finish_close_attempt(first.identity, "cleanup-stop-timeout", CloseReason::FrontendUnconfirmed);
  const auto second = create(owner);
  EXPECT_EQ(second.identity.generation, 2u);
  EXPECT_NE(second.identity.request_id, first.identity.request_id);

  owner.finish_close_attempt(second.identity, std::nullopt, std::nullopt);
  auto after_success = owner.begin_close_attempt();
  ASSERT_TRUE(std::holds_alternative<CloseOwner::Joined>(*after_success));
  EXPECT_TRUE(std::get<CloseOwner::Joined>(*after_success).completion->done());
}

TEST(CloseOwner, GenerationsStopBelowTheSafeIntegerLimit) {
  // Two below 9007199254740991, the largest safe integer in JavaScript: one more generation is
  // handed out, and that limit itself is refused.
  CloseOwner owner(9007199254740989);
  const auto last = create(owner);
  EXPECT_EQ(last.identity.generation, 9007199254740990u);
  // Without this failure the next call would join the attempt and need no new generation.
  owner.finish_close_attempt(last.identity, "x", std::nullopt);
  const auto exhausted = owner.begin_close_attempt();
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().code, "close-generation-exhausted");
}

TEST(CloseOwner, AcknowledgementsAreOnceAndForTheCurrentAttemptOnly) {
  CloseOwner owner;
  const auto attempt = create(owner);
  CloseIdentity off_by_one = attempt.identity;
  // The request id still matches, so the generation alone makes this identity stale.
  ++off_by_one.generation;
  EXPECT_EQ(owner.apply_cleanup_ack(off_by_one, CleanupResult::Drained).error().code, "cleanup-ack-obsolete");
  EXPECT_TRUE(owner.apply_cleanup_ack(attempt.identity, CleanupResult::Drained).has_value());
  EXPECT_TRUE(owner.apply_cleanup_ack(attempt.identity, CleanupResult::Drained).has_value());
  EXPECT_EQ(owner.apply_cleanup_ack(attempt.identity, CleanupResult::Failed).error().code, "cleanup-ack-conflict");
  // The answer was sent before anyone received; the channel keeps it until then.
  EXPECT_EQ(run(attempt.acknowledgement->receive()), CleanupResult::Drained);
  owner.finish_close_attempt(attempt.identity, std::nullopt, std::nullopt);
  // Once the attempt has ended, even the repeat accepted above is obsolete.
  EXPECT_EQ(owner.apply_cleanup_ack(attempt.identity, CleanupResult::Drained).error().code, "cleanup-ack-obsolete");
}

TEST(CloseOwner, AnAcknowledgementNobodyWaitsForIsObsoleteButRemembered) {
  CloseOwner owner;
  auto attempt = create(owner);
  attempt.acknowledgement.reset();  // the close sequence stopped listening
  // Delivery fails because the receiver is gone, but the answer is recorded all the same, so the
  // repeat below matches the record and succeeds.
  EXPECT_EQ(owner.apply_cleanup_ack(attempt.identity, CleanupResult::Failed).error().code, "cleanup-ack-obsolete");
  EXPECT_TRUE(owner.apply_cleanup_ack(attempt.identity, CleanupResult::Failed).has_value());
}

TEST(CloseOwner, AReceiverSeesTheChannelClosedWhenTheAttemptEndsWithoutAnswer) {
  CloseOwner owner;
  const auto attempt = create(owner);
  std::thread finisher([&] {
    // Gives receive() time to suspend first, so that the end of the attempt has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    owner.finish_close_attempt(attempt.identity, "frontend-cleanup-unconfirmed", CloseReason::FrontendUnconfirmed);
  });
  EXPECT_EQ(run(attempt.acknowledgement->receive()), std::nullopt);
  finisher.join();
  EXPECT_EQ(run(attempt.completion->wait()), "frontend-cleanup-unconfirmed");
}

TEST(CloseOwner, StagesFollowWhichHalfSettlesFirst) {
  for (const bool frontend_first : {true, false}) {
    CloseOwner owner;
    const auto attempt = create(owner);
    owner.settle_close_part(attempt.identity, frontend_first ? ClosePart::Frontend : ClosePart::Native);
    EXPECT_EQ(owner.close_attempt_status(attempt.identity)->stage,
              frontend_first ? CloseStage::Native : CloseStage::Frontend);
    owner.settle_close_part(attempt.identity, frontend_first ? ClosePart::Native : ClosePart::Frontend);
    // With both halves settled the stage is FrontendAndNative again, not Settled: that takes
    // finish_close_attempt().
    EXPECT_EQ(owner.close_attempt_status(attempt.identity)->stage, CloseStage::FrontendAndNative);
  }
}

TEST(CloseOwner, ProgressHasItsExactFormAndStaleCallersChangeNothing) {
  CloseOwner owner;
  const auto attempt = create(owner);
  EXPECT_TRUE(owner.mark_observation_deadline(attempt.identity));
  EXPECT_EQ(record::write_text(*owner.close_attempt_status(attempt.identity)),
            R"({"schemaVersion":1,"generation":1,"running":true,"stage":"starting","reason":"observation-deadline",)"
            R"("frontendSettled":false,"nativeSettled":false})");
  owner.finish_close_attempt(attempt.identity, std::nullopt, std::nullopt);
  // Success clears the deadline reason to null, while both halves stay false: finishing does not
  // settle them.
  EXPECT_EQ(record::write_text(*owner.close_attempt_status(attempt.identity)),
            R"({"schemaVersion":1,"generation":1,"running":false,"stage":"settled","reason":null,)"
            R"("frontendSettled":false,"nativeSettled":false})");
  // An ended attempt no longer moves.
  owner.set_close_stage(attempt.identity, CloseStage::FinalNativeDrain);
  EXPECT_FALSE(owner.mark_observation_deadline(attempt.identity));
  EXPECT_EQ(owner.close_attempt_status(attempt.identity)->stage, CloseStage::Settled);
  // The generation is right but the request id is not; both must match.
  EXPECT_EQ(owner.close_attempt_status({"close-other", 1}), std::nullopt);
}

TEST(CloseOwner, NativeDrainsAreJoinedUnlessTheLastOneFailed) {
  CloseOwner owner;
  auto [first, created] = *owner.begin_native_drain();
  EXPECT_TRUE(created);
  EXPECT_FALSE(owner.begin_native_drain()->second);  // running: joined
  // Completed on the shared object without telling the owner; the next begin_native_drain() finds
  // the failure there.
  first->complete("lan-stop-unconfirmed");
  auto [second, recreated] = *owner.begin_native_drain();
  EXPECT_TRUE(recreated);
  EXPECT_NE(second, first);
  second->complete(std::nullopt);
  auto [third, again] = *owner.begin_native_drain();
  EXPECT_FALSE(again);
  EXPECT_EQ(third, second);
  EXPECT_EQ(run(third->wait()), std::nullopt);  // already done: returns at once
}

}  // namespace
}  // namespace zorvex::platform
