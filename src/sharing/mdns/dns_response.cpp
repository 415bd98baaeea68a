/*
 * Reads the questions of an incoming query and builds the bytes of a response. A caller first
 * encodes each record's data with one of the encode_*_data functions, puts it in a DnsAnswer, and
 * passes the answers to encode_dns_response, which adds the header and record heads. Names are
 * written in full, without compression pointers, so encoded data does not depend on where it lands
 * in the message.
 */
#include "sharing/mdns/dns_response.h"

namespace zorvex::sharing::mdns {
namespace {

void write_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void write_name(std::vector<std::uint8_t>& out, std::string_view name) {
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    // A label is cut at 63 bytes and the remainder up to the next dot is dropped: 70 bytes lose
    // their last 7. This keeps the length byte below the values that mark a pointer.
    const std::string_view label = name.substr(0, std::min<std::size_t>(dot, 63));
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    // Writing an empty label would put a zero byte here and end the name early.
    if (label.empty()) continue;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

}  // namespace

Result<std::vector<ReadQuestion>> read_dns_questions(std::span<const std::uint8_t> message) {
  if (message.size() < kMinMessageBytes || message.size() > kMaxMessageBytes) return fail("dns-packet-limit");
  const std::size_t count = (std::size_t{message[4]} << 8) | message[5];
  // Only the question count is limited, since the records after the questions are not read.
  if (count > kMaxRecordsPerMessage) return fail("dns-record-limit");
  std::vector<ReadQuestion> questions;
  std::size_t cursor = kMinMessageBytes;
  for (std::size_t i = 0; i < count; ++i) {
    auto name = read_dns_name(message, cursor);
    if (!name) return std::unexpected(std::move(name.error()));
    // A successful name read leaves the cursor within the message, so the subtraction cannot wrap.
    if (message.size() - cursor < 4) return fail("dns-truncated");
    const auto type = static_cast<std::uint16_t>((message[cursor] << 8) | message[cursor + 1]);
    // This is the top bit of the 16-bit class; the rest of the class is not kept.
    const bool unicast = (message[cursor + 2] & 0x80) != 0;
    cursor += 4;
    questions.push_back({std::move(*name), type, unicast});
  }
  return questions;
}

std::vector<std::uint8_t> encode_dns_response(std::uint16_t id, std::span<const DnsAnswer> answers) {
  std::vector<std::uint8_t> out;
  write_u16(out, id);
  write_u16(out, 0x8400);  // response, authoritative
  // The four counts are questions, answers, authority and additional records, in that order.
  write_u16(out, 0);
  write_u16(out, static_cast<std::uint16_t>(answers.size()));
  write_u16(out, 0);
  write_u16(out, 0);
  for (const DnsAnswer& answer : answers) {
    write_name(out, answer.name);
    write_u16(out, answer.type);
    write_u16(out, static_cast<std::uint16_t>(kClassIn | (answer.cache_flush ? kCacheFlush : 0)));
    // The TTL goes out high half first, so 120 becomes 0 0 0 120.
    write_u16(out, static_cast<std::uint16_t>(answer.ttl >> 16));
    write_u16(out, static_cast<std::uint16_t>(answer.ttl & 0xFFFF));
    write_u16(out, static_cast<std::uint16_t>(answer.data.size()));
    out.insert(out.end(), answer.data.begin(), answer.data.end());
  }
  return out;
}

std::vector<std::uint8_t> encode_name_data(std::string_view name) {
  std::vector<std::uint8_t> out;
  write_name(out, name);
  return out;
}

std::vector<std::uint8_t> encode_srv_data(std::uint16_t port, std::string_view target) {
  std::vector<std::uint8_t> out;
  write_u16(out, 0);
  write_u16(out, 0);
  write_u16(out, port);
  write_name(out, target);
  return out;
}

std::vector<std::uint8_t> encode_a_data(const std::array<std::uint8_t, 4>& address) {
  return {address.begin(), address.end()};
}

// The single zero is the length of one empty string; read_txt_strings reads it back as such.
std::vector<std::uint8_t> encode_empty_txt_data() { return {0}; }

}  // namespace zorvex::sharing::mdns
