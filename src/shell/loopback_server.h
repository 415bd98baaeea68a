// The loops that every small loopback server of the core runs on its strand: the liveness tick,
// the accept loop, and the drain of its connections at the end. Callables are taken by
// reference (g++ 12 may destroy a temporary twice in a co_await expression): pass named objects
// that outlive the loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace zorvex::shell {

// Ticks every `period` until `stopping` is set, the timer is cancelled or `live()` is false.
template <class Live>
boost::asio::awaitable<void> tick_while_live(boost::asio::steady_timer& tick, std::chrono::milliseconds period,
                                             const bool& stopping, Live& live) {
  namespace asio = boost::asio;
  while (!stopping) {
    tick.expires_after(period);
    auto [error] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error || stopping || !live()) break;
  }
}

// Accepts until the acceptor fails or is closed: a socket `admit` refuses is closed at once,
// without a byte; every other one is handed to `serve`.
template <class Admit, class Serve>
boost::asio::awaitable<void> accept_until_closed(boost::asio::ip::tcp::acceptor& acceptor, Admit& admit,
                                                 Serve& serve) {
  namespace asio = boost::asio;
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) break;
    if (!admit(socket)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    serve(std::move(socket));
  }
}

// Aborts every connection of the set and waits until their tasks have taken themselves out.
template <class Connections>
boost::asio::awaitable<void> abort_and_drain(Connections& connections, boost::asio::any_io_executor on) {
  namespace asio = boost::asio;
  for (const auto& connection : connections) connection->abort();
  asio::steady_timer wait(std::move(on));
  while (!connections.empty()) {
    wait.expires_after(std::chrono::milliseconds(5));
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// A listening acceptor on 127.0.0.1 and a port the system picks; on failure `error` says why and
// the acceptor is not listening.
template <class Executor>
boost::asio::ip::tcp::acceptor listen_on_loopback(const Executor& on, boost::system::error_code& error) {
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor acceptor(on);
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), error);
  if (!error) acceptor.bind(loopback, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  return acceptor;
}

}  // namespace zorvex::shell
