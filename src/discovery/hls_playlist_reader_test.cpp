/*
 * Checks the playlist reader by feeding it short playlists written in place and comparing what it
 * returns with fixed values. The helpers turn a result into a plain string, either an error code
 * or a resolved address, so most cases are one comparison. The small tests take one tag or rule at
 * a time, and also call the attribute list and byte range parsers directly. The last test runs the
 * reader over a folder of sample playlists and pins the outcome of some of them.
 */
#include "discovery/hls_playlist_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace zorvex::discovery {
namespace {

// Parsed once and kept for the whole run, so the returned reference stays valid. Relative names in
// the playlists resolve under its folder, so "seg1.ts" becomes ".../live/seg1.ts".
const Url& base_url() {
  static const Url base = *parse_url("https://media.example/live/index.m3u8");
  return base;
}

Result<HlsPlaylist> read(std::string_view text) { return parse_hls_manifest(text, base_url()); }

// Success is reported as "ok", which lets one table or comparison cover accepted and refused
// playlists alike.
std::string error_of(std::string_view text) {
  const auto playlist = read(text);
  return playlist ? "ok" : playlist.error().code;
}

// "none" cannot be mistaken for an address here, because the expected addresses are absolute.
std::string href_or_none(const std::optional<Url>& url) { return url ? url->href() : "none"; }

TEST(HlsPlaylistReader, HeaderAndLineSplitting) {
  // Byte order marks, a blank line and leading spaces may precede the header, and words may follow
  // it. The expected address below has no carriage return, so "\r\n" must be removed as a whole.
  const auto playlist =
      read("\xef\xbb\xbf\xef\xbb\xbf\n  #EXTM3U trailing words\r\n#EXTINF:10,\r\nseg1.ts\r\n");
  ASSERT_TRUE(playlist.has_value());
  EXPECT_EQ(playlist->segment->url.href(), "https://media.example/live/seg1.ts");
  EXPECT_EQ(error_of("#EXTINF:10,\nseg.ts\n"), "manifest-invalid");
  EXPECT_EQ(error_of(""), "manifest-invalid");
  // A header with nothing after it is well formed, so the failure is the missing variant or
  // segment and not a malformed playlist.
  EXPECT_EQ(error_of("#EXTM3U\n"), "format-unverified");
  // A lone carriage return does not end a line, so the URI is part of the EXTINF line.
  EXPECT_EQ(error_of("#EXTM3U\r#EXTINF:10,\rseg.ts"), "format-unverified");
}

TEST(HlsPlaylistReader, Durations) {
  // The number ends at the first comma, and blanks around it are refused while a plus sign or
  // exponent is accepted. The tiny value is the smallest positive double and still counts as above
  // 0; 1e999 is beyond the range of a double and fails.
  const std::pair<const char*, const char*> cases[] = {
      {"10,", "ok"},
      {"9.009,title, with comma", "ok"},
      {"10", "ok"},
      {"+1e1,", "ok"},
      {"4.9406564584124654e-324,", "ok"},
      {" 10,", "manifest-invalid"},
      {"10 ,", "manifest-invalid"},
      {"0,", "manifest-invalid"},
      {"-1,", "manifest-invalid"},
      {"inf,", "manifest-invalid"},
      {"nan,", "manifest-invalid"},
      {"1e999,", "manifest-invalid"},
      {",", "manifest-invalid"},
      {"ten,", "manifest-invalid"},
  };
  for (const auto& [duration, expected] : cases) {
    SCOPED_TRACE(duration);
    EXPECT_EQ(error_of(std::string("#EXTM3U\n#EXTINF:") + duration + "\nseg.ts\n"), expected);
  }
}

TEST(HlsPlaylistReader, LastSegmentWithContinuedByteRanges) {
  // The first range covers bytes 0 to 999, so the next one, 500 bytes without an offset, runs from
  // 1000 to 1499. The segments before them show that the last one wins.
  auto playlist = read(
      "#EXTM3U\n#EXTINF:4,\na.ts\n#EXTINF:4,\nb.ts\n"
      "#EXT-X-BYTERANGE:1000@0\n#EXTINF:4,\nmain.ts\n"
      "#EXT-X-BYTERANGE:500\n#EXTINF:4,\nmain.ts\n");
  ASSERT_TRUE(playlist.has_value());
  EXPECT_EQ(playlist->segment->url.href(), "https://media.example/live/main.ts");
  EXPECT_EQ(playlist->segment->range, (HlsByteRange{1000, 1499}));

  // A range without an offset continues the previous one only on the same resource; here the
  // address changes from main.ts to other.ts.
  EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-BYTERANGE:1000@0\n#EXTINF:4,\nmain.ts\n"
                     "#EXT-X-BYTERANGE:500\n#EXTINF:4,\nother.ts\n"),
            "range-invalid");
  // A segment without a byte range leaves no position to continue from, even when the next segment
  // names the same resource.
  EXPECT_EQ(error_of("#EXTM3U\n#EXTINF:4,\nmain.ts\n#EXT-X-BYTERANGE:500\n#EXTINF:4,\nmain.ts\n"),
            "range-invalid");
  // Length 1 at the largest offset ends at that offset and leaves nothing to continue from.
  EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-BYTERANGE:1@18446744073709551615\n#EXTINF:4,\nm.ts\n"), "ok");
  // The first range ends at the largest 64-bit value, so a following start would be one past what
  // the type can hold.
  EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-BYTERANGE:1@18446744073709551615\n#EXTINF:4,\nm.ts\n"
                     "#EXT-X-BYTERANGE:1\n#EXTINF:4,\nm.ts\n"),
            "range-invalid");
}

TEST(HlsPlaylistReader, ByteRangeForms) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The end is inclusive, offset + length - 1: "10@5" covers 5 to 14, and length 1 gives a start
  // equal to its end.
  EXPECT_EQ(parse_byte_range("1000@0", std::nullopt).value(), (HlsByteRange{0, 999}));
  EXPECT_EQ(parse_byte_range("+10@+5", std::nullopt).value(), (HlsByteRange{5, 14}));
  EXPECT_EQ(parse_byte_range("500", 1000).value(), (HlsByteRange{1000, 1499}));
  EXPECT_EQ(parse_byte_range("1@18446744073709551615", std::nullopt).value(),
            (HlsByteRange{max, max}));
  // "10" fails because no continuation is passed. "2@18446744073709551615" would end one past the
  // maximum, and 18446744073709551616 is itself one too large.
  for (const char* bad : {"0@0", "10@5@1", "10", "10@", "@5", "-1@0", " 10@0",
                          "2@18446744073709551615", "18446744073709551616@0", "1e3@0", ""}) {
    SCOPED_TRACE(bad);
    const auto range = parse_byte_range(bad, std::nullopt);
    // ASSERT leaves the test at once, so error() is not called on a result that holds a range.
    ASSERT_FALSE(range.has_value());
    EXPECT_EQ(range.error().code, "range-invalid");
  }
}

TEST(HlsPlaylistReader, AttributeLists) {
  // The quotes keep the comma inside CODECS from splitting the item, and the blank after the
  // separating comma does not become part of the next name.
  const auto attributes =
      parse_attribute_list(R"(CODECS="avc1.4d401f,mp4a.40.2", BANDWIDTH=800000)");
  ASSERT_TRUE(attributes.has_value());
  EXPECT_EQ(attributes->size(), 2u);
  EXPECT_EQ(attributes->at("CODECS"), "avc1.4d401f,mp4a.40.2");
  EXPECT_EQ(attributes->at("BANDWIDTH"), "800000");
  // The first "=" separates name from value, so a later one belongs to the value. Blanks after the
  // closing quote are dropped, while those inside the quotes are kept.
  EXPECT_EQ(parse_attribute_list(R"(URI="a=b"  )")->at("URI"), "a=b");
  EXPECT_EQ(parse_attribute_list(R"(NAME=" spaced ")")->at("NAME"), " spaced ");
  for (const char* bad : {"A=1,", "", "A=1,A=2", R"(A="open)", "A=1,B", ",A=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_attribute_list(bad).error().code, "manifest-invalid");
  }
}

TEST(HlsPlaylistReader, VariantChoice) {
  // The variant without CODECS comes first and the best one last, so neither playlist order nor
  // "first usable" can give the expected answer by chance.
  const std::string three =
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000\nnone.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1200000,CODECS=\"avc1.64001f\"\nhigh.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=600000,CODECS=\"avc1.42e01e, mp4a.40.2\"\nlow.m3u8\n";
  EXPECT_EQ(href_or_none(read(three)->variant_url), "https://media.example/live/low.m3u8");
  std::string hevc = three;
  // With H.265 declared, the low variant drops out. The high one then wins at 1200000 over the
  // undeclared one at 800000, because declared codecs rank before bandwidth.
  hevc.replace(hevc.find("avc1.42e01e"), 11, "hvc1.1.6.L9");
  EXPECT_EQ(href_or_none(read(hevc)->variant_url), "https://media.example/live/high.m3u8");
  // A missing BANDWIDTH and an unreadable one rank the same, so playlist order decides.
  EXPECT_EQ(href_or_none(read("#EXTM3U\n#EXT-X-STREAM-INF:A=1\nfirst.m3u8\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=x\nsecond.m3u8\n")
                             ->variant_url),
            "https://media.example/live/first.m3u8");
  // Undeclared codecs are tolerated, but a declared unsupported one makes the variant unusable,
  // and no segment is left to fall back on.
  EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-STREAM-INF:CODECS=\"hev1.1\"\nonly.m3u8\n"),
            "format-unverified");
  EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n"), "manifest-invalid");
  EXPECT_EQ(error_of("#EXTM3U\nstray.m3u8\n"), "manifest-invalid");
}

TEST(HlsPlaylistReader, AudioRenditions) {
  // Puts the given media tags in front of a single variant that asks for audio group "aac".
  const auto with = [](const std::string& media) {
    return read("#EXTM3U\n" + media + "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"aac\"\nv.m3u8\n");
  };
  const std::string first = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",URI=\"en.m3u8\"\n";
  const std::string second_default =
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",DEFAULT=YES,URI=\"fr.m3u8\"\n";
  const std::string second = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",URI=\"de.m3u8\"\n";
  // DEFAULT=YES beats an earlier rendition; without it, the first of the group is taken.
  EXPECT_EQ(href_or_none(with(first + second_default)->audio_url),
            "https://media.example/live/fr.m3u8");
  EXPECT_EQ(href_or_none(with(first + second)->audio_url), "https://media.example/live/en.m3u8");
  // A declared rendition without a URI is no error: the group exists but has no playlist of its
  // own to fetch.
  EXPECT_EQ(href_or_none(with("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\"\n")->audio_url), "none");
  // Neither entry counts as a declaration: the first has the right type but another group, the
  // second the right group but another type.
  const auto undeclared = with(
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"other\",URI=\"x.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"aac\",URI=\"s.m3u8\"\n");
  EXPECT_EQ(undeclared.error().code, "external-audio-unverified");
  // Renditions may follow the variant.
  EXPECT_EQ(href_or_none(read("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv.m3u8\n"
                              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"late.m3u8\"\n")
                             ->audio_url),
            "https://media.example/live/late.m3u8");
}

TEST(HlsPlaylistReader, KeysAndInitMaps) {
  EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n"), "drm-unverified");
  // A missing METHOD is treated like an unknown method, not like a malformed tag.
  EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-KEY:URI=\"k\"\n"), "drm-unverified");
  EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"com.vendor.drm\"\n"),
            "drm-unverified");
  EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n"), "manifest-invalid");
  EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-MAP:BYTERANGE=\"10@0\"\n"), "manifest-invalid");
  // An init section has no previous range to continue, so its BYTERANGE needs an offset.
  EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"10\"\n"), "range-invalid");

  // The key in force is taken separately for map and segment: init1 is read under k1, and the
  // later k2 applies to the segment without changing the map. "720@0" becomes 0 to 719.
  const auto playlist = read(
      "#EXTM3U\n#EXT-X-MAP:URI=\"init0.mp4\"\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",KEYFORMAT=\"identity\"\n"
      "#EXT-X-MAP:URI=\"init1.mp4\",BYTERANGE=\"720@0\"\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:4,\ns1.m4s\n");
  ASSERT_TRUE(playlist.has_value());
  const auto& segment = *playlist->segment;
  EXPECT_EQ(href_or_none(segment.key_url), "https://media.example/live/k2");
  ASSERT_TRUE(segment.init_map.has_value());
  EXPECT_EQ(segment.init_map->url.href(), "https://media.example/live/init1.mp4");
  EXPECT_EQ(segment.init_map->range, (HlsByteRange{0, 719}));
  EXPECT_EQ(href_or_none(segment.init_map->key_url), "https://media.example/live/k1");

  const auto cleared = read(
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:4,\na.ts\n"
      "#EXT-X-KEY:METHOD=NONE\n#EXTINF:4,\nb.ts\n");
  EXPECT_FALSE(cleared->segment->key_url.has_value());
}

TEST(HlsPlaylistReader, UriLimits) {
  const std::string at_limit(kHlsUriLimit, 'a');
  // The limit is inclusive: 16384 characters pass and one more fails.
  EXPECT_EQ(error_of("#EXTM3U\n#EXTINF:4,\n" + at_limit + "\n"), "ok");
  EXPECT_EQ(error_of("#EXTM3U\n#EXTINF:4,\n" + at_limit + "a\n"), "resource-url-invalid");
  // The URI is checked when the tag is read, although no variant refers to this rendition.
  EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"\"\n"),
            "resource-url-invalid");
  EXPECT_EQ(error_of("#EXTM3U\n#EXTINF:4,\nhttps://[::1\n"), "resource-url-invalid");
  EXPECT_EQ(read("#EXTM3U\n#EXTINF:4,\n//cdn.example/x.ts\n")->segment->url.href(),
            "https://cdn.example/x.ts");
}

std::string summary(const Result<HlsPlaylist>& playlist) {
  if (!playlist) return playlist.error().code;
  const auto relative = [](std::string text) {
    const std::string base = "https://media.example/live/";
    return text.starts_with(base) ? text.substr(base.size()) : text;
  };
  std::string out = "variant=" + relative(href_or_none(playlist->variant_url)) +
                    " audio=" + relative(href_or_none(playlist->audio_url));
  if (const auto& segment = playlist->segment) {
    out += " segment=" + relative(segment->url.href());
    if (segment->range) {
      out += " range=" + std::to_string(segment->range->start) + "-" +
             std::to_string(segment->range->end);
    }
    if (segment->init_map) out += " map=" + relative(segment->init_map->url.href());
    if (segment->key_url) out += " key";
  }
  return out;
}

// Every real playlist of the test data reduces to a variant or a segment, or ends with one of
// the reader's codes; the outcomes of a representative few are pinned (checked by reading them).
TEST(HlsPlaylistReader, RealPlaylists) {
  // Without the sample folder the test is skipped, not failed.
  if (!std::filesystem::is_directory(ZORVEX_SHARED_DATA_DIR)) GTEST_SKIP() << "shared test data not found";
  const std::set<std::string> codes = {"manifest-invalid",          "range-invalid",
                                       "resource-url-invalid",      "drm-unverified",
                                       "external-audio-unverified", "format-unverified"};
  const std::map<std::string, std::string> pinned = {
      {"m3u8-parser/empty.m3u8", "manifest-invalid"},
      // A comment line before "#EXTM3U".
      {"m3u8-parser/master.m3u8", "manifest-invalid"},
      {"m3u8-parser/extinf.m3u8", "manifest-invalid"},
      // A byte range without offset on another resource than the previous range's.
      {"m3u8-parser/byteRange.m3u8", "range-invalid"},
      // "avc1" without a profile is not a supported codec entry; only I-frame variants.
      {"grafov-m3u8/master-with-closed-captions-eq-none.m3u8", "format-unverified"},
      {"m3u8-parser/iFramePlaylist.m3u8", "format-unverified"},
      {"m3u8-parser/alternateAudio.m3u8", "variant=lo/prog_index.m3u8 audio=eng/prog_index.m3u8"},
      {"hls.js/aac-playlist.m3u8", "variant=none audio=none segment=seg96000-03198022.aac"},
      {"m3u8-parser/fmp4.m3u8",
       "variant=none audio=none segment=main.mp4 range=5667230-11528806 map=main.mp4"},
      {"grafov-m3u8/widevine-bitrate.m3u8", "variant=none audio=none segment=01-3088.ts key"},
  };
  std::size_t files = 0, pinned_seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(ZORVEX_SHARED_DATA_DIR) / "hls")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".m3u8") continue;
    ++files;
    // The key is the last folder and the file name, however deep the file lies, and the pinned
    // names must use that form.
    const auto name =
        entry.path().parent_path().filename().string() + "/" + entry.path().filename().string();
    SCOPED_TRACE(name);
    // Binary mode keeps the line endings as they are in the file, since they matter to the reader.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto playlist = read(text.str());
    if (playlist) {
      EXPECT_TRUE(playlist->segment || playlist->variant_url);
    } else {
      EXPECT_TRUE(codes.contains(playlist.error().code)) << playlist.error().code;
    }
    if (const auto expected = pinned.find(name); expected != pinned.end()) {
      ++pinned_seen;
      EXPECT_EQ(summary(playlist), expected->second);
    }
  }
  // These two checks keep the loop from passing on an incomplete data set: too few files, or a
  // pinned file that was not met, fail the test.
  EXPECT_GE(files, 80u);
  EXPECT_EQ(pinned_seen, pinned.size());
}

}  // namespace
}  // namespace zorvex::discovery
