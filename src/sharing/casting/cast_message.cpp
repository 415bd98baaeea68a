/*
 * Turns cast messages into length-prefixed frames and back. Encoding writes the JSON text and six
 * fields behind four reserved bytes, then fills in the length. On the receive side append collects
 * bytes, and take cuts out one complete frame and hands it to the decoder. The decoder first scans
 * every field into two small tables of numbers and offsets, then checks the required fields and
 * parses the payload. Both directions share one size limit, and failures come back as codes
 * instead of exceptions.
 */
#include "sharing/casting/cast_message.h"

#include <array>
#include <utility>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "discovery/text_scan.h"

namespace zorvex::sharing::casting {

namespace {

// Low seven bits go first, with the top bit set on every byte but the last: 200 becomes C8 01.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// The key is one ready-made byte, (number << 3) | 2, so this works only for field numbers up to
// 15.
void append_text_field(std::vector<std::uint8_t>& out, std::uint8_t key, std::string_view text) {
  out.push_back(key);
  append_varint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// At most 10 bytes, the tenth only 0 or 1: exactly the unsigned 64-bit values.
bool read_varint(std::span<const std::uint8_t> bytes, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (at >= bytes.size()) return false;
    const std::uint8_t byte = bytes[at++];
    // Nine bytes have filled 63 bits, so the tenth has room for one; a larger value would be
    // shifted out silently.
    if (i == 9 && byte > 1) return false;
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Position within the message bytes; decoding checks the bounds before it stores one.
struct Range {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Small tables: a message of the sender carries a handful of fields.
template <class V>
using FieldTable = std::vector<std::pair<std::uint64_t, V>>;

// The pointer refers into the table, so adding an entry may invalidate it.
template <class V>
const V* find_field(const FieldTable<V>& table, std::uint64_t number) {
  for (const auto& [n, value] : table) {
    if (n == number) return &value;
  }
  return nullptr;
}

// Borrows the message bytes, so the view must not outlive them.
std::string_view text_of(std::span<const std::uint8_t> bytes, Range range) {
  return {reinterpret_cast<const char*>(bytes.data() + range.offset), range.length};
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_cast_message(std::string_view source_id, std::string_view destination_id,
                                                      std::string_view namespace_, const boost::json::value& payload) {
  // The writer never fails on a generic value (bad UTF-8 becomes U+FFFD, a non-finite number
  // null), so "cast-json" cannot arise from a value built in memory.
  json::Writer writer;
  json::write_value(writer, payload);
  const std::string& text = writer.text();
  // Room for the prefix, as the length is known only after the fields are written.
  std::vector<std::uint8_t> out(4, 0);
  // Field 1 as a varint of zero; the decoder insists on this field and on field 5 (key 0x28) being
  // present and zero.
  out.insert(out.end(), {0x08, 0x00});
  append_text_field(out, 0x12, source_id);
  append_text_field(out, 0x1A, destination_id);
  append_text_field(out, 0x22, namespace_);
  out.insert(out.end(), {0x28, 0x00});
  append_text_field(out, 0x32, text);
  const std::size_t length = out.size() - 4;
  if (length > kMaxCastMessageBytes) return fail("cast-frame-limit");
  // Most significant byte first: a length of 84 gives 00 00 00 54.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return out;
}

Result<CastMessage> decode_cast_message(std::span<const std::uint8_t> message) {
  if (message.size() > kMaxCastMessageBytes) return fail("cast-frame-limit");
  FieldTable<std::uint64_t> varints;
  FieldTable<Range> delimited;
  std::size_t at = 0;
  while (at < message.size()) {
    std::uint64_t key = 0;
    if (!read_varint(message, at, key)) return fail("cast-protobuf");
    const std::uint64_t number = key >> 3;
    switch (key & 7) {
      case 0: {
        std::uint64_t value = 0;
        if (!read_varint(message, at, value)) return fail("cast-protobuf");
        // Duplicates are looked up per wire type, so field 1 may occur once as a varint and once
        // length-delimited.
        if (find_field(varints, number)) return fail("cast-duplicate-field");
        varints.emplace_back(number, value);
        break;
      }
      case 2: {
        std::uint64_t length = 0;
        if (!read_varint(message, at, length)) return fail("cast-protobuf");
        // Compared by subtraction because at never passes the size, whereas at + length could wrap
        // for a huge length.
        if (length > message.size() - at) return fail("cast-protobuf");
        if (find_field(delimited, number)) return fail("cast-duplicate-field");
        delimited.emplace_back(number, Range{at, static_cast<std::size_t>(length)});
        at += static_cast<std::size_t>(length);
        break;
      }
      default:
        return fail("cast-protobuf-wire-type");
    }
  }
  // An absent field is refused just like a nonzero one; no default of zero is assumed.
  for (const std::uint64_t number : {1u, 5u}) {
    const std::uint64_t* value = find_field(varints, number);
    if (!value || *value != 0) return fail("cast-protocol-version-or-payload-type");
  }
  std::array<std::string_view, 4> texts;
  const std::array<std::uint64_t, 4> numbers{2, 3, 4, 6};
  // Checked in number order, so bad UTF-8 in field 2 is reported even when field 3 is missing.
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const Range* range = find_field(delimited, numbers[i]);
    if (!range) return fail("cast-missing-field");
    texts[i] = text_of(message, *range);
    if (!discovery::is_valid_utf8(texts[i])) return fail("cast-utf8");
  }
  CastMessage decoded{std::string(texts[0]), std::string(texts[1]), std::string(texts[2]), {}};
  try {
    json::TextSource source(texts[3]);
    decoded.payload = source.read_generic();
    // Text left after the first value, as in "1 2", fails here.
    source.finish();
  } catch (const json::ReadFailure&) {
    return fail("cast-json");
  }
  return decoded;
}

Result<void> CastFrameReader::append(std::span<const std::uint8_t> bytes) {
  // The subtraction cannot wrap, because this check is what keeps the buffer within its limit.
  if (bytes.size() > kMaxCastReceiveBuffer - buffer_.size()) return fail("cast-frame-limit");
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::optional<Result<CastMessage>> CastFrameReader::take() {
  if (buffer_.size() < 4) return std::nullopt;
  const std::size_t length = (std::size_t{buffer_[0]} << 24) | (std::size_t{buffer_[1]} << 16) |
                             (std::size_t{buffer_[2]} << 8) | buffer_[3];
  // Tested before waiting for the body, so a bad prefix is reported as soon as its four bytes are
  // in.
  if (length == 0 || length > kMaxCastMessageBytes) return Result<CastMessage>(fail("cast-frame-limit"));
  if (buffer_.size() - 4 < length) return std::nullopt;
  const std::vector<std::uint8_t> frame(buffer_.begin() + 4, buffer_.begin() + 4 + static_cast<std::ptrdiff_t>(length));
  // Erased before decoding, so a malformed message cannot block the frames behind it.
  buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + static_cast<std::ptrdiff_t>(length));
  return decode_cast_message(frame);
}

}  // namespace zorvex::sharing::casting
