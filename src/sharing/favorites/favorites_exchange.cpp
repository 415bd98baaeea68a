/*
 * Runs both ends of a favourites transfer over TLS as coroutines. open_favorites_receiver prepares
 * what run_favorites_receiver then consumes; run_favorites_sender needs a session, an address and
 * a payload. Both pass their conversation to run_session, which races it against watch_session and
 * writes the final status. The races use the awaitable || operator: the first side to finish wins,
 * the other is cancelled, and index() tells which it was. Operations wrapped in as_tuple return
 * errors as values, so a failed read or connect also wins its race and has to be checked.
 */
#include "sharing/favorites/favorites_exchange.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>

#include "common/ascii_case.h"
#include "discovery/text_scan.h"
#include "sharing/favorites/favorites_mdns.h"
#include "sharing/favorites/favorites_tls.h"
#include "sharing/lan_address/lan_address_probe.h"

namespace zorvex::sharing::favorites {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint8_t kConfirm = 0x01;

std::string favorites_display_name(std::string_view id) { return "Zorv Linux " + std::string(id.substr(0, 8)); }

std::string favorites_host_name(std::string_view id) {
  return ascii_lowered("zorv-favs-" + std::string(id.substr(0, 8)) + ".local");
}

// Defined here because the header merely declares FavoritesResponder, and destroying a unique_ptr
// to it needs the full type.
FavoritesReceiverSetup::FavoritesReceiverSetup() = default;
FavoritesReceiverSetup::FavoritesReceiverSetup(FavoritesReceiverSetup&&) noexcept = default;
FavoritesReceiverSetup& FavoritesReceiverSetup::operator=(FavoritesReceiverSetup&&) noexcept = default;
FavoritesReceiverSetup::~FavoritesReceiverSetup() = default;

Result<FavoritesReceiverSetup> open_favorites_receiver(const asio::any_io_executor& executor,
                                                       std::shared_ptr<FavoritesSession> session) {
  const auto lan = lan_address::find_lan_address();
  if (!lan) return fail("favorites-network-unavailable");
  FavoritesReceiverSetup setup;
  // The parameter is empty after this move, so the names below read the id through setup.session.
  setup.session = std::move(session);
  boost::system::error_code error;
  setup.listener = std::make_unique<tcp::acceptor>(executor);
  setup.listener->open(tcp::v4(), error);
  // Port 0 lets the system choose; local_endpoint then reads the real port, which the
  // advertisement needs. Each step runs only if the ones before it succeeded, so error keeps the
  // first failure.
  if (!error) setup.listener->bind(tcp::endpoint(*lan, 0), error);
  if (!error) setup.listener->listen(asio::socket_base::max_listen_connections, error);
  if (!error) setup.bound = setup.listener->local_endpoint(error);
  if (error) return fail("favorites-network-unavailable");
  auto tls = favorites_server_config();
  if (!tls) return std::unexpected(tls.error());
  setup.tls = std::move(*tls);
  if (auto responder = FavoritesResponder::open(executor, *lan)) setup.responder = std::move(*responder);
  setup.display_name = favorites_display_name(setup.session->id);
  setup.host_name = favorites_host_name(setup.session->id);
  return setup;
}

namespace {

enum class WatchEnd : std::uint8_t { Canceled, Expired };

// Waits without blocking the io thread. A cancelled wait throws, which is how the endless loops
// built on it end when they lose a race.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Ends when the owner raised the cancel flag or the session's time is up.
asio::awaitable<WatchEnd> watch_session(const FavoritesSession& session, std::chrono::steady_clock::time_point deadline,
                                        std::chrono::milliseconds poll) {
  while (true) {
    // Tested before the deadline, so a cancel wins when both hold.
    if (session.canceled.load()) co_return WatchEnd::Canceled;
    if (std::chrono::steady_clock::now() >= deadline) co_return WatchEnd::Expired;
    co_await pause(poll);
  }
}

// Publishes the code, waits for the local user's confirmation, then reads "transferring". The
// flag is false until `favorites_approve` saw this very code in "pairing".
asio::awaitable<Result<void>> wait_for_favorites_approval(FavoritesSession& session, const std::string& code,
                                                          std::chrono::milliseconds poll) {
  set_favorites_status(session, {FavoritesPhase::Pairing, code, {}});
  while (!session.approved.load()) co_await pause(poll);
  set_favorites_status(session, {FavoritesPhase::Transferring, {}, {}});
  co_return Result<void>{};
}

asio::awaitable<bool> read_exact(TlsStream& stream, asio::mutable_buffer into) {
  // async_read completes when the buffer is full or an error occurs, so a peer that closes after 2
  // of 4 bytes gives false.
  auto [error, count] = co_await asio::async_read(stream, into, asio::as_tuple(asio::use_awaitable));
  co_return !error && count == into.size();
}

asio::awaitable<bool> write_all(TlsStream& stream, asio::const_buffer bytes) {
  auto [error, count] = co_await asio::async_write(stream, bytes, asio::as_tuple(asio::use_awaitable));
  co_return !error && count == bytes.size() && count > 0;
}

// One byte that must be 0x01: the receiver's confirmation or acknowledgement.
asio::awaitable<Result<void>> read_peer_confirmation(TlsStream& stream) {
  std::array<std::uint8_t, 1> byte{};
  // The byte is looked at only after a full read; a closed connection and a wrong value such as
  // 0x02 end alike.
  if (!co_await read_exact(stream, asio::buffer(byte)) || byte[0] != kConfirm) co_return fail("favorites-disconnected");
  co_return Result<void>{};
}

void close_stream(TlsStream& stream) {
  boost::system::error_code ignored;
  // Closes TCP directly, with no TLS closing exchange that would wait for the peer. Errors are
  // ignored, as the peer may have gone already.
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
}

// Accepts until one private peer completes the handshake with the protocol; the listener is then
// closed, so no second sender gets in.
asio::awaitable<Result<std::unique_ptr<TlsStream>>> accept_sender(tcp::acceptor& listener, ssl::context& tls,
                                                                  std::chrono::milliseconds limit) {
  // One connection is handled at a time, so a silent client holds up the next for at most the
  // limit. A peer turned away leads back to accept, while an error of the listener itself ends the
  // session.
  while (true) {
    auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return fail("favorites-disconnected");
    boost::system::error_code peer_error;
    const auto peer = socket.remote_endpoint(peer_error);
    if (peer_error || !is_private_lan_address(peer.address())) continue;  // closed as it leaves scope
    // The conversation is a few small messages each way: no waiting for delayed acknowledgements.
    socket.set_option(tcp::no_delay(true), peer_error);
    auto stream = std::make_unique<TlsStream>(std::move(socket), tls);
    asio::steady_timer expiry(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (stream->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)) ||
                             expiry.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The order matters: index 0 means the handshake ended before the timer, and only then does
    // the variant hold its error code; reading it after a timeout would throw. The protocol is
    // checked last, on a completed handshake.
    if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome)) || !negotiated_favorites_alpn(stream->native_handle())) {
      close_stream(*stream);
      continue;
    }
    boost::system::error_code ignored;
    listener.close(ignored);
    co_return stream;
  }
}

asio::awaitable<Result<void>> receive_favorites(FavoritesSession& session, tcp::acceptor& listener, ssl::context& tls,
                                                const ExchangeLimits& limits) {
  auto accepted = co_await accept_sender(listener, tls, limits.handshake);
  if (!accepted) co_return std::unexpected(accepted.error());
  TlsStream& stream = **accepted;
  // Computed from this TLS session, so both ends show the same code; a relay with a separate
  // session to each side yields two different ones.
  auto code = pairing_code_from_exporter(stream.native_handle());
  if (!code) co_return std::unexpected(code.error());
  // Anything from the sender before our user confirmed breaks the order the protocol promises.
  std::array<std::uint8_t, 1> early{};
  // The read serves as a watch on the peer: it ends on a byte or on a disconnect, and both count
  // as failure. When the approval wins, the read is cancelled before the confirmation goes out, so
  // it cannot swallow the first length byte.
  auto paired = co_await (read_exact(stream, asio::buffer(early)) ||
                          wait_for_favorites_approval(session, *code, limits.poll));
  if (paired.index() == 0 || !std::get<1>(paired)) co_return fail("favorites-disconnected");
  const std::array<std::uint8_t, 1> confirm{kConfirm};
  if (!co_await write_all(stream, asio::buffer(confirm))) co_return fail("favorites-disconnected");
  std::array<std::uint8_t, 4> length_bytes{};
  if (!co_await read_exact(stream, asio::buffer(length_bytes))) co_return fail("favorites-disconnected");
  // Big-endian: 00 01 00 00 is 65,536. The casts come before the shifts because a byte promotes to
  // int, where 0xFF << 24 does not fit.
  const std::uint32_t length = (std::uint32_t{length_bytes[0]} << 24) | (std::uint32_t{length_bytes[1]} << 16) |
                               (std::uint32_t{length_bytes[2]} << 8) | length_bytes[3];
  // Checked before the allocation, so a peer announcing FF FF FF FF costs no memory; 1,048,576
  // passes and 1,048,577 does not.
  if (length == 0 || length > kMaxFavoritesList) co_return fail("favorites-list-too-large");
  std::string list(length, '\0');
  if (!co_await read_exact(stream, asio::buffer(list))) co_return fail("favorites-disconnected");
  if (!discovery::is_valid_utf8(list)) co_return fail("favorites-invalid-list");
  {
    // The block lets go of the lock before the next co_await, so it is not held while the
    // coroutine is suspended.
    auto received = session.received.lock();
    if (!received) co_return fail("favorites-network-unavailable");
    **received = std::move(list);
  }
  // Sent after the list is stored, because the sender reports success on this byte.
  if (!co_await write_all(stream, asio::buffer(confirm))) co_return fail("favorites-disconnected");
  close_stream(stream);
  co_return Result<void>{};
}

// Every few seconds: the listening address must still be one of the machine's.
asio::awaitable<Result<void>> watch_network(asio::ip::address own, std::chrono::milliseconds period) {
  while (true) {
    // Pausing first skips a check at the start, when the address was just bound. The loop has no
    // successful exit: it ends by failing or by being cancelled.
    co_await pause(period);
    const auto addresses = lan_address::list_interface_addresses();
    if (!addresses || std::find(addresses->begin(), addresses->end(), own) == addresses->end()) {
      co_return fail("favorites-network-unavailable");
    }
  }
}

asio::awaitable<Result<void>> send_favorites(FavoritesSession& session, tcp::endpoint receiver, const std::string& payload,
                                             const ExchangeLimits& limits) {
  auto config = favorites_client_config();
  if (!config) co_return std::unexpected(config.error());
  const auto executor = co_await asio::this_coro::executor;
  TlsStream stream(tcp::socket(executor), **config);
  const std::string server_name(kFavoritesServerName);
  // SSL_set_tlsext_host_name without the macro's C cast.
  if (SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(server_name.c_str())) != 1) {
    co_return fail("favorites-network-unavailable");
  }
  {
    // One timer spans connect and handshake: with the default 5,000 ms, a connect that takes 3,000
    // leaves 2,000 for the handshake.
    asio::steady_timer expiry(executor, limits.handshake);
    auto connected = co_await (stream.lowest_layer().async_connect(receiver, asio::as_tuple(asio::use_awaitable)) ||
                               expiry.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return fail("favorites-disconnected");
    boost::system::error_code ignored;
    stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
    auto shaken = co_await (stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
                            expiry.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (shaken.index() != 0 || std::get<0>(std::get<0>(shaken))) co_return fail("favorites-disconnected");
  }
  if (!negotiated_favorites_alpn(stream.native_handle())) co_return fail("favorites-disconnected");
  auto code = pairing_code_from_exporter(stream.native_handle());
  if (!code) co_return std::unexpected(code.error());
  // Both the local approval and the receiver's confirmation, in either order; a confirmation
  // that comes first waits (in the TLS buffer) for the approval.
  auto first = co_await (read_peer_confirmation(stream) || wait_for_favorites_approval(session, *code, limits.poll));
  Result<void> second;
  if (first.index() == 0) {
    if (!std::get<0>(first)) co_return fail("favorites-disconnected");
    // Starting the wait again publishes the same code once more; an approval given in between is
    // not lost, as the flag stays raised.
    second = co_await wait_for_favorites_approval(session, *code, limits.poll);
  } else {
    if (!std::get<1>(first)) co_return fail("favorites-disconnected");
    second = co_await read_peer_confirmation(stream);
  }
  if (!second) co_return fail("favorites-disconnected");
  const auto size = static_cast<std::uint32_t>(payload.size());
  // The mirror of the receiver's decoding: a payload of 300 bytes is announced as 00 00 01 2C.
  const std::array<std::uint8_t, 4> length{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                           static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  const std::array<asio::const_buffer, 2> message{asio::buffer(length), asio::buffer(payload)};
  auto [error, written] = co_await asio::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
  if (error || written != length.size() + payload.size()) co_return fail("favorites-disconnected");
  // Success therefore means that the receiver has stored the list, not merely that the bytes left
  // this machine.
  if (!co_await read_peer_confirmation(stream)) co_return fail("favorites-disconnected");
  close_stream(stream);
  co_return Result<void>{};
}

// The frame both tasks share: the protocol against the cancel flag and the session's deadline.
template <class Body>
asio::awaitable<void> run_session(FavoritesSession& session, const ExchangeLimits& limits, FavoritesPhase done,
                                  Body body) {
  // Fixed once at the start, so time spent waiting for a sender or for the user counts too.
  const auto deadline = std::chrono::steady_clock::now() + limits.session;
  // When the watch wins, the conversation is cancelled and its stream is destroyed with it, which
  // closes the connection.
  auto outcome = co_await (body() || watch_session(session, deadline, limits.poll));
  // The flag is read again here because a cancel may be raised just as the body finishes.
  if (session.canceled.load()) co_return;  // the session already left the owner
  if (outcome.index() == 1) {
    set_favorites_status(session, {FavoritesPhase::Failed, {}, "favorites-session-expired"});
  } else if (const auto& result = std::get<0>(outcome); !result) {
    set_favorites_status(session, {FavoritesPhase::Failed, {}, result.error().code});
  } else {
    set_favorites_status(session, {done, {}, {}});
  }
}

// The responder's run never ends by itself; an unadvertised session waits in its place.
asio::awaitable<void> advertise_while(FavoritesResponder* responder) {
  if (responder) co_await responder->run();
  // Returning would win the race in run_favorites_receiver and end the session, so a timer set to
  // the largest time point waits until it is cancelled.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_favorites_receiver(FavoritesReceiverSetup setup, ExchangeLimits limits) {
  // The setup was taken by value and lives in this coroutine's frame, so this reference and the
  // lambda's captures hold until the awaited session ends.
  auto& session = *setup.session;
  if (setup.responder && !setup.responder->advertise(setup.display_name, setup.host_name, setup.bound.port())) {
    setup.responder.reset();  // discovery is a convenience; typing the address still works
  }
  co_await run_session(session, limits, FavoritesPhase::Received, [&]() -> asio::awaitable<Result<void>> {
    auto ended = co_await (receive_favorites(session, *setup.listener, *setup.tls, limits) ||
                           watch_network(setup.bound.address(), limits.network_watch) ||
                           advertise_while(setup.responder.get()));
    if (ended.index() == 0) co_return std::get<0>(std::move(ended));
    if (ended.index() == 1) co_return std::get<1>(std::move(ended));
    co_return fail("favorites-network-unavailable");
  });
}

asio::awaitable<void> run_favorites_sender(std::shared_ptr<FavoritesSession> session, tcp::endpoint receiver,
                                           std::string payload, ExchangeLimits limits) {
  // The payload stays in this frame while the session is awaited; the write refers to its bytes
  // without copying them, so it has to outlast the write.
  co_await run_session(*session, limits, FavoritesPhase::Sent, [&]() -> asio::awaitable<Result<void>> {
    co_return co_await send_favorites(*session, receiver, payload, limits);
  });
}

}  // namespace zorvex::sharing::favorites
