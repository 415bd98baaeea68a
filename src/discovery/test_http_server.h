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

 private:
  int fd_;
  ssl_st* ssl_;  // null for plain HTTP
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
  std::vector<std::thread> workers_;       // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace zorvex::discovery::testing
