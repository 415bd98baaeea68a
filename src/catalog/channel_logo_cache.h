// The channel logo cache: the public logo list parsed into a lookup table, the choice of one
// logo for a channel's provider id, the address and image checks every logo passes, and the
// on-disk cache under the data directory ("channel-logo-cache-v1": "directory.json", the list
// as downloaded, and one "<sha256 of the address>.img" file per image, at most 128 of them).
//
// Parsing and choosing are pure; the cache functions block on file I/O (run them on the blocking
// pool). Concurrent cache writers each rename a whole temporary file over the target, so readers
// see an old or a new file, never a partial one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace zorvex::catalog {

inline constexpr std::string_view kLogoCacheDirectoryName = "channel-logo-cache-v1";
inline constexpr std::string_view kLogoDirectoryFileName = "directory.json";
inline constexpr std::size_t kLogoDirectoryByteLimit = 12582912;
inline constexpr std::size_t kLogoDirectoryRowLimit = 100000;
inline constexpr std::size_t kLogoImageByteLimit = 262144;
inline constexpr std::uint64_t kLogoPixelLimit = 262144;
// An image write leaves at most this many image files (the new one included).
inline constexpr std::size_t kLogoCacheImageLimit = 128;
// A cache directory with more entries than this is not written to (nor fully listed).
inline constexpr std::size_t kLogoCacheEntryLimit = 1024;

// One accepted row of the logo list.
struct Logo {
  std::string channel;
  std::optional<std::string> feed;
  std::vector<std::string> tags;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string format;  // "JPEG" or "PNG"
  std::string url;     // passes check_logo_destination
};

// Channel name -> its accepted rows in list order, at most 32 per channel.
using LogoDirectory = std::unordered_map<std::string, std::vector<Logo>>;

// The logo list text: a JSON array of rows, each an object or an array of the row's members
// (channel, feed, in_use, width, height, format, url, tags), other members skipped; rows that read
// but break a rule of a usable logo are dropped. Errors: "channel-logo-directory-limit" (over
// kLogoDirectoryByteLimit bytes or kLogoDirectoryRowLimit rows), "channel-logo-directory-invalid"
// (not a JSON array, or a row that does not read: a missing or mistyped member, a repeated one).
Result<LogoDirectory> parse_logo_directory(std::string_view text);

// The logo for a provider id ("channel" or "channel@feed"): rows of the asked feed or without a
// feed (only without one when none is asked), then the smallest of (feed mismatch, tagged
// "black", |width-512| + |height-256|, url bytes), the earliest on a tie. Nothing when the id is
// unusable or no row fits.
std::optional<Logo> find_channel_logo(const LogoDirectory& directory, std::string_view provider_id);

// https only, 8 to 4096 bytes, no white space or control character, a host, no explicit port,
// user information or fragment. Success: the canonical address. Error:
// "channel-logo-destination-refused".
Result<std::string> check_logo_destination(std::string_view address);

// "image/png" for a row of format "PNG", else "image/jpeg".
std::string_view logo_media_type(const Logo& logo);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The image's own size after the byte limit and the image structure check. Errors:
// "channel-logo-byte-limit", the image check's codes, "channel-logo-dimensions-refused"
// (over kLogoPixelLimit pixels).
Result<ImageSize> check_logo_image(std::string_view bytes, std::string_view media_type);

// The cache directory under the data directory, created when missing. Errors:
// "storage-link-refused" (a link on the way), "channel-logo-cache".
Result<std::filesystem::path> channel_logo_cache_dir(const std::filesystem::path& data_directory);

// The file name of the image at `url`: 64 lower-case hex digits of its SHA-256, then ".img".
std::string logo_image_file_name(std::string_view url);

// A regular file of at most `limit` bytes with no link on its path, read whole; nothing
// otherwise (a cache miss).
std::optional<std::string> read_logo_cache_file(const std::filesystem::path& path, std::size_t limit);

// Replaces `destination` through a temporary file in its directory. Errors: "storage-link-refused",
// "channel-logo-cache".
Result<void> write_cached_logo(const std::filesystem::path& destination, std::string_view bytes);

// The image write: when the directory holds at most kLogoCacheEntryLimit entries, deletes the
// oldest image files (by last write) until kLogoCacheImageLimit - 1 remain, then writes the
// image. Best effort: true when the image was written.
bool store_cached_logo(const std::filesystem::path& cache_directory, std::string_view url, std::string_view bytes);

}  // namespace zorvex::catalog
