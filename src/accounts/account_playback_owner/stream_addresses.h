// Which upstream address a live account start plays, whether it may offer the other container
// of the channel as an alternate, the media hint the player gets, and the per-account memory of
// the container (".ts" or ".m3u8") that last delivered media, so the next start leads with it.
// The memory is process-wide, never written to disk; its mutex is held for one lookup or
// insertion. Everything else is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zorvex::accounts {

// "ts", "m3u8" or none, from the address's path (ASCII case folded).
std::optional<std::string> stream_extension(std::string_view address);

// "hls", "mpegts" (also for a last path segment of digits only) or none, for live addresses.
std::optional<std::string> media_hint_for_address(std::string_view address);

// "mpegts" for "ts", "hls" for "m3u8", "file" for every other on-demand extension.
std::string vod_media_hint(std::string_view extension);

std::optional<std::string> remembered_extension(std::string_view account_id);
// Remembers the address's extension for the account; an address without one changes nothing.
void record_working_extension(std::string_view account_id, std::string_view address);

struct ChosenStream {
  std::string address;
  bool alternate_available = false;
};

// The first candidate, or its other container under "/live/" when the list holds it (the
// remembered container leads; `alternate` plays the other one).
ChosenStream choose_stream_address(const std::vector<std::string>& candidates,
                                   const std::optional<std::string>& remembered, bool alternate);

// A stored stream address, as the catalog's writer checked it with HTTP allowed
// (check_stream_url): at most 16,384 bytes without control characters and an absolute address
// ("account-media-invalid"), then http or https with a host, without user information or
// fragment ("account-media-https-required"). A query (a provider's token) is allowed.
Result<void> check_stored_media_address(std::string_view address);

}  // namespace zorvex::accounts
