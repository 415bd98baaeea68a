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

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// An mDNS socket on port 5353 beside any other responder of the machine.
Result<udp::socket> open_mdns_socket(const asio::any_io_executor& executor) {
  udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  if (error) return fail("favorites-network-unavailable");
  socket.set_option(asio::socket_base::reuse_address(true), error);
  const int on = 1;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), error);
  if (!error) socket.set_option(asio::ip::multicast::hops(255), error);
  if (error) return fail("favorites-network-unavailable");
  return socket;
}

// The bytes of a name that must stay out of a listed instance name: C0 and C1 controls and DEL.
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return true;
  }
  return false;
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
  if (!error) socket->set_option(asio::ip::multicast::outbound_interface(address), error);
  if (error) return fail("favorites-network-unavailable");
  return std::unique_ptr<FavoritesResponder>(new FavoritesResponder(std::move(*socket), address));
}

FavoritesResponder::~FavoritesResponder() {
  if (!advertised_ || !socket_.is_open()) return;
  boost::system::error_code ignored;
  socket_.send_to(asio::buffer(response(0)), udp::endpoint(kMdnsGroup, kMdnsPort), 0, ignored);
}

Result<void> FavoritesResponder::advertise(std::string instance, std::string host, std::uint16_t port) {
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

std::vector<std::uint8_t> FavoritesResponder::response(std::uint32_t ttl) const {
  const std::string full = instance_ + "." + std::string(kFavoritesService);
  const std::array<mdns::DnsAnswer, 4> answers{{
      {std::string(kFavoritesService), mdns::kTypePtr, false, ttl ? kServiceTtl : 0, mdns::encode_name_data(full)},
      {full, mdns::kTypeSrv, true, ttl ? kHostTtl : 0, mdns::encode_srv_data(port_, host_)},
      {full, mdns::kTypeTxt, true, ttl ? kServiceTtl : 0, mdns::encode_empty_txt_data()},
      {host_, mdns::kTypeA, true, ttl ? kHostTtl : 0, mdns::encode_a_data(address_.to_bytes())},
  }};
  return mdns::encode_dns_response(0, answers);
}

bool FavoritesResponder::asked_for_us(std::span<const std::uint8_t> message, bool& unicast) const {
  if (message.size() < 12 || (message[2] & 0x80) != 0) return false;  // responses are not questions
  const auto questions = mdns::read_dns_questions(message);
  if (!questions) return false;
  const std::string full = lower(instance_ + "." + std::string(kFavoritesService));
  const std::string host = lower(host_);
  bool asked = false;
  for (const auto& question : *questions) {
    const bool any = question.type == mdns::kTypeAny;
    if (((question.type == mdns::kTypePtr || any) &&
         (question.name == kFavoritesService || question.name == kServiceEnumeration)) ||
        ((question.type == mdns::kTypeSrv || question.type == mdns::kTypeTxt || any) && question.name == full) ||
        ((question.type == mdns::kTypeA || any) && question.name == host)) {
      asked = true;
      unicast = unicast || question.unicast_response;
    }
  }
  return asked;
}

asio::awaitable<void> FavoritesResponder::run() {
  const udp::endpoint group(kMdnsGroup, kMdnsPort);
  if (advertised_) {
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
  asio::steady_timer silent(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await silent.async_wait(asio::use_awaitable);
}

void FavoritesBrowse::take(std::span<const std::uint8_t> message) {
  if (message.size() < 12 || (message[2] & 0x80) == 0) return;  // queries carry no answers for us
  std::set<std::string> touched;
  std::set<std::string> flushed;
  std::vector<std::string> withdrawn;
  (void)mdns::walk_dns_records(message, [&](const mdns::DnsRecord& record) -> Result<void> {
    if (record.type == mdns::kTypePtr && record.owner == kFavoritesService) {
      auto full = mdns::read_rdata_name(message, record, 0, mdns::NameCase::Keep);
      if (!full) return {};
      const std::string key = lower(*full);
      if (record.ttl == 0) {
        instances_.erase(key);
        withdrawn.push_back(key);
      } else {
        instances_[key] = *full;
        touched.insert(key);
      }
    } else if (record.type == mdns::kTypeSrv && record.data_length >= 7) {
      auto target = mdns::read_rdata_name(message, record, 6);
      if (!target) return {};
      const auto* data = message.data() + record.data_offset;
      services_[record.owner] = {*target, static_cast<std::uint16_t>((data[4] << 8) | data[5])};
      touched.insert(record.owner);
    } else if (record.type == mdns::kTypeA && record.data_length == 4) {
      asio::ip::address_v4::bytes_type bytes;
      std::copy_n(message.data() + record.data_offset, 4, bytes.begin());
      auto& addresses = hosts_[record.owner];
      // A record marked "cache flush" replaces what an earlier message said of its host.
      if (record.cache_flush && flushed.insert(record.owner).second) addresses.clear();
      const asio::ip::address address = asio::ip::address_v4(bytes);
      if (record.ttl == 0) {
        std::erase(addresses, address);
      } else if (std::find(addresses.begin(), addresses.end(), address) == addresses.end() && addresses.size() < 16) {
        addresses.push_back(address);
      }
      for (const auto& [instance, service] : services_) {
        if (service.target == record.owner) touched.insert(instance);
      }
    }
    return {};
  });
  for (const std::string& key : withdrawn) {
    std::erase_if(peers_, [&](const auto& entry) { return lower(entry.first) == key; });
  }
  for (const std::string& key : touched) resolved(key);
}

void FavoritesBrowse::resolved(const std::string& key) {
  const auto instance = instances_.find(key);
  const auto service = services_.find(key);
  if (instance == instances_.end() || service == services_.end()) return;
  const auto host = hosts_.find(service->second.target);
  if (host == hosts_.end()) return;
  if (peers_.size() >= kMaxBrowsedPeers) return;
  const std::string& full = instance->second;
  const std::string suffix = "." + std::string(kFavoritesService);
  if (full.size() + 1 < 24 || full.size() + 1 > 86 || lower(full).substr(full.size() - suffix.size()) != suffix) return;
  const std::string name = full.substr(0, full.size() - suffix.size());
  if (has_control_character(name)) return;
  const asio::ip::address* chosen = nullptr;
  for (const auto& address : host->second) {
    if (address.is_v4() && is_private_lan_address(address) &&
        std::find(own_.begin(), own_.end(), address) == own_.end()) {
      chosen = &address;
      break;
    }
  }
  if (!chosen) return;
  const std::string text = chosen->to_string() + ":" + std::to_string(service->second.port);
  if (!parse_favorites_address(text)) return;
  peers_[full] = {name, text};
}

std::vector<FavoritesPeer> FavoritesBrowse::peers() const {
  std::vector<FavoritesPeer> out;
  for (const auto& [full, peer] : peers_) out.push_back(peer);
  return out;
}

namespace {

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
      socket.set_option(asio::ip::multicast::outbound_interface(address), error);
      if (!error) socket.send_to(asio::buffer(query), udp::endpoint(kMdnsGroup, kMdnsPort), 0, error);
    }
    gap.expires_after(std::chrono::seconds(1 << round));
    co_await gap.async_wait(asio::use_awaitable);
  }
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
    if (!error) interfaces.push_back(address.to_v4());
  }
  FavoritesBrowse browse(std::move(*own));
  asio::steady_timer window(executor, duration);
  co_await (collect(*socket, browse) || ask(*socket, interfaces) ||
            window.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return browse.peers();
}

}  // namespace zorvex::sharing::favorites
#pragma GCC diagnostic pop
