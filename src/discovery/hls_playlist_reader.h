// The HLS playlist reader: a pure function from one playlist's text (and the address it was
// fetched from) to the few facts the media probe follows a stream down with: the variant to
// follow, the audio rendition that goes with it, and the last media segment with its byte
// range, init section and key. It is not a general HLS model: it understands only the tags
// below and stops with a short code wherever a stream cannot be verified, because the probe
// shows that code as the reason of its verdict. No input or output; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "discovery/url.h"

namespace zorvex::discovery {

// A URI line or "URI" attribute has 1 to this many bytes ("resource-url-invalid" otherwise).
inline constexpr std::size_t kHlsUriLimit = 16384;

struct HlsByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive; start <= end
  friend bool operator==(const HlsByteRange&, const HlsByteRange&) = default;
};

struct HlsInitMap {
  std::optional<HlsByteRange> range;
  Url url;
  std::optional<Url> key_url;  // the AES-128 key in force when the map was read
};

struct HlsSegment {
  std::optional<HlsByteRange> range;
  Url url;
  std::optional<HlsInitMap> init_map;  // the map in force at the segment's URI line
  std::optional<Url> key_url;          // the AES-128 key in force at that line
};

// At least one of `segment` and `variant_url` is present.
struct HlsPlaylist {
  std::optional<HlsSegment> segment;  // the last media segment
  std::optional<Url> variant_url;     // the chosen variant: declared H.264/AAC first, then
                                      // the lowest bandwidth, ties in playlist order
  std::optional<Url> audio_url;       // the chosen variant's audio rendition playlist
};

// Attribute names to values; names are unique and compared exactly.
using HlsAttributes = std::map<std::string, std::string, std::less<>>;

// Reads one playlist. `text` should be UTF-8 (other bytes are carried, never decoded);
// `base` is the final address the playlist came from. Errors, the first met ends the read:
// "manifest-invalid" (no "#EXTM3U" first; a malformed attribute list; a duration that is not
// a finite number above 0; an AES-128 key or a map without "URI"; a URI line after neither
// "#EXTINF:" nor "#EXT-X-STREAM-INF:"; stream info pending at the end), "range-invalid",
// "resource-url-invalid", "drm-unverified" (a key method other than NONE and AES-128, or a
// key format other than "identity"), "external-audio-unverified" (the chosen variant's audio
// group is not declared), "format-unverified" (neither a usable variant nor a segment).
Result<HlsPlaylist> parse_hls_manifest(std::string_view text, const Url& base);

// The text after a tag's colon: comma-separated NAME=VALUE items, quotes protecting commas.
// Errors: "manifest-invalid" (an item without "=", a repeated name, an open quote, an empty
// item such as a trailing comma's).
Result<HlsAttributes> parse_attribute_list(std::string_view text);

// "LENGTH[@OFFSET]"; without an offset the range continues at `continuation`. Errors:
// "range-invalid" (not numbers, length 0, two "@", no offset and no continuation, overflow).
Result<HlsByteRange> parse_byte_range(std::string_view text,
                                      std::optional<std::uint64_t> continuation);

}  // namespace zorvex::discovery
