// Data protection: what one entropy seals opens only under that entropy and key, whole.
#include "common/data_protection.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace zorvex::protection {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(DataProtection, OpensOnlyUnderTheSameEntropyKeyAndBytes) {
  const auto dir = std::filesystem::temp_directory_path() / ("zorvex-protect-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto key = dir / "sub" / "data-protection.key";
  const auto entropy = bytes("binding");
  const auto secret = bytes("https://user:pass@example/stream");
  auto blob = protect(key, entropy, secret);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), secret.size() + kBlobOverhead);
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  // Two seals of the same bytes differ (fresh nonce); both open.
  auto again = protect(key, entropy, secret);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(unprotect(key, entropy, *blob), secret);
  EXPECT_EQ(unprotect(key, entropy, *again), secret);

  auto flipped = *blob;
  flipped[flipped.size() / 2] ^= 1;
  auto other_version = *blob;
  other_version[0] = 2;
  const std::vector<std::vector<std::uint8_t>> refused = {flipped, other_version,
                                                          std::vector<std::uint8_t>(blob->begin(), blob->end() - 1),
                                                          std::vector<std::uint8_t>(kBlobOverhead - 1, 1)};
  for (const auto& bad : refused) EXPECT_FALSE(unprotect(key, entropy, bad));
  EXPECT_FALSE(unprotect(key, bytes("bindinG"), *blob));
  // Another key (another user's file) cannot open it, and opening never creates a key.
  EXPECT_FALSE(unprotect(dir / "other.key", entropy, *blob));
  EXPECT_FALSE(std::filesystem::exists(dir / "other.key"));
  ASSERT_TRUE(protect(dir / "other.key", entropy, secret));
  EXPECT_FALSE(unprotect(dir / "other.key", entropy, *blob));
  std::filesystem::remove_all(dir);
}

TEST(DataProtection, WipeZeroesTheWholeAllocation) {
  std::vector<std::uint8_t> buffer(10, 0xAB);
  buffer.reserve(64);
  const std::uint8_t* data = buffer.data();
  wipe(buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.data(), data);
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(data[i], 0) << i;
}

}  // namespace
}  // namespace zorvex::protection
