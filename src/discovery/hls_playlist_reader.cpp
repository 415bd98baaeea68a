/*
 * Reads an HLS playlist in one pass and reduces it to one variant to follow, the last media
 * segment, or both. `parse_hls_manifest` checks the header and feeds trimmed, non-empty lines to
 * `PlaylistReader`. Tags leave state behind, and the next URI line uses it to become a variant or
 * a segment. `finish` must come after the last line, since the variant choice and the audio group
 * lookup need the whole playlist. The first error stops the reading.
 */
#include "discovery/hls_playlist_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "discovery/text_scan.h"

namespace zorvex::discovery {

namespace {

// Also stands for "unknown" as a bandwidth and marks a range end that has no next byte.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// A decimal number with optional sign, fraction and exponent that is finite and above 0.
bool is_positive_duration(std::string_view text) {
  // `std::from_chars` takes no leading plus, so one is removed here. A second sign is refused, or
  // "+-5" would reach the parser as "-5".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return false;
  }
  if (text.empty()) return false;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // A subnormal value parses with a range report but is still a number above 0.
  const bool parsed = ec == std::errc{} ||
                      (ec == std::errc::result_out_of_range && value > 0 && std::isfinite(value));
  // The whole text must be used up, so "6s" fails. `from_chars` also accepts "inf" and "nan",
  // which the finite test turns away.
  return parsed && end == text.data() + text.size() && std::isfinite(value) && value > 0;
}

std::optional<std::string_view> attribute(const HlsAttributes& attributes, std::string_view name) {
  const auto found = attributes.find(name);
  if (found == attributes.end()) return std::nullopt;
  return std::string_view(found->second);
}

Result<Url> resolve_uri(std::string_view uri, const Url& base) {
  if (uri.empty() || uri.size() > kHlsUriLimit) return fail("resource-url-invalid");
  auto url = parse_url(uri, base);
  if (!url) return fail("resource-url-invalid", std::string(uri.substr(0, 256)));
  return url;
}

// A variant whose codecs did not rule it out, with the values `finish` sorts by.
struct HlsVariant {
  Url url;
  std::uint64_t bandwidth = kMaxU64;
  bool codecs_undeclared = false;
  std::optional<std::string> audio_group;
};

// The probe can only verify H.264 video and AAC audio.
bool codecs_supported(std::string_view codecs) {
  // Each entry between commas must match: "avc1.64001f,mp4a.40.2" passes, "avc1.64001f,ec-3"
  // fails. An empty entry, as after a trailing comma, fails too.
  std::size_t start = 0;
  for (;;) {
    const auto comma = codecs.find(',', start);
    const auto entry = trim_white_space(
        codecs.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!entry.starts_with("avc1.") && !entry.starts_with("avc3.") && !entry.starts_with("mp4a.")) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// Holds what earlier tags said until a URI line needs it. Stream info, duration and byte range
// apply to one URI; the key and the init map stay in force until another tag changes them.
class PlaylistReader {
 public:
  // Keeps a reference to `base`, which must outlive the reader.
  explicit PlaylistReader(const Url& base) : base_(base) {}

  Result<void> read_line(std::string_view line) {
    // The tags whose text after the colon is an attribute list.
    using TagReader = Result<void> (PlaylistReader::*)(HlsAttributes);
    static constexpr std::pair<std::string_view, TagReader> kAttributeTags[] = {
        {"#EXT-X-STREAM-INF:", &PlaylistReader::read_stream_info},
        {"#EXT-X-MEDIA:", &PlaylistReader::read_media},
        {"#EXT-X-KEY:", &PlaylistReader::read_key},
        {"#EXT-X-MAP:", &PlaylistReader::read_map},
    };
    for (const auto& [prefix, reader] : kAttributeTags) {
      if (!line.starts_with(prefix)) continue;
      auto attributes = parse_attribute_list(line.substr(prefix.size()));
      if (!attributes) return std::unexpected(attributes.error());
      return (this->*reader)(std::move(*attributes));
    }
    if (line.starts_with("#EXT-X-BYTERANGE:")) {
      // Kept as text, because a range without an offset can only be worked out once the URI line
      // names the resource.
      pending_byte_range_ = std::string(line.substr(17));
      return {};
    }
    if (line.starts_with("#EXTINF:")) return read_duration(line.substr(8));
    // Other tags and comments are skipped without touching the pending state, so they may stand
    // between a tag and its URI.
    if (line.starts_with('#')) return {};
    return read_uri_line(line);
  }

  Result<HlsPlaylist> finish() {
    if (pending_stream_info_) return fail("manifest-invalid", "stream info without a URI");
    // Variants with declared codecs come first, then the lowest bandwidth; the stable sort keeps
    // playlist order on ties. With 500000 undeclared, 2000000 declared and 800000 declared, the
    // 800000 one is chosen.
    std::stable_sort(candidates_.begin(), candidates_.end(), [](const auto& a, const auto& b) {
      return std::tie(a.codecs_undeclared, a.bandwidth) <
             std::tie(b.codecs_undeclared, b.bandwidth);
    });
    HlsPlaylist playlist;
    playlist.segment = std::move(last_segment_);
    if (!candidates_.empty()) {
      auto& chosen = candidates_.front();
      if (chosen.audio_group) {
        const auto group = audio_groups_.find(*chosen.audio_group);
        // Only the chosen variant's group is looked up, so a missing group on another variant does
        // no harm. The lookup waits until here because the media tag may follow the variant.
        if (group == audio_groups_.end())
          return fail("external-audio-unverified", *chosen.audio_group);
        // Empty when the group's rendition gave no URI.
        playlist.audio_url = group->second;
      }
      playlist.variant_url = std::move(chosen.url);
    }
    if (!playlist.segment && !playlist.variant_url) return fail("format-unverified");
    return playlist;
  }

 private:
  // Keys and maps cannot be read without their resource.
  Result<Url> required_uri(const HlsAttributes& attributes) const {
    const auto uri = attribute(attributes, "URI");
    if (!uri) return fail("manifest-invalid", "tag without URI");
    return resolve_uri(*uri, base_);
  }

  Result<void> read_stream_info(HlsAttributes attributes) {
    pending_stream_info_ = std::move(attributes);
    return {};
  }

  Result<void> read_media(HlsAttributes attributes) {
    const auto group = attribute(attributes, "GROUP-ID");
    // A missing TYPE compares unequal to "AUDIO", so such a tag is skipped, as is one without a
    // group.
    if (attribute(attributes, "TYPE") != "AUDIO" || !group) return {};
    std::optional<Url> url;
    if (const auto uri = attribute(attributes, "URI")) {
      auto resolved = resolve_uri(*uri, base_);
      if (!resolved) return std::unexpected(resolved.error());
      url = std::move(*resolved);
    }
    // A group ends with its last DEFAULT=YES rendition, or else its first one.
    if (attribute(attributes, "DEFAULT") == "YES") {
      // Overwrites whatever the group held, while `try_emplace` below never does. Renditions A, B
      // (default), C therefore leave B.
      audio_groups_.insert_or_assign(std::string(*group), std::move(url));
    } else {
      audio_groups_.try_emplace(std::string(*group), std::move(url));
    }
    return {};
  }

  Result<void> read_key(HlsAttributes attributes) {
    const auto method = attribute(attributes, "METHOD");
    // Ends encryption for the segments and maps that follow; those already stored keep their own
    // copy of the key address.
    if (method == "NONE") {
      key_url_.reset();
      return {};
    }
    // A missing METHOD also ends here, with an empty context.
    if (method != "AES-128") return fail("drm-unverified", std::string(method.value_or("")));
    if (const auto format = attribute(attributes, "KEYFORMAT"); format && *format != "identity") {
      return fail("drm-unverified", std::string(*format));
    }
    auto url = required_uri(attributes);
    if (!url) return std::unexpected(url.error());
    key_url_ = std::move(*url);
    return {};
  }

  Result<void> read_map(HlsAttributes attributes) {
    auto url = required_uri(attributes);
    if (!url) return std::unexpected(url.error());
    std::optional<HlsByteRange> range;
    if (const auto byte_range = attribute(attributes, "BYTERANGE")) {
      // No continuation is passed, so the range of a map must carry its own offset: "720@0" works,
      // "720" fails.
      auto parsed = parse_byte_range(*byte_range, std::nullopt);
      if (!parsed) return std::unexpected(parsed.error());
      range = *parsed;
    }
    // Takes the key in force at this tag. A later key tag changes the segments but not this map.
    init_map_ = HlsInitMap{range, std::move(*url), key_url_};
    return {};
  }

  Result<void> read_duration(std::string_view text) {
    // Only the part before the first comma is the duration; in "6.006,Title" the title is ignored.
    if (!is_positive_duration(text.substr(0, text.find(',')))) {
      return fail("manifest-invalid", "duration");
    }
    pending_duration_ = true;
    return {};
  }

  Result<void> read_uri_line(std::string_view line) {
    auto url = resolve_uri(line, base_);
    if (!url) return std::unexpected(url.error());
    // Pending stream info claims the URI first, even when a duration is pending as well.
    if (pending_stream_info_) return take_variant(std::move(*url));
    if (!pending_duration_) return fail("manifest-invalid", "URI line without EXTINF");
    return take_segment(std::move(*url));
  }

  Result<void> take_variant(Url url) {
    const auto info = std::move(*pending_stream_info_);
    // Cleared before the codec check, so a variant dropped below does not leave its info to claim
    // the next URI.
    pending_stream_info_.reset();
    const auto codecs = trim_white_space(attribute(info, "CODECS").value_or(""));
    // Unsupported variants are dropped without an error. If none remain and there is no segment,
    // `finish` fails with "format-unverified".
    if (!codecs.empty() && !codecs_supported(codecs)) return {};
    HlsVariant variant{std::move(url)};
    // A missing or unreadable bandwidth becomes the largest value, so it sorts last among its
    // peers.
    variant.bandwidth =
        parse_decimal_u64(attribute(info, "BANDWIDTH").value_or("")).value_or(kMaxU64);
    variant.codecs_undeclared = codecs.empty();
    if (const auto audio = attribute(info, "AUDIO")) variant.audio_group = std::string(*audio);
    candidates_.push_back(std::move(variant));
    return {};
  }

  Result<void> take_segment(Url url) {
    std::optional<HlsByteRange> range;
    // Taken before `url` is moved into the segment; it identifies the resource for range
    // continuation.
    const std::string serialized = url.href();
    if (pending_byte_range_) {
      std::optional<std::uint64_t> continuation;
      // A range without an offset may continue only on the resource of the segment just before. On
      // one URL, "1000@0" then "500" gives bytes 0 to 999, then 1000 to 1499.
      if (last_range_resource_ == serialized) continuation = continuation_offset_;
      auto parsed = parse_byte_range(*pending_byte_range_, continuation);
      if (!parsed) return std::unexpected(parsed.error());
      range = *parsed;
      // Adding 1 to this end would wrap to 0 and let the next range start over, so continuation is
      // cut off instead.
      if (parsed->end == kMaxU64) {
        last_range_resource_.reset();
      } else {
        last_range_resource_ = serialized;
        continuation_offset_ = parsed->end + 1;
      }
    } else {
      // A segment without a range breaks the chain, even if the next one names the same resource.
      last_range_resource_.reset();
    }
    // Each segment replaces the one before, so the last in the playlist remains.
    last_segment_ = HlsSegment{range, std::move(url), init_map_, key_url_};
    pending_byte_range_.reset();
    pending_duration_ = false;
    return {};
  }

  const Url& base_;
  std::optional<HlsAttributes> pending_stream_info_;
  std::optional<std::string> pending_byte_range_;
  bool pending_duration_ = false;
  std::optional<Url> key_url_;
  std::optional<HlsInitMap> init_map_;
  // The resource the next range may continue on; `continuation_offset_` has meaning only while
  // this is set.
  std::optional<std::string> last_range_resource_;
  std::uint64_t continuation_offset_ = 0;
  std::vector<HlsVariant> candidates_;
  // A present key with an empty value is a known group without a URI; an absent key is an unknown
  // group.
  std::map<std::string, std::optional<Url>, std::less<>> audio_groups_;
  std::optional<HlsSegment> last_segment_;
};

}  // namespace

Result<HlsAttributes> parse_attribute_list(std::string_view text) {
  std::vector<std::string_view> items;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Commas inside quotes do not split: `CODECS="a,b",BANDWIDTH=1` gives two items.
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == ',' && !quoted) {
      items.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quoted) return fail("manifest-invalid", "open quote");
  // The last item is added even when empty, so empty text or a trailing comma fails below for want
  // of an equals sign.
  items.push_back(text.substr(start));
  HlsAttributes attributes;
  for (const auto item : items) {
    // The first equals sign splits the item, so a value such as a URI query may contain more of
    // them.
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) return fail("manifest-invalid", "attribute without =");
    auto value = trim_white_space(item.substr(equals + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    const auto [at, inserted] =
        attributes.try_emplace(std::string(trim_white_space(item.substr(0, equals))), value);
    // `try_emplace` leaves the first value in place, and `at` points to it for the message.
    if (!inserted) return fail("manifest-invalid", "repeated attribute " + at->first);
  }
  return attributes;
}

Result<HlsByteRange> parse_byte_range(std::string_view text,
                                      std::optional<std::uint64_t> continuation) {
  const auto at = text.find('@');
  const auto length = parse_decimal_u64(text.substr(0, at));
  if (!length || *length == 0) return fail("range-invalid", std::string(text.substr(0, 64)));
  // An offset in the text replaces the continuation; without either, the range is refused.
  std::optional<std::uint64_t> offset = continuation;
  if (at != std::string_view::npos) {
    const auto offset_text = text.substr(at + 1);
    if (offset_text.find('@') != std::string_view::npos) return fail("range-invalid", "two @");
    offset = parse_decimal_u64(offset_text);
    if (!offset) return fail("range-invalid", std::string(text.substr(0, 64)));
  }
  if (!offset) return fail("range-invalid", "no offset to continue from");
  // Compared by subtraction so the check itself cannot overflow. It guards the inclusive end
  // below: "500@1000" becomes 1000 to 1499.
  if (*length - 1 > kMaxU64 - *offset) return fail("range-invalid", "range overflows");
  return HlsByteRange{*offset, *offset + (*length - 1)};
}

Result<HlsPlaylist> parse_hls_manifest(std::string_view text, const Url& base) {
  text = skip_byte_order_marks(text);
  // White space before the header is tolerated here, and the line loop trims it again.
  if (!trim_leading_white_space(text).starts_with("#EXTM3U")) {
    return fail("manifest-invalid", "no #EXTM3U");
  }
  PlaylistReader reader(base);
  while (!text.empty()) {
    const auto newline = text.find('\n');
    auto line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty()) continue;
    if (auto read = reader.read_line(line); !read) return std::unexpected(read.error());
  }
  return reader.finish();
}

}  // namespace zorvex::discovery
