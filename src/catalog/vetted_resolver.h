// Internal to the catalog's outside-service clients: name resolution that admits only public
// addresses, and a resolver that answers the HTTP client from those vetted addresses alone, so
// the connection goes nowhere else.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "discovery/http_client.h"

namespace zorvex::catalog {

enum class Vetting { Unresolved, Refused };

// The addresses of `host` through `access`'s resolver (the shared caching resolver when it has
// none): Unresolved when there is none, Refused when one is not public or there are more than
// `limit`.
std::expected<std::vector<discovery::IpAddress>, Vetting> vet_public_host(const discovery::NetworkAccess& access,
                                                                          std::string_view host, std::size_t limit);

// Answers only the hosts vetted through it. Thread-safe.
class VettedResolver final : public discovery::HostResolver {
 public:
  void add(std::string host, std::vector<discovery::IpAddress> addresses);
  Result<std::vector<discovery::IpAddress>> resolve(std::string_view host) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<discovery::IpAddress>, std::less<>> hosts_;  // guarded by mutex_
};

}  // namespace zorvex::catalog
