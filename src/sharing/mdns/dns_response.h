// The writing half of the multicast-DNS codec for a responder: the questions of a query as read,
// and response messages built from plain answer records. What to answer is for the caller.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sharing/mdns/dns_message.h"

namespace zorvex::sharing::mdns {

inline constexpr std::uint16_t kTypeAny = 255;
// In an answer's class: the record replaces every cached one of its name and type.
inline constexpr std::uint16_t kCacheFlush = 0x8000;

struct ReadQuestion {
  std::string name;  // lower-cased
  std::uint16_t type = 0;
  bool unicast_response = false;
};

// The questions of a message, bounded as walk_dns_records is. Codes are the codec's.
Result<std::vector<ReadQuestion>> read_dns_questions(std::span<const std::uint8_t> message);

struct DnsAnswer {
  std::string name;  // dot-separated labels as they are to be sent (case kept)
  std::uint16_t type = 0;
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;
};

// A response: the given id, flags "authoritative answer", no questions, every record an answer.
std::vector<std::uint8_t> encode_dns_response(std::uint16_t id, std::span<const DnsAnswer> answers);

// Record data: a name (PTR), a service location (SRV, priority and weight 0), an IPv4 address (A)
// and the empty TXT record (one empty string).
std::vector<std::uint8_t> encode_name_data(std::string_view name);
std::vector<std::uint8_t> encode_srv_data(std::uint16_t port, std::string_view target);
std::vector<std::uint8_t> encode_a_data(const std::array<std::uint8_t, 4>& address);
std::vector<std::uint8_t> encode_empty_txt_data();

}  // namespace zorvex::sharing::mdns
