/*
 * Derives a channel's id by feeding the account id, kind label and parts, in that order, through
 * one SHA-256, then appends the digest in hex to the readable account id.
 */
#include "accounts/account_channels.h"

#include <array>
#include <cstdint>

#include "common/hex.h"
#include "common/sha256.h"

namespace zorvex::accounts {
namespace {

void add_field(Sha256& digest, std::string_view field) {
  std::array<std::uint8_t, 8> length{};
  auto size = static_cast<std::uint64_t>(field.size());
  // Emits the low byte first on every host: a size of 300 gives 2c 01 and six zero bytes.
  for (auto& byte : length) {
    byte = static_cast<std::uint8_t>(size & 0xffU);
    size >>= 8U;
  }
  digest.add(length.data(), length.size());
  digest.add(field);
}

}  // namespace

std::string playlist_channel_identity(std::string_view account_id, std::string_view kind_label,
                                      std::span<const std::string_view> parts) {
  Sha256 digest;
  add_field(digest, account_id);
  add_field(digest, kind_label);
  for (const std::string_view part : parts) add_field(digest, part);
  const Sha256Digest bytes = digest.finish();
  std::string id = "account-";
  id.append(account_id).append("-").append(lower_hex(bytes));
  return id;
}

}  // namespace zorvex::accounts
