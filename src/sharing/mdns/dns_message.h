// The multicast-DNS message codec shared by casting's receiver discovery and the favourites
// exchange's advertisement: the query writer, the name reader with compression pointers, and a
// walk over a message's records. Every length, count and pointer is bounded, so a hostile message
// costs a fixed amount of work; what the records mean is for the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zorvex::sharing::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast response.
inline constexpr std::uint16_t kUnicastResponse = 0x8000;

inline constexpr std::size_t kMinMessageBytes = 12;
inline constexpr std::size_t kMaxMessageBytes = 9000;
inline constexpr std::size_t kMaxRecordsPerMessage = 256;
inline constexpr std::size_t kMaxNameSteps = 64;
inline constexpr std::size_t kMaxNameBytes = 255;

struct DnsQuestion {
  std::string name;  // dot-separated labels, each 1 to 63 bytes
  std::uint16_t type = 0;
  friend auto operator<=>(const DnsQuestion&, const DnsQuestion&) = default;
};

// A query message: id 0, flags 0, the questions uncompressed, class IN with the unicast-response
// bit when `unicast_response` is set.
std::vector<std::uint8_t> encode_dns_query(std::span<const DnsQuestion> questions, bool unicast_response);

// Whether a name read off the wire is lower-cased (names compare without case) or kept as sent
// (an instance name shown to the user).
enum class NameCase : std::uint8_t { Lower, Keep };

// Reads the name at `cursor` and moves the cursor past the name's bytes at that spot (past the
// first pointer, or the closing zero). Labels are lower-cased (ASCII only) unless `Keep` is asked
// and must be UTF-8.
// Codes: "dns-name-limit", "dns-pointer-loop", "dns-truncated", "dns-label-limit", "dns-utf8".
Result<std::string> read_dns_name(std::span<const std::uint8_t> message, std::size_t& cursor,
                                  NameCase letters = NameCase::Lower);

// One resource record of a message, its data as a range of the message (names inside the data may
// point anywhere in the message).
struct DnsRecord {
  std::string owner;
  std::uint16_t type = 0;
  std::size_t data_offset = 0;
  std::size_t data_length = 0;
  std::uint32_t ttl = 0;     // 0 in an answer withdraws the record
  bool cache_flush = false;  // the class's top bit: the record replaces the cached ones
};

// Walks a message: checks its size ("dns-packet-limit") and header counts ("dns-record-limit"),
// skips the questions, and hands every answer, authority and additional record alike to
// `take`, which returns nothing or a code that ends the walk. Neither id nor flags are looked at,
// so queries and responses read alike. The first failure ends the walk; records already handed
// over stay taken.
template <class Take>
Result<void> walk_dns_records(std::span<const std::uint8_t> message, Take&& take);

// Reads the name at `offset` inside a record's data; a name whose bytes end past the data is
// "dns-rdata-truncated".
Result<std::string> read_rdata_name(std::span<const std::uint8_t> message, const DnsRecord& record,
                                    std::size_t offset, NameCase letters = NameCase::Lower);

// True for a name that ends with "." followed by `suffix` (a lower-case name).
bool name_has_suffix(std::string_view name, std::string_view suffix);

// The strings of a TXT record's data, each as read (not yet checked as UTF-8); a string that runs
// past the data is "dns-txt".
Result<std::vector<std::string_view>> read_txt_strings(std::span<const std::uint8_t> message,
                                                       const DnsRecord& record);

namespace detail {
Result<void> walk_header(std::span<const std::uint8_t> message, std::size_t& cursor, std::size_t& records);
Result<DnsRecord> read_record_head(std::span<const std::uint8_t> message, std::size_t& cursor);
}  // namespace detail

template <class Take>
Result<void> walk_dns_records(std::span<const std::uint8_t> message, Take&& take) {
  std::size_t cursor = 0;
  std::size_t records = 0;
  if (auto header = detail::walk_header(message, cursor, records); !header) return header;
  for (std::size_t i = 0; i < records; ++i) {
    auto record = detail::read_record_head(message, cursor);
    if (!record) return std::unexpected(std::move(record.error()));
    if (Result<void> taken = take(*record); !taken) return taken;
  }
  return {};
}

}  // namespace zorvex::sharing::mdns
