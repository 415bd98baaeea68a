// The multicast-DNS half of a cast discovery: one bounded run of 8 seconds that asks for
// "_googlecast._tcp.local" on every private IPv4 interface, reads the answers into the record
// tables and yields the Chromecast candidates with the warnings met on the way. The sockets are
// polled (non-blocking, a 25 ms sleep between passes), so dropping the run's coroutine closes them.
// The identity probe reads the unicast answer of one receiver the same way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sharing/casting/mdns_records.h"

namespace zorvex::sharing::casting {

inline constexpr std::chrono::seconds kMdnsRunWindow{8};
inline constexpr std::size_t kMaxDiscoveryInterfaces = 16;
inline constexpr std::size_t kMaxMdnsQueryCycles = 8;
inline constexpr std::size_t kMaxMdnsDatagrams = 2048;
inline constexpr std::size_t kMaxReadsPerSocketPass = 32;
inline constexpr std::size_t kMaxQuestionsPerQuery = 16;
inline constexpr std::chrono::milliseconds kDiscoveryPollInterval{25};
inline constexpr std::uint16_t kMdnsPort = 5353;

// Each distinct text once, in the order first met.
void add_warning(std::vector<std::string>& warnings, std::string_view warning);

struct MdnsDiscoveryResult {
  std::vector<ChromecastCandidate> candidates;  // at most 100, in instance-name order
  std::vector<std::string> warnings;
};

// Told the candidate count whenever a datagram changed it (measurements and tests; not required).
using CandidateProgress = std::function<void(std::size_t candidates)>;

// The private IPv4 interface addresses, sorted and unique. Errors (warnings of the run):
// "cast-discovery-interfaces", "cast-discovery-no-lan-interface", "cast-discovery-interface-limit".
Result<std::vector<boost::asio::ip::address_v4>> list_discovery_interfaces();
// The same rule over a given list of addresses.
Result<std::vector<boost::asio::ip::address_v4>> choose_discovery_interfaces(
    std::vector<boost::asio::ip::address> addresses);

// A non-blocking IPv4 UDP socket bound to `local`, multicast TTL 255. Error: the system's code.
Result<boost::asio::ip::udp::socket> bind_discovery_socket(const boost::asio::any_io_executor& executor,
                                                           const boost::asio::ip::udp::endpoint& local,
                                                           bool reuse_address);

// Never fails as a whole: every trouble becomes a warning (see the table of codes in the .cpp).
boost::asio::awaitable<MdnsDiscoveryResult> run_mdns_discovery(CandidateProgress progress = {});

// Reads the replies on `socket` (a query was just sent on it) until one from `expected` (the
// receiver's address, port 5353) decides: "matched" or "unavailable" (also after 32 datagrams, or
// at `give_up`). Errors: "cast-identity-probe" (a receive failed), "cast-receiver-identity-changed".
boost::asio::awaitable<Result<std::string>> probe_cast_identity(boost::asio::ip::udp::socket& socket,
                                                                boost::asio::ip::udp::endpoint expected,
                                                                std::string instance, std::string expected_id,
                                                                std::optional<std::string> expected_model,
                                                                std::chrono::steady_clock::time_point give_up);

}  // namespace zorvex::sharing::casting
