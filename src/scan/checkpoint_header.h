// The checks every form of a scan checkpoint shares: the header (job, clock, budget, catalog
// revision, policy, source definitions, review summary) against the current catalog and
// preferences, one probe observation against the verdict its evidence implies, and whether an
// address may be resumed in a later scan. Pure checks over parsed JSON; nothing is stored.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"

namespace zorvex::scan {

inline constexpr std::uint64_t kMaxCheckpointTimeMs = 8640000000000000;
inline constexpr std::uint64_t kCheckpointMaxAgeMs = 604800000;  // seven days

// What the caller read inside its own storage transaction. Without preferences there is no
// context: the catalog and its revision are not compared by the header check.
struct CheckpointContext {
  const boost::json::value* preferences = nullptr;  // optional
  const boost::json::value* catalog = nullptr;      // the catalog record; null reads as JSON null
  std::int64_t catalog_revision = 0;

  bool with_context() const { return preferences != nullptr; }
  const boost::json::value& catalog_record() const;
};

// The result of a passed header check; its pointers point into the checked document.
struct CheckpointHeader {
  const boost::json::array* source_definitions = nullptr;
  std::unordered_map<std::string, const boost::json::value*> definitions_by_id;  // id → `source`
  std::unordered_map<std::string, std::string> review_fingerprints;  // sourceId → fingerprint
  const boost::json::value* review = nullptr;
  std::uint64_t created_at_ms = 0;
};

// `resumable`: schema 2, the packed form and the re-check of a stored header; every source must
// then be an address source. Errors: "scan-checkpoint-invalid", "scan-checkpoint-expired",
// "scan-checkpoint-revision-invalid", "catalog-revision-stale", "scan-checkpoint-policy-stale",
// "scan-checkpoint-source-not-resumable".
Result<CheckpointHeader> validate_checkpoint_header(const boost::json::value& checkpoint,
                                                    const CheckpointContext& context,
                                                    std::uint64_t now_ms, bool resumable);

// A stored header re-checked as if written at `catalog_revision`: a copy whose
// `catalogRevision` is that revision's decimal text goes through validate_checkpoint_header with
// the resumable flag, so only the policy, sources, preferences and age can refuse it. Errors:
// those of validate_checkpoint_header.
Result<void> check_checkpoint_header_at_revision(const boost::json::value& header,
                                                 const boost::json::value& preferences,
                                                 const boost::json::value& catalog,
                                                 std::int64_t catalog_revision,
                                                 std::uint64_t now_ms);

// One observation's time, verdict and evidence (null for an absent member); the time lies in
// [created_at_ms, now_ms]. Errors: "scan-checkpoint-invalid".
Result<void> check_observation(const boost::json::value& observed_at,
                               const boost::json::value& verdict,
                               const boost::json::value& evidence, std::uint64_t created_at_ms,
                               std::uint64_t now_ms);

// Errors: "scan-checkpoint-invalid" (not an absolute URL, broken path escape),
// "scan-checkpoint-source-not-resumable" (scheme, credentials, fragment, query when strict,
// account API file, live/movie/series path).
Result<void> check_resumable_location(std::string_view location, bool strict, bool allow_http);

bool is_account_api_file_name(std::string_view piece);
// Some entry has a `location` equal to `location` and an `allowHttp` flag equal to `allow_http`.
bool sources_contain_location(const boost::json::array& sources, std::string_view location,
                              bool allow_http);

}  // namespace zorvex::scan
