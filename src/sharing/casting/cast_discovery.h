// A whole cast discovery as the discover command runs it: the mDNS and SSDP searches together
// under the lease's deadline, raced against the lease's cancellation and the casting shutdown,
// then the commit that turns the candidates into receiver records under fresh ids and replaces
// the discovered receiver table and the stored warnings. Also the receiver validation (identity
// recheck, handle issue) and the registration of a receiver typed in by address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/casting/mdns_discovery.h"
#include "sharing/casting/receiver_records.h"
#include "sharing/casting/ssdp_discovery.h"

namespace zorvex::sharing::casting {

struct CastDiscoveryResult {
  MdnsDiscoveryResult mdns;
  Result<std::vector<DlnaDescription>> dlna = std::vector<DlnaDescription>{};
};

// Where a measurement or a test learns of candidates as they come (all optional).
struct DiscoveryProgress {
  CandidateProgress chromecast;
  DescriptionProgress dlna;
};

// Both searches on one task until both have ended.
boost::asio::awaitable<CastDiscoveryResult> discover_cast_receivers(DiscoveryProgress progress = {});

// The searches against the lease's deadline ("cast-discovery-timeout"), its cancellation and the
// casting shutdown (both "cast-discovery-canceled"). Dropping the losing branches closes their
// sockets.
boost::asio::awaitable<Result<CastDiscoveryResult>> race_cast_discovery(std::shared_ptr<CastingManager> manager,
                                                                        const DiscoveryLease& lease,
                                                                        DiscoveryProgress progress = {});

// The merged list (Chromecast receivers, then DLNA renderers) and warnings (mDNS warnings, then
// the DLNA code when that search failed).
std::vector<DiscoveredReceiver> merged_receivers(const CastDiscoveryResult& result);
std::vector<std::string> merged_warnings(const CastDiscoveryResult& result);

// Commits a discovery found under `scope`: the first 100 receivers with distinct endpoint keys
// under fresh ids, then the usable known receivers. Errors: "cast-discovery-owner-lock",
// "cast-discovery-canceled", "cast-discovery-timeout", "cast-id-entropy",
// "cast-discovery-incomplete-check-network" (nothing found and a warning); the tables and
// warnings change only on success.
Result<std::vector<ReceiverRecord>> commit_cast_discovery(CastingManager& manager, const DiscoveryLease& lease,
                                                          const ReceiverNetworkScope& scope,
                                                          const CastDiscoveryResult& result,
                                                          std::chrono::steady_clock::time_point now =
                                                              std::chrono::steady_clock::now());

// The whole discover command after the application admission: begin (with the in-flight
// guard), `admit` (the capability admission), the lease checks, the scope, the race, the second
// scope read and the commit. The lease ends before the coroutine completes.
boost::asio::awaitable<Result<std::vector<ReceiverRecord>>> run_cast_discover(
    std::shared_ptr<CastingManager> manager, std::string request_id, std::function<Result<void>()> admit = {},
    DiscoveryProgress progress = {});

// A JSON array of records.
std::string write_receiver_records(const std::vector<ReceiverRecord>& records);

struct CastValidation {
  ReceiverRecord device;
  ReceiverNetworkScope network;
  std::optional<std::string> issued_handle;
  std::string identity_recheck;  // "matched" or "unavailable"
};
std::string write_cast_validation(const CastValidation& validation);

inline constexpr std::chrono::seconds kIdentityRecheckLimit{3};

// "matched" or "unavailable"; errors "cast-receiver-identity-changed", "cast-identity-probe".
boost::asio::awaitable<Result<std::string>> recheck_receiver_identity(const DiscoveredReceiver& receiver);

// The validate command after its admission and in-flight guard. Errors: "cast-network-changed",
// "cast-receiver-expired-rediscover", "cast-application-closing", "cast-validation-limit",
// "cast-id-entropy", those of the recheck and of the scope read.
boost::asio::awaitable<Result<CastValidation>> validate_cast_receiver(std::shared_ptr<CastingManager> manager,
                                                                      std::string device_id,
                                                                      ReceiverNetworkScope expected,
                                                                      bool allow_unverified_identity);

inline constexpr std::chrono::seconds kKnownReceiverCheckLimit{8};
inline constexpr std::uint16_t kCastPort = 8009;
inline constexpr std::size_t kMaxKnownReceiverName = 160;

// The register command after its admission and in-flight guard; a missing check answers
// "cast-known-receiver-status-unverified". Errors:
// "cast-known-address-must-be-private-ip", "cast-known-receiver-invalid",
// "cast-known-receiver-timeout", "cast-application-closing", "cast-known-receiver-limit",
// "cast-id-entropy", "cast-network-changed", those of the check and of the scope read.
boost::asio::awaitable<Result<ReceiverRecord>> register_cast_receiver(std::shared_ptr<CastingManager> manager,
                                                                      std::string address, std::string name,
                                                                      KnownReceiverCheck check);

}  // namespace zorvex::sharing::casting
