// The rules of a favourites browse: the mDNS answers it is fed, datagram by datagram, and the
// receivers they admit. Bytes in, peers out; no socket (favorites_mdns.cpp does the I/O). Its
// fuzz target is fuzz/favorites_browse_fuzz.cpp.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/favorites/favorites_address.h"

namespace zorvex::sharing::favorites {

inline constexpr std::string_view kFavoritesService = "_zorv-favs._tcp.local";
inline constexpr std::size_t kMaxBrowsedPeers = 32;
// Names each of the browse's tables (instances, services, hosts) holds at most: a new name past
// it is dropped, so a flood of answers during the window costs bounded memory and time.
inline constexpr std::size_t kMaxTrackedNames = 1024;

// What one browse has collected so far; fed every datagram, it keeps the peers that the rules of
// discovery admit: a full name of 24 to 86 bytes under the service, an instance name without
// control characters, the first private IPv4 address that is not one of ours, a port other than
// 0, at most 32 entries ordered by full name, withdrawn ones removed.
class FavoritesBrowse {
 public:
  explicit FavoritesBrowse(std::vector<boost::asio::ip::address> own) : own_(std::move(own)) {}
  void take(std::span<const std::uint8_t> message);
  std::vector<FavoritesPeer> peers() const;
  // The names held across the three tables: at most 3 * kMaxTrackedNames.
  std::size_t tracked_names() const { return instances_.size() + services_.size() + hosts_.size(); }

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

}  // namespace zorvex::sharing::favorites
