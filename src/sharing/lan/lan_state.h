// The shared state of one LAN server run: its origin, clock, upstream permission and served files, the consumer
// registry, and behind one lock the pairing host and the router's tables (viewer sessions,
// controller grants, the pending controller invitation, the upstream address map).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/poisonable.h"
#include "discovery/http_client.h"
#include "sharing/lan/consumer_registry.h"
#include "sharing/lan/lan_token.h"
#include "sharing/lan/pairing_host.h"
#include "shell/app_context.h"

namespace zorvex::sharing::lan {

struct ControllerChannel {
  std::string id;
  std::string name;
};

struct ControllerGrant {
  std::vector<ControllerChannel> channels;  // in the invitation's order
  std::set<std::string> allowed;
};

struct ControllerEntry {
  ControllerGrant grant;
  std::uint64_t highest_sequence = 0;
};

struct ViewerSession {
  std::string cookie;
  std::uint64_t expiry = 0;  // server clock
};

// One accepted remote-control command, as queued for the host.
struct RemoteControlCommand {
  std::string command_id;
  std::uint64_t sequence = 0;
  std::uint64_t revision = 0;
  std::string action;
  std::optional<std::string> channel_id;
  std::optional<bool> muted;
  std::optional<double> volume;
  // Sorted; only for "next" and "previous", and only when the grant allows some channel.
  std::optional<std::vector<std::string>> allowed_channel_ids;
};

// The queue from the routes to the host: 32 commands at most, taken in order.
class RemoteControlQueue {
 public:
  static constexpr std::size_t kCapacity = 32;
  // False when full or closed.
  bool try_push(RemoteControlCommand command);
  std::optional<RemoteControlCommand> try_pop();
  void close();
  bool closed();
  // Runs `wake` once a command waits or the queue is closed (at once when that already holds).
  void on_ready(std::function<void()> wake);

 private:
  void wake_all(std::unique_lock<std::mutex>& lock);
  std::mutex mutex_;  // guards the three below
  std::deque<RemoteControlCommand> commands_;
  bool closed_ = false;
  std::vector<std::function<void()>> waiters_;  // a waiter that gave up is woken harmlessly
};

// The one-shot outcome of a pending command: answered once, or dropped with its sender; the
// waiting request wakes either way.
class ControlReply {
 public:
  void answer(bool applied);
  void drop();
  // `wake` runs once the outcome is known or the sender is gone (at once when it already is).
  void on_settled(std::function<void()> wake);
  std::optional<bool> outcome() const;

 private:
  void settle(std::optional<bool> applied);
  mutable std::mutex mutex_;  // guards the three below
  bool settled_ = false;
  std::optional<bool> outcome_;
  std::function<void()> wake_;
};

// The sending end: dropping it without an answer tells the waiting request so.
class ControlReplySender {
 public:
  explicit ControlReplySender(std::shared_ptr<ControlReply> reply) : reply_(std::move(reply)) {}
  ControlReplySender(ControlReplySender&&) noexcept = default;
  ControlReplySender& operator=(ControlReplySender&&) noexcept = default;
  ~ControlReplySender() {
    if (reply_) reply_->drop();
  }
  void send(bool applied) {
    if (reply_) std::exchange(reply_, nullptr)->answer(applied);
  }

 private:
  std::shared_ptr<ControlReply> reply_;
};

struct PendingControl {
  std::string controller;  // the controller's cookie token
  std::uint64_t deadline = 0;
  std::uint64_t revision = 0;
  ControlReplySender reply;
};

struct LanTables {
  explicit LanTables(PairingHost pairing) : host(std::move(pairing)) {}
  PairingHost host;
  std::unordered_map<std::string, ViewerSession> sessions;        // viewer id -> session
  SecretTable<ControllerEntry> controllers;                        // cookie token -> grant
  std::unordered_map<std::string, std::string> upstream_tokens;   // upstream URL -> resource id
  std::optional<ControllerGrant> pending_controller;
  std::unordered_map<std::string, PendingControl> pending_commands;  // command id -> command
  std::uint64_t host_generation = 0;  // the newest playback selection the host announced
};

// The memory of the playlists in flight: 96 MiB in units of bytes, taken 6 MiB per playlist
// without waiting and given back when the reservation is dropped.
class ManifestBudget {
 public:
  static constexpr std::uint64_t kTotal = 100663296;
  static constexpr std::uint64_t kReservation = 6291456;
  // A reservation held until released, or none when the budget is spent.
  static std::shared_ptr<void> try_reserve(const std::shared_ptr<ManifestBudget>& budget);
  std::uint64_t free_units() const { return free_.load(); }

 private:
  std::atomic<std::uint64_t> free_{kTotal};
};

// The viewer page's files of one run: each decoded from the asset table the first time it is
// asked for, then answered from memory. Thread-safe.
class ServedFiles {
 public:
  explicit ServedFiles(std::span<const shell::EmbeddedAsset> assets) : assets_(assets) {}
  // A copy of the file under `key`; none when the table lacks it or it does not decode.
  std::optional<std::string> get(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = decoded_.find(key);
    if (found == decoded_.end()) found = decoded_.emplace(std::string(key), shell::decode_embedded_asset(assets_, key)).first;
    return found->second;
  }

 private:
  const std::span<const shell::EmbeddedAsset> assets_;
  std::mutex mutex_;  // guards decoded_
  std::map<std::string, std::optional<std::string>, std::less<>> decoded_;
};

// Where the relay's upstream requests run and how they reach the network.
struct LanUpstream {
  boost::asio::any_io_executor network;  // blocking requests, on the network pool
  discovery::NetworkAccess access;       // production: empty; tests route to loopback upstreams
};

struct LanServerState {
  LanServerState(PairingHost host, std::string server_origin, bool http_upstreams,
                 std::span<const shell::EmbeddedAsset> served_assets, LanUpstream relay = {})
      : origin(std::move(server_origin)), allow_http(http_upstreams), assets(served_assets), upstream(std::move(relay)),
        tables("state-unavailable", std::move(host)) {}

  const std::string origin;  // "https://" and the bound address
  const MonoClock::time_point started = MonoClock::now();
  const bool allow_http;
  ServedFiles assets;  // the viewer page's files, under "/lan/"
  const LanUpstream upstream;
  const std::shared_ptr<ManifestBudget> manifest_budget = std::make_shared<ManifestBudget>();
  ConsumerRegistry registry;
  RemoteControlQueue control_queue;
  Poisonable<LanTables> tables;

  // Whole milliseconds since the run started.
  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - started).count());
  }
};

// The sweep: expired viewers, consumers, viewer sessions, and grants whose session is gone.
// Called with the tables locked: by the accept loop's tick, and once per request where the
// request first takes the lock (admission for "/state", "/control" and "/channels"; the route for
// pairing and media). What the request then asks of the pairing host and the registry looks only
// at its own viewer's entry.
void prune_lan_state(LanServerState& state, LanTables& tables, std::uint64_t now_ms);

}  // namespace zorvex::sharing::lan
