// The browser bridge: the shell's backend for a browser instead of a window. A loopback-only
// HTTP server serves the embedded assets, and one WebSocket per page carries calls, replies and
// events. The page opened with the per-launch token is the window "main"; every other page gets
// a label of its own, so the command origin check refuses it. Host and Origin are checked on
// every request, which keeps other web sites (and DNS rebinding) away from the bridge.
//
// Everything runs on the main thread's io_context; nothing here needs a lock.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>

#include "common/ascii_case.h"
#include "common/hex.h"
#include "shell/backend_host.h"
#include "shell/page_origins.h"
#include "shell/shims/shims.h"

namespace zorvex::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kIpcPath = "/__zorvex/ipc";
constexpr std::chrono::milliseconds kQuitGrace{300};
constexpr std::string_view kShimPath = "/__zorvex/shell.js";
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxRequestBody = 64 * 1024;
// A call's arguments can carry a 20 MiB record plus its envelope.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

std::string random_token() {
  auto token = random_lower_hex(32);
  if (!token) throw std::runtime_error("no random source for the bridge token");
  return *token;
}

// Puts the shim before the page's first script, so the installed flag and the shell API exist
// before the bundle runs (the policy forbids inline script, so it is a same-origin file).
std::string index_with_shim(std::string html) {
  const std::string tag = "<script src=\"" + std::string(kShimPath) + "\"></script>\n    ";
  auto at = html.find("<script");
  if (at == std::string::npos) at = html.find("</head>");
  if (at == std::string::npos) at = 0;
  html.insert(at, tag);
  return html;
}

class BridgeServer;

// One page's WebSocket. Writes are queued: Beast allows one write in flight.
class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(BridgeServer& server, websocket::stream<beast::tcp_stream> socket, PageRef page)
      : server_(server), socket_(std::move(socket)), page_(std::move(page)) {}

  const PageRef& page() const { return page_; }
  // `upgrade` is the caller's request; the caller waits for this task, so it stays alive.
  asio::awaitable<void> run(http::request<http::string_body>& upgrade);
  void send_text(std::string text) { enqueue({std::move(text), true}); }
  void send_binary(std::vector<std::uint8_t> bytes) {
    enqueue({std::string(bytes.begin(), bytes.end()), false});
  }
  void close();

 private:
  struct Outgoing {
    std::string bytes;
    bool text;
  };
  void enqueue(Outgoing message);
  asio::awaitable<void> write_loop();

  BridgeServer& server_;
  websocket::stream<beast::tcp_stream> socket_;
  PageRef page_;
  std::deque<Outgoing> outbox_;
  bool writing_ = false;
  bool closed_ = false;
};

class BridgeServer final : public BackendHost {
 public:
  BridgeServer(const AppContext& context, std::uint16_t port)
      : context_(context), port_(port), token_(random_token()) {}

  Result<std::string> open(ShellCore& core) override;
  void run() override;

  void post(std::function<void()> task) override { asio::post(io_, std::move(task)); }
  void send_to_page(std::uint64_t page, std::string message) override;
  void send_to_main_pages(std::string message) override;
  void save_dialog(const SaveDialogRequest& request, SaveDialogDone done) override;
  void present_window() override {}
  void clear_browsing_data() override {}
  bool set_fullscreen(bool) override { return false; }
  void quit() override;

  ShellCore& core() { return *core_; }
  void page_closed(std::uint64_t page);

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> http_session(tcp::socket socket);
  // Takes the caller's stream and request by reference: the caller awaits this task, and no
  // temporary with a destructor then stands in its co_await expression (g++ 12 may destroy
  // such a temporary twice).
  asio::awaitable<void> serve_websocket(beast::tcp_stream& stream,
                                        http::request<http::string_body>& request);
  http::response<http::string_body> respond(const http::request<http::string_body>& request);
  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin) const;
  std::string label_for(std::string_view target, std::uint64_t page);
  void watch_signals();

  const AppContext& context_;
  std::uint16_t port_;
  const std::string token_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  asio::signal_set signals_{io_};
  asio::steady_timer linger_{io_};
  ShellCore* core_ = nullptr;
  std::map<std::uint64_t, std::weak_ptr<PageSession>> pages_;
  std::uint64_t next_page_ = 1;
  bool quitting_ = false;
};

// ---------------------------------------------------------------------------------------------

asio::awaitable<void> PageSession::run(http::request<http::string_body>& upgrade) {
  socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  socket_.read_message_max(kMaxMessageBytes);
  auto [accepted] = co_await socket_.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
  if (accepted) co_return;
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await socket_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (error) break;  // closed by the page, or the server is stopping
    std::weak_ptr<PageSession> weak = self;
    auto answer = [weak](std::uint64_t id, Reply reply) {
      auto session = weak.lock();
      if (!session) return;  // the page went away before its answer
      if (reply.kind == Reply::Kind::Bytes) {
        session->send_binary(bytes_reply_frame(id, reply.bytes));
      } else {
        session->send_text(reply_message(id, reply));
      }
    };
    if (!socket_.got_text()) {
      // A call with a raw body (a guide file), as its bytes.
      const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
      std::vector<std::uint8_t> frame(data, data + buffer.size());
      buffer.consume(size);
      server_.core().handle_page_binary(page_, std::move(frame), std::move(answer));
      continue;
    }
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(size);
    server_.core().handle_page_message(page_, text, std::move(answer));
  }
  closed_ = true;
  server_.page_closed(page_.id);
}

void PageSession::enqueue(Outgoing message) {
  if (closed_) return;
  outbox_.push_back(std::move(message));
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->write_loop(); },
                 asio::detached);
}

asio::awaitable<void> PageSession::write_loop() {
  while (!outbox_.empty() && !closed_) {
    Outgoing message = std::move(outbox_.front());
    outbox_.pop_front();
    socket_.text(message.text);
    auto [error, written] = co_await socket_.async_write(
        asio::buffer(message.bytes), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (error) {
      closed_ = true;
      break;
    }
  }
  writing_ = false;
}

void PageSession::close() {
  closed_ = true;
  beast::get_lowest_layer(socket_).close();
}

// ---------------------------------------------------------------------------------------------

Result<std::string> BridgeServer::open(ShellCore& core) {
  core_ = &core;
  beast::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port_);
  acceptor_.open(endpoint.protocol(), error);
  if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return fail("shell-backend-failed",
                "bridge cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " + error.message());
  }
  port_ = acceptor_.local_endpoint().port();
  set_bridge_page_port(port_);
  asio::co_spawn(io_, accept_loop(), asio::detached);
  watch_signals();
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

void BridgeServer::run() { io_.run(); }

void BridgeServer::watch_signals() {
  // Ctrl+C and a service stop ask to close, like the window's close button (with no page open,
  // the native side stops and the program exits); a second one ends the process.
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.async_wait([this](const beast::error_code& error, int) {
    if (error) return;
    core_->signal_received();
    watch_signals();
  });
}

void BridgeServer::quit() {
  if (quitting_) return;
  quitting_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  signals_.cancel(ignored);
  // A short grace lets the last replies out (request_exit answers as the application ends).
  linger_.expires_after(kQuitGrace);
  linger_.async_wait([this](const beast::error_code&) {
    for (auto& [id, weak] : pages_) {
      if (auto session = weak.lock()) session->close();
    }
    io_.stop();
  });
}

void BridgeServer::send_to_page(std::uint64_t page, std::string message) {
  const auto it = pages_.find(page);
  if (it == pages_.end()) return;
  if (auto session = it->second.lock()) session->send_text(std::move(message));
}

void BridgeServer::send_to_main_pages(std::string message) {
  for (auto& [id, weak] : pages_) {
    auto session = weak.lock();
    if (session && session->page().label == context_.window.label) session->send_text(message);
  }
}

void BridgeServer::page_closed(std::uint64_t page) {
  pages_.erase(page);
  core_->page_closed(page);
}

void BridgeServer::save_dialog(const SaveDialogRequest& request, SaveDialogDone done) {
  // A browser has no native save dialog to offer: save into the download folder under the
  // suggested name, never over an existing file, as a browser's download would.
  auto paths = core_->paths();
  if (!paths || request.default_name.empty()) {
    done(std::nullopt);
    return;
  }
  std::error_code error;
  std::filesystem::create_directories(paths->downloads, error);
  const std::filesystem::path name(request.default_name);
  std::filesystem::path chosen = paths->downloads / name;
  for (int copy = 1; std::filesystem::exists(chosen) && copy < 1000; ++copy) {
    chosen = paths->downloads /
             (name.stem().string() + " (" + std::to_string(copy) + ")" + name.extension().string());
  }
  done(std::filesystem::exists(chosen) ? std::nullopt : std::optional(chosen));
}

asio::awaitable<void> BridgeServer::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (error) continue;
    // Calls and replies are small messages in both directions: without this, Nagle's wait for the
    // peer's delayed acknowledgement adds tens of milliseconds to each round trip.
    socket.set_option(tcp::no_delay(true), error);
    asio::co_spawn(io_, http_session(std::move(socket)), asio::detached);
  }
}

bool BridgeServer::host_allowed(std::string_view host) const {
  const std::string port = ":" + std::to_string(port_);
  return host == "127.0.0.1" + port || equals_ignoring_ascii_case(host, "localhost" + port);
}

bool BridgeServer::origin_allowed(std::string_view origin) const { return is_bridge_origin(origin, port_); }

std::string BridgeServer::label_for(std::string_view target, std::uint64_t page) {
  // The token travels as the "token" query parameter of the WebSocket address.
  auto url = boost::urls::parse_origin_form(target);
  if (url) {
    for (const auto& param : url->params()) {
      if (param.key != "token" || param.value.size() != token_.size()) continue;
      if (CRYPTO_memcmp(param.value.data(), token_.data(), token_.size()) == 0) {
        return context_.window.label;
      }
    }
  }
  return "browser-" + std::to_string(page);
}

asio::awaitable<void> BridgeServer::http_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxRequestBody);
    stream.expires_after(30s);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser,
                                                        asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (read_error) co_return;
    http::request<http::string_body> request = parser.release();

    const bool trusted_host = host_allowed(request[http::field::host]);
    const auto origin = request.find(http::field::origin);
    const bool trusted_origin = origin == request.end() || origin_allowed(origin->value());
    if (trusted_host && trusted_origin && websocket::is_upgrade(request)) {
      co_await serve_websocket(stream, request);
      co_return;
    }
    http::response<http::string_body> response;
    if (!trusted_host || !trusted_origin) {
      response = {http::status::forbidden, request.version()};
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = "forbidden";
    } else {
      response = respond(request);
    }
    response.keep_alive(request.keep_alive() && trusted_host && trusted_origin);
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    stream.expires_after(30s);
    auto [write_error, written] = co_await http::async_write(stream, response,
                                                             asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> BridgeServer::serve_websocket(beast::tcp_stream& stream,
                                                    http::request<http::string_body>& request) {
  const auto path = std::string_view(request.target()).substr(0, request.target().find('?'));
  // A browser always sends Origin with a WebSocket; a call without it is not from our page.
  if (path != kIpcPath || request.find(http::field::origin) == request.end() || quitting_) {
    co_return;
  }
  stream.expires_never();
  const std::uint64_t id = next_page_++;
  PageRef page{id, label_for(request.target(), id)};
  auto session = std::make_shared<PageSession>(
      *this, websocket::stream<beast::tcp_stream>(std::move(stream)), std::move(page));
  pages_.emplace(id, session);
  co_await session->run(request);
}

http::response<http::string_body> BridgeServer::respond(
    const http::request<http::string_body>& request) {
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
    return response;
  }
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == kShimPath) {
    response.set(http::field::content_type, "text/javascript; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = std::string(bridge_shim_script());
    return response;
  }
  auto asset = context_.find_asset(path);
  if (!asset) {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "not found";
    return response;
  }
  response.set(http::field::content_type, asset->media_type);
  if (asset->media_type.starts_with("text/html")) {
    const std::string transport = "ws://" + std::string(request[http::field::host]);
    response.set("Content-Security-Policy", context_.content_security_policy(transport));
    response.set(http::field::cache_control, "no-store");
    response.body() = index_with_shim(std::move(asset->bytes));
  } else {
    response.body() = std::move(asset->bytes);
  }
  return response;
}

}  // namespace

std::unique_ptr<BackendHost> make_bridge_server(const AppContext& context, std::uint16_t port) {
  return std::make_unique<BridgeServer>(context, port);
}

}  // namespace zorvex::shell
