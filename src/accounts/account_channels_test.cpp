// Channel identities: the digest is checked against values computed by an independent
// implementation of the length-prefixed feed, so a change of byte order, prefix width or field
// order shows here.
#include "accounts/account_channels.h"

#include <gtest/gtest.h>

namespace zorvex::accounts {
namespace {

constexpr std::string_view kIdentityAccount = "0123456789abcdef0123456789abcdef";

std::string account_identity(std::string_view kind, std::initializer_list<std::string_view> parts) {
  return playlist_channel_identity(kIdentityAccount, kind, std::span<const std::string_view>(parts.begin(), parts.size()));
}

TEST(AccountChannelIdentity, DigestOfLengthPrefixedFields) {
  const std::string prefix = "account-" + std::string(kIdentityAccount) + "-";
  EXPECT_EQ(account_identity(kXtreamIdentity, {"1234"}),
            prefix + "d85479e97f5ed0421bd6c026d839eb2e867f44ff0fb080d147e3ab0dcdf88f5b");
  EXPECT_EQ(account_identity(kPlaylistMetadataIdentity, {"AB", "C"}),
            prefix + "700901a69605a2086c7096ca9b80c48668ee6dc00e7ebb900bbc7f42c0907a21");
  // An empty category is a field of length zero, not a missing one.
  EXPECT_EQ(account_identity(kPlaylistMetadataIdentity, {"News", ""}),
            prefix + "e96ba199286a26dcbbb58dc81d804421a043538a0e184a13fdf647296af8ba4c");
  EXPECT_NE(account_identity(kPlaylistMetadataIdentity, {"News", ""}), account_identity(kPlaylistMetadataIdentity, {"News"}));
}

TEST(AccountChannelIdentity, BytesCannotMoveBetweenFieldsOrAccounts) {
  EXPECT_NE(account_identity(kPlaylistMetadataIdentity, {"AB", "C"}), account_identity(kPlaylistMetadataIdentity, {"A", "BC"}));
  EXPECT_NE(account_identity(kPlaylistProviderIdentity, {"x"}), account_identity(kPlaylistMetadataIdentity, {"x"}));
  const std::string_view parts[] = {"1234"};
  const std::string other = playlist_channel_identity("fedcba9876543210fedcba9876543210", kXtreamIdentity, parts);
  EXPECT_NE(other, account_identity(kXtreamIdentity, {"1234"}));
  EXPECT_EQ(other.rfind("account-fedcba9876543210fedcba9876543210-", 0), 0u);
}

}  // namespace
}  // namespace zorvex::accounts
