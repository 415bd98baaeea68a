// The M3U playlist of a playlist account, read into its acquired channels, the guide address its
// header names and the count of skipped entries. Strict about the frame (header, encoding, line
// length and control characters, the guide address) and lenient about single entries: an entry
// without a usable "#EXTINF" line, title or address is skipped and counted. Entries with the
// same identity merge into one channel with up to 15 alternate addresses. Runs on the blocking
// pool and asks the request's admission and the deadline once per line.
//
// This is not the reader of free channel sources' playlists: its rules are the account's own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/account_channels.h"
#include "accounts/account_http.h"
#include "accounts/secret_fragments.h"
#include "common/error.h"
#include "common/sensitive_string.h"
#include "database/storage_cell.h"

namespace zorvex::accounts {

inline constexpr std::size_t kPlaylistLineLimit = 16384;
inline constexpr std::size_t kPlaylistChannelLimit = 100000;

struct PlaylistCatalog {
  std::vector<AcquiredChannel> channels;     // 1 to 100,000, in order of first appearance
  std::optional<SensitiveString> guide_url;  // normalised; may carry credentials
  std::uint64_t skipped = 0;
};

struct PlaylistInput {
  std::string_view bytes;
  std::string_view account_id;
  std::string_view origin;  // the account's stored origin
  const SecretFragments& fragments;
};

// Errors: "account-playlist-encoding-invalid" (not UTF-8), "account-playlist-invalid" (no
// "#EXTM3U" header, a malformed header), "account-playlist-line-too-large" (a line above 16,384
// bytes or with a control character other than tab), "account-guide-reference-ambiguous" (both
// "x-tvg-url" and "url-tvg", or a list of guides), the address codes of the guide address,
// "account-catalog-too-large" (a channel beyond 100,000), "account-playlist-entry-invalid" (no
// channel at all), and the progress codes (`check_account_progress`).
Result<PlaylistCatalog> parse_m3u_playlist(const PlaylistInput& input, database::RequestAdmission& context,
                                           AccountClock::time_point deadline);

// Attribute names (ASCII lower-cased) to values; every attribute follows white space, a name is
// word characters and "-", a value is quoted or a run without white space and quotes. Errors:
// "account-playlist-invalid" (text that does not match, a repeated name).
Result<std::map<std::string, std::string>> parse_playlist_attributes(std::string_view text);

// The guide address of the header text after "#EXTM3U", checked against `origin`; absent
// without "x-tvg-url" and "url-tvg". Errors: the attribute codes, "account-guide-reference-ambiguous",
// the address codes.
Result<std::optional<SensitiveString>> find_playlist_guide_url(std::string_view header_rest, std::string_view origin);

enum class PlaylistIdentity : std::uint8_t { added, merged };

// Adds `channel` under its id, or merges its address into the channel already held under it
// (an address it already has changes nothing). Error: "account-playlist-identity-ambiguous"
// (the held channel has 15 alternates already).
Result<PlaylistIdentity> check_playlist_identity(std::vector<AcquiredChannel>& channels,
                                                 std::unordered_map<std::string, std::size_t>& index,
                                                 AcquiredChannel channel);

}  // namespace zorvex::accounts
