/*
 * Rewrites the timestamps of MPEG transport-stream packets in place so that streams far from the
 * video's clock line up with it. One pass over the buffer learns the stream kinds from its tables,
 * a second finds each stream's first PTS, and a last one adds the offsets. The offsets live in the
 * caller's state, keyed by PID, and carry over to later buffers, even those without tables. Calls
 * for one stream must therefore share a state and not overlap.
 */
#include "playback/ts_align.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

namespace zorvex::playback {
namespace {

constexpr std::size_t kPacket = 188;
constexpr std::uint8_t kSync = 0x47;
constexpr std::int64_t kTolerance = 900'000;  // 10 s of the 90 kHz clock
// PTS and DTS are 33-bit counters that start again at zero after about 26.5 hours.
constexpr std::int64_t kWrap = std::int64_t{1} << 33;

enum class Kind { Video, Audio };

// Both kinds can be shifted, but only video can be the reference; types without a kind are left
// alone.
std::optional<Kind> stream_kind(std::uint8_t stream_type) {
  switch (stream_type) {
    case 0x01: case 0x02: case 0x10: case 0x1B: case 0x24: case 0x42: case 0xEA:
      return Kind::Video;
    case 0x03: case 0x04: case 0x0F: case 0x11: case 0x81: case 0x87:
      return Kind::Audio;
    default:
      return std::nullopt;
  }
}

// A view of one 188-byte packet; every read stays inside it.
struct Packet {
  std::uint8_t* b;

  bool synced() const { return b[0] == kSync; }
  bool unit_start() const { return (b[1] & 0x40) != 0; }
  // 13 bits over two bytes: 0x41 0x00 gives 0x100, the upper flag bits masked off.
  std::uint16_t pid() const { return static_cast<std::uint16_t>(((b[1] & 0x1F) << 8) | b[2]); }
  // Offset of the payload within the packet, or nothing when the packet carries none.
  std::optional<std::size_t> payload_start() const {
    const int control = (b[3] >> 4) & 3;
    if (control == 1) return 4;
    // 1 means payload only, 3 an adaptation field first. Its length byte may be at most 182, as
    // 182 + 5 = 187 is the last byte of the packet.
    if (control == 3 && b[4] <= 182) return std::size_t{b[4]} + 5;
    return std::nullopt;
  }
  // Offset of a PES header with a PTS whose 5 bytes (and flags) lie inside the packet.
  std::optional<std::size_t> pes_with_pts() const {
    const auto p = payload_start();
    // The PTS ends at offset 13 of the header, and 174 + 13 = 187.
    if (!p || *p > 174) return std::nullopt;  // the header and its PTS must fit the packet
    if (b[*p] != 0 || b[*p + 1] != 0 || b[*p + 2] != 1) return std::nullopt;
    if ((b[*p + 7] & 0x80) == 0) return std::nullopt;
    return p;
  }
};

std::int64_t read_timestamp(const std::uint8_t* t) {
  // The pieces hold 3 + 8 + 7 + 8 + 7 = 33 bits; the shifts drop the marker bits between them.
  return (std::int64_t{(t[0] >> 1) & 7} << 30) | (std::int64_t{t[1]} << 22) |
         (std::int64_t{t[2] >> 1} << 15) | (std::int64_t{t[3]} << 7) | (std::int64_t{t[4]} >> 1);
}

// Keeps the prefix nibble and the three marker bits; replaces the 33 timestamp bits.
void write_timestamp(std::uint8_t* t, std::int64_t value) {
  const auto v = static_cast<std::uint64_t>(value);
  t[0] = static_cast<std::uint8_t>((t[0] & 0xF1) | (((v >> 30) & 7) << 1));
  t[1] = static_cast<std::uint8_t>((v >> 22) & 0xFF);
  t[2] = static_cast<std::uint8_t>((t[2] & 0x01) | (((v >> 15) & 0x7F) << 1));
  t[3] = static_cast<std::uint8_t>((v >> 7) & 0xFF);
  t[4] = static_cast<std::uint8_t>((t[4] & 0x01) | ((v & 0x7F) << 1));
}

// The remainder keeps the sign in C++, so -1 needs the added 2^33 to become 2^33 - 1.
std::int64_t wrap33(std::int64_t v) { return ((v % kWrap) + kWrap) % kWrap; }

// The 33-bit difference read as signed, from -2^32 to 2^32 - 1.
std::int64_t signed_distance(std::int64_t reference, std::int64_t first) {
  // Across a wrap, reference 100 and first 2^33 - 100 give 200, not a huge negative number.
  const std::int64_t d = wrap33(reference - first);
  return d >= kWrap / 2 ? d - kWrap : d;
}

struct Tables {
  std::vector<std::uint16_t> pmt_pids;
  std::unordered_map<std::uint16_t, Kind> kinds;
};

// Reads only the part of a section inside this packet. A PMT counts only if a PAT earlier in the
// same buffer named its PID.
void read_section(Packet packet, Tables& tables) {
  const auto p = packet.payload_start();
  if (!p) return;
  // The pointer byte says how many bytes to skip before the section starts.
  const std::size_t s = *p + packet.b[*p] + 1;
  if (s > 185) return;
  const std::size_t section_length = (std::size_t{packet.b[s + 1] & 0x0Fu} << 8) | packet.b[s + 2];
  const std::size_t end = std::min(s + 3 + section_length, kPacket);
  if (end < 4) return;
  // Leaves out the four CRC bytes that end a section.
  const std::size_t usable_end = end - 4;
  const std::uint16_t pid = packet.pid();
  const std::uint8_t table_id = packet.b[s];
  if (pid == 0 && table_id == 0) {
    for (std::size_t e = s + 8; e + 3 < usable_end; e += 4) {
      const int program = (packet.b[e] << 8) | packet.b[e + 1];
      // Program 0 names the network table, not a PMT.
      if (program == 0) continue;
      tables.pmt_pids.push_back(static_cast<std::uint16_t>(((packet.b[e + 2] & 0x1F) << 8) | packet.b[e + 3]));
    }
    return;
  }
  if (table_id != 2 || std::ranges::find(tables.pmt_pids, pid) == tables.pmt_pids.end()) return;
  if (s + 11 >= kPacket) return;
  const std::size_t info_length = (std::size_t{packet.b[s + 10] & 0x0Fu} << 8) | packet.b[s + 11];
  for (std::size_t e = s + 12 + info_length; e + 4 < usable_end;) {
    const std::uint8_t stream_type = packet.b[e];
    const auto es_pid = static_cast<std::uint16_t>(((packet.b[e + 1] & 0x1F) << 8) | packet.b[e + 2]);
    const std::size_t es_info = (std::size_t{packet.b[e + 3] & 0x0Fu} << 8) | packet.b[e + 4];
    if (const auto kind = stream_kind(stream_type)) tables.kinds[es_pid] = *kind;
    // Descriptors vary in length; the fixed 5 bytes guarantee progress.
    e += 5 + es_info;
  }
}

template <typename F>
void for_each_unit_start(std::span<std::uint8_t> buffer, F&& visit) {
  for (std::size_t at = 0; at < buffer.size(); at += kPacket) {
    const Packet packet{buffer.data() + at};
    if (packet.synced() && packet.unit_start()) visit(packet);
  }
}

}  // namespace

void align_transport_stream(TsAlignState& state, std::span<std::uint8_t> buffer) {
  // The packet walk relies on whole packets; anything else is returned unchanged.
  if (buffer.size() < kPacket || buffer.size() % kPacket != 0 || buffer[0] != kSync) return;

  Tables tables;
  for_each_unit_start(buffer, [&](Packet packet) { read_section(packet, tables); });

  std::unordered_map<std::uint16_t, std::int64_t> first_pts;
  if (!tables.kinds.empty()) {
    for_each_unit_start(buffer, [&](Packet packet) {
      const std::uint16_t pid = packet.pid();
      if (!tables.kinds.contains(pid) || first_pts.contains(pid)) return;
      if (const auto p = packet.pes_with_pts()) first_pts[pid] = read_timestamp(packet.b + *p + 9);
    });
  }

  std::optional<std::uint16_t> reference_pid;
  for (const auto& [pid, pts] : first_pts) {
    // The lowest video PID wins, so the map's iteration order has no effect.
    if (tables.kinds.at(pid) == Kind::Video && (!reference_pid || pid < *reference_pid)) reference_pid = pid;
  }
  if (reference_pid) {
    const std::int64_t reference = first_pts.at(*reference_pid);
    for (const auto& [pid, pts] : first_pts) {
      const std::int64_t d = signed_distance(reference, pts);
      const auto stored = state.offsets.find(pid);
      const std::int64_t f = stored == state.offsets.end() ? 0 : stored->second;
      // Small drift keeps the stored offset. With video at 9,000,000 and audio at 0, 9,000,000 is
      // stored; a later distance of 9,003,000 differs by 3,000 and changes nothing.
      if (std::abs(d - f) <= kTolerance) continue;
      if (std::abs(d) > kTolerance) {
        state.offsets[pid] = d;
      } else {
        // The stream is back within 10 s of the video by itself, so its old shift would now push
        // it away.
        state.offsets.erase(pid);
      }
    }
  }

  if (state.offsets.empty()) return;
  for_each_unit_start(buffer, [&](Packet packet) {
    const auto offset = state.offsets.find(packet.pid());
    if (offset == state.offsets.end()) return;
    const auto p = packet.pes_with_pts();
    if (!p) return;
    std::uint8_t* pts = packet.b + *p + 9;
    write_timestamp(pts, wrap33(read_timestamp(pts) + offset->second));
    // The DTS ends at offset 18, and 169 + 18 = 187. It gets the same shift, which keeps its
    // distance to the PTS.
    if (*p < 170 && (packet.b[*p + 7] & 0xC0) == 0xC0) {
      std::uint8_t* dts = packet.b + *p + 14;
      write_timestamp(dts, wrap33(read_timestamp(dts) + offset->second));
    }
  });
}

}  // namespace zorvex::playback
