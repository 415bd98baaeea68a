// The frames Chromecast receivers speak over TLS: a 4-byte big-endian length and one CastMessage,
// a protocol-buffer message written and read here by hand. The writer emits exactly the six
// fields the sender needs; the reader is a strict subset of the wire format (varint and
// length-delimited fields only, no field twice) and answers a record or a precise code.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zorvex::sharing::casting {

inline constexpr std::size_t kMaxCastMessageBytes = 65536;
inline constexpr std::size_t kCastReadChunkBytes = 4096;
// A whole frame and one more read.
inline constexpr std::size_t kMaxCastReceiveBuffer = 4 + kMaxCastMessageBytes + kCastReadChunkBytes;

struct CastMessage {
  std::string source_id;
  std::string destination_id;
  std::string namespace_;  // "namespace" is a keyword
  boost::json::value payload;
};

// The whole frame (length prefix and message). Codes: "cast-json", "cast-frame-limit".
Result<std::vector<std::uint8_t>> encode_cast_message(std::string_view source_id, std::string_view destination_id,
                                                      std::string_view namespace_, const boost::json::value& payload);

// Decodes the message bytes of one frame (without the prefix). Codes: "cast-frame-limit",
// "cast-protobuf", "cast-protobuf-wire-type", "cast-duplicate-field",
// "cast-protocol-version-or-payload-type", "cast-missing-field", "cast-utf8", "cast-json".
Result<CastMessage> decode_cast_message(std::span<const std::uint8_t> message);

// The receive side of one connection: bytes go in by reads of at most 4,096 bytes, whole frames
// come out decoded. A bad length prefix stays in the buffer, so every later take on the
// connection fails the same way.
class CastFrameReader {
 public:
  // Appends received bytes; "cast-frame-limit" (nothing appended) when the buffer would exceed
  // one frame and one read.
  Result<void> append(std::span<const std::uint8_t> bytes);
  // Nothing while a frame is incomplete; else the next frame, removed from the buffer whether or
  // not it decodes. "cast-frame-limit" for a prefix of 0 or above 65,536.
  std::optional<Result<CastMessage>> take();
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace zorvex::sharing::casting
