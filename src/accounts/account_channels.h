// An account's live channels as the provider readers deliver them, before the account media
// store keeps them: the same record for both account kinds, and the identity that keeps a
// channel's id stable from one acquisition to the next (the channel preferences are keyed by it).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sensitive_string.h"

namespace zorvex::accounts {

// One live channel of one account. The stream addresses carry the account's credentials for
// player_api accounts, so they are sensitive strings.
struct AcquiredChannel {
  std::string id;        // playlist_channel_identity(...): "account-<account id>-<64 hex digits>"
  std::string name;      // trimmed, passed validate_display_text
  std::string category;  // may be empty (player_api); "Uncategorised" for an unusable group
  SensitiveString url;   // normalized stream address that passed the address policy
  std::vector<SensitiveString> alternates;  // further addresses, in order of arrival
  std::optional<std::string> provider_id;   // player_api stream id, or the playlist's tvg-id
  std::optional<std::string> epg_id;        // player_api epg_channel_id, or the playlist's tvg-id

  friend bool operator==(const AcquiredChannel&, const AcquiredChannel&) = default;
};

// Alternates one channel keeps at most, by kind of account.
inline constexpr std::size_t kPlaylistChannelAlternates = 15;
inline constexpr std::size_t kXtreamChannelAlternates = 1;

// Identity kind labels: the first argument of every identity.
inline constexpr std::string_view kXtreamIdentity = "xtream";                        // stream id
inline constexpr std::string_view kPlaylistProviderIdentity = "playlist-provider";   // tvg-id[, name, category]
inline constexpr std::string_view kPlaylistMetadataIdentity = "playlist-metadata";   // name, category

// "account-", the account id, "-" and the SHA-256 over the account id, the kind label and each
// part, every field fed as its byte length (unsigned 64-bit little-endian) then its bytes. The
// length prefix keeps bytes from moving between parts unnoticed ("AB"+"C" differs from
// "A"+"BC"); an empty part is a field of length zero. Pure.
std::string playlist_channel_identity(std::string_view account_id, std::string_view kind_label,
                                      std::span<const std::string_view> parts);

}  // namespace zorvex::accounts
