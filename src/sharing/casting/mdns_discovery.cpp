/*
 * Finds Google Cast receivers by sending mDNS queries from the private IPv4 interfaces and
 * gathering answers for a fixed time, and checks a known receiver's identity on a socket the
 * caller supplies. A discovery run picks the interfaces, opens the sockets, then repeats three
 * steps: query when a cycle is due, drain the sockets, sleep briefly. Accepted answers go into one
 * set of record tables, from which both the next questions and the final candidates are built.
 * Sockets are non-blocking and one coroutine uses them in turn, so this state needs no lock.
 * Failures after the interface choice become warnings and leave the result usable.
 */
#include "sharing/casting/mdns_discovery.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include "sharing/mdns/dns_message.h"

// Warnings of a run (none fatal, each once):
//   "cast-discovery-interfaces"        the interface list cannot be read (the run ends at once)
//   "cast-discovery-no-lan-interface"  no private IPv4 interface address (the run ends at once)
//   "cast-discovery-interface-limit"   more than 16 such addresses (the run ends at once)
//   "cast-discovery-multicast-bind"    port 5353 cannot be bound
//   "cast-discovery-membership"        joining the group fails on an interface
//   "cast-discovery-interface-bind"    a sending socket cannot be bound
//   "cast-discovery-interface-send"    the outgoing multicast interface cannot be set
//   "cast-discovery-send"              a query message cannot be sent
//   "cast-discovery-receive"           a receive fails other than would-block
//   "cast-discovery-packet-limit"      2048 datagrams were received

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zorvex::sharing::casting {

namespace {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

// The IPv4 multicast group of mDNS, used both for joining and as the target of the queries.
const ip::address_v4 kMdnsGroup = ip::make_address_v4("224.0.0.251");

// Sleeps for the poll interval or the time left, whichever is shorter. A deadline already past
// gives a zero wait rather than a negative one, so callers must check the clock themselves.
boost::asio::awaitable<void> sleep_until_or(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto now = Clock::now();
  timer.expires_after(std::min<Clock::duration>(kDiscoveryPollInterval, deadline > now ? deadline - now : Clock::duration{}));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Every message of one cycle: the questions cut into groups of at most 16, unicast answers asked.
std::vector<std::vector<std::uint8_t>> query_messages(const MdnsRecordTables& tables) {
  // Built anew for each cycle, because the questions depend on what the tables hold by then.
  const auto questions = build_googlecast_query(tables);
  std::vector<std::vector<std::uint8_t>> messages;
  for (std::size_t first = 0; first < questions.size(); first += kMaxQuestionsPerQuery) {
    // The last group takes what remains: 40 questions make messages of 16, 16 and 8.
    const std::size_t count = std::min(kMaxQuestionsPerQuery, questions.size() - first);
    messages.push_back(mdns::encode_dns_query(std::span(questions).subspan(first, count), true));
  }
  return messages;
}

}  // namespace

// Keeps the order of first appearance. A failure that comes back in every cycle is listed once.
void add_warning(std::vector<std::string>& warnings, std::string_view warning) {
  if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) warnings.emplace_back(warning);
}

Result<std::vector<ip::address_v4>> choose_discovery_interfaces(std::vector<ip::address> addresses) {
  std::vector<ip::address_v4> chosen;
  for (const auto& address : addresses) {
    if (address.is_v4() && is_private_lan_address(address)) chosen.push_back(address.to_v4());
  }
  // Sorting puts equal addresses side by side for unique() and gives the later sockets a fixed
  // order. The limit is tested afterwards, so an address listed twice counts once.
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  if (chosen.empty()) return fail("cast-discovery-no-lan-interface");
  if (chosen.size() > kMaxDiscoveryInterfaces) return fail("cast-discovery-interface-limit");
  return chosen;
}

Result<std::vector<ip::address_v4>> list_discovery_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail("cast-discovery-interfaces");
  // Frees the list on leaving the function, so the addresses are copied out of it before that.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
  std::vector<ip::address> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // ifa_addr is null for an interface without an address and has to be tested before its family
    // is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // The system stores the address in network byte order while address_v4 takes a host-order
    // number, 0xC0A80109 for 192.168.1.9.
    addresses.emplace_back(ip::address_v4(ntohl(v4->sin_addr.s_addr)));
  }
  return choose_discovery_interfaces(std::move(addresses));
}

// Opens a UDP socket for either role. The error text is the system's own message, and
// run_mdns_discovery() replaces it with its own warning codes. On a failure the local socket
// closes as it goes out of scope.
Result<ip::udp::socket> bind_discovery_socket(const boost::asio::any_io_executor& executor,
                                              const ip::udp::endpoint& local, bool reuse_address) {
  ip::udp::socket socket(executor);
  boost::system::error_code error;
  if (socket.open(ip::udp::v4(), error); error) return fail(error.message());
  // Has to be set before bind() to have an effect. The listener needs it to share port 5353 with
  // another mDNS program on the machine.
  if (socket.set_option(ip::udp::socket::reuse_address(reuse_address), error); error) return fail(error.message());
  if (socket.bind(local, error); error) return fail(error.message());
  // Makes receive_from() report would_block when nothing is waiting, instead of holding up the
  // thread and the other sockets.
  if (socket.non_blocking(true, error); error) return fail(error.message());
  if (socket.set_option(ip::multicast::hops(255), error); error) return fail(error.message());
  return socket;
}

boost::asio::awaitable<MdnsDiscoveryResult> run_mdns_discovery(CandidateProgress progress) {
  // Taken before the setup, so the time spent opening sockets counts towards the window.
  const auto deadline = Clock::now() + kMdnsRunWindow;
  MdnsDiscoveryResult result;
  const auto interfaces = list_discovery_interfaces();
  if (!interfaces) {
    result.warnings.push_back(interfaces.error().code);
    co_return result;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  // The listening socket first, then one sending socket per interface in interface order.
  std::vector<ip::udp::socket> sockets;
  // Failing here is not fatal: the queries ask for unicast answers, which reach the sending
  // sockets below.
  if (auto listening = bind_discovery_socket(executor, {ip::address_v4::any(), kMdnsPort}, true); !listening) {
    add_warning(result.warnings, "cast-discovery-multicast-bind");
  } else {
    bool joined = false;
    for (const auto& address : *interfaces) {
      boost::system::error_code error;
      // Membership is per interface, and one success is enough to keep the listener. With none it
      // is not moved into `sockets` and closes at the end of this branch.
      listening->set_option(ip::multicast::join_group(kMdnsGroup, address), error);
      if (error) {
        add_warning(result.warnings, "cast-discovery-membership");
      } else {
        joined = true;
      }
    }
    if (joined) sockets.push_back(std::move(*listening));
  }
  // 0 or 1: the position of the first sending socket. Queries go out from there on, while
  // receiving covers the listener as well.
  const std::size_t first_sender = sockets.size();
  for (const auto& address : *interfaces) {
    auto sender = bind_discovery_socket(executor, {address, 0}, false);
    if (!sender) {
      add_warning(result.warnings, "cast-discovery-interface-bind");
      continue;
    }
    boost::system::error_code error;
    // Makes the multicast leave through this interface; binding to its address alone does not
    // choose the route.
    sender->set_option(ip::multicast::outbound_interface(address), error);
    if (error) {
      add_warning(result.warnings, "cast-discovery-interface-send");
      continue;
    }
    sockets.push_back(std::move(*sender));
  }
  if (sockets.size() == first_sender) co_return result;  // no sending socket: the listener closes here

  MdnsRecordTables tables;
  std::array<std::uint8_t, mdns::kMaxMessageBytes> buffer{};
  std::size_t datagrams = 0;
  std::size_t cycles = 0;
  std::size_t known_candidates = 0;
  // Already due, so the first query goes out in the first pass.
  auto next_cycle = Clock::now();
  const ip::udp::endpoint group{kMdnsGroup, kMdnsPort};
  while (Clock::now() < deadline && datagrams < kMaxMdnsDatagrams) {
    // Once the allowed cycles are used up, the run keeps listening until the deadline.
    if (cycles < kMaxMdnsQueryCycles && Clock::now() >= next_cycle) {
      for (const auto& message : query_messages(tables)) {
        for (std::size_t i = first_sender; i < sockets.size(); ++i) {
          boost::system::error_code error;
          sockets[i].send_to(boost::asio::buffer(message), group, 0, error);
          if (error) add_warning(result.warnings, "cast-discovery-send");
        }
      }
      ++cycles;
      // Counted from the end of the sending, so a slow send delays the next cycle instead of
      // bunching cycles together.
      next_cycle = Clock::now() + std::chrono::seconds(1);
    }
    for (auto& socket : sockets) {
      // The limit per pass keeps one busy socket from holding back the others and the deadline
      // check. Datagrams it leaves waiting are read in the next pass.
      for (std::size_t reads = 0; reads < kMaxReadsPerSocketPass && datagrams < kMaxMdnsDatagrams; ++reads) {
        ip::udp::endpoint sender;
        boost::system::error_code error;
        const std::size_t size = socket.receive_from(boost::asio::buffer(buffer), sender, 0, error);
        if (error == boost::asio::error::would_block) break;
        if (error) {
          add_warning(result.warnings, "cast-discovery-receive");
          // Gives up on this socket for the current pass; the next pass tries it again.
          break;
        }
        // Counted before the sender is looked at, so datagrams from outside the private network
        // also use up the budget.
        ++datagrams;
        if (!is_private_lan_address(sender.address())) continue;
        // A malformed message only loses its own later records; the codes are of no use here.
        (void)parse_dns_packet(tables, std::span<const std::uint8_t>(buffer.data(), size));
        if (progress) {
          const std::size_t count = collect_mdns_candidates(tables).size();
          // Reports a changed number of candidates, not each datagram. The callback runs inside
          // the loop, so a slow one delays reception.
          if (count != known_candidates) progress(known_candidates = count);
        }
      }
    }
    if (datagrams >= kMaxMdnsDatagrams) break;
    co_await sleep_until_or(deadline);
  }
  if (datagrams >= kMaxMdnsDatagrams) add_warning(result.warnings, "cast-discovery-packet-limit");
  result.candidates = collect_mdns_candidates(tables);
  co_return result;
}

// Waits for an answer from one endpoint and compares the receiver's id, and the model if one is
// given. It sends nothing itself, so the query must go out separately. "matched" means that what
// was asked for agrees, "unavailable" that it could not be confirmed, and a contradiction is an
// error.
boost::asio::awaitable<Result<std::string>> probe_cast_identity(ip::udp::socket& socket, ip::udp::endpoint expected,
                                                                std::string instance, std::string expected_id,
                                                                std::optional<std::string> expected_model,
                                                                Clock::time_point give_up) {
  boost::system::error_code error;
  if (socket.non_blocking(true, error); error) co_return fail("cast-identity-probe");
  std::array<std::uint8_t, mdns::kMaxMessageBytes> buffer{};
  std::size_t datagrams = 0;
  while (datagrams < 32 && Clock::now() < give_up) {
    ip::udp::endpoint sender;
    const std::size_t size = socket.receive_from(boost::asio::buffer(buffer), sender, 0, error);
    if (error == boost::asio::error::would_block) {
      co_await sleep_until_or(give_up);
      continue;
    }
    if (error) co_return fail("cast-identity-probe");
    ++datagrams;
    // Address and port must both agree. The datagram has already been counted, so traffic from
    // others can use up the 32 reads.
    if (sender != expected) continue;
    // Fresh for each datagram, so an id and a model must arrive in the same message and are never
    // combined from two.
    MdnsRecordTables tables;
    if (!parse_dns_packet(tables, std::span<const std::uint8_t>(buffer.data(), size))) continue;
    const auto id = tables.receiver_ids.find(instance);
    // An answer that lacks this instance's id proves nothing, so the wait goes on. A different id
    // ends the probe at once.
    if (id == tables.receiver_ids.end()) continue;
    if (id->second != expected_id) co_return fail("cast-receiver-identity-changed");
    if (!expected_model) co_return std::string("matched");
    const auto model = tables.models.find(instance);
    // The id agreed but the message has no model to compare, and the probe does not wait for
    // another one.
    if (model == tables.models.end()) co_return std::string("unavailable");
    if (model->second != *expected_model) co_return fail("cast-receiver-identity-changed");
    co_return std::string("matched");
  }
  co_return std::string("unavailable");
}

}  // namespace zorvex::sharing::casting

#pragma GCC diagnostic pop
