// Fuzz target: the relay runs every forwarded body of an upstream we do not control through the
// alignment, so it must never read or write outside the buffer, never change its length, and
// touch nothing but the PTS/DTS fields of PES headers.
//
// The first input byte picks the form: raw bytes as they come, or a stream built from the input
// (PAT, PMT, PES headers with fuzzed PIDs, types, offsets and timestamps) with a few fuzzed byte
// flips on top, which reaches the table and header readers far more often than random bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <algorithm>
#include <vector>

#include "playback/ts_align.h"
#include "playback/ts_test_packets.h"

namespace {

using namespace zorvex::playback;
using namespace zorvex::playback::ts_test;

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint16_t pid() { return static_cast<std::uint16_t>(((byte() << 8) | byte()) & 0x1FFF); }
  std::int64_t timestamp() {
    std::int64_t v = 0;
    for (int i = 0; i < 5; ++i) v = (v << 8) | byte();
    return v & (kWrap - 1);
  }
};

// Byte positions a PES header at `at` in packet `packet` may have rewritten.
void mark_timestamps(std::vector<bool>& may_change, std::size_t packet, std::size_t at) {
  for (std::size_t i = at + 9; i < at + 19 && i < 188; ++i) may_change[packet * 188 + i] = true;
}

Bytes built_stream(Input& in, std::vector<bool>& may_change) {
  constexpr std::uint8_t kTypes[] = {0x1B, 0x24, 0x02, 0x0F, 0x03, 0x81, 0x06, 0xFF};
  const std::uint16_t pmt_pid = in.pid();
  std::vector<Stream> streams(1 + in.byte() % 4);
  for (Stream& stream : streams) stream = {kTypes[in.byte() % 8], in.pid()};
  std::vector<Bytes> packets = {pat(pmt_pid), pmt(pmt_pid, streams)};
  std::vector<std::size_t> header_at = {0, 0};
  while (!in.empty() && packets.size() < 64) {
    const Stream& stream = streams[in.byte() % streams.size()];
    const std::uint8_t flags = in.byte();
    const std::size_t at = 4 + (flags & 0x80 ? in.byte() % 180 : 0);
    const std::int64_t pts = in.timestamp();
    packets.push_back(flags & 1 ? pes(stream.pid, pts, in.timestamp(), at) : pes(stream.pid, pts, {}, at));
    header_at.push_back(at);
  }
  Bytes buffer = join(packets);
  may_change.assign(buffer.size(), false);
  for (std::size_t p = 2; p < packets.size(); ++p) mark_timestamps(may_change, p, header_at[p]);
  // Flips anywhere but the sync bytes: broken tables, lengths and headers. A flipped byte of a
  // packet may turn any later position of it into a header field, so the whole packet may change.
  for (int flips = in.byte() % 4; flips > 0 && !buffer.empty(); --flips) {
    const std::size_t position = ((in.byte() << 8) | in.byte()) % buffer.size();
    if (position % 188 == 0) continue;
    buffer[position] ^= static_cast<std::uint8_t>(1 + in.byte() % 255);
    for (std::size_t i = position - position % 188 + 4; i < position - position % 188 + 188; ++i) may_change[i] = true;
  }
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input in{data + 1, size - 1};
  Bytes buffer;
  std::vector<bool> may_change;
  if (data[0] & 1) {
    buffer = built_stream(in, may_change);
  } else {
    buffer.assign(data + 1, data + size);
    may_change.assign(buffer.size(), true);
  }
  const Bytes before = buffer;
  // Two calls on one state, split where the input says, as the relay does with two bodies.
  TsAlignState state;
  const std::size_t split = std::min(static_cast<std::size_t>(data[0] >> 1) % (buffer.size() / 188 + 1) * 188, buffer.size());
  align_transport_stream(state, std::span(buffer).first(split));
  align_transport_stream(state, std::span(buffer).subspan(split));
  if (buffer.size() != before.size()) __builtin_trap();
  // A body that is not whole synced packets is left alone.
  const auto untouchable = [](std::span<const std::uint8_t> body) {
    if (body.size() % 188 != 0) return true;
    for (std::size_t i = 0; i < body.size(); i += 188) {
      if (body[i] != 0x47) return true;
    }
    return false;
  };
  for (const auto [from, length] : {std::pair{std::size_t{0}, split}, std::pair{split, buffer.size() - split}}) {
    const auto body = std::span(buffer).subspan(from, length);
    if (untouchable(std::span(before).subspan(from, length)) && !std::ranges::equal(body, std::span(before).subspan(from, length)))
      __builtin_trap();
  }
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    // Packet headers (sync, flags, PID, counter) never change.
    if (i % 188 < 4 && buffer.size() % 188 == 0 && buffer[i] != before[i]) __builtin_trap();
    if (!may_change[i] && buffer[i] != before[i]) __builtin_trap();
  }
  return 0;
}
