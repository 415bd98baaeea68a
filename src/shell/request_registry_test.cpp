/*
 * Drives the registry through registration, cancellation, release and closing, and compares error
 * codes. Times are passed in where expiry matters, so no test sleeps. A registration lives only as
 * long as the returned object: tests that need an id to stay taken keep that object, and the
 * others let it go at the end of the statement. Each test has its own registry, so no ids or
 * counts carry over.
 */
#include "shell/request_registry.h"

#include <gtest/gtest.h>

namespace zorvex::shell {
namespace {

using namespace std::chrono_literals;

// Two overloads, since the two registration functions return different value types; success
// becomes "ok" so that both outcomes compare as text.
std::string code_of(const Result<RequestRegistration>& result) { return result ? "ok" : result.error().code; }
std::string code_of(const Result<void>& result) { return result ? "ok" : result.error().code; }

TEST(RequestRegistry, IdsAreOneTo128Bytes) {
  RequestRegistry registry;
  // The temporary result ends with this statement, and its lease removes the entry again.
  EXPECT_EQ(code_of(register_request_id(registry, std::string(128, 'a'))), "ok");
  EXPECT_EQ(code_of(register_request_id(registry, std::string(129, 'a'))), "invalid-request-id");
  EXPECT_EQ(code_of(register_request_id(registry, "")), "invalid-request-id");
  // 64 two-byte characters are 128 bytes; one more is too many.
  std::string accents;
  for (int i = 0; i < 64; ++i) accents += "é";
  EXPECT_EQ(code_of(register_request_id(registry, accents)), "ok");
  EXPECT_EQ(code_of(register_request_id(registry, accents + "é")), "invalid-request-id");
  EXPECT_EQ(code_of(cancel_request_id(registry, "")), "invalid-request-id");
}

TEST(RequestRegistry, ACancellationBeforeRegistrationWinsForThirtySeconds) {
  RequestRegistry registry;
  const auto now = RequestClock::now();
  EXPECT_EQ(code_of(cancel_request_id(registry, "early", now)), "ok");
  EXPECT_EQ(code_of(cancel_request_id(registry, "early", now + 10s)), "ok");  // keeps the first instant
  // At 29 s the cancellation is still valid. The refusal uses it up, which is why the same call
  // then succeeds at the same instant.
  EXPECT_EQ(code_of(register_request_id(registry, "early", now + 29s)), "canceled");
  EXPECT_EQ(code_of(register_request_id(registry, "early", now + 29s)), "ok");  // consumed

  EXPECT_EQ(code_of(cancel_request_id(registry, "late", now)), "ok");
  // The lifetime is exclusive at its end: at exactly 30 s the entry is purged before the lookup.
  EXPECT_EQ(code_of(register_request_id(registry, "late", now + 30s)), "ok");  // purged at 30 s
}

TEST(RequestRegistry, TwentyFourLiveRegistrationsAtMost) {
  RequestRegistry registry;
  // Holding the registrations keeps their leases, and so their places, alive.
  std::vector<RequestRegistration> live;
  for (int i = 0; i < 24; ++i) live.push_back(*register_request_id(registry, "r" + std::to_string(i)));
  // The map now has 124 entries but still 24 live ones, so the refusal below comes from the live
  // count and not from the map's size.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(cancel_request_id(registry, "pending" + std::to_string(i)));
  EXPECT_EQ(code_of(register_request_id(registry, "one-more")), "network-concurrency-limit");
  EXPECT_EQ(registry.in_flight->in_flight(), 24u);
  live.pop_back();  // ending a registration admits the next
  EXPECT_EQ(registry.in_flight->in_flight(), 23u);
  EXPECT_EQ(code_of(register_request_id(registry, "one-more")), "ok");
}

TEST(RequestRegistry, APendingCancellationNeedsRoomButARegisteredOneDoesNot) {
  RequestRegistry registry;
  auto registered = *register_request_id(registry, "running");
  // With the running request, these 259 fill the map's 260 places.
  for (int i = 0; i < 259; ++i) ASSERT_TRUE(cancel_request_id(registry, "p" + std::to_string(i)));
  EXPECT_EQ(code_of(cancel_request_id(registry, "unregistered")), "cancellation-limit");
  // The entry is found before the size is tested, so a full map cannot keep a running request from
  // being cancelled.
  EXPECT_EQ(code_of(cancel_request_id(registry, "running")), "ok");
  EXPECT_TRUE(is_request_canceled(registered));
}

TEST(RequestRegistry, DuplicatesUntilReleasedAndALateEndLeavesTheNewerEntry) {
  RequestRegistry registry;
  // The optional lets the test end this registration at a chosen moment instead of at the end of
  // the scope.
  auto first = std::make_optional(*register_request_id(registry, "job"));
  ASSERT_TRUE(cancel_request_id(registry, "job"));
  EXPECT_EQ(code_of(register_request_id(registry, "job")), "duplicate-request-id");  // cancelled, not released
  // Frees the id while the first lease is still alive, so two leases for "job" exist after the
  // next line.
  release_request_id(registry, "job");
  auto second = *register_request_id(registry, "job");
  // The first lease carries generation 1 and finds generation 2 in the map, so it only lowers the
  // in-flight count.
  first.reset();  // the first registration ends late: the second's entry stays
  EXPECT_EQ(code_of(register_request_id(registry, "job")), "duplicate-request-id");
  EXPECT_FALSE(is_request_canceled(second));
  ASSERT_TRUE(cancel_request_id(registry, "job"));
  // The cancellation reaches the second receiver, which shows that the surviving entry still has a
  // working sender.
  EXPECT_TRUE(is_request_canceled(second));
}

TEST(RequestRegistry, ClosingCancelsEveryRegistrationAndRefusesNewOnes) {
  RequestRegistry registry;
  auto a = *register_request_id(registry, "a");
  auto b = *register_request_id(registry, "b");
  close_request_registry(registry);
  EXPECT_TRUE(is_request_canceled(a));
  EXPECT_TRUE(is_request_canceled(b));
  // The closed flag is tested before the map is searched, so even an unused id is refused, and the
  // upload check shares that test.
  EXPECT_EQ(code_of(register_request_id(registry, "c")), "application-closing");
  EXPECT_EQ(code_of(register_upload_request_id(registry, "c")), "application-closing");
  EXPECT_EQ(code_of(cancel_request_id(registry, "c")), "ok");  // cancellations are still taken
}

TEST(RequestRegistry, GenerationsRunOut) {
  RequestRegistry registry;
  // Sets the counter to its last value by hand; one more increment would wrap to 0 and break the
  // uniqueness of generations.
  registry.generation = UINT64_MAX;
  EXPECT_EQ(code_of(register_request_id(registry, "x")), "request-generation-exhausted");
}

TEST(RequestRegistry, UploadChecksConsumeAPendingCancellationAndInsertNothing) {
  RequestRegistry registry;
  ASSERT_TRUE(cancel_request_id(registry, "upload"));
  // The upload check shares admit_id with registration, so it uses up a waiting cancellation in
  // the same way.
  EXPECT_EQ(code_of(register_upload_request_id(registry, "upload")), "canceled");
  EXPECT_EQ(code_of(register_upload_request_id(registry, "upload")), "ok");
  EXPECT_EQ(code_of(register_upload_request_id(registry, "upload")), "ok");  // nothing was inserted
}

}  // namespace
}  // namespace zorvex::shell
