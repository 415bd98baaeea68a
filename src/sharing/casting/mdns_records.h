// What casting reads from multicast-DNS messages about "_googlecast._tcp.local" receivers:
// the record tables of one discovery run (or one identity probe reply), the questions of the next
// query cycle and the Chromecast candidates the tables describe. Only private addresses and the
// service's own names are believed; every table has a capacity.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sharing/mdns/dns_message.h"

namespace zorvex::sharing::casting {

inline constexpr std::string_view kGooglecastService = "_googlecast._tcp.local";
inline constexpr std::size_t kMaxMdnsHosts = 200;
inline constexpr std::size_t kMaxMdnsInstances = 100;
inline constexpr std::size_t kMaxMdnsCandidates = 100;

struct MdnsService {
  std::string target;  // host name, lower-cased
  std::uint16_t port = 0;
  friend bool operator==(const MdnsService&, const MdnsService&) = default;
};

// Every table is keyed by a lower-cased DNS name.
struct MdnsRecordTables {
  std::map<std::string, boost::asio::ip::address> addresses;  // host name -> address
  std::map<std::string, MdnsService> services;                // instance -> target and port
  std::map<std::string, std::string> friendly_names;          // instance -> TXT "fn"
  std::map<std::string, std::string> receiver_ids;            // instance -> TXT "id"
  std::map<std::string, std::string> models;                  // instance -> TXT "md"
  std::set<std::string> instances;

  void reset() { *this = MdnsRecordTables{}; }
};

// The Chromecast form of a discovery candidate.
struct ChromecastCandidate {
  std::string instance;
  std::string name;  // the TXT "fn", or "Cast receiver"
  std::optional<std::string> receiver_id;
  std::optional<std::string> model;
  boost::asio::ip::address address;  // IPv6 with flow information and scope 0
  std::uint16_t port = 0;
  friend bool operator==(const ChromecastCandidate&, const ChromecastCandidate&) = default;
};

// Reads one message into the tables. Codes are those of the DNS codec (dns_message.h); records
// taken in before a failure stay.
Result<void> parse_dns_packet(MdnsRecordTables& tables, std::span<const std::uint8_t> message);

// The questions of the next query cycle, sorted by name then type, without duplicates.
std::vector<mdns::DnsQuestion> build_googlecast_query(const MdnsRecordTables& tables);

// The candidate of one services entry, when its target host has an address.
std::optional<ChromecastCandidate> build_mdns_candidate(const MdnsRecordTables& tables, const std::string& instance,
                                                        const MdnsService& service);
// At most 100 candidates, in instance-name order.
std::vector<ChromecastCandidate> collect_mdns_candidates(const MdnsRecordTables& tables);

// The private IPv4 ranges a receiver's address or a datagram's sender must fall in (and fc00::/7
// for IPv6).
bool is_private_lan_address(const boost::asio::ip::address& address);

// U+0000 to U+001F and U+007F to U+009F, in valid UTF-8 text.
bool has_control_character(std::string_view text);

}  // namespace zorvex::sharing::casting
