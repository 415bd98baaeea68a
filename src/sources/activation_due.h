// Which snapshot entries an activation puts into a new scan job: the check-due rules over the
// check columns of source_snapshot_entry, the ages after which a stored verdict goes stale, and
// the permission fingerprints that say under which network grant and observer profile a stored
// check counts. A check made under the same or a larger budget is accepted; a slow activation
// re-checks recent slow time-outs of the smallest budget with the request's larger one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "database/sqlite.h"
#include "sources/activation_records.h"

namespace zorvex::sources {

inline constexpr std::uint64_t kGoodVerdictLifetimeMs = 604'800'000;      // 7 days
inline constexpr std::uint64_t kDefiniteFailureLifetimeMs = 604'800'000;  // 7 days
inline constexpr std::uint64_t kFailureLifetimeMs = 86'400'000;           // 1 day

// "reachability-v3/native-media-resources-v1/max-<budget>/sequential".
std::string observer_profile_for(std::uint64_t budget_ms);

// P0, P1 and P2: the permission fingerprints a stored check of the source may carry. Slow mode:
// all three under the 20,000 ms profile; otherwise the request's budget and the next larger ones.
std::array<std::string, 3> activation_permissions(const boost::json::value& definition, std::string_view platform,
                                                  std::uint64_t budget_ms, ActivationMode mode);

// The SQL condition an entry must meet to be taken in `mode` (parameters ?3 to ?10 below).
std::string activation_entry_predicate(ActivationMode mode);

// The ten values every statement with an entry predicate is bound with.
struct EntryQueryParams {
  std::string_view source_id;
  std::int64_t after_ordinal = -1;
  bool full_recheck = false;
  std::uint64_t now_ms = 0;
  const std::array<std::string, 3>* permissions = nullptr;

  std::vector<database::Param> bind() const;
};

// The address hashes of the source's available entries that are not due (fresh under P0..P2),
// in the order SQLite returns them. Errors: the storage codes ("sqlite-operation-failed",
// "sqlite-busy", "sqlite-storage-full").
Result<std::vector<std::string>> list_unchanged_addresses(database::Connection& connection,
                                                          std::string_view source_id,
                                                          const std::array<std::string, 3>& permissions,
                                                          std::uint64_t now_ms);

}  // namespace zorvex::sources
