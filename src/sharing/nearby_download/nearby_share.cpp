/*
 * Opens a share on the local network and runs it until it expires, is stopped, loses its address
 * or draws too many wrong codes. open_nearby_share binds a listener, publishes the share in the
 * owner and starts two coroutines on one strand: one accepts connections, the other watches time
 * and network. Accepted sockets pass the peer checks and go to the worker pool, where the HTTP
 * handler serves them with blocking calls. Whichever side ends the share first decides the
 * recorded reason.
 */
#include "sharing/nearby_download/nearby_share.h"

#include <fcntl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sharing/lan_address/lan_address_probe.h"
#include "sharing/nearby_download/nearby_http.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"

namespace zorvex::sharing::nearby_download {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kNetworkCheck = std::chrono::seconds(3);
constexpr auto kAcceptRetry = std::chrono::milliseconds(200);
// A fourth connection from one address is dropped while three are open, so a single device cannot
// take up the worker pool.
constexpr int kSlotsPerAddress = 3;

using Strand = asio::strand<asio::any_io_executor>;

// Kept alive by its two coroutines and by the connection jobs, so a job still running after the
// share has ended can use the file and counters.
struct ShareLoop : std::enable_shared_from_this<ShareLoop> {
  Strand strand;
  tcp::acceptor acceptor;
  asio::steady_timer timer;
  shell::Runtime& runtime;
  std::shared_ptr<NearbyOwner> owner;
  std::shared_ptr<const ServedFile> file;
  std::shared_ptr<ShareCounters> counters;
  std::shared_ptr<std::atomic<bool>> closing;
  std::function<void()> changed;
  std::string url;
  asio::ip::address address;
  std::string code;
  Clock::time_point expires;
  // Open connections per peer address; freed by the connection jobs on the worker pool.
  Poisonable<std::map<std::string, int>> slots{"nearby-unavailable"};
  bool ended = false;  // on the strand only
  std::optional<std::stop_callback<std::function<void()>>> on_stop;

  // The timer is built from the strand member, which must therefore stay declared before it.
  ShareLoop(Strand on, tcp::acceptor listening, shell::Runtime& run)
      : strand(std::move(on)), acceptor(std::move(listening)), timer(strand), runtime(run) {}

  // On the strand: the first end wins; the listener closes and the share is finished.
  void end(std::optional<EndReason> reason) {
    if (ended) return;
    // Set before the listener closes and the timer is cancelled: both coroutines wake from that
    // and leave because they see the flag.
    ended = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    timer.cancel();
    // This requests a stop, whose callback posts another end to the strand; that one returns at
    // the flag.
    finish_nearby_share(*owner, url, reason);
    if (changed) changed();
  }

  bool claim_slot(const std::string& peer) {
    auto table = slots.lock();
    if (!table) return false;
    auto& open = (**table)[peer];
    if (open >= kSlotsPerAddress) return false;
    ++open;
    return true;
  }

  void free_slot(const std::string& peer) {
    if (auto table = slots.lock()) {
      // Erasing at zero keeps the table to peers with open connections.
      if (const auto found = (*table)->find(peer); found != (*table)->end() && --found->second <= 0) (*table)->erase(found);
    }
  }

  void hand_off(tcp::socket socket, std::string peer) {
    boost::system::error_code error;
    // From here the bare descriptor is owned by this function, then by the handler, so a failure
    // in between must close it.
    const int fd = socket.release(error);
    if (error) {
      free_slot(peer);
      return;
    }
    const int flags = fcntl(fd, F_GETFL);
    // Asio may have made the socket non-blocking, but the worker serves it with blocking reads and
    // writes.
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      close(fd);
      free_slot(peer);
      return;
    }
    asio::post(runtime.blocking_executor(), [self = shared_from_this(), fd, peer = std::move(peer)] {
      serve_nearby_connection(fd, self->code, *self->file, *self->counters, peer);
      if (self->counters->total_failures.load() >= kShareGuessLimit) {
        // Called off the strand, so it skips end. The stop it triggers posts end without a reason,
        // which finds no share at this URL any more, and Guesses stays recorded.
        finish_nearby_share(*self->owner, self->url, EndReason::Guesses);
      }
      if (self->changed) self->changed();
      self->free_slot(peer);
    });
  }

  void admit(tcp::socket socket) {
    boost::system::error_code error;
    const auto remote = socket.remote_endpoint(error);
    if (error) return;
    auto peer = remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()
                    ? asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()).to_string()
                    : remote.address().to_string();
    if (!nearby_peer_allowed(peer) || closing->load()) return;
    if (address_blocked(*counters, peer)) return;
    // Claimed last, because a claimed slot must be freed again; the refusals above have nothing to
    // undo. A refused socket closes unanswered when it goes out of scope.
    if (!claim_slot(peer)) return;
    hand_off(std::move(socket), std::move(peer));
  }

  // Each task holds the loop through its parameter: it is copied into the coroutine frame when
  // the task is made, before the opener lets go of its own reference.
  static asio::awaitable<void> accept_loop(std::shared_ptr<ShareLoop> self) { co_await self->accepting(); }
  static asio::awaitable<void> watch(std::shared_ptr<ShareLoop> self) { co_await self->watching(); }

  asio::awaitable<void> accepting() {
    while (!ended) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ended) break;
      if (error) {
        // A lasting error, such as running out of descriptors, would otherwise make this loop
        // spin.
        asio::steady_timer pause(strand, kAcceptRetry);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (counters->total_failures.load() >= kShareGuessLimit) {
        end(EndReason::Guesses);
        break;
      }
      admit(std::move(socket));
    }
  }

  asio::awaitable<void> watching() {
    auto next_check = Clock::now() + kNetworkCheck;
    while (!ended) {
      const auto now = Clock::now();
      if (now >= expires) {
        end(std::nullopt);
        break;
      }
      if (now >= next_check) {
        next_check = now + kNetworkCheck;
        auto list = [] { return lan_address::list_interface_addresses(); };
        const auto addresses = co_await shell::run_blocking(runtime, list);
        // The strand was free during the listing, so the share may have ended meanwhile.
        if (ended) break;
        // A failed listing counts as a lost network, as does the bound address being gone.
        if (!addresses || std::ranges::find(*addresses, address) == addresses->end()) {
          end(EndReason::Network);
          break;
        }
      }
      // Sleeps until whichever comes first: a share of 10 seconds is checked at about 3, 6 and 9,
      // then expires at 10.
      timer.expires_at(std::min(expires, next_check));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
};

std::optional<tcp::acceptor> listen_on(const Strand& strand, const asio::ip::address& address, std::uint16_t port) {
  tcp::acceptor acceptor(strand);
  boost::system::error_code error;
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::nullopt;
  return acceptor;
}

bool in_v4(std::uint32_t value, std::uint32_t network, int bits) {
  return (value >> (32 - bits)) == (network >> (32 - bits));
}

}  // namespace

Result<std::string> make_nearby_token() {
  for (;;) {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) return fail("nearby-unavailable");
    // The largest multiple of 1000000 that fits in 32 bits. Values from there up are drawn again,
    // as they would make the codes up to 967295 slightly more likely.
    if (value < 4294000000U) {
      auto code = std::to_string(value % 1000000U);
      // Pads with zeros on the left: 42 becomes 000042.
      return std::string(6 - code.size(), '0') + code;
    }
  }
}

bool nearby_peer_allowed(const std::string& text) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address(text, error);
  if (error) return false;
  if (address.is_v4()) {
    const auto value = address.to_v4().to_uint();
    return in_v4(value, 0x0A000000U, 8) || in_v4(value, 0x64400000U, 10) || in_v4(value, 0xA9FE0000U, 16) ||
           in_v4(value, 0xAC100000U, 12) || in_v4(value, 0xC0A80000U, 16);
  }
  const auto bytes = address.to_v6().to_bytes();
  // The masks select fe80::/10 (link-local) and fc00::/7 (unique local); fd00::5 passes because
  // 0xFD & 0xFE is 0xFC.
  return (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) || (bytes[0] & 0xFE) == 0xFC;
}

Result<NearbyStatus> open_nearby_share(const NearbyStart& start) {
  auto address = lan_address::find_lan_address();
  if (!address) return std::unexpected(address.error());
  boost::system::error_code error;
  const asio::ip::address bind_address(*address);
  Strand strand = asio::make_strand(start.runtime.io_executor());
  auto acceptor = listen_on(strand, bind_address, start.port);
  // If the wanted port cannot be used, port 0 lets the system pick one, so the URL takes its port
  // from the bound socket.
  if (!acceptor) acceptor = listen_on(strand, bind_address, 0);
  if (!acceptor) return fail("nearby-unavailable");
  const auto local = acceptor->local_endpoint(error);
  if (error) return fail("nearby-unavailable");
  auto code = make_nearby_token();
  if (!code) return std::unexpected(code.error());

  auto loop = std::make_shared<ShareLoop>(strand, std::move(*acceptor), start.runtime);
  loop->owner = start.owner;
  loop->file = start.file;
  loop->closing = start.closing;
  loop->changed = start.changed;
  loop->address = bind_address;
  loop->code = *code;
  loop->url = "http://" + address->to_string() + ":" + std::to_string(local.port()) + "/" + *code;
  loop->expires = Clock::now() + start.lifetime;

  NearbyShare share;
  share.url = loop->url;
  share.expires = loop->expires;
  // Both sides hold the same counters, so closing the share reaches connections and their counts
  // reach the status.
  loop->counters = share.counters;
  // Taken before the share is moved into the owner below.
  const auto token = share.stop.get_token();
  if (auto reason = start.owner->end_reason.lock()) **reason = std::nullopt;
  {
    auto current = start.owner->share.lock();
    if (!current) return fail("nearby-unavailable");
    // The replaced share's loop ends later on its own strand; its URL no longer matches, so it
    // leaves the new share alone.
    if (**current) {
      (**current)->counters->closed.store(true);
      (**current)->stop.request_stop();
    }
    **current = std::move(share);
  }
  // A strong reference would make the loop own itself through on_stop and never be freed.
  std::weak_ptr<ShareLoop> weak = loop;
  // If the share was already stopped after being published, constructing the callback runs it at
  // once, so that stop is not lost.
  loop->on_stop.emplace(token, std::function<void()>([weak] {
                          if (auto self = weak.lock()) asio::post(self->strand, [self] { self->end(std::nullopt); });
                        }));
  asio::co_spawn(strand, ShareLoop::accept_loop(loop), asio::detached);
  asio::co_spawn(strand, ShareLoop::watch(loop), asio::detached);
  if (start.changed) start.changed();
  return nearby_status_snapshot(*start.owner);
}

}  // namespace zorvex::sharing::nearby_download
