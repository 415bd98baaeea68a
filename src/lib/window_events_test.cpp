/*
 * Drives on_window_event against a FakeApp and checks what it does to the objects registered with
 * app.manage. Two tests send the destruction of "main" and look at the closing flag, the request
 * registry and the sharing owners; the third sends close requests that no page hears and follows
 * the emitted progress reports. Some of the work runs on other tasks, so those checks poll with a
 * time limit instead of asserting at once.
 */
#include "lib/window_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "commands/frame/native_state.h"
#include "shell/request_registry.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/favorites/favorites_owner.h"
#include "sharing/nearby_download/nearby_owner.h"
#include "shell/fake_app.h"

namespace zorvex {
namespace {

using shell::testing::FakeApp;

void destroy_main(FakeApp& app) {
  shell::WindowEvent destroyed(shell::WindowEvent::Kind::Destroyed, "main");
  on_window_event(app, destroyed);
}

TEST(WindowEvents, DestroyedRefusesNewWorkCancelsRequestsAndStopsTheSharingOwners) {
  FakeApp app;
  auto state = std::make_shared<command_frame::NativeState>();
  auto nearby = std::make_shared<sharing::nearby_download::NearbyOwner>();
  auto favorites = std::make_shared<sharing::favorites::Owner>();
  auto casting = std::make_shared<sharing::casting::CastingManager>();
  app.manage(state);
  app.manage(nearby);
  app.manage(favorites);
  app.manage(casting);
  // Registered before the destruction, since the same call fails with "application-closing"
  // afterwards. The registration is kept because the cancellation is read from it.
  auto registration = *register_request_id(**state->requests.lock(), "fetch-1");
  **nearby->share.lock() = sharing::nearby_download::NearbyShare{
      .url = "http://10.1.1.1:8080/000001",
      .expires = std::chrono::steady_clock::now() + std::chrono::seconds(600)};
  const auto session = *sharing::favorites::claim_favorites_session(*favorites, "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Read before the event, so the check below is on the difference: marking the application
  // closing raises the number by one.
  const auto generation = state->storage_choice->generation.load();

  destroy_main(app);

  EXPECT_TRUE(state->closing->load());
  EXPECT_EQ(state->storage_choice->generation.load(), generation + 1);
  EXPECT_TRUE(shell::is_request_canceled(registration));
  EXPECT_EQ(register_request_id(**state->requests.lock(), "fetch-2").error().code, "application-closing");
  EXPECT_FALSE((**nearby->share.lock()).has_value());
  EXPECT_TRUE(session->canceled.load());
  // The casting shutdown runs as a task of its own.
  for (int i = 0; i < 1000 && !casting->closing.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(casting->closing.load());
}

// No NativeState is managed here. A handler that returned early without it would leave the
// favorites session running.
TEST(WindowEvents, DestroyedWithoutNativeStateStillStopsTheOwnersThatExist) {
  FakeApp app;
  auto favorites = std::make_shared<sharing::favorites::Owner>();
  app.manage(favorites);
  const auto session = *sharing::favorites::claim_favorites_session(*favorites, "0f8fad5b-d9cb-469f-a165-70867728950e");
  destroy_main(app);
  EXPECT_TRUE(session->canceled.load());
}

TEST(WindowEvents, WithNoPageListeningOnlyASignalsCloseRequestExits) {
  struct Case {
    shell::WindowEvent event;
    std::optional<int> exit_code;
  };
  // A window's close that no page hears ends blocked and leaves the exit code empty; a signal's
  // close ends with exit code 0.
  Case cases[] = {
      {shell::WindowEvent(shell::WindowEvent::Kind::CloseRequested, "main"), std::nullopt},
      {shell::WindowEvent::signal_close("main"), 0},
  };
  // A mutable reference, because the handler takes the event as non-const and close_prevented is
  // read from the same object afterwards.
  for (Case& row : cases) {
    SCOPED_TRACE(row.event.by_signal() ? "signal" : "window");
    FakeApp app;
    app.manage(std::make_shared<command_frame::NativeState>());
    app.page_listens = false;
    on_window_event(app, row.event);
    EXPECT_TRUE(row.event.close_prevented());  // the close protocol owns the exit
    // A report with running false marks the end of the attempt whether it settled or failed, so
    // both rows reach it.
    const auto ended = [&app] {
      return std::ranges::any_of(app.emitted(), [](const auto& event) {
        return event.first == "native-close-progress" && event.second.find(R"("running":false)") != std::string::npos;
      });
    };
    // At most 2000 waits of 5 ms, so about 10 s before the assertion below gives up.
    for (int i = 0; i < 2000 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(ended());
    // The exit follows the final progress report on the same task.
    for (int i = 0; i < 200 && row.exit_code && !app.exit_code; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(app.exit_code, row.exit_code);
  }
}

}  // namespace
}  // namespace zorvex
