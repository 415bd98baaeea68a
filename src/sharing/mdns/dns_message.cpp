/*
 * Writes DNS queries and reads names and records out of raw messages. A walk starts in
 * walk_header, which checks the size and counts and leaves the cursor at the first record;
 * read_record_head then takes one record per call and moves the cursor to the next. All name
 * reading goes through read_dns_name, which never leaves the cursor beyond the message when it
 * succeeds. The later size subtractions depend on that. Records hold offsets rather than copies of
 * their data, so the data readers need the same message again.
 */
#include "sharing/mdns/dns_message.h"

#include <set>

#include "discovery/text_scan.h"

namespace zorvex::sharing::mdns {

namespace {

// Big-endian, so the bytes 1 and 2 give 258. There is no bounds check: the caller must already
// know that `at + 1` is inside the message.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace

std::vector<std::uint8_t> encode_dns_query(std::span<const DnsQuestion> questions, bool unicast_response) {
  std::vector<std::uint8_t> out(12, 0);
  // Only the question count is filled in; the other header bytes stay zero.
  out[4] = static_cast<std::uint8_t>(questions.size() >> 8);
  out[5] = static_cast<std::uint8_t>(questions.size() & 0xFF);
  const std::uint16_t cls = unicast_response ? (kUnicastResponse | kClassIn) : kClassIn;
  for (const DnsQuestion& question : questions) {
    std::string_view rest = question.name;
    while (!rest.empty()) {
      const std::size_t dot = rest.find('.');
      const std::string_view label = rest.substr(0, dot);
      rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
      // A label read off the wire may itself hold a dot; an empty piece of it must not end the
      // name early.
      if (label.empty()) continue;
      // Each label goes out as its length and then its bytes: "a.local" becomes 1 'a' 5 'local',
      // and the zero after the loop closes the name.
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    append_u16(out, question.type);
    append_u16(out, cls);
  }
  return out;
}

// `position` follows the pointers while `cursor` is set once, at the first pointer or the closing
// zero. After a failure the cursor may already have moved, so reading must not resume from it.
Result<std::string> read_dns_name(std::span<const std::uint8_t> message, std::size_t& cursor, NameCase letters) {
  std::size_t position = cursor;
  std::size_t steps = 0;
  bool jumped = false;
  // At most 64 steps, so the visited positions stay few.
  std::set<std::size_t> visited;
  std::string name;
  while (true) {
    // Labels, pointers and the closing zero each cost a step, so 63 labels and the zero just fit.
    if (steps >= kMaxNameSteps) return fail("dns-name-limit");
    // Coming back to a position means the pointers form a loop: a pointer at 0 that targets 0
    // fails here on its second visit.
    if (!visited.insert(position).second) return fail("dns-pointer-loop");
    if (position >= message.size()) return fail("dns-truncated");
    const std::uint8_t length = message[position];
    ++steps;
    if (length == 0) {
      if (!jumped) cursor = position + 1;
      // The length is checked only at the end; the step limit keeps the text gathered until then
      // small.
      if (name.size() > kMaxNameBytes) return fail("dns-name-limit");
      return name;
    }
    if (length >= 0xC0) {
      if (position + 1 >= message.size()) return fail("dns-truncated");
      if (!jumped) cursor = position + 2;
      jumped = true;
      // The mask drops the two marker bits, so 0xC0 0x0C leads to offset 12, the first byte after
      // the header.
      position = ((static_cast<std::size_t>(length) << 8) | message[position + 1]) & 0x3FFF;
      continue;
    }
    // Lengths 64 to 191 are neither a plain label nor a pointer.
    if (length >= 64) return fail("dns-label-limit");
    if (position + 1 + length > message.size()) return fail("dns-truncated");
    const std::string_view label(reinterpret_cast<const char*>(message.data() + position + 1), length);
    if (!discovery::is_valid_utf8(label)) return fail("dns-utf8");
    if (!name.empty()) name.push_back('.');
    for (const char c : label) {
      name.push_back(letters == NameCase::Lower && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    position += 1 + length;
  }
}

namespace detail {

Result<void> walk_header(std::span<const std::uint8_t> message, std::size_t& cursor, std::size_t& records) {
  if (message.size() < kMinMessageBytes || message.size() > kMaxMessageBytes) return fail("dns-packet-limit");
  const std::size_t questions = read_u16(message, 4);
  // The sum is done in size_t, so three 16-bit counts cannot wrap around and slip under the limit.
  records = std::size_t{read_u16(message, 6)} + read_u16(message, 8) + read_u16(message, 10);
  if (questions + records > kMaxRecordsPerMessage) return fail("dns-record-limit");
  cursor = kMinMessageBytes;
  for (std::size_t i = 0; i < questions; ++i) {
    if (auto name = read_dns_name(message, cursor); !name) return std::unexpected(std::move(name.error()));
    // The four bytes are the question's type and class, skipped unread.
    if (message.size() - cursor < 4) return fail("dns-truncated");
    cursor += 4;
  }
  return {};
}

Result<DnsRecord> read_record_head(std::span<const std::uint8_t> message, std::size_t& cursor) {
  auto owner = read_dns_name(message, cursor);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (message.size() - cursor < 10) return fail("dns-truncated");
  // After the owner come type at 0, class at 2, TTL at 4, data length at 8 and the data at 10.
  DnsRecord record{std::move(*owner), read_u16(message, cursor), cursor + 10, read_u16(message, cursor + 8),
                   (std::uint32_t{read_u16(message, cursor + 4)} << 16) | read_u16(message, cursor + 6),
                   (read_u16(message, cursor + 2) & 0x8000) != 0};
  // The ten-byte check above keeps data_offset within the message, so this subtraction cannot
  // wrap. Passing it guarantees that the whole data range is readable, which read_txt_strings
  // relies on.
  if (message.size() - record.data_offset < record.data_length) return fail("dns-truncated");
  cursor = record.data_offset + record.data_length;
  return record;
}

}  // namespace detail

Result<std::string> read_rdata_name(std::span<const std::uint8_t> message, const DnsRecord& record,
                                    std::size_t offset, NameCase letters) {
  std::size_t cursor = record.data_offset + offset;
  auto name = read_dns_name(message, cursor, letters);
  if (!name) return name;
  // The reader knows only the message's end, so the record's end is checked afterwards. A
  // pointer's target may lie outside the data; only the bytes at this spot count.
  if (cursor > record.data_offset + record.data_length) return fail("dns-rdata-truncated");
  return name;
}

bool name_has_suffix(std::string_view name, std::string_view suffix) {
  // The strict size test rejects the bare suffix and keeps the index from wrapping. With suffix
  // "_tcp", "x._tcp" matches and "x_tcp" does not.
  return name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

Result<std::vector<std::string_view>> read_txt_strings(std::span<const std::uint8_t> message,
                                                       const DnsRecord& record) {
  std::vector<std::string_view> strings;
  const std::size_t end = record.data_offset + record.data_length;
  std::size_t at = record.data_offset;
  while (at < end) {
    const std::size_t length = message[at];
    // `at < end` keeps the subtraction from wrapping. A length of 3 with two bytes left fails; a
    // length of 0 gives an empty string.
    if (end - at - 1 < length) return fail("dns-txt");
    // The views point into `message`, which must outlive the result.
    strings.emplace_back(reinterpret_cast<const char*>(message.data() + at + 1), length);
    at += 1 + length;
  }
  return strings;
}

}  // namespace zorvex::sharing::mdns
