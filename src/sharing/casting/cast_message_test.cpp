// The CastMessage codec and frame reader: the exact bytes of a written frame, round trips, and a
// table of hostile messages each answered with its own code.
#include "sharing/casting/cast_message.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace zorvex::sharing::casting {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Protocol-buffer pieces for building messages by hand.
Bytes varint(std::uint64_t value) {
  // Written apart from the codec's own varint code, so the messages built here do not depend on
  // the functions under test.
  Bytes out;
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
  return out;
}
// Wire type 0 leaves the low three key bits clear, so vfield(5, 0) gives 28 00.
Bytes vfield(std::uint64_t number, std::uint64_t value) {
  Bytes out = varint(number << 3);
  const Bytes v = varint(value);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}
// Wire type 2 marks a length-delimited field: number 6 gives the key 0x32, followed by the byte
// count and the text.
Bytes dfield(std::uint64_t number, std::string_view text) {
  Bytes out = varint((number << 3) | 2);
  const Bytes n = varint(text.size());
  out.insert(out.end(), n.begin(), n.end());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}
// Joins the parts without adding a length or a separator, so a case can cut or repeat fields at
// will.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Takes ints so that the byte lists need no casts; only the low eight bits of each are kept.
Bytes raw(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// One valid copy of each required field. The cases below leave one out, repeat it or replace it to
// reach a single check in the decoder.
const Bytes kSource = dfield(2, "sender-0");
const Bytes kDestination = dfield(3, "receiver-0");
const Bytes kNamespace = dfield(4, "urn:x-cast:com.google.cast.tp.heartbeat");
const Bytes kPayload = dfield(6, R"({"type":"PING"})");
const Bytes kVersion = vfield(1, 0);
const Bytes kPayloadType = vfield(5, 0);

// Compares against literal bytes, which a round trip could not replace: an error made alike in
// writer and reader would cancel out there.
TEST(CastMessageEncode, WritesTheFixedFieldOrderAndLengthPrefix) {
  boost::json::object payload;
  payload["type"] = "PONG";
  const auto frame = encode_cast_message("sender-0", "receiver-0", "urn:x-cast:com.google.cast.tp.heartbeat", payload);
  ASSERT_TRUE(frame.has_value());
  // Covers the prefix, the version field, both ids, and the key and length of the namespace (0x27
  // is 39 bytes).
  const Bytes expected = cat({raw({0x00, 0x00, 0x00, 0x54, 0x08, 0x00, 0x12, 0x08}), Bytes{'s', 'e', 'n', 'd', 'e', 'r', '-', '0'},
                              raw({0x1A, 0x0A}), Bytes{'r', 'e', 'c', 'e', 'i', 'v', 'e', 'r', '-', '0'}, raw({0x22, 0x27})});
  // Four prefix bytes plus 84 of message: 2 for the version, 10 and 12 for the ids, 41 for the
  // namespace, 2 for the payload type and 17 for the payload.
  ASSERT_EQ(frame->size(), 4u + 84u);
  EXPECT_EQ(Bytes(frame->begin(), frame->begin() + static_cast<long>(expected.size())), expected);
  // The last 19 bytes are the payload type field (2), the payload's key and length (2) and 15
  // bytes of JSON.
  const std::string tail(frame->end() - 19, frame->end());
  // The explicit length 4 is needed because the literal holds a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(tail, std::string("\x28\x00\x32\x0F", 4) + R"({"type":"PONG"})");
}

TEST(CastMessageEncode, KeysInByteOrderMultiByteLengthsAndTheSizeLimit) {
  // The keys are out of order on purpose of the byte check below, and the escaped letter must come
  // out as raw UTF-8.
  const auto payload = boost::json::parse(R"({"z":1,"a":[true,null],"m":"\u00e9"})");
  const std::string long_namespace(200, 'n');  // a two-byte length varint
  const auto frame = encode_cast_message("s", "d", long_namespace, payload);
  ASSERT_TRUE(frame.has_value());
  CastFrameReader reader;
  ASSERT_TRUE(reader.append(*frame).has_value());
  auto taken = reader.take();
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_EQ((*taken)->namespace_, long_namespace);
  EXPECT_EQ((*taken)->payload, payload);
  // Comparing JSON objects ignores key order, so the sorted order can only be seen in the frame's
  // bytes.
  EXPECT_NE(std::string(frame->begin(), frame->end()).find(R"({"a":[true,null],"m":"é","z":1})"), std::string::npos);

  // 65,536 message bytes is the largest frame written; one more is refused.
  const std::size_t overhead = 2 + 3 + 3 + 3 + 2 + 1 + 3 + 2;  // fields, with a 3-byte payload length
  // The overhead adds up to 19, its last 2 being the JSON quotes. That leaves 65,517 letters, none
  // of which needs escaping.
  const std::string fits(kMaxCastMessageBytes - overhead, 'x');
  EXPECT_TRUE(encode_cast_message("s", "d", "n", boost::json::string(fits)).has_value());
  const auto over = encode_cast_message("s", "d", "n", boost::json::string(fits + "x"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, "cast-frame-limit");
}

TEST(CastMessageDecode, AcceptsAnyFieldOrderUnknownFieldsAndAnyJsonValue) {
  struct Case {
    const char* what;
    Bytes message;
    std::string payload;
  };
  // Only fields 2, 3, 4 and 6 are checked for UTF-8, so the 0xFF byte in field 7 passes. Field 1
  // given as text does not clash with the varint field 1, since each wire type has its own table.
  const std::vector<Case> cases = {
      {"fields reversed", cat({kPayload, kPayloadType, kNamespace, kDestination, kSource, kVersion}), R"({"type":"PING"})"},
      {"unknown and zero field numbers, raw-bytes field", cat({kVersion, kSource, kDestination, kNamespace, kPayloadType, kPayload,
                                                               vfield(99, 7), dfield(0, "x"), dfield(7, "\xff")}),
       R"({"type":"PING"})"},
      {"same number as varint and as length-delimited", cat({kVersion, kSource, kDestination, kNamespace, kPayloadType, kPayload, dfield(1, "x")}),
       R"({"type":"PING"})"},
      {"array payload", cat({kVersion, kSource, kDestination, kNamespace, kPayloadType, dfield(6, "[1,2]")}), "[1,2]"},
      {"bare number with trailing white space", cat({kVersion, kSource, kDestination, kNamespace, kPayloadType, dfield(6, "42 \t\r\n")}), "42"},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_cast_message(c.message);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // decoded message.
    ASSERT_TRUE(decoded.has_value()) << c.what << ": " << decoded.error().code;
    EXPECT_EQ(decoded->source_id, "sender-0") << c.what;
    EXPECT_EQ(decoded->destination_id, "receiver-0") << c.what;
    EXPECT_EQ(decoded->namespace_, "urn:x-cast:com.google.cast.tp.heartbeat") << c.what;
    // Compared as parsed values, so white space around the payload makes no difference.
    EXPECT_EQ(decoded->payload, boost::json::parse(c.payload)) << c.what;
  }
}

TEST(CastMessageDecode, RefusesHostileMessagesWithTheirCodes) {
  // Everything but the payload. A case that appends a valid or broken payload field therefore gets
  // past all the earlier checks.
  const Bytes head = cat({kVersion, kSource, kDestination, kNamespace, kPayloadType});
  // One level beyond the 128 named in the case below, while the second text, with 127 levels, has
  // to decode.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  std::string nested(127, '[');
  nested += std::string(127, ']');
  struct Case {
    const char* what;
    Bytes message;
    const char* code;  // nullptr: decodes
  };
  // The field scan runs to the end before any required field is looked at, so cases about varints,
  // lengths and wire types may be incomplete messages and still get their own code. Low key bits
  // choose the wire type: 0x09 is field 1 with type 1, 0x0B field 1 with type 3. Cases with two
  // faults pin down which one is reported first.
  const std::vector<Case> cases = {
      {"over 65,536 bytes", Bytes(kMaxCastMessageBytes + 1, 0), "cast-frame-limit"},
      {"truncated key varint", raw({0x80}), "cast-protobuf"},
      {"truncated value varint", raw({0x08, 0x80, 0x80}), "cast-protobuf"},
      {"eleven-byte varint", cat({raw({0x08}), Bytes(10, 0x80), raw({0x00})}), "cast-protobuf"},
      {"tenth varint byte above 1", cat({raw({0x08}), Bytes(9, 0xFF), raw({0x02})}), "cast-protobuf"},
      {"length past the end", cat({head, raw({0x32, 0x05, '{', '}'})}), "cast-protobuf"},
      {"length of 2^64-1", cat({head, raw({0x32}), Bytes(9, 0xFF), raw({0x01})}), "cast-protobuf"},
      {"fixed-64 field", cat({head, kPayload, raw({0x09}), Bytes(8, 0)}), "cast-protobuf-wire-type"},
      {"unknown fixed-32 field", cat({head, kPayload, varint((50 << 3) | 5), Bytes(4, 0)}), "cast-protobuf-wire-type"},
      {"group start", cat({head, kPayload, raw({0x0B})}), "cast-protobuf-wire-type"},
      {"field 2 twice, equal values", cat({head, kPayload, kSource}), "cast-duplicate-field"},
      {"varint field twice", cat({head, kPayload, vfield(9, 1), vfield(9, 1)}), "cast-duplicate-field"},
      {"no varint fields", cat({kSource, kDestination, kNamespace, kPayload}), "cast-protocol-version-or-payload-type"},
      {"version 1", cat({vfield(1, 1), kSource, kDestination, kNamespace, kPayloadType, kPayload}),
       "cast-protocol-version-or-payload-type"},
      {"raw-bytes payload", cat({kVersion, kSource, kDestination, kNamespace, vfield(5, 1), dfield(7, "\x01\x02")}),
       "cast-protocol-version-or-payload-type"},
      {"payload type missing", cat({kVersion, kSource, kDestination, kNamespace, kPayload}),
       "cast-protocol-version-or-payload-type"},
      {"destination missing", cat({kVersion, kSource, kNamespace, kPayloadType, kPayload}), "cast-missing-field"},
      {"payload missing", cat({kVersion, kSource, kDestination, kNamespace, kPayloadType}), "cast-missing-field"},
      {"field 2 not UTF-8 before missing field 3", cat({kVersion, dfield(2, "\xc3("), kNamespace, kPayloadType, kPayload}),
       "cast-utf8"},
      {"payload surrogate bytes", cat({head, dfield(6, "\"\xed\xa0\x80\"")}), "cast-utf8"},
      {"object followed by a letter", cat({head, dfield(6, "{}x")}), "cast-json"},
      {"empty payload", cat({head, dfield(6, "")}), "cast-json"},
      {"two values", cat({head, dfield(6, "1 2")}), "cast-json"},
      {"nesting beyond 128", cat({head, dfield(6, deep)}), "cast-json"},
      {"nesting of 127", cat({head, dfield(6, nested)}), nullptr},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_cast_message(c.message);
    if (c.code == nullptr) {
      EXPECT_TRUE(decoded.has_value()) << c.what << ": " << decoded.error().code;
    } else {
      // Stops the test here, because reading error() below needs a failed result.
      ASSERT_FALSE(decoded.has_value()) << c.what;
      EXPECT_EQ(decoded.error().code, c.code) << c.what;
    }
  }
}

// Big-endian like the encoder's prefix: 65,537 becomes 00 01 00 01.
Bytes prefix(std::uint32_t length) {
  return raw({static_cast<int>(length >> 24), static_cast<int>((length >> 16) & 0xFF),
              static_cast<int>((length >> 8) & 0xFF), static_cast<int>(length & 0xFF)});
}

TEST(CastFrameReader, WaitsForWholeFramesAndKeepsFollowingBytes) {
  const Bytes message = cat({kVersion, kSource, kDestination, kNamespace, kPayloadType, kPayload});
  const Bytes frame = cat({prefix(static_cast<std::uint32_t>(message.size())), message});
  // Two complete frames and half of a third prefix.
  const Bytes two = cat({frame, frame, raw({0x00, 0x00})});
  CastFrameReader reader;
  // Byte by byte: nothing until the first frame is whole.
  std::size_t taken = 0;
  for (std::size_t i = 0; i < two.size(); ++i) {
    ASSERT_TRUE(reader.append(std::span(two).subspan(i, 1)).has_value());
    // Loops until nothing is left to take; the pass after a whole frame must report an incomplete
    // one, not an error.
    while (auto next = reader.take()) {
      ASSERT_TRUE(next->has_value()) << next->error().code;
      ++taken;
      // Each frame must appear with its very last byte. The message has 84 bytes and the frame 88,
      // so this happens after 88 and 176 bytes.
      EXPECT_EQ(i + 1, taken * frame.size());
    }
  }
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(reader.buffered(), 2u);  // the start of a third prefix waits

  // A frame that fails to decode is still removed; the next one reads.
  CastFrameReader bad;
  // The prefix announces one byte, and that byte promises a continuation that never comes.
  const Bytes broken = raw({0x00, 0x00, 0x00, 0x01, 0x80});  // a cut varint
  ASSERT_TRUE(bad.append(cat({broken, frame})).has_value());
  auto first = bad.take();
  ASSERT_TRUE(first && !first->has_value());
  EXPECT_EQ(first->error().code, "cast-protobuf");
  // Decodes only if the failed take removed exactly the five broken bytes, leaving the reader at
  // the next prefix.
  auto second = bad.take();
  ASSERT_TRUE(second && second->has_value());
}

TEST(CastFrameReader, RefusesBadPrefixesAtOnceAndForEver) {
  // The values just outside the accepted range of 1 to 65,536, and the largest a prefix can hold.
  for (const std::uint32_t length : {0u, 65537u, 0xFFFFFFFFu}) {
    CastFrameReader reader;
    ASSERT_TRUE(reader.append(prefix(length)).has_value());
    // The second attempt gets the same answer because a refused prefix is not removed from the
    // buffer.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto next = reader.take();
      ASSERT_TRUE(next && !next->has_value()) << length;
      EXPECT_EQ(next->error().code, "cast-frame-limit") << length;
    }
  }
  // 65,536 is accepted and waits for its bytes.
  CastFrameReader reader;
  ASSERT_TRUE(reader.append(prefix(65536)).has_value());
  // An empty optional means more bytes are needed; a refusal would be an optional holding an
  // error.
  EXPECT_FALSE(reader.take().has_value());
  // The buffer holds one frame and one read at most.
  const Bytes chunk(kCastReadChunkBytes, 0);
  // Starts at 4 for the prefix already held. Seventeen chunks of 4,096 bring the buffer to exactly
  // 69,636, its limit, so a full buffer is still accepted.
  for (std::size_t held = 4; held + chunk.size() <= kMaxCastReceiveBuffer; held += chunk.size()) {
    ASSERT_TRUE(reader.append(chunk).has_value());
  }
  // The eighteenth chunk no longer fits.
  const auto refused = reader.append(chunk);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "cast-frame-limit");
}

}  // namespace
}  // namespace zorvex::sharing::casting
