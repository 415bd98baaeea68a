// Whether a provider media file holds a container and codecs the player handles: MP4 with
// H.264 video and optionally AAC audio, or WebM with VP8 or VP9 video and optionally Opus or
// Vorbis audio. Decided from probed bytes (the MP4 "moov" box, the first bytes of a WebM file),
// never from a file name, a media type or a declared codec string: the codec configuration
// records are read and their structure checked down to the H.264 parameter sets and the AAC,
// Opus and Vorbis headers. Pure functions of the bytes given; no input reads outside them or
// runs without bound (at most 4096 entries per list, 32 tracks, 128 descriptors).
//
// Codes: "public-archive-container-unverified", "public-archive-container-changed",
// "public-archive-inspection-limit", "public-archive-codec-unverified",
// "public-archive-video-codec-unsupported", "public-archive-audio-codec-unsupported",
// "public-archive-video-codec-unverified" (no usable video track).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace zorvex::archives {

using MediaBytes = std::span<const std::uint8_t>;

struct BoxHeader {
  std::uint8_t header_length = 8;  // 8, or 16 with a 64-bit size
  std::array<char, 4> type{};
  std::uint64_t size = 0;  // the whole box, header included
};

struct CodecReport {
  std::string video_codec;                 // "h264", "vp8" or "vp9"
  std::optional<std::string> audio_codec;  // "aac", "opus" or "vorbis"
};

// The header at the start of `bytes`; the size is not compared with the bytes available.
Result<BoxHeader> parse_box_header(MediaBytes bytes);
// The payload of a fetched "moov" box that must be the box located before.
Result<MediaBytes> check_moov_box(MediaBytes bytes, std::uint8_t header_length, std::uint64_t size);
Result<CodecReport> inspect_mp4_codecs(MediaBytes moov_payload);
Result<CodecReport> inspect_webm_codecs(MediaBytes first_bytes);

Result<void> check_opus_head(MediaBytes block);
Result<void> check_vorbis_private(MediaBytes block);

}  // namespace zorvex::archives
