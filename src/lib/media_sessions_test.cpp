/*
 * Tests the session registry directly, then through the command table with a managed NativeState.
 * The error codes are compared as text, since they are what the front end receives.
 */
#include "lib/media_sessions.h"

#include <gtest/gtest.h>

#include "lib/command_table.h"
#include "lib/native_state.h"
#include "shell/fake_app.h"

namespace zorvex {
namespace {

using shell::testing::FakeApp;
using shell::testing::RecordedCall;

std::string code_of(const Result<void>& result) { return result ? "ok" : result.error().code; }

TEST(MediaSessions, LimitsAndTheOrderOfTheirChecks) {
  MediaSessionRegistry registry;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(code_of(register_media_session(registry, "s" + std::to_string(i))), "ok");
  // The registry is full with s0 to s7 here, so either code could apply.
  EXPECT_EQ(code_of(register_media_session(registry, "s0")), "duplicate-media-session");  // before the limit
  EXPECT_EQ(code_of(register_media_session(registry, "s8")), "media-session-limit");
  // Removing one session frees its place at once, so s8 now fits.
  remove_media_session(registry, "s3");
  EXPECT_EQ(code_of(register_media_session(registry, "s8")), "ok");
  remove_media_session(registry, "never-opened");  // not an error
  EXPECT_EQ(code_of(register_media_session(registry, "")), "invalid-media-session");
  EXPECT_EQ(code_of(register_media_session(registry, std::string(129, 'x'))), "invalid-media-session");
}

TEST(MediaSessions, OneClientPerAddressPolicyAndNoneAfterClosing) {
  MediaSessionRegistry registry;
  ASSERT_TRUE(register_media_session(registry, "play"));
  const auto strict = *media_session_client(registry, "play", false);
  const auto lenient = *media_session_client(registry, "play", true);
  EXPECT_NE(strict, lenient);
  // Asking again with the same policy must return the same client, or its open connections would
  // not be reused.
  EXPECT_EQ(*media_session_client(registry, "play", false), strict);  // shared by later fetches
  remove_media_session(registry, "play");
  EXPECT_EQ(media_session_client(registry, "play", false).error().code, "media-session-closed");
  EXPECT_NE(strict.get(), nullptr);  // a fetch that holds its client keeps it

  close_media_sessions(registry);
  EXPECT_EQ(code_of(register_media_session(registry, "late")), "application-closing");
}

TEST(MediaSessions, CommandsOpenAndCloseAndKeepClosingWorking) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  const auto call = [&](std::string_view name, std::string_view args) {
    RecordedCall recorded("main", std::string(name), args);
    dispatch_command(app, recorded.call);
    // Reading the first reply right away works because both commands answer before they return.
    return recorded.replies->at(0).text;
  };
  EXPECT_EQ(call("open_media_session", R"({"sessionId":"a"})"), "null");
  EXPECT_EQ(call("open_media_session", R"({"sessionId":"a"})"), "duplicate-media-session");
  EXPECT_EQ(call("close_media_session", R"({"sessionId":"a"})"), "null");
  // Closing a session that is already gone succeeds, so the front end may repeat a close.
  EXPECT_EQ(call("close_media_session", R"({"sessionId":"a"})"), "null");
  // From here opening is refused, while closing must go on working.
  mark_closing(*state);
  EXPECT_EQ(call("open_media_session", R"({"sessionId":"b"})"), "application-closing");
  EXPECT_EQ(call("close_media_session", R"({"sessionId":""})"), "null");
  // Each open entered an operation, including the refused ones; a count above zero would mean a
  // guard outlived its command.
  EXPECT_EQ(state->operations->in_flight(), 0u);
}

}  // namespace
}  // namespace zorvex
