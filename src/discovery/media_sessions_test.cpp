#include "discovery/media_sessions.h"

#include <gtest/gtest.h>

#include "discovery/http_client.h"

namespace zorvex::discovery {
namespace {

std::string code_of(const Result<void>& result) { return result ? "ok" : result.error().code; }

TEST(MediaSessions, LimitsAndTheOrderOfTheirChecks) {
  MediaSessionRegistry registry;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(code_of(register_media_session(registry, "s" + std::to_string(i))), "ok");
  EXPECT_EQ(code_of(register_media_session(registry, "s0")), "duplicate-media-session");  // before the limit
  EXPECT_EQ(code_of(register_media_session(registry, "s8")), "media-session-limit");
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
  EXPECT_EQ(*media_session_client(registry, "play", false), strict);  // shared by later fetches
  remove_media_session(registry, "play");
  EXPECT_EQ(media_session_client(registry, "play", false).error().code, "media-session-closed");
  EXPECT_NE(strict.get(), nullptr);  // a fetch that holds its client keeps it

  close_media_sessions(registry);
  EXPECT_EQ(code_of(register_media_session(registry, "late")), "application-closing");
}

}  // namespace
}  // namespace zorvex::discovery
