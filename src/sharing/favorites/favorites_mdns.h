// Multicast DNS for the favourites exchange, on our own codec (src/sharing/mdns): the responder
// that advertises one receiving session as "_zorv-favs._tcp.local." and the browse behind
// `favorites_discover`. Our own responder rather than the system's: the exchange must work where
// no mDNS daemon runs, and the record set is four records.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "sharing/favorites/favorites_browse.h"
#include "sharing/favorites/favorites_exchange.h"

namespace zorvex::sharing::favorites {

// One advertised instance on the interface of `address`. Answers queries for the service, the
// instance and the host; announces itself when it starts and withdraws (TTL 0) when released.
class FavoritesResponder {
 public:
  // Error: "favorites-network-unavailable" (the mDNS socket or the group could not be set up).
  static Result<std::unique_ptr<FavoritesResponder>> open(const boost::asio::any_io_executor& executor,
                                                          boost::asio::ip::address_v4 address);
  ~FavoritesResponder();
  FavoritesResponder(const FavoritesResponder&) = delete;
  FavoritesResponder& operator=(const FavoritesResponder&) = delete;

  // `advertise_favorites_service`: builds the record set. Error: "favorites-network-unavailable"
  // for a name the records cannot carry.
  Result<void> advertise(std::string instance, std::string host, std::uint16_t port);

  // Announces, then answers queries until cancelled; never completes by itself (a socket failure
  // only silences it).
  boost::asio::awaitable<void> run();

 private:
  explicit FavoritesResponder(boost::asio::ip::udp::socket socket, boost::asio::ip::address_v4 address);
  std::vector<std::uint8_t> response(std::uint32_t ttl) const;
  bool asked_for_us(std::span<const std::uint8_t> message, bool& unicast) const;

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::address_v4 address_;
  std::string instance_;
  std::string host_;
  std::uint16_t port_ = 0;
  bool advertised_ = false;
};

// `favorites_discover`: browses for `duration` on every IPv4 interface. Error:
// "favorites-network-unavailable" (socket, group or own-address list).
boost::asio::awaitable<Result<std::vector<FavoritesPeer>>> browse_favorites_peers(std::chrono::milliseconds duration);

}  // namespace zorvex::sharing::favorites
