/*
 * Drives one upload slot through the real command table: append, a malformed append, discard, then
 * calls after the discard and after closing. The steps share the slot and the closing flag, so
 * their order matters.
 */
#include "commands/guide/guide_commands.h"

#include <gtest/gtest.h>

#include "commands/frame/native_state.h"
#include "guide/native_guide/native_guides.h"
#include "lib/command_table_test_support.h"

namespace zorvex::guide_commands {
namespace {

using shell::testing::FakeApp;
using zorvex::testing::answer_on;

TEST(GuideCommands, FileAppendAndDiscardReachTheUploadSlot) {
  FakeApp app;
  auto state = std::make_shared<command_frame::NativeState>();
  auto guides = guide::new_native_guides();
  app.manage(state);
  app.manage(guides);
  // Kept outside the slot so that the test can still read it once the discard has removed the
  // slot.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (*guides->state.lock())->uploads["u-1"] = guide::GuideUpload{
      .source_id = "src", .request_id = "req", .total_bytes = 3, .generation = 1, .flag = flag,
      .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120)};
  EXPECT_EQ(answer_on(app, "guide_file_append", R"({"uploadId":"u-1","offset":0,"bytes":[1,2]})"),
            R"({"receivedBytes":2})");
  // 256 does not fit in a byte, so argument parsing fails before the slot is touched.
  EXPECT_NE(answer_on(app, "guide_file_append", R"({"uploadId":"u-1","offset":2,"bytes":[256]})")
                .find("invalid args `bytes`"),
            std::string::npos);
  EXPECT_EQ(answer_on(app, "guide_file_discard", R"({"uploadId":"u-1"})"), "null");
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(answer_on(app, "guide_file_append", R"({"uploadId":"u-1","offset":2,"bytes":[3]})"), "guide-upload-expired");
  mark_closing(*state);
  // The same call as before closing now gets another code, because the closing check runs before
  // the upload is looked up.
  EXPECT_EQ(answer_on(app, "guide_file_append", R"({"uploadId":"u-1","offset":2,"bytes":[3]})"), "application-closing");
  EXPECT_EQ(answer_on(app, "guide_file_discard", R"({"uploadId":"u-9"})"), "null");  // no closing check
}

}  // namespace
}  // namespace zorvex::guide_commands
