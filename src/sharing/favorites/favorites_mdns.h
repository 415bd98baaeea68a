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
#include "sharing/favorites/favorites_exchange.h"

namespace zorvex::sharing::favorites {

inline constexpr std::string_view kFavoritesService = "_zorv-favs._tcp.local";
inline constexpr std::size_t kMaxBrowsedPeers = 32;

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

// What one browse has collected so far; fed every datagram, it keeps the peers that the rules of
// discovery admit: a full name of 24 to 86 bytes under the service, an instance name without
// control characters, the first private IPv4 address that is not one of ours, a port other than
// 0, at most 32 entries ordered by full name, withdrawn ones removed.
class FavoritesBrowse {
 public:
  explicit FavoritesBrowse(std::vector<boost::asio::ip::address> own) : own_(std::move(own)) {}
  void take(std::span<const std::uint8_t> message);
  std::vector<FavoritesPeer> peers() const;

 private:
  struct Service {
    std::string target;
    std::uint16_t port = 0;
  };
  void resolved(const std::string& key);

  std::vector<boost::asio::ip::address> own_;
  std::map<std::string, std::string> instances_;  // lower-cased full name -> instance name as sent
  std::map<std::string, Service> services_;       // lower-cased full name -> SRV
  std::map<std::string, std::vector<boost::asio::ip::address>> hosts_;
  std::map<std::string, FavoritesPeer> peers_;    // full name (case kept) -> peer
};

// `favorites_discover`: browses for `duration` on every IPv4 interface. Error:
// "favorites-network-unavailable" (socket, group or own-address list).
boost::asio::awaitable<Result<std::vector<FavoritesPeer>>> browse_favorites_peers(std::chrono::milliseconds duration);

}  // namespace zorvex::sharing::favorites
