/*
 * Builds small MP4 boxes, codec configuration records and audio headers byte by byte, hands them
 * to the codec inspection and compares the code that comes back, with "ok" for success. The
 * builders nest: a configuration record goes into a sample entry, the entry into a track, and
 * tracks laid end to end form the payload of a "moov" box. Many cases change one detail of an
 * otherwise accepted input, which ties the expected code to that detail. A second group has ffmpeg
 * write real files and is skipped where ffmpeg does not run.
 */
#include "archives/archive_provider_probe/provider_codecs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "archives/archive_provider_contract/provider_test_support.h"

namespace zorvex::archives {
namespace {

using testing::code_of;
using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// MP4 integers are big-endian, so 16 becomes 00 00 00 10.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// The size counts its own 8 header bytes, so an empty payload gives a size of 8. `type` must have
// exactly four characters, or the size no longer matches the bytes written.
Bytes box(std::string_view type, const Bytes& payload) {
  return concat({be32(static_cast<std::uint32_t>(payload.size() + 8)), text_bytes(type), payload});
}

// Puts the two-byte big-endian length in front of the unit, as an avcC record stores its parameter
// sets.
Bytes parameter_set(const Bytes& unit) {
  return concat({{static_cast<std::uint8_t>(unit.size() >> 8), static_cast<std::uint8_t>(unit.size())}, unit});
}

// An avcC record: one sequence parameter set of id 0 per entry of `sps_ids` (as RBSP bytes),
// then picture parameter sets, then `tail`.
Bytes avcc(std::uint8_t profile, const std::vector<Bytes>& sps_rbsp, const std::vector<Bytes>& pps_rbsp,
           const Bytes& tail = {}) {
  // Version, profile, compatibility and level, then 0xFF: six reserved ones and a length size of 4
  // stored as 3. The last byte has three reserved ones above a five-bit count, so at most 31
  // sequence sets fit.
  Bytes out{1, profile, 0x00, 30, 0xFF, static_cast<std::uint8_t>(0xE0 | sps_rbsp.size())};
  for (const auto& rbsp : sps_rbsp) {
    // 0x67 marks a sequence parameter set; the profile, compatibility and level after it repeat
    // those of the record. With profile 77 and kId0 the set is 67 4D 00 1E 80, stored with length
    // 5.
    const auto set = parameter_set(concat({{0x67, profile, 0x00, 30}, rbsp}));
    out.insert(out.end(), set.begin(), set.end());
  }
  // This count takes the whole byte, without the reserved bits of the sequence set count.
  out.push_back(static_cast<std::uint8_t>(pps_rbsp.size()));
  for (const auto& rbsp : pps_rbsp) {
    const auto set = parameter_set(concat({{0x68}, rbsp}));
    out.insert(out.end(), set.begin(), set.end());
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// ue(0) is the bit "1"; ue(1) is "010".
const Bytes kId0{0x80};
const Bytes kPps0On0{0xC0};  // id 0, sequence set 0
// 0xA0 is 1 010 0000, read as ue(0) then ue(1); 0xC0 above starts with 1 1, which is ue(0) twice.
const Bytes kPps0On1{0xA0};  // id 0, sequence set 1

// The 78 bytes are the fixed fields of a video sample entry, and child boxes start right after
// them. The child is an avcC box whatever `type` says, so a case can change the entry type alone.
Bytes video_entry(std::string_view type, const Bytes& config) {
  Bytes fields(78, 0);
  fields[7] = 1;   // data reference index
  fields[25] = 64;  // width
  fields[27] = 48;  // height
  return box(type, concat({fields, box("avcC", config)}));
}

// Three descriptors, one inside the other, with tags 3, 4 and 5. They are built from the inside
// out because each length covers what it encloses: for kAacLc the lengths are 2, then 13 + 4 = 17,
// then 3 + 19 = 22. One length byte is enough below 128, where the high bit would announce
// another.
Bytes esds(std::uint8_t object_type, const Bytes& audio_config) {
  const Bytes decoder_specific = concat({{5, static_cast<std::uint8_t>(audio_config.size())}, audio_config});
  Bytes decoder{4, static_cast<std::uint8_t>(13 + decoder_specific.size()), object_type, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  decoder.insert(decoder.end(), decoder_specific.begin(), decoder_specific.end());
  Bytes stream{3, static_cast<std::uint8_t>(3 + decoder.size()), 0, 1, 0};
  stream.insert(stream.end(), decoder.begin(), decoder.end());
  // The four leading zeros are the version and flags of the box; the "flags not zero" case changes
  // the last of them.
  return concat({{0, 0, 0, 0}, stream});
}

Bytes audio_entry(std::string_view type, const Bytes& esds_payload) {
  Bytes fields(28, 0);
  fields[7] = 1;    // data reference index
  fields[17] = 2;   // channels
  fields[25] = 0xAC;  // sample rate
  return box(type, concat({fields, box("esds", esds_payload)}));
}

Bytes track(std::string_view handler, const Bytes& entry) {
  Bytes hdlr(12, 0);
  // The handler type sits after four bytes of version and flags and four more zero bytes. It may
  // have at most four characters, since the copy would otherwise run past the 12 bytes.
  std::copy(handler.begin(), handler.end(), hdlr.begin() + 8);
  // The entry count is 1 even when `entry` is empty, as it is for the "text" track below.
  const Bytes stsd = concat({{0, 0, 0, 0}, be32(1), entry});
  return box("trak", box("mdia", concat({box("hdlr", hdlr), box("minf", box("stbl", box("stsd", stsd)))})));
}

// The bits are 00010 0100 0010 000: object type 2, frequency index 4, channel configuration 2 and
// three clear flags.
const Bytes kAacLc{0x12, 0x10};  // object type 2, 44.1 kHz, two channels

std::string mp4_code(std::initializer_list<Bytes> tracks) { return code_of(inspect_mp4_codecs(concat(tracks))); }

TEST(Mp4Codecs, BoxHeaders) {
  EXPECT_EQ(code_of(parse_box_header(Bytes{0, 0, 0, 0, 'f', 'r', 'e', 'e'})), "public-archive-container-unverified");
  EXPECT_EQ(code_of(parse_box_header(Bytes{0, 0, 0, 7, 'f', 'r', 'e', 'e'})), "public-archive-container-unverified");
  EXPECT_EQ(code_of(parse_box_header(Bytes{0, 0, 0, 8, 'f', 'r', 'e'})), "public-archive-container-unverified");
  // A 32-bit size of 1 says that the real size follows the type in 64 bits. The header then takes
  // 16 bytes, so 16 is the smallest size such a box can have.
  const Bytes extended{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 16};
  const auto header = parse_box_header(extended);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->header_length, 16);
  EXPECT_EQ(header->size, 16u);
  // An extended box without payload fills a list; a trailing fragment does not.
  EXPECT_EQ(mp4_code({extended, track("vide", video_entry("avc1", avcc(77, {kId0}, {kPps0On0})))}), "ok");
  EXPECT_EQ(mp4_code({track("vide", video_entry("avc1", avcc(77, {kId0}, {kPps0On0}))), Bytes{0, 0}}),
            "public-archive-container-unverified");

  const auto moov = box("moov", box("free", {}));
  EXPECT_EQ(code_of(check_moov_box(moov, 8, moov.size())), "ok");
  EXPECT_EQ(code_of(check_moov_box(moov, 8, moov.size() + 1)), "public-archive-container-changed");
  // The type and size still match here; only the header length differs from that of the box
  // located before.
  EXPECT_EQ(code_of(check_moov_box(moov, 16, moov.size())), "public-archive-container-changed");
  EXPECT_EQ(code_of(check_moov_box(box("mdat", {}), 8, 8)), "public-archive-container-changed");
}

TEST(Mp4Codecs, TracksAndSampleEntries) {
  const auto video = track("vide", video_entry("avc1", avcc(77, {kId0}, {kPps0On0})));
  const auto audio = track("soun", audio_entry("mp4a", esds(0x40, kAacLc)));
  const auto report = inspect_mp4_codecs(concat({video, audio, track("text", {})}));
  ASSERT_TRUE(report) << report.error().code;
  EXPECT_EQ(report->video_codec, "h264");
  EXPECT_EQ(report->audio_codec, "aac");
  EXPECT_EQ(mp4_code({audio}), "public-archive-video-codec-unverified");
  // The entry carries a valid avcC record, so only its type can cause the refusal.
  EXPECT_EQ(mp4_code({track("vide", video_entry("hvc1", avcc(77, {kId0}, {kPps0On0})))}),
            "public-archive-video-codec-unsupported");
  EXPECT_EQ(mp4_code({video, track("soun", audio_entry("ac-3", esds(0x40, kAacLc)))}),
            "public-archive-audio-codec-unsupported");
  // One track more than the limit of 32, each of them acceptable by itself.
  std::vector<Bytes> many(33, video);
  Bytes thirty_three;
  for (const auto& t : many) thirty_three.insert(thirty_three.end(), t.begin(), t.end());
  EXPECT_EQ(code_of(inspect_mp4_codecs(thirty_three)), "public-archive-inspection-limit");
}

TEST(Mp4Codecs, AvcConfigurationRecords) {
  // Chroma format and two bit depths with their reserved bits set and value bits zero, then a
  // count of no extension sets. The cases accept these bytes after profile 100 and refuse them
  // after 77.
  const Bytes high_extension{0xFC, 0xF8, 0xF8, 0x00};
  // In the escape cases, the 3 after two zeros is an emulation prevention byte: 80 00 00 03 01
  // reads as 80 00 00 01, while a set ending on the 3 is refused. 0xFE leaves 2 in the low two
  // bits, a length size of 3, which the format does not allow.
  const struct {
    const char* name;
    Bytes record;
    std::string code;
  } cases[] = {
      {"main", avcc(77, {kId0}, {kPps0On0}), "ok"},
      {"two sequence sets with one id", avcc(77, {kId0, kId0}, {kPps0On0}), "public-archive-codec-unverified"},
      {"picture set on an unread id", avcc(77, {kId0}, {kPps0On1}), "public-archive-codec-unverified"},
      {"high ends after its picture sets", avcc(100, {kId0}, {kPps0On0}), "ok"},
      {"high with its extension", avcc(100, {kId0}, {kPps0On0}, high_extension), "ok"},
      {"main with four extra bytes", avcc(77, {kId0}, {kPps0On0}, high_extension), "public-archive-codec-unverified"},
      {"no picture set", avcc(77, {kId0}, {}), "public-archive-codec-unverified"},
      {"escaped byte at the end", avcc(77, {Bytes{0x80, 0, 0, 3}}, {kPps0On0}), "public-archive-codec-unverified"},
      {"escape kept apart", avcc(77, {Bytes{0x80, 0, 0, 3, 1}}, {kPps0On0}), "ok"},
      {"version 2", [] { auto r = avcc(77, {kId0}, {kPps0On0}); r[0] = 2; return r; }(), "public-archive-codec-unverified"},
      {"length size 3", [] { auto r = avcc(77, {kId0}, {kPps0On0}); r[4] = 0xFE; return r; }(),
       "public-archive-codec-unverified"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mp4_code({track("vide", video_entry("avc1", c.record))}), c.code) << c.name;
  }
}

TEST(Mp4Codecs, AacConfigurations) {
  // The HE bytes read 00101 0110 0010 0011 00010: object type 5, frequency index 6, two channels,
  // extension index 3 and core type 2, which is LC. 0x0A starts with object type 1, and 0x16 0x90
  // holds the reserved index 13.
  const struct {
    const char* name;
    Bytes esds_payload;
    std::string code;
  } cases[] = {
      {"lc", esds(0x40, kAacLc), "ok"},
      {"he with an lc core", esds(0x40, {0x2B, 0x11, 0x88, 0x00}), "ok"},
      {"mpeg-1 audio", esds(0x6B, kAacLc), "public-archive-audio-codec-unsupported"},
      {"main profile", esds(0x40, {0x0A, 0x10}), "public-archive-audio-codec-unsupported"},
      {"no channel configuration", esds(0x40, {0x12, 0x00}), "public-archive-codec-unverified"},
      {"extension flag", esds(0x40, {0x12, 0x11}), "public-archive-codec-unverified"},
      {"frequency index 13", esds(0x40, {0x16, 0x90}), "public-archive-codec-unverified"},
      {"flags not zero", [] { auto e = esds(0x40, kAacLc); e[3] = 1; return e; }(), "public-archive-codec-unverified"},
      {"one byte config", esds(0x40, {0x12}), "public-archive-codec-unverified"},
  };
  // Audio alone would end in "public-archive-video-codec-unverified", so a valid video track goes
  // with each case and leaves the audio to decide the code.
  const auto video = track("vide", video_entry("avc1", avcc(77, {kId0}, {kPps0On0})));
  for (const auto& c : cases) {
    EXPECT_EQ(mp4_code({video, track("soun", audio_entry("mp4a", c.esds_payload))}), c.code) << c.name;
  }
}

// The fields after the channel count are little-endian: 80 BB 00 00 is 48000. Without a mapping
// the block is 19 bytes long, and the family is the last of them.
Bytes opus_head(std::uint8_t channels, std::uint8_t family, const Bytes& mapping = {}) {
  return concat({text_bytes("OpusHead"), {1, channels, 0, 0, 0x80, 0xBB, 0, 0, 0, 0, family}, mapping});
}

// Three Vorbis headers packed as in a WebM codec private block. The leading 2 is the packet count
// less one, then come the sizes of the first two packets, 30 and 16; the setup header has no size
// and takes the rest.
Bytes vorbis_block(std::size_t identification_size = 30) {
  Bytes identification = concat({{1}, text_bytes("vorbis"), {0, 0, 0, 0, 2, 0x44, 0xAC, 0, 0}, Bytes(12, 0), {0xB8, 1}});
  // A size of 31 adds a zero byte after the framing byte and is recorded in the size byte too, so
  // the block stays consistent while the header has the wrong length.
  identification.resize(identification_size, 0);
  const Bytes comment = concat({{3}, text_bytes("vorbis"), {0, 0, 0, 0}, {0, 0, 0, 0}, {1}});
  const Bytes setup = concat({{5}, text_bytes("vorbis"), {0}});
  return concat({{2, static_cast<std::uint8_t>(identification.size()), static_cast<std::uint8_t>(comment.size())},
                 identification, comment, setup});
}

TEST(WebmCodecs, AudioHeaders) {
  EXPECT_EQ(code_of(check_opus_head(opus_head(2, 0))), "ok");
  EXPECT_EQ(code_of(check_opus_head(opus_head(3, 0))), "public-archive-codec-unverified");
  // Two streams, one of them coupled, decode to three channels numbered 0 to 2, so a mapping to 3
  // is out of range. The 255 in the next case is in range because it stands for a silent channel.
  EXPECT_EQ(code_of(check_opus_head(concat({opus_head(2, 1), {2, 1, 0, 3}}))), "public-archive-codec-unverified");
  EXPECT_EQ(code_of(check_opus_head(concat({opus_head(2, 1), {2, 1, 0, 255}}))), "ok");
  EXPECT_EQ(code_of(check_vorbis_private(vorbis_block())), "ok");
  EXPECT_EQ(code_of(check_vorbis_private(vorbis_block(31))), "public-archive-codec-unverified");
  auto no_framing = vorbis_block();
  // Skips the three leading size bytes to reach the last byte of the identification header, which
  // holds the framing bit.
  no_framing[3 + 29] = 0;
  EXPECT_EQ(code_of(check_vorbis_private(no_framing)), "public-archive-codec-unverified");
}

// Media written by Debian's ffmpeg at test time.
class GeneratedMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which is removed whole at the end.
    directory_ = std::filesystem::temp_directory_path() / ("provider_codecs_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    available_ = std::system("ffmpeg -version > /dev/null 2>&1") == 0;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(directory_); }

  void SetUp() override {
    if (!available_) GTEST_SKIP() << "ffmpeg is not installed: the generated media cases need it";
  }

  // `arguments` reaches the shell unquoted so that it splits into separate options. The check is
  // EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
  // command the function still returns whatever the file holds.
  static Bytes generate(const std::string& name, const std::string& arguments) {
    const auto path = directory_ / name;
    const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10 "
                                "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -pix_fmt yuv420p " + arguments + " '" +
                                path.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  // Walks the top-level boxes as the media inspection does, then checks the "moov" box.
  static Result<CodecReport> inspect_mp4_file(const Bytes& file) {
    std::size_t at = 0;
    while (at < file.size()) {
      // 16 bytes cover both header forms; near the end of the file the slice is shorter.
      auto header = parse_box_header(MediaBytes(file).subspan(at, std::min<std::size_t>(16, file.size() - at)));
      if (!header) return std::unexpected(header.error());
      if (std::string_view(header->type.data(), 4) == "moov") {
        auto payload = check_moov_box(MediaBytes(file).subspan(at, header->size), header->header_length, header->size);
        if (!payload) return std::unexpected(payload.error());
        return inspect_mp4_codecs(*payload);
      }
      // The size includes the header, so this lands on the next box. parse_box_header refuses a
      // size of 0, which would keep the walk in place.
      at += header->size;
    }
    return fail("no moov");
  }

  // Static because GoogleTest makes a new fixture object for each test, while the directory and
  // the ffmpeg check are set up once for the suite.
  static inline std::filesystem::path directory_;
  static inline bool available_ = false;
};

TEST_F(GeneratedMedia, Mp4Files) {
  const auto report = inspect_mp4_file(generate("a.mp4", "-c:v libx264 -profile:v main -c:a aac"));
  ASSERT_TRUE(report) << report.error().code;
  EXPECT_EQ(report->video_codec, "h264");
  EXPECT_EQ(report->audio_codec, "aac");
  // faststart puts "moov" ahead of the media data, whereas the file above has it behind, so the
  // walk is tried with both orders.
  const auto high = inspect_mp4_file(generate("high.mp4", "-c:v libx264 -profile:v high -an -movflags +faststart"));
  ASSERT_TRUE(high) << high.error().code;
  EXPECT_FALSE(high->audio_codec);
  EXPECT_EQ(code_of(inspect_mp4_file(generate("mpeg4.mp4", "-c:v mpeg4 -an"))), "public-archive-video-codec-unsupported");
  EXPECT_EQ(code_of(inspect_mp4_file(generate("audio.mp4", "-vn -c:a aac"))), "public-archive-video-codec-unverified");
  EXPECT_EQ(code_of(inspect_mp4_file(generate("mp3.mp4", "-c:v libx264 -c:a libmp3lame"))),
            "public-archive-audio-codec-unsupported");
}

TEST_F(GeneratedMedia, WebmFiles) {
  const auto vp9 = generate("a.webm", "-c:v libvpx-vp9 -c:a libopus");
  const auto report = inspect_webm_codecs(vp9);
  ASSERT_TRUE(report) << report.error().code;
  EXPECT_EQ(report->video_codec, "vp9");
  EXPECT_EQ(report->audio_codec, "opus");
  const auto vp8 = inspect_webm_codecs(generate("b.webm", "-c:v libvpx -c:a libvorbis"));
  ASSERT_TRUE(vp8) << vp8.error().code;
  EXPECT_EQ(vp8->video_codec, "vp8");
  EXPECT_EQ(vp8->audio_codec, "vorbis");
  // WebM allows this pair of codecs, but the .mkv name makes ffmpeg write plain Matroska, so the
  // container alone is refused.
  EXPECT_EQ(code_of(inspect_webm_codecs(generate("c.mkv", "-c:v libvpx -c:a libopus"))),
            "public-archive-container-unverified");
  // A probe of the first bytes ends inside the first cluster: the tracks are still read. One
  // that ends inside the tracks is not enough.
  const std::string cluster_id{'\x1F', '\x43', '\xB6', '\x75'};
  const std::string text(vp9.begin(), vp9.end());
  const auto cluster = text.find(cluster_id);
  ASSERT_NE(cluster, std::string::npos);
  EXPECT_EQ(code_of(inspect_webm_codecs(MediaBytes(vp9).first(cluster + 40))), "ok");
  const std::string tracks_id{'\x16', '\x54', '\xAE', '\x6B'};
  const auto tracks = text.find(tracks_id);
  ASSERT_NE(tracks, std::string::npos);
  EXPECT_EQ(code_of(inspect_webm_codecs(MediaBytes(vp9).first(tracks + 20))), "public-archive-codec-unverified");
}

}  // namespace
}  // namespace zorvex::archives
