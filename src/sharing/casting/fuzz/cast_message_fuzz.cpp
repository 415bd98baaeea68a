// The CastMessage reader under libFuzzer: any bytes as one message and as a stream cut into
// reads; whatever decodes must encode and decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sharing/casting/cast_message.h"

using namespace zorvex::sharing::casting;

namespace {

void check_round_trip(const CastMessage& message) {
  const auto frame = encode_cast_message(message.source_id, message.destination_id, message.namespace_, message.payload);
  // A decoded message is at most 65,536 bytes and its compact rewrite is never longer than the
  // payload text it came from only when that text had no white space, so the size may differ;
  // any frame written must read back the same.
  if (!frame) return;
  const auto again = decode_cast_message(std::span(*frame).subspan(4));
  if (!again || again->source_id != message.source_id || again->destination_id != message.destination_id ||
      again->namespace_ != message.namespace_ || again->payload != message.payload) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto decoded = decode_cast_message(bytes)) check_round_trip(*decoded);

  // As a stream: reads of up to 4,096 bytes, the first byte choosing the read size.
  if (size == 0) return 0;
  const std::size_t chunk = 1 + (bytes[0] % 64) * 64;
  CastFrameReader reader;
  for (std::size_t at = 1; at < size; at += chunk) {
    if (!reader.append(bytes.subspan(at, std::min(chunk, size - at)))) break;
    while (auto next = reader.take()) {
      if (*next) {
        check_round_trip(**next);
      } else if (next->error().code == "cast-frame-limit") {
        if (reader.buffered() < 4) std::abort();  // a refused prefix stays
        break;
      }
    }
    if (reader.buffered() > kMaxCastReceiveBuffer) std::abort();
  }
  return 0;
}
