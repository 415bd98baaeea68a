// Name resolution beneath every discovery request: the process-wide `DnsCache` (shared with the
// account playback proxy), the one resolution routine `resolve_host`, and the two resolvers the
// HTTP client asks instead of resolving by itself: `CachingResolver` (every discovery client)
// and `PublicAddressResolver` (clients that must never reach a private address).
//
// The resolved addresses are what the client connects to, and only those (see http_client.h):
// a name is checked once and the checked addresses are pinned for the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "discovery/ip_address.h"
#include "discovery/url.h"

namespace zorvex::discovery {

// A process-wide map from lower-cased host names to their resolved addresses (kept 300 s) or a
// failure marker (kept 10 s); at most 4096 names, and a new name arriving when it is full
// clears it in one step. Thread-safe: one mutex guards the map, held for one lookup or insert,
// never across a network wait.
class DnsCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 4096;

  struct Hit {
    std::optional<std::vector<IpAddress>> addresses;  // absent: the cached failure marker
  };

  // The instance every discovery client shares; created on first use, kept until exit.
  static DnsCache& shared();

  // A hit (addresses, or the failure marker) while the entry is young enough; an expired entry
  // is removed and reported as a miss (absent). `key` is compared exactly.
  std::optional<Hit> lookup(std::string_view key, Clock::time_point now);
  // Stores addresses, or the failure marker when `addresses` is absent, under `key` folded to
  // lower case (A to Z only).
  void insert(std::string_view key, Clock::time_point now,
              std::optional<std::vector<IpAddress>> addresses);
  std::size_t size() const;

 private:
  struct Entry {
    Clock::time_point stored_at;
    std::optional<std::vector<IpAddress>> addresses;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
};

// The system's lookup of one name (getaddrinfo, port 0): addresses in its order, or an error.
// Blocking; tests replace it.
using HostLookup = std::function<Result<std::vector<IpAddress>>(const std::string& host)>;
Result<std::vector<IpAddress>> system_host_lookup(const std::string& host);

// Folds A to Z, looks the name up in `cache`, and on a miss asks `lookup` and stores what it
// says (no address at all counts as a failure). Blocking. Error: "dns-failure".
Result<std::vector<IpAddress>> resolve_host(std::string_view host, DnsCache& cache,
                                            const HostLookup& lookup);

// Appends the display text of a failed resolution ("dns-failure" of either resolver):
// "DNS resolution failed".
void resolution_failed_message(std::string& out);

// The resolver hook of the HTTP client: a host name in, the addresses to connect to out, in
// order, or "dns-failure". Implementations are thread-safe.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual Result<std::vector<IpAddress>> resolve(std::string_view host) const = 0;
};

// Answers addresses already checked for the one host of a request, so its connections go
// nowhere else (what a policed request pins after its own resolution).
class PinnedResolver final : public HostResolver {
 public:
  explicit PinnedResolver(std::vector<IpAddress> addresses) : addresses_(std::move(addresses)) {}
  Result<std::vector<IpAddress>> resolve(std::string_view) const override { return addresses_; }

 private:
  std::vector<IpAddress> addresses_;
};

class CachingResolver final : public HostResolver {
 public:
  CachingResolver();  // the shared cache and the system lookup
  CachingResolver(DnsCache& cache, HostLookup lookup);
  Result<std::vector<IpAddress>> resolve(std::string_view host) const override;

 private:
  DnsCache& cache_;
  HostLookup lookup_;
};

// Keeps only the addresses that pass `is_public_address`; none left is "dns-failure".
class PublicAddressResolver final : public HostResolver {
 public:
  explicit PublicAddressResolver(std::shared_ptr<const HostResolver> inner);
  Result<std::vector<IpAddress>> resolve(std::string_view host) const override;

 private:
  std::shared_ptr<const HostResolver> inner_;
};

// A bare TCP reachability check of an admitted address: its port (explicit or the scheme's),
// its literal address or the names's resolution (through `resolver`, so the cache is shared),
// then one connection attempt per address in order within `connect_budget`, which starts after
// resolution. The first connection that succeeds is closed at once. Blocking. Errors:
// "invalid-url" (no host or port), "dns-failure", "slow-connect" (budget spent),
// "connectivity-failure" (every attempt failed).
Result<void> resolve_and_connect(const Url& url, std::chrono::milliseconds connect_budget,
                                 const HostResolver& resolver);

}  // namespace zorvex::discovery
