/*
 * Tests the message limits by calling the validator directly, and the composer launch by running a
 * shell script in place of xdg-email. The fixture makes its own temporary directory the whole
 * PATH, so a launch finds the script a test installed there or nothing at all. The script writes
 * its arguments to a file beside it and exits with a chosen status; the tests read that file, or
 * the error code, once show_share_sheet has returned.
 */
#include "sharing/native_sharing/share_sheet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zorvex::sharing::native_sharing {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(ShareMessage, LimitsCountCharactersAndRefuseBlankOrNul) {
  struct Case {
    std::string title;
    std::string text;
    bool valid;
  };
  using namespace std::string_literals;
  // Each limit is tried at its last accepted and first refused length. The four-byte character
  // shows that characters are counted, not bytes.
  for (const auto& c : std::initializer_list<Case>{
           {repeat("a", 240), "t", true},
           {repeat("a", 241), "t", false},
           {repeat("\xF0\x9F\x93\xBA", 240), "t", true},  // 960 bytes, 240 characters
           {repeat("\xF0\x9F\x93\xBA", 241), "t", false},
           {"T", repeat("b", 6400), true},
           {"T", repeat("b", 6401), false},
           {"   ", "t", false},
           {"\xE2\x80\x83\xC2\xA0", "t", false},  // Unicode spaces only
           {"T", "\t\n ", false},
           {"T", "a\0b"s, false},
           {"T\0"s, "t", false},
           {"", "t", false},
       }) {
    EXPECT_EQ(bool(validate_share_message(c.title, c.text)), c.valid) << c.title.size() << "/" << c.text.size();
    if (!c.valid) {
      EXPECT_EQ(validate_share_message(c.title, c.text).error().code, "share-message-invalid");
    }
  }
}

// A stand-in for xdg-email on PATH that records its arguments, one per line, and exits with a
// chosen status.
class ShareSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    directory_ = std::filesystem::temp_directory_path() / ("share_sheet_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", directory_.c_str(), 1);  // the system's own xdg-email stays out of reach
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(directory_);
  }
  void install(int status) {
    const auto script = directory_ / "xdg-email";
    // The stream is a temporary, so the script is written out and closed when this statement ends;
    // Linux refuses to execute a file that is still open for writing. The `>` empties the record
    // on each run, so a second launch leaves only its own arguments.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record().string()
                          << "'\nexit " << status << "\n";
    chmod(script.c_str(), 0755);
  }
  std::filesystem::path record() const { return directory_ / "arguments"; }
  std::string recorded() const {
    std::ifstream in(record());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::filesystem::path directory_;
  std::string saved_path_;
};

TEST_F(ShareSheet, TheComposerGetsTitleTextAndTheAttachment) {
  install(0);
  ASSERT_TRUE(show_share_sheet("Zorvex", "Get it: https://x.example/get", std::nullopt));
  EXPECT_EQ(recorded(), "--utf8\n--subject\nZorvex\n--body\nGet it: https://x.example/get\n");
  // The leading dashes must arrive unchanged as the one argument after --body.
  ASSERT_TRUE(show_share_sheet("Zorvex", "-- a text that looks like an option", std::filesystem::path("/opt/z/zorvex")));
  EXPECT_EQ(recorded(), "--utf8\n--subject\nZorvex\n--body\n-- a text that looks like an option\n--attach\n/opt/z/zorvex\n");
}

TEST_F(ShareSheet, NoComposerIsNoTargetAndOtherFailuresAreUnavailable) {
  auto missing = show_share_sheet("T", "t", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "share-no-target");
  // Status 3 is how xdg-email reports that a tool it requires was not found, so it gives the same
  // error as a missing xdg-email.
  install(3);
  auto none = show_share_sheet("T", "t", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "share-no-target");
  install(1);
  auto failed = show_share_sheet("T", "t", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "share-unavailable");
}

}  // namespace
}  // namespace zorvex::sharing::native_sharing
