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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorvex::discovery::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
};

// What a handler writes with; every call is best effort (a closed peer just ends writing).
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  bool send(std::string_view bytes);
  void pause(std::chrono::milliseconds duration);
  // Waits until the client hangs up or `limit` passes: a stalled server that lets the test end
  // as soon as the client gives up.
  void hold(std::chrono::milliseconds limit);

 private:
  int fd_;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

  explicit TestHttpServer(Handler handler);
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
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;  // guarded by mutex_
  std::vector<int> connections_;           // guarded by mutex_
  std::vector<std::thread> workers_;       // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace zorvex::discovery::testing
