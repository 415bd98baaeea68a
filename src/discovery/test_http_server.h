// Test-only: a tiny HTTP/1.1 server on 127.0.0.1 with a scripted handler per connection, so
// network tests talk only to a server they start themselves. Each connection runs on its own
// thread; the destructor closes every socket and joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "discovery/http_client.h"
#include "discovery/name_resolution.h"

struct ssl_st;
struct ssl_ctx_st;

namespace zorvex::discovery::testing {

// A certificate and key in PEM for a test server, self-signed for the given DNS names; the
// certificate is also what the client under test is told to trust.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};
TlsIdentity make_self_signed_identity(const std::vector<std::string>& dns_names);

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
};

// What a handler writes with; every call is best effort (a closed peer just ends writing).
class Connection {
 public:
  Connection(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}
  bool send(std::string_view bytes);
  void pause(std::chrono::milliseconds duration);
  // Waits until the client hangs up or `limit` passes: a stalled server that lets the test end
  // as soon as the client gives up.
  void hold(std::chrono::milliseconds limit);
  // Serves the next request of this connection after the handler returns (keep-alive).
  void keep_open() { keep_open_ = true; }
  bool kept_open() const { return keep_open_; }

 private:
  int fd_;
  ssl_st* ssl_;  // null for plain HTTP
  bool keep_open_ = false;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

  // Plain HTTP, or HTTPS with `tls`.
  explicit TestHttpServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;  // "http://127.0.0.1:PORT" + path
  std::vector<ReceivedRequest> requests() const;
  std::size_t accepted_connections() const;

  // A complete response with Content-Length.
  static std::string response(int status, std::string_view body,
                              std::string_view extra_headers = "");

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  ssl_ctx_st* tls_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;  // guarded by mutex_
  std::vector<int> connections_;           // guarded by mutex_
  std::size_t accepted_ = 0;               // guarded by mutex_
  std::vector<std::thread> workers_;       // guarded by mutex_
  std::thread acceptor_;
};

// A server that answers every request with the same bytes.
TestHttpServer serving(std::string response);

// `count` MPEG transport stream packets: programme packets, or null (padding) packets.
std::string ts_packets(std::size_t count, bool null_pid);

// A loopback listener whose accept queue is full, so further connection attempts get no answer
// at all: what a firewall that swallows packets looks like to a client.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// Names answered from a table; every other name is "dns-failure".
class TableResolver final : public HostResolver {
 public:
  explicit TableResolver(std::map<std::string, std::vector<IpAddress>> answers)
      : answers_(std::move(answers)) {}
  Result<std::vector<IpAddress>> resolve(std::string_view host) const override;

 private:
  std::map<std::string, std::vector<IpAddress>> answers_;
};

IpAddress ip(std::string_view text);

// Every checked connection goes to 127.0.0.1:`port`; the addresses it was meant for are noted.
ConnectRoute loopback_route(std::uint16_t port,
                            std::shared_ptr<std::vector<std::string>> routed = nullptr);

}  // namespace zorvex::discovery::testing
