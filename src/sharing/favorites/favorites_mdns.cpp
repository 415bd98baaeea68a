/*
 * Advertises one service instance over IPv4 multicast DNS and, separately, browses for such
 * instances for a limited time. The responder goes through open, advertise and run in that order:
 * run reads advertised_ when it starts and without it goes straight to an endless wait.
 * Announcements, answers and the destructor's withdrawal carry the same four records from
 * response, differing only in TTL. The browse uses one socket for all the interfaces it could join
 * and races a receiver, an asker and a timer, then returns what its FavoritesBrowse collected.
 */
#include "sharing/favorites/favorites_mdns.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "common/ascii_case.h"
#include "sharing/lan_address/lan_address_probe.h"
#include "sharing/mdns/dns_response.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace zorvex::sharing::favorites {
namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::uint32_t kServiceTtl = 120;
constexpr std::uint32_t kHostTtl = 120;
constexpr std::string_view kServiceEnumeration = "_services._dns-sd._udp.local";

const asio::ip::address_v4 kMdnsGroup = asio::ip::make_address_v4("224.0.0.251");

// An mDNS socket on port 5353 beside any other responder of the machine.
Result<udp::socket> open_mdns_socket(const asio::any_io_executor& executor) {
  udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  if (error) return fail("favorites-network-unavailable");
  socket.set_option(asio::socket_base::reuse_address(true), error);
  // Both sharing options must be set before bind, or the port is refused while another responder
  // holds it.
  const int on = 1;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), error);
  // mDNS expects an IP TTL of 255, while multicast leaves with 1 by default.
  if (!error) socket.set_option(asio::ip::multicast::hops(255), error);
  if (error) return fail("favorites-network-unavailable");
  return socket;
}

}  // namespace

FavoritesResponder::FavoritesResponder(udp::socket socket, asio::ip::address_v4 address)
    : socket_(std::move(socket)), address_(address) {}

Result<std::unique_ptr<FavoritesResponder>> FavoritesResponder::open(const asio::any_io_executor& executor,
                                                                     asio::ip::address_v4 address) {
  auto socket = open_mdns_socket(executor);
  if (!socket) return std::unexpected(socket.error());
  boost::system::error_code error;
  socket->set_option(asio::ip::multicast::join_group(kMdnsGroup, address), error);
  // Joining decides where group packets are heard, this option where ours leave; both use the
  // interface whose address goes into the A record.
  if (!error) socket->set_option(asio::ip::multicast::outbound_interface(address), error);
  if (error) return fail("favorites-network-unavailable");
  return std::unique_ptr<FavoritesResponder>(new FavoritesResponder(std::move(*socket), address));
}

// Nothing can be awaited here, so the withdrawal is one synchronous send whose error is dropped.
FavoritesResponder::~FavoritesResponder() {
  if (!advertised_ || !socket_.is_open()) return;
  boost::system::error_code ignored;
  socket_.send_to(asio::buffer(response(0)), udp::endpoint(kMdnsGroup, kMdnsPort), 0, ignored);
}

Result<void> FavoritesResponder::advertise(std::string instance, std::string host, std::uint16_t port) {
  // The instance becomes a single DNS label, which holds at most 63 bytes, and a dot would split
  // it in two. A refusal leaves any earlier record set as it was.
  if (instance.empty() || instance.size() > 63 || instance.find('.') != std::string::npos || host.size() > 200 ||
      port == 0) {
    return fail("favorites-network-unavailable");
  }
  instance_ = std::move(instance);
  host_ = std::move(host);
  port_ = port;
  advertised_ = true;
  return {};
}

// The ttl works as a switch: 0 gives all four records TTL 0, and any other value selects the
// constants above, so 5 and 120 give the same message.
std::vector<std::uint8_t> FavoritesResponder::response(std::uint32_t ttl) const {
  const std::string full = instance_ + "." + std::string(kFavoritesService);
  // The records form a chain, service to instance to host and port to address, so an asker can
  // resolve everything from one packet.
  const std::array<mdns::DnsAnswer, 4> answers{{
      {std::string(kFavoritesService), mdns::kTypePtr, false, ttl ? kServiceTtl : 0, mdns::encode_name_data(full)},
      {full, mdns::kTypeSrv, true, ttl ? kHostTtl : 0, mdns::encode_srv_data(port_, host_)},
      {full, mdns::kTypeTxt, true, ttl ? kServiceTtl : 0, mdns::encode_empty_txt_data()},
      {host_, mdns::kTypeA, true, ttl ? kHostTtl : 0, mdns::encode_a_data(address_.to_bytes())},
  }};
  return mdns::encode_dns_response(0, answers);
}

bool FavoritesResponder::asked_for_us(std::span<const std::uint8_t> message, bool& unicast) const {
  // The DNS header is 12 bytes and the top bit of byte 2 marks a response. Testing the size first
  // keeps message[2] in range; the bit also drops our own announcements if the group loops them
  // back.
  if (message.size() < 12 || (message[2] & 0x80) != 0) return false;  // responses are not questions
  const auto questions = mdns::read_dns_questions(message);
  if (!questions) return false;
  const std::string full = ascii_lowered(instance_ + "." + std::string(kFavoritesService));
  const std::string host = ascii_lowered(host_);
  bool asked = false;
  for (const auto& question : *questions) {
    const bool any = question.type == mdns::kTypeAny;
    if (((question.type == mdns::kTypePtr || any) &&
         (question.name == kFavoritesService || question.name == kServiceEnumeration)) ||
        ((question.type == mdns::kTypeSrv || question.type == mdns::kTypeTxt || any) && question.name == full) ||
        ((question.type == mdns::kTypeA || any) && question.name == host)) {
      asked = true;
      // One matching question that wants unicast makes the whole reply direct; questions about
      // other names have no say.
      unicast = unicast || question.unicast_response;
    }
  }
  return asked;
}

asio::awaitable<void> FavoritesResponder::run() {
  const udp::endpoint group(kMdnsGroup, kMdnsPort);
  if (advertised_) {
    // Sent twice, one second apart, in case a packet is lost. A send error ends the announcing but
    // not the answering below.
    for (int announcement = 0; announcement < 2; ++announcement) {
      auto [error, sent] = co_await socket_.async_send_to(asio::buffer(response(kServiceTtl)), group,
                                                          asio::as_tuple(asio::use_awaitable));
      (void)sent;
      if (error) break;
      if (announcement == 0) {
        asio::steady_timer gap(co_await asio::this_coro::executor, std::chrono::seconds(1));
        co_await gap.async_wait(asio::use_awaitable);
      }
    }
  }
  std::array<std::uint8_t, mdns::kMaxMessageBytes> buffer{};
  while (advertised_) {
    udp::endpoint from;
    auto [error, count] = co_await socket_.async_receive_from(asio::buffer(buffer), from,
                                                              asio::as_tuple(asio::use_awaitable));
    if (error) break;
    bool unicast = false;
    if (!asked_for_us(std::span(buffer.data(), count), unicast)) continue;
    // A legacy resolver (another source port) or a unicast question gets the answer directly.
    const bool direct = from.port() != kMdnsPort || unicast;
    // Direct answers go only to askers on the local network; the group hears everyone else.
    if (direct && !is_private_lan_address(from.address())) continue;
    const udp::endpoint to = direct ? from : group;
    auto [sent_error, sent] = co_await socket_.async_send_to(asio::buffer(response(kServiceTtl)), to,
                                                             asio::as_tuple(asio::use_awaitable));
    (void)sent;
    (void)sent_error;
  }
  // Reached without advertise or after a receive error. The latest time the clock can hold serves
  // as forever, and cancelling this wait leaves run by an exception, not a normal return.
  asio::steady_timer silent(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await silent.async_wait(asio::use_awaitable);
}

namespace {

// Returning on a receive error counts as success for the `||` in browse_favorites_peers, so the
// browse then ends early with the peers found so far instead of an error.
asio::awaitable<void> collect(udp::socket& socket, FavoritesBrowse& browse) {
  std::array<std::uint8_t, mdns::kMaxMessageBytes> buffer{};
  while (true) {
    udp::endpoint from;
    auto [error, count] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                             asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    browse.take(std::span(buffer.data(), count));
  }
}

// Asks on every interface at the start and again after one and two seconds.
asio::awaitable<void> ask(udp::socket& socket, std::vector<asio::ip::address_v4> interfaces) {
  const mdns::DnsQuestion question{std::string(kFavoritesService), mdns::kTypePtr};
  const auto query = mdns::encode_dns_query(std::span(&question, 1), false);
  asio::steady_timer gap(co_await asio::this_coro::executor);
  for (int round = 0; round < 3; ++round) {
    for (const auto& address : interfaces) {
      boost::system::error_code error;
      // One socket serves all interfaces, so the outgoing one is switched before each send. An
      // error skips this interface for this round only.
      socket.set_option(asio::ip::multicast::outbound_interface(address), error);
      if (!error) socket.send_to(asio::buffer(query), udp::endpoint(kMdnsGroup, kMdnsPort), 0, error);
    }
    // The shift gives waits of 1, 2 and 4 seconds, so queries leave at about 0, 1 and 3 seconds; a
    // 2000 ms browse gets two rounds.
    gap.expires_after(std::chrono::seconds(1 << round));
    co_await gap.async_wait(asio::use_awaitable);
  }
  // Returning here would end the `||` and cut a longer window short.
  gap.expires_at(asio::steady_timer::time_point::max());
  co_await gap.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<std::vector<FavoritesPeer>>> browse_favorites_peers(std::chrono::milliseconds duration) {
  const auto executor = co_await asio::this_coro::executor;
  auto socket = open_mdns_socket(executor);
  if (!socket) co_return std::unexpected(socket.error());
  auto own = lan_address::list_interface_addresses();
  if (!own) co_return fail("favorites-network-unavailable");
  std::vector<asio::ip::address_v4> interfaces;
  for (const auto& address : *own) {
    if (!address.is_v4() || address.is_loopback()) continue;
    boost::system::error_code error;
    socket->set_option(asio::ip::multicast::join_group(kMdnsGroup, address.to_v4()), error);
    // Only joined interfaces are asked; if there are none, the browse still waits out its window.
    if (!error) interfaces.push_back(address.to_v4());
  }
  FavoritesBrowse browse(std::move(*own));
  asio::steady_timer window(executor, duration);
  // The first of the three to finish cancels the others, normally the timer. All three must be
  // done before this frame goes, because they borrow its socket and browse.
  co_await (collect(*socket, browse) || ask(*socket, interfaces) ||
            window.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return browse.peers();
}

}  // namespace zorvex::sharing::favorites
#pragma GCC diagnostic pop
