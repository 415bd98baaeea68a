// The shared state of one LAN server run: its origin, clock and upstream permission, the consumer
// registry, and behind one lock the pairing host and the router's tables (viewer sessions,
// controller grants, the pending controller invitation, the upstream address map).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/poisonable.h"
#include "sharing/lan/consumer_registry.h"
#include "sharing/lan/pairing_host.h"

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

struct LanTables {
  explicit LanTables(PairingHost pairing) : host(std::move(pairing)) {}
  PairingHost host;
  std::unordered_map<std::string, ViewerSession> sessions;        // viewer id -> session
  std::unordered_map<std::string, ControllerEntry> controllers;   // cookie token -> grant
  std::unordered_map<std::string, std::string> upstream_tokens;   // upstream URL -> resource id
  std::optional<ControllerGrant> pending_controller;
};

struct LanServerState {
  LanServerState(PairingHost host, std::string server_origin, bool http_upstreams)
      : origin(std::move(server_origin)), allow_http(http_upstreams), tables("state-unavailable", std::move(host)) {}

  const std::string origin;  // "https://" and the bound address
  const MonoClock::time_point started = MonoClock::now();
  const bool allow_http;
  ConsumerRegistry registry;
  Poisonable<LanTables> tables;

  // Whole milliseconds since the run started.
  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - started).count());
  }
};

// The sweep: expired viewers, consumers, viewer sessions, and grants whose session is gone.
// Called with the tables locked.
void prune_lan_state(LanServerState& state, LanTables& tables, std::uint64_t now_ms);

}  // namespace zorvex::sharing::lan
