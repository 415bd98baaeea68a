/*
 * Turns host names into addresses through a cache and checks whether a URL's host accepts a TCP
 * connection. A caching resolver hands its name to resolve_host, which folds it, asks the cache
 * and, on a miss, runs the lookup and stores the answer, good or bad. The public resolver wraps
 * another resolver and filters the list it gets back. resolve_and_connect takes either kind, then
 * tries the addresses one by one against a single deadline. Threads share the cache, whose mutex
 * is free while a lookup or connection attempt runs.
 */
#include "discovery/name_resolution.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorvex::discovery {

namespace {

constexpr auto kAddressLifetime = std::chrono::seconds(300);
constexpr auto kFailureLifetime = std::chrono::seconds(10);

// Adding 32 maps 'A' (65) to 'a' (97); other bytes pass through unchanged whatever the locale, so
// insert and resolve_host arrive at the same key.
std::string fold_key(std::string_view host) {
  std::string key(host);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return key;
}

std::optional<IpAddress> from_sockaddr(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return IpAddress::v4(ntohl(v4->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    IpAddress ip;
    ip.family = IpAddress::Family::v6;
    std::memcpy(ip.bytes.data(), v6->sin6_addr.s6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

// The first four bytes of an IPv4 address are copied unconverted, so they must already be in
// network order; only the port is converted. The return value is the length connect needs for that
// family.
socklen_t to_sockaddr(const IpAddress& ip, std::uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (ip.family == IpAddress::Family::v4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr.s_addr, ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  std::memcpy(v6->sin6_addr.s6_addr, ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

enum class ConnectOutcome { connected, failed, out_of_time };

ConnectOutcome try_connect(const IpAddress& ip, std::uint16_t port,
                           std::chrono::steady_clock::time_point deadline) {
  sockaddr_storage address;
  const socklen_t length = to_sockaddr(ip, port, address);
  // Non-blocking, so connect returns at once and the wait moves to poll, where the deadline can
  // bound it.
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ConnectOutcome::failed;
  ConnectOutcome outcome = ConnectOutcome::failed;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    outcome = ConnectOutcome::connected;
  } else if (errno == EINPROGRESS) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLOUT, 0};
    // A negative timeout would make poll wait without limit, so a spent budget skips the call and
    // counts as a timeout. Less than one millisecond left is truncated to 0 and ends the same way.
    const int ready = left.count() > 0 ? ::poll(&waiting, 1, static_cast<int>(left.count())) : 0;
    if (ready == 0) {
      outcome = ConnectOutcome::out_of_time;
    } else if (ready > 0) {
      // A socket also turns writable when its connection attempt fails, so SO_ERROR has to tell a
      // refusal from a success.
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error == 0) outcome = ConnectOutcome::connected;
    }
  }
  ::close(fd);
  return outcome;
}

}  // namespace

DnsCache& DnsCache::shared() {
  static DnsCache* const cache = new DnsCache();  // never destroyed: used until the last request
  return *cache;
}

std::optional<DnsCache::Hit> DnsCache::lookup(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::string(key));
  if (found == entries_.end()) return std::nullopt;
  // resolve_host reads the clock before this lock is taken, so another thread may have stored the
  // entry with a later time; such an entry counts as age zero.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
      std::max(now - found->second.stored_at, Clock::duration::zero()));
  const auto limit = found->second.addresses ? kAddressLifetime : kFailureLifetime;
  if (elapsed < limit) return Hit{found->second.addresses};
  entries_.erase(found);
  return std::nullopt;
}

void DnsCache::insert(std::string_view key, Clock::time_point now,
                      std::optional<std::vector<IpAddress>> addresses) {
  std::string folded = fold_key(key);
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kCapacity && !entries_.contains(folded)) entries_.clear();
  entries_.insert_or_assign(std::move(folded), Entry{now, std::move(addresses)});
}

std::size_t DnsCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Result<std::vector<IpAddress>> system_host_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list each address once per type, which would repeat
  // connection attempts.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return fail("dns-failure", ::gai_strerror(rc));
  std::vector<IpAddress> addresses;
  for (const addrinfo* item = found; item != nullptr; item = item->ai_next) {
    if (auto ip = from_sockaddr(item->ai_addr)) addresses.push_back(*ip);
  }
  ::freeaddrinfo(found);
  return addresses;
}

Result<std::vector<IpAddress>> resolve_host(std::string_view host, DnsCache& cache,
                                            const HostLookup& lookup) {
  const std::string key = fold_key(host);
  if (auto hit = cache.lookup(key, DnsCache::Clock::now())) {
    if (!hit->addresses) return fail("dns-failure", key + " (cached)");
    // The hit holds its own copy of the list, so moving out of it leaves the cached entry intact.
    return std::move(*hit->addresses);
  }
  // The cache is not locked here, so two threads that miss the same name may both look it up; the
  // later insert replaces the earlier.
  auto addresses = lookup(key);
  if (addresses && addresses->empty()) addresses = fail("dns-failure", key + " has no address");
  // The clock is read again because the lookup may block for seconds, and the entry's lifetime has
  // to start when the answer arrived.
  cache.insert(key, DnsCache::Clock::now(), addresses ? std::optional(*addresses) : std::nullopt);
  if (!addresses) return fail("dns-failure", key);
  return addresses;
}

void resolution_failed_message(std::string& out) { out += "DNS resolution failed"; }

CachingResolver::CachingResolver() : CachingResolver(DnsCache::shared(), system_host_lookup) {}

CachingResolver::CachingResolver(DnsCache& cache, HostLookup lookup)
    : cache_(cache), lookup_(std::move(lookup)) {}

Result<std::vector<IpAddress>> CachingResolver::resolve(std::string_view host) const {
  return resolve_host(host, cache_, lookup_);
}

PublicAddressResolver::PublicAddressResolver(std::shared_ptr<const HostResolver> inner)
    : inner_(std::move(inner)) {}

Result<std::vector<IpAddress>> PublicAddressResolver::resolve(std::string_view host) const {
  auto addresses = inner_->resolve(host);
  if (!addresses) return addresses;
  // The filter edits the list returned for this call, so the cache behind an inner CachingResolver
  // keeps the private addresses too.
  std::erase_if(*addresses, [](const IpAddress& ip) { return !is_public_address(ip); });
  if (addresses->empty()) return fail("dns-failure", std::string(host) + " has no public address");
  return addresses;
}

Result<void> resolve_and_connect(const Url& url, std::chrono::milliseconds connect_budget,
                                 const HostResolver& resolver) {
  const auto port = url.effective_port();
  if (!port || !url.host || url.host->text.empty()) return fail("invalid-url", url.href());
  std::string_view host = url.host->text;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  std::vector<IpAddress> addresses;
  if (auto literal = parse_ip_literal(host)) {
    addresses.push_back(*literal);
  } else {
    auto resolved = resolver.resolve(host);
    if (!resolved) return fail("dns-failure", resolved.error().context);
    addresses = std::move(*resolved);
  }
  // One deadline covers all addresses: with a 1000 ms budget, a first address refused after 300 ms
  // leaves 700 ms for the second.
  const auto deadline = std::chrono::steady_clock::now() + connect_budget;
  for (const auto& address : addresses) {
    switch (try_connect(address, *port, deadline)) {
      case ConnectOutcome::connected:
        return {};
      case ConnectOutcome::out_of_time:
        return fail("slow-connect", to_string(address));
      case ConnectOutcome::failed:
        break;
    }
  }
  return fail("connectivity-failure", url.href());
}

}  // namespace zorvex::discovery
