// The favourites exchange between two installations: the receiver's start (listener on the LAN
// address, fresh TLS identity, mDNS advertisement), the two session tasks with their deadline and
// cancel watch, and the conversation inside TLS:
//   receiver -> sender  1 byte  0x01 once the receiver's user confirmed the pairing code
//   sender -> receiver  4 bytes the list's length N, big-endian, 1 to 1,048,576
//   sender -> receiver  N bytes the list, UTF-8
//   receiver -> sender  1 byte  0x01 once the list is stored
// Nothing else is sent; the sender says nothing before the receiver's confirmation. The tasks run
// on a strand of the io threads; every wait is bounded and looks at the cancel flag.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/record.h"
#include "sharing/favorites/favorites_address.h"
#include "sharing/favorites/favorites_owner.h"

namespace zorvex::sharing::favorites {

class FavoritesResponder;

inline constexpr std::size_t kMaxFavoritesList = 1'048'576;

// The times of one session. Tests shorten them; the program uses the defaults.
struct ExchangeLimits {
  std::chrono::milliseconds session{120'000};      // the whole session, from the task's start
  std::chrono::milliseconds handshake{5'000};      // TLS accept per connection; connect + handshake
  std::chrono::milliseconds network_watch{3'000};  // the receiver's look at its own address
  std::chrono::milliseconds poll{5};               // cancel and approval flags
};

// The receiver's display name "Zorv Linux " + the id's first 8 characters, and its mDNS host
// name "zorv-favs-" + the same 8 characters + ".local".
std::string favorites_display_name(std::string_view id);
std::string favorites_host_name(std::string_view id);

// Everything a receiving session needs once its start succeeded.
struct FavoritesReceiverSetup {
  std::shared_ptr<FavoritesSession> session;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::unique_ptr<FavoritesResponder> responder;  // none: the session runs unadvertised
  std::string display_name;
  std::string host_name;
  boost::asio::ip::tcp::endpoint bound;

  FavoritesReceiverSetup();
  FavoritesReceiverSetup(FavoritesReceiverSetup&&) noexcept;
  FavoritesReceiverSetup& operator=(FavoritesReceiverSetup&&) noexcept;
  ~FavoritesReceiverSetup();
};

// The receiver's start on `executor` (a strand): the LAN address probe, a listener on it with a
// system-chosen port, the TLS identity and the responder (whose failure is tolerated).
// Error: "favorites-network-unavailable".
Result<FavoritesReceiverSetup> open_favorites_receiver(const boost::asio::any_io_executor& executor,
                                                       std::shared_ptr<FavoritesSession> session);

// The session tasks. Each ends with "received"/"sent", "failed" with a code, or, when the cancel
// flag was raised, without touching the status.
boost::asio::awaitable<void> run_favorites_receiver(FavoritesReceiverSetup setup, ExchangeLimits limits);
boost::asio::awaitable<void> run_favorites_sender(std::shared_ptr<FavoritesSession> session,
                                                  boost::asio::ip::tcp::endpoint receiver, std::string payload,
                                                  ExchangeLimits limits);

}  // namespace zorvex::sharing::favorites

namespace zorvex::record {
template <>
struct RecordInfo<sharing::favorites::FavoritesPeer> {
  using T = sharing::favorites::FavoritesPeer;
  static constexpr std::string_view name = "FavoritesPeer";
  static constexpr auto members = std::make_tuple(field("name", &T::name), field("address", &T::address));
};
}  // namespace zorvex::record
