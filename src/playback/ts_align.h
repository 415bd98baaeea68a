// Brings the elementary streams of an MPEG transport stream onto the video stream's timeline, in
// place. Some upstreams restart one stream's clock (typically audio) far from the others; a
// player then waits forever for the streams to meet. The relay passes each forwarded body of a
// stream through align_transport_stream with that stream's state.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

namespace zorvex::playback {

// One relayed stream's shifts: PID to an offset in 90 kHz ticks. Only offsets of more than
// 10 seconds (900,000 ticks) in magnitude are stored. Not thread-safe: the caller holds the
// stream's lock around each call; different streams use different states.
struct TsAlignState {
  std::unordered_map<std::uint16_t, std::int64_t> offsets;
};

// Finds the video and audio streams from the buffer's own PAT and PMT (a PAT must come before its
// PMT in the same buffer), compares each stream's first PTS with that of the lowest-PID video
// stream, updates the stored offsets and rewrites the PTS and DTS of every PES header whose PID
// has one, modulo 2^33. A buffer that is not whole 188-byte packets starting with 0x47 is left
// alone. Never fails; the buffer's length and every byte outside rewritten timestamps stay.
void align_transport_stream(TsAlignState& state, std::span<std::uint8_t> buffer);

}  // namespace zorvex::playback
