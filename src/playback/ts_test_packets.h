// Builders of small synthetic transport-stream packets (PAT, PMT, PES with PTS/DTS), shared by
// the alignment tests and its fuzz target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace zorvex::playback::ts_test {

using Bytes = std::vector<std::uint8_t>;
// PTS and DTS are 33-bit counters, so values run from 0 to kWrap - 1 and arithmetic on them is
// modulo this.
constexpr std::int64_t kWrap = std::int64_t{1} << 33;

// The 0xFF fill leaves whatever a builder does not write as stuffing. The PID is split into 5 high
// and 8 low bits, and the continuity counter stays 0.
inline Bytes header(std::uint16_t pid, bool unit_start) {
  Bytes b(188, 0xFF);
  b[0] = 0x47;
  b[1] = static_cast<std::uint8_t>((unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  b[2] = static_cast<std::uint8_t>(pid & 0xFF);
  b[3] = 0x10;  // payload only
  return b;
}

inline Bytes pat(std::uint16_t pmt_pid) {
  Bytes b = header(0, true);
  // The section length 13 counts what follows it: 5 header bytes, 4 for the single program and 4
  // for the zeroed CRC.
  const Bytes section = {0x00, 0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00,
                         0x00, 0x01, static_cast<std::uint8_t>(0xE0 | (pmt_pid >> 8)),
                         static_cast<std::uint8_t>(pmt_pid & 0xFF), 0, 0, 0, 0};
  std::ranges::copy(section, b.begin() + 4);  // pointer field 0, then the section
  return b;
}

struct Stream { std::uint8_t type; std::uint16_t pid; };

inline Bytes pmt(std::uint16_t pmt_pid, const std::vector<Stream>& streams) {
  Bytes b = header(pmt_pid, true);
  // Counts the bytes after the length field: 9 fixed, 5 per stream and 4 of CRC, so two streams
  // give 23. The copy below has no bounds check, and at most 33 streams fit in the packet.
  const std::size_t length = 9 + 5 * streams.size() + 4;
  Bytes section = {0x00, 0x02, static_cast<std::uint8_t>(0xB0 | (length >> 8)), static_cast<std::uint8_t>(length),
                   0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00};
  for (const Stream& s : streams) {
    for (std::uint8_t v : {s.type, static_cast<std::uint8_t>(0xE0 | (s.pid >> 8)),
                           static_cast<std::uint8_t>(s.pid & 0xFF), std::uint8_t{0xF0}, std::uint8_t{0x00}})
      section.push_back(v);
  }
  for (int i = 0; i < 4; ++i) section.push_back(0);  // CRC, not checked
  std::ranges::copy(section, b.begin() + 4);
  return b;
}

// Spreads the 33 bits over five bytes as 3, 8, 7, 8 and 7, with marker bits after the first, third
// and last group. Higher bits of v are lost. The prefix is 2 for a lone PTS, 3 for a PTS with a
// DTS and 1 for the DTS.
inline void put_timestamp(std::uint8_t* t, std::uint8_t prefix, std::int64_t v) {
  t[0] = static_cast<std::uint8_t>((prefix << 4) | (((v >> 30) & 7) << 1) | 1);
  t[1] = static_cast<std::uint8_t>(v >> 22);
  t[2] = static_cast<std::uint8_t>((((v >> 15) & 0x7F) << 1) | 1);
  t[3] = static_cast<std::uint8_t>(v >> 7);
  t[4] = static_cast<std::uint8_t>(((v & 0x7F) << 1) | 1);
}

// Inverse of put_timestamp; prefix and marker bits are skipped, not verified.
inline std::int64_t get_timestamp(const std::uint8_t* t) {
  return (std::int64_t{(t[0] >> 1) & 7} << 30) | (std::int64_t{t[1]} << 22) | (std::int64_t{t[2] >> 1} << 15) |
         (std::int64_t{t[3]} << 7) | (std::int64_t{t[4]} >> 1);
}

// A PES header at payload offset `at` (4 = no adaptation field; more pads one).
inline Bytes pes(std::uint16_t pid, std::int64_t pts, std::optional<std::int64_t> dts = {}, std::size_t at = 4) {
  Bytes b = header(pid, true);
  if (at > 4) {
    b[3] = 0x30;
    // The adaptation length does not count its own byte at 4, so the payload begins at 5 + (at -
    // 5) = at.
    b[4] = static_cast<std::uint8_t>(at - 5);
  }
  if (at + 14 > 188) {  // a header that cannot fit: write what fits, the code must not use it
    b[at] = 0; b[at + 1] = 0; b[at + 2] = 1;
    if (at + 7 < 188) b[at + 7] = 0x80;
    return b;
  }
  b[at] = 0; b[at + 1] = 0; b[at + 2] = 1; b[at + 3] = 0xE0;
  b[at + 6] = 0x80;
  b[at + 7] = dts ? 0xC0 : 0x80;
  b[at + 8] = dts ? 10 : 5;
  put_timestamp(&b[at + 9], dts ? 3 : 2, pts);
  // At offsets 170 to 174 the flags still announce a DTS although there is no room to write it.
  if (dts && at + 19 <= 188) put_timestamp(&b[at + 14], 1, *dts);
  return b;
}

inline Bytes join(const std::vector<Bytes>& packets) {
  Bytes out;
  for (const Bytes& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zorvex::playback::ts_test
