// The nearby download's HTTP handler: one request per connection, read with bounded size and
// time, answered with the download page, the program file (with byte ranges) or the installed
// report under the share code; every other path is refused, and paths that look like guesses of
// the code are counted against the peer. Nothing it serves is named by the request: the one file
// is the share's `ServedFile`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sharing/nearby_download/nearby_owner.h"

namespace zorvex::sharing::nearby_download {

enum class DeviceKind : std::uint8_t { Android, Apple, Windows, Other };

// From the first 512 bytes of the User-Agent; case-sensitive tests, first match wins.
DeviceKind device_kind_from_user_agent(std::string_view user_agent);

// "&", "<", ">" and the double quote as entities; the apostrophe is left as it is.
std::string escape_html(std::string_view text);

// 1 to 19 ASCII digits within the 64-bit range; none otherwise.
std::optional<std::uint64_t> parse_range_number(std::string_view text);

// The head every answer carries, with `extra` header lines before the blank line.
std::string build_response_head(std::string_view status, std::string_view type, std::uint64_t length,
                                std::string_view extra);

// The byte range a file request gets: status 200, 206 or 416, the first and last byte.
struct FileRange {
  int status = 200;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive; meaningless for an empty file
};
FileRange choose_file_range(std::uint64_t size, const std::optional<std::string>& range,
                            const std::optional<std::string>& if_range, std::string_view entity_tag);

// Answers one request on the blocking socket `fd` (owned: always closed at the end). `peer` is
// the client's address as text; the counters of the share are raised as the request asks.
void serve_nearby_connection(int fd, const std::string& code, const ServedFile& file, ShareCounters& counters,
                             const std::string& peer);

}  // namespace zorvex::sharing::nearby_download
