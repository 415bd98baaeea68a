/*
 * Checks the normalizer with a table of spellings, then with two inputs the table cannot carry.
 */
#include "discovery/media_extension.h"

#include <gtest/gtest.h>

namespace zorvex::discovery {
namespace {

TEST(MediaExtension, AcceptedAndRefusedValues) {
  // The second column is what value_or yields, so one comparison serves accepted and refused rows
  // alike.
  const std::pair<const char*, const char*> cases[] = {
      {"MP4", "mp4"},   {"M3u8", "m3u8"}, {"TS", "ts"},   {"mkv", "mkv"},
      {"webm", "webm"}, {"mpeg", "mpeg"}, {"FLV", "flv"}, {".mp4", ""},
      {" mp4", ""},     {"mp4 ", ""},     {"mpeg4", ""},  {"", ""},
      {"wmv", ""},      {"3gp", ""},      {"m2ts", ""},   {"mp\xc3\xa4", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(normalize_media_extension(std::string(input)).value_or(""), expected);
  }
  // An absent input needs its own check, because the loop builds a string for each row.
  EXPECT_FALSE(normalize_media_extension(std::nullopt).has_value());
  // A NUL after an accepted name is a further character, not an end.
  EXPECT_FALSE(normalize_media_extension(std::string("mp4\0", 4)).has_value());
}

}  // namespace
}  // namespace zorvex::discovery
