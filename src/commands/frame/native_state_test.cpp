/*
 * Walks one request id through refusal, admission, duplicate, cancellation and release, then
 * closes the application. The steps build on each other's state, so their order matters.
 */
#include "commands/frame/native_state.h"

#include <gtest/gtest.h>

#include "shell/fake_app.h"

namespace zorvex::command_frame {
namespace {

TEST(BeginRegisteredRequest, AdmissionOrderAndCounting) {
  shell::testing::FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  auto refused = begin_registered_request(app, "r-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "storage-not-ready");
  EXPECT_EQ(state->operations->in_flight(), 0u);  // the refused operation ended

  state->storage_ready->store(true);
  // Using r-1 again shows that the refused attempt did not leave the id registered.
  auto admission = begin_registered_request(app, "r-1");
  ASSERT_TRUE(admission.has_value());
  EXPECT_EQ(state->operations->in_flight(), 1u);
  // The first admission is still held, so its id is taken.
  EXPECT_EQ(begin_registered_request(app, "r-1").error().code, "duplicate-request-id");
  EXPECT_FALSE(request_admission_refused(**admission));
  ASSERT_TRUE(cancel_request(app, *state, "r-1"));
  EXPECT_TRUE(request_admission_refused(**admission));
  auto registration = (*admission)->registration.lock();
  // No registration is passed, so the cancelled id does not count here.
  EXPECT_EQ(native_state_or_closing(app, nullptr).has_value(), true);
  registration = fail("released");  // let go of the lock before the re-check below takes it
  EXPECT_EQ(native_state_or_closing(app, &(*admission)->registration).error().code, "canceled");
  // This pointer was the last owner, so the count drops from 1 to 0.
  admission->reset();
  EXPECT_EQ(state->operations->in_flight(), 0u);

  mark_closing(*state);
  EXPECT_EQ(begin_registered_request(app, "r-2").error().code, "application-closing");
  EXPECT_EQ(state->storage_choice->generation.load(), 1u);
}

}  // namespace
}  // namespace zorvex::command_frame
