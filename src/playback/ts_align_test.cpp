// Transport-stream alignment on small synthetic packets: table parsing, the choice of reference,
// the 10-second tolerance, wraparound at 2^33 and the bytes that must never change.
#include "playback/ts_align.h"
#include "playback/ts_test_packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvex::playback {
namespace {

using namespace ts_test;

// Reads the raw 33-bit PTS, which starts 9 bytes into a PES header: start code 3, stream id 1,
// length 2, flags 2, header length 1. Neither flags nor bounds are checked, so `packet` and `at`
// must name a header that pes() really wrote.
std::int64_t pts_of(const Bytes& buffer, std::size_t packet, std::size_t at = 4) {
  return get_timestamp(&buffer[packet * 188 + at + 9]);
}
// The DTS follows the 5-byte PTS. The value means something only for a header built with a DTS.
std::int64_t dts_of(const Bytes& buffer, std::size_t packet, std::size_t at = 4) {
  return get_timestamp(&buffer[packet * 188 + at + 14]);
}

// H.264 video on the lower PID and AAC audio above it, so video is the reference wherever this
// pair is used.
const std::vector<Stream> kAv = {{0x1B, 0x100}, {0x0F, 0x101}};

TEST(TsAlign, BuffersThatAreNotWholeSyncedPacketsStayUntouched) {
  // Three ways to fail: two whole packets with the first sync byte lost, 200 bytes (one packet
  // plus 12), and less than one packet. Filling with 0x47 leaves the length as the only reason to
  // refuse the last two.
  Bytes second_synced = join({pat(0x1000), pmt(0x1000, kAv)});
  second_synced[0] = 0x00;
  Bytes short_buffer = join({pat(0x1000)});
  short_buffer.resize(200, 0x47);
  Bytes tiny(100, 0x47);
  for (Bytes* buffer : {&second_synced, &short_buffer, &tiny}) {
    TsAlignState state;
    // With an entry already present, the size check below notices both a cleared state and an
    // added offset.
    state.offsets[0x101] = -9'000'000;
    const Bytes before = *buffer;
    align_transport_stream(state, *buffer);
    EXPECT_EQ(*buffer, before);
    EXPECT_EQ(state.offsets.size(), 1u);
  }
}

// Each row: video and audio first PTS, a stored audio offset before the call, and what must
// be stored and how far the audio moves.
TEST(TsAlign, OffsetsFollowTheTenSecondTolerance) {
  struct Case {
    std::string name;
    std::int64_t video, audio;
    std::optional<std::int64_t> stored_before, stored_after;
    std::int64_t audio_after;
  };
  // The needed offset is video minus audio, taken the short way round 2^33, and ten seconds are
  // 900,000 ticks. Row one needs 1,000,000 - 10,000,000 = -9,000,000, far over the limit, so it is
  // stored. With -9,000,000 stored, a need of -9,200,000 differs by only 200,000 and the old shift
  // stays, leaving the audio at 1,200,000. In the last row 5 - (2^33 - 5,000,000) becomes
  // +5,000,005 after adding 2^33.
  const std::vector<Case> cases = {
      {"nine seconds apart stores the shift", 1'000'000, 10'000'000, {}, -9'000'000, 1'000'000},
      {"five seconds apart changes nothing", 1'000'000, 1'450'000, {}, {}, 1'450'000},
      {"exactly ten seconds is within", 1'000'000, 1'900'000, {}, {}, 1'900'000},
      {"just over ten seconds shifts", 1'000'000, 1'900'001, {}, -900'001, 1'000'000},
      {"a close new need keeps the stored shift", 1'000'000, 10'200'000, -9'000'000, -9'000'000, 1'200'000},
      {"a need exactly ten seconds from the stored shift keeps it", 1'000'000, 10'900'000, -9'000'000, -9'000'000,
       1'900'000},
      {"streams back together drop the shift", 1'000'000, 1'100'000, -9'000'000, {}, 1'100'000},
      {"wrapped audio just below 2^33 is 20 ticks away", 10, kWrap - 10, {}, {}, kWrap - 10},
      {"audio ahead across the wrap moves back past it", kWrap - 100, 2'000'000, {}, -2'000'100,
       kWrap - 100},
      {"audio far behind wraps forward", 5, kWrap - 5'000'000, {}, 5'000'005, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding kWrap first keeps the value from going negative: video 10 gives 2^33 - 2990.
    const std::int64_t video_dts = (c.video + kWrap - 3000) % kWrap;
    // Packets 2, 3 and 4 are video, first audio and second audio; the second shows that later
    // headers get the same shift. In the row with audio at 2^33 - 10 the sum passes 2^33, and
    // put_timestamp drops the extra bit, writing 1910.
    Bytes buffer = join({pat(0x1000), pmt(0x1000, kAv), pes(0x100, c.video, video_dts), pes(0x101, c.audio),
                         pes(0x101, c.audio + 1920)});
    TsAlignState state;
    if (c.stored_before) state.offsets[0x101] = *c.stored_before;
    align_transport_stream(state, buffer);
    if (c.stored_after) {
      // ASSERT rather than EXPECT, since at() throws on a missing key.
      ASSERT_TRUE(state.offsets.contains(0x101));
      EXPECT_EQ(state.offsets.at(0x101), *c.stored_after);
    } else {
      EXPECT_FALSE(state.offsets.contains(0x101));
    }
    // The reference stream must never get an offset of its own.
    EXPECT_FALSE(state.offsets.contains(0x100));
    EXPECT_EQ(pts_of(buffer, 2), c.video);
    EXPECT_EQ(dts_of(buffer, 2), video_dts);
    EXPECT_EQ(pts_of(buffer, 3), c.audio_after);
    // This can differ from the stored offset by 2^33 when the audio crossed the wrap, so the
    // expected value is reduced again. C++ % keeps the sign of its left operand, hence the added
    // kWrap and second %.
    const std::int64_t shift = c.audio_after - c.audio;
    EXPECT_EQ(pts_of(buffer, 4), ((c.audio + 1920 + shift) % kWrap + kWrap) % kWrap);
  }
}

TEST(TsAlign, OnlyTimestampBitsChangeAndDtsFollowsItsFlag) {
  Bytes buffer = join({pat(0x1000), pmt(0x1000, kAv), pes(0x100, 1'000'000), pes(0x101, 10'000'000, 9'990'000),
                       pes(0x101, 10'001'920)});
  const Bytes before = buffer;
  TsAlignState state;
  align_transport_stream(state, buffer);
  EXPECT_EQ(pts_of(buffer, 3), 1'000'000);
  EXPECT_EQ(dts_of(buffer, 3), 990'000);
  EXPECT_EQ(pts_of(buffer, 4), 1'001'920);
  // A changed length must stop the test here, because the loops below index both buffers by the
  // same positions.
  ASSERT_EQ(buffer.size(), before.size());
  // The PTS-only header's bytes after its PTS are untouched (no DTS written where none is).
  const std::size_t pts_only = 4 * 188 + 4;
  // These five bytes are where a DTS would sit if the header had one.
  for (std::size_t i = pts_only + 14; i < pts_only + 19; ++i) EXPECT_EQ(buffer[i], before[i]) << i;
  // Outside the rewritten fields nothing moved; inside them prefix and marker bits stayed.
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    // With the header at offset 4, the PTS fills bytes 13 to 17 of the packet and the DTS bytes 18
    // to 22.
    const std::size_t packet = i / 188, at = i % 188;
    const bool pts_field = (packet == 3 || packet == 4) && at >= 13 && at < 18;
    const bool dts_field = packet == 3 && at >= 18 && at < 23;
    if (!pts_field && !dts_field) {
      EXPECT_EQ(buffer[i], before[i]) << i;
    } else if (at == 13 || at == 18) {
      // 0xF1 selects the 4-bit prefix and the marker bit; the three bits between them hold
      // timestamp bits 32 to 30 and may change.
      EXPECT_EQ(buffer[i] & 0xF1, before[i] & 0xF1) << i;
    } else if (at == 15 || at == 17 || at == 20 || at == 22) {
      // The third and fifth timestamp bytes end in a marker bit. The second and fourth carry
      // timestamp bits only, so nothing in them is fixed.
      EXPECT_EQ(buffer[i] & 1, before[i] & 1) << i;
    }
  }
}

TEST(TsAlign, ReferenceIsTheLowestVideoPid) {
  // PID 0x101 comes first both in the PMT and among the PES packets, so choosing by table order or
  // arrival would pick the wrong reference.
  const std::vector<Stream> two_videos = {{0x1B, 0x101}, {0x02, 0x100}};
  Bytes buffer = join({pat(0x1000), pmt(0x1000, two_videos), pes(0x101, 20'000'000), pes(0x100, 1'000'000)});
  TsAlignState state;
  align_transport_stream(state, buffer);
  EXPECT_EQ(state.offsets.at(0x101), -19'000'000);
  EXPECT_FALSE(state.offsets.contains(0x100));
  EXPECT_EQ(pts_of(buffer, 2), 1'000'000);
  EXPECT_EQ(pts_of(buffer, 3), 1'000'000);
}

// Buffers whose tables or headers do not qualify: the stored offset neither changes nor (for
// headers that do not fit) gets applied.
TEST(TsAlign, BuffersWithoutUsableTablesKeepTheStateAndStillApplyIt) {
  struct Case {
    std::string name;
    std::vector<Bytes> packets;
    std::size_t audio_packet;
    std::int64_t audio_after;
  };
  // Were the tables used, the audio would need 1,000,000 - 30,000,000 = -29,000,000, too far from
  // the stored -9,000,000 to keep it, and would land on 1,000,000. Landing on 21,000,000 proves
  // that the old shift was applied unchanged.
  const std::vector<Case> cases = {
      {"no tables: the stored shift still applies", {pes(0x100, 1'000'000), pes(0x101, 30'000'000)}, 1,
       21'000'000},
      {"a PMT before its PAT is ignored",
       {pmt(0x1000, kAv), pat(0x1000), pes(0x100, 1'000'000), pes(0x101, 30'000'000)}, 3, 21'000'000},
      {"a stream type of neither kind is not a reference",
       {pat(0x1000), pmt(0x1000, {{0x06, 0x100}, {0x0F, 0x101}}), pes(0x100, 1'000'000), pes(0x101, 30'000'000)},
       3, 21'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = join(c.packets);
    TsAlignState state;
    state.offsets[0x101] = -9'000'000;
    align_transport_stream(state, buffer);
    EXPECT_EQ(state.offsets.size(), 1u);
    EXPECT_EQ(state.offsets.at(0x101), -9'000'000);
    EXPECT_EQ(pts_of(buffer, c.audio_packet), c.audio_after);
  }
}

TEST(TsAlign, HeadersTooLateInThePacketAreNeitherReadNorRewritten) {
  // The late audio header would give a 29 s gap if it were read; the one at 174 still fits.
  Bytes buffer = join({pat(0x1000), pmt(0x1000, kAv), pes(0x101, 30'000'000, {}, 175), pes(0x100, 1'000'000),
                       pes(0x101, 10'000'000, 9'000'000, 169), pes(0x101, 10'000'000, 9'000'000, 170),
                       pes(0x101, 10'000'000, {}, 174)});
  const Bytes before = buffer;
  TsAlignState state;
  align_transport_stream(state, buffer);
  // Comes from packet 4, the first audio header whose PTS fits: 1,000,000 - 10,000,000.
  EXPECT_EQ(state.offsets.at(0x101), -9'000'000);
  EXPECT_TRUE(std::equal(buffer.begin() + 2 * 188, buffer.begin() + 3 * 188, before.begin() + 2 * 188));
  // A header with both timestamps takes 19 bytes, so 169 is the last offset that holds it: 169 +
  // 19 = 188.
  EXPECT_EQ(pts_of(buffer, 4, 169), 1'000'000);
  EXPECT_EQ(dts_of(buffer, 4, 169), 0);
  // At 170 the DTS would leave the packet: the PTS moves, the bytes after it do not.
  EXPECT_EQ(pts_of(buffer, 5, 170), 1'000'000);
  // Byte 184 is 170 + 14, where the DTS would begin; only four of its five bytes lie inside the
  // packet.
  EXPECT_TRUE(std::equal(buffer.begin() + 5 * 188 + 184, buffer.begin() + 6 * 188, before.begin() + 5 * 188 + 184));
  // A PTS alone needs 14 bytes, and 174 + 14 = 188 just fits.
  EXPECT_EQ(pts_of(buffer, 6, 174), 1'000'000);
}

}  // namespace
}  // namespace zorvex::playback
