// The LAN share manager: the one share server run of this installation (none until
// `start_server`), the start and stop that serialise on its slot, and the stop that the close
// sequence awaits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/poisonable.h"
#include "discovery/http_client.h"
#include "shell/app_context.h"
#include "shell/operation_tracker.h"

namespace zorvex::sharing::lan {

inline constexpr std::chrono::milliseconds kLanStopLimit{2000};

struct LanServerState;

// An asynchronous lock whose waiters are served in arrival order; held across waits.
class SlotLock {
 public:
  boost::asio::awaitable<void> lock();
  void unlock();

 private:
  std::mutex mutex_;  // guards the two below
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

// The running server: its stop signal and its task, which counts 1 on `task` while it runs and
// raises `failed` when it ends abnormally. `marked_failed` is set by a stop that found that end.
struct LanServer {
  std::stop_source stop;
  std::shared_ptr<shell::OperationTracker> task = std::make_shared<shell::OperationTracker>();
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LanServerState> state;
  bool marked_failed = false;
};

struct LanManager {
  SlotLock slot;  // taken by every start and stop for their whole run
  // How every run's relay reaches upstreams (production: empty; tests reroute to loopback).
  discovery::NetworkAccess upstream_network;
  Poisonable<std::optional<LanServer>> server{"lan-server-lock"};
  std::atomic<bool> closing{false};
};

struct LanStartArguments {
  std::string bind_address;
  std::uint16_t port = 0;
  std::string cert_path;
  std::string key_path;
  bool allow_http = false;
  // The embedded asset table whose "/lan/" files are the viewer page the server answers; given by
  // the caller, which owns the application's table.
  std::span<const shell::EmbeddedAsset> assets;
};

struct LanStarted {
  std::string address;         // the origin, "https://" and the bound address
  std::string pairing_secret;  // 64 hex, the first invitation
};

struct LanExecutors {
  boost::asio::any_io_executor io;        // the accept loop and the connections
  boost::asio::any_io_executor blocking;  // the identity files
  boost::asio::any_io_executor network;   // the relay's upstream requests (the blocking pool when empty)
};

// Starts the run. `operation` (the caller's tracked operation) is held by the identity job until
// it ends. Errors: "lan-bind-address-invalid", the tls-identity codes, "tls-identity-worker-failed",
// "lan-owner-closing", "lan-already-running", "lan-interface-must-be-explicit-private-address",
// "lan-certificate-invalid", "lan-key-invalid", "lan-tls-invalid", "lan-bind-failed",
// "lan-address-unavailable", "lan-entropy-unavailable", "invalid-server-secret".
boost::asio::awaitable<Result<LanStarted>> start_lan_server(std::shared_ptr<LanManager> manager, LanStartArguments arguments,
                                                            LanExecutors executors, shell::OperationGuard operation);

// `stop_server`: stops the run, if one exists, and waits for its task at most 2000 ms. Errors
// (as codes): "lan-stop-deadline" (the run stays until a later stop finds its task ended),
// "lan-stop-task-failed" (the run stays, marked, for good).
boost::asio::awaitable<std::optional<std::string>> stop_server_run(std::shared_ptr<LanManager> manager);

// The close sequence's stop: refuses every later start ("lan-owner-closing"), then as
// stop_server_run.
boost::asio::awaitable<std::optional<std::string>> stop_lan_server(std::shared_ptr<LanManager> manager);

// Whether the address is one a run may bind: IPv4 in 10/8, 127/8, 172.16/12 or 192.168/16, or ::1.
bool lan_bind_address_allowed(std::string_view address);
bool lan_bind_address_allowed(const boost::asio::ip::address& address);

}  // namespace zorvex::sharing::lan
