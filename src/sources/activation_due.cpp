/*
 * Decides which snapshot entries an activation has to check again. The decision is one SQL
 * condition over numbered parameters: activation_entry_predicate gives its text,
 * activation_permissions the three network fingerprints it compares, and EntryQueryParams the
 * values in number order, so a change to the numbering must be made in both the text and the
 * binding. list_unchanged_addresses negates the refresh condition to read the addresses whose last
 * check still holds.
 */
#include "sources/activation_due.h"

#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

// The "IS NOT NULL" terms keep all ten parameters in the statement, which is always bound with ten.
constexpr std::string_view kSlowPredicate =
    "(NOT ?3 AND check_verdict='TimedOut' AND json_extract(evidence,'$.records[0].evidence.kind')='slow' AND "
    "check_permission=?5 AND check_address=address_hash AND checked_content_hash=content_hash AND check_ms<=?4 AND "
    "check_ms>?8 AND ?6 IS NOT NULL AND ?7 IS NOT NULL AND ?9 IS NOT NULL AND ?10 IS NOT NULL)";

// The subtraction is unsigned, so it is held at 0 instead of wrapping: now 1000 and lifetime 600
// give 400, now 500 gives 0.
std::int64_t age_limit(std::uint64_t now, std::uint64_t lifetime) {
  return static_cast<std::int64_t>(now > lifetime ? now - lifetime : 0);
}

}  // namespace

std::string observer_profile_for(std::uint64_t budget_ms) {
  return "reachability-v3/native-media-resources-v1/max-" + std::to_string(budget_ms) + "/sequential";
}

// A refresh accepts checks made under its own budget or a larger step: 20000 gives 20000, 45000,
// 60000, and 45000 gives 45000, 60000, 60000. Slow mode ignores budget_ms and repeats one
// fingerprint to fill the three places.
std::array<std::string, 3> activation_permissions(const boost::json::value& definition, std::string_view platform,
                                                  std::uint64_t budget_ms, ActivationMode mode) {
  const auto permission = [&](std::uint64_t budget) {
    return network_permission_fingerprint(definition, platform, observer_profile_for(budget));
  };
  if (mode == ActivationMode::Slow) {
    std::string only = permission(20'000);
    return {only, only, only};
  }
  const std::uint64_t next = budget_ms == 20'000 ? 45'000 : 60'000;
  return {permission(budget_ms), permission(next), permission(60'000)};
}

// In the refresh condition the IS NULL terms make an entry without a complete check due outright.
// Comparisons alone would yield NULL for it, and then neither the condition nor its negation would
// select the row. A check stamped later than now is also due.
std::string activation_entry_predicate(ActivationMode mode) {
  if (mode == ActivationMode::Slow) return std::string(kSlowPredicate);
  return "(?3 OR checked_content_hash IS NULL OR checked_content_hash<>content_hash OR check_ms IS NULL OR "
         "check_permission IS NULL OR check_address IS NULL OR check_verdict IS NULL OR check_ms>?4 OR "
         "check_permission NOT IN(?5,?9,?10) OR check_address<>address_hash OR (check_verdict IN('Reachable',"
         "'PlayedHere') AND check_ms<=?6) OR (check_verdict NOT IN('Reachable','PlayedHere') AND check_ms<=CASE WHEN " +
         std::string(kDefiniteFailureCondition) + " THEN ?7 ELSE ?8 END))";
}

// The values stand in the order ?1 to ?10. The fingerprints are views into the array behind
// permissions, which must be non-null and outlive the returned list.
std::vector<database::Param> EntryQueryParams::bind() const {
  return {source_id,
          after_ordinal,
          static_cast<std::int64_t>(full_recheck ? 1 : 0),
          static_cast<std::int64_t>(now_ms),
          std::string_view((*permissions)[0]),
          age_limit(now_ms, kGoodVerdictLifetimeMs),
          age_limit(now_ms, kDefiniteFailureLifetimeMs),
          age_limit(now_ms, kFailureLifetimeMs),
          std::string_view((*permissions)[1]),
          std::string_view((*permissions)[2])};
}

// The query has no ORDER BY or DISTINCT, so the order is unspecified and an address shared by
// several entries comes back once for each. A storage error discards the addresses read so far.
Result<std::vector<std::string>> list_unchanged_addresses(database::Connection& connection,
                                                          std::string_view source_id,
                                                          const std::array<std::string, 3>& permissions,
                                                          std::uint64_t now_ms) {
  const std::string sql =
      "SELECT address_hash FROM source_snapshot_entry WHERE source_id=?1 AND available=1 AND ordinal>?2 AND NOT " +
      activation_entry_predicate(ActivationMode::Refresh);
  auto statement = connection.prepare(sql);
  if (!statement) return database::storage_failure(statement.error());
  // The -1 lets ordinals from 0 on pass. The full recheck flag has to be false: with ?3 set the
  // condition holds for every row and its negation selects none.
  const EntryQueryParams params{source_id, -1, false, now_ms, &permissions};
  if (auto bound = statement->bind_all(params.bind()); !bound) return database::storage_failure(bound.error());
  std::vector<std::string> addresses;
  for (;;) {
    auto row = statement->step();
    if (!row) return database::storage_failure(row.error());
    if (!*row) break;
    auto address = statement->column_text(0);
    if (!address) return database::storage_failure(address.error());
    addresses.push_back(std::move(*address));
  }
  return addresses;
}

}  // namespace zorvex::sources
