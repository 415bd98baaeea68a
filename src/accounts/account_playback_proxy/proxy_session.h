// The shared state of one account playback proxy session and the callables its owner hands in.
// The session is shared by the handle, the accept loop, every connection task, the preopen and
// the authority tasks; every field is read and written only under its one mutex
// (`SharedProxySession`), which is never held across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/poisonable.h"

namespace zorvex::shell {
class TaskEnd;
}

namespace zorvex::accounts {

using ProxyClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kProxyLease{60};
inline constexpr std::chrono::seconds kProxyLifeLimit{86400};
inline constexpr std::chrono::seconds kProxyResourceIdle{180};
inline constexpr std::size_t kProxyExtraOrigins = 8;
inline constexpr std::size_t kProxyResourceLimit = 2048;
inline constexpr std::size_t kProxyResourceBytes = 4194304;
inline constexpr std::size_t kProxyAliasLimit = 256;
inline constexpr std::size_t kProxyAuthorityTasks = 16;

// Whether this session may still fetch upstream: asked at the start and before upstream steps.
using ProxyAuthority = std::function<boost::asio::awaitable<Result<void>>()>;
// The owner's callables the proxy only stores and calls.
using ProxyNotifier = std::function<void()>;

struct ProxyResource {
  std::string upstream_url;  // the serialised upstream address
  ProxyClock::time_point last_used;
  bool pinned = false;  // a playlist behind it has been served: never swept
};

struct PreopenOutcome;  // proxy_server.cpp

struct ProxySession {
  std::string session_token;
  std::string base_address;  // "http://127.0.0.1:PORT"
  std::string primary_token;
  std::string source_origin;
  std::uint64_t generation = 0;  // 0: a free channel, no account
  bool progressive = false;
  ProxyAuthority authority;
  ProxyNotifier busy_notifier;
  ProxyNotifier media_observer;  // taken out and called once, on the first confirmed media
  std::vector<std::string> extra_origins;
  std::map<std::string, ProxyResource> resources;  // by media token
  std::map<std::string, std::string> manifest_aliases;
  ProxyClock::time_point created_at;
  ProxyClock::time_point last_activity;
  std::optional<ProxyClock::time_point> authority_confirmed_at;
  std::vector<std::shared_ptr<shell::TaskEnd>> authority_tasks;
  std::optional<std::string> last_sniffed_type;
  std::shared_ptr<PreopenOutcome> preopened;
};

using SharedProxySession = std::shared_ptr<Poisonable<ProxySession>>;

// Whole seconds since `then`.
inline std::int64_t whole_seconds_since(ProxyClock::time_point then, ProxyClock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// Idle under 60 s and younger than 24 hours.
inline bool proxy_session_live(const ProxySession& session, ProxyClock::time_point now) {
  return whole_seconds_since(session.last_activity, now) <= 59 && whole_seconds_since(session.created_at, now) <= 86399;
}

}  // namespace zorvex::accounts
