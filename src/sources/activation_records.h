// Source activation: the request that turns checked snapshot entries into a scan candidate
// manifest, the outcome of its first storage step, the tables that record which snapshot entry
// and revision every candidate of such a manifest came from, and the guards that keep those rows
// trustworthy (the schema guard run before an activation commits, and the check that a
// manifest's rows still name the current snapshot revisions).
//
// Read first: activation_due.h (which entries an activation takes), activation_candidates.h (the
// candidate tuples and category table of the job's checkpoint).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/json/writer.h"
#include "common/record.h"
#include "database/sqlite.h"

namespace zorvex::sources {

// The refusal of a malformed activation request, candidate or page.
inline Error activation_invalid() { return Error{"source-activation-invalid"}; }

// Stored in requests as its spelling; the numbers only order the enumeration.
enum class ActivationMode : std::uint8_t { Refresh = 0, FullRecheck = 1, Slow = 2 };

// A JSON member whose presence matters even when its value is null.
struct PresentJson {
  bool present = false;
  boost::json::value value;
};

struct SourceRevision {
  std::string source_id;
  std::string source_revision;  // decimal revision text
};

// The argument record of the activation command. `preferred_region` keeps a JSON null apart from
// a missing member: both mean "no region", but only a missing one agrees with preferences that
// store none.
struct ActivationRequest {
  std::uint8_t schema_version = 0;
  std::vector<SourceRevision> sources;
  std::string query;
  PresentJson preferred_region;
  std::uint64_t budget_ms = 0;
  ActivationMode mode = ActivationMode::Refresh;
  std::string expected_catalog_revision;
  std::string expected_checkpoint_revision;
  std::vector<std::string> alias_provider_ids;
  std::vector<std::string> demoted_provider_ids;
};

// What the first activation step answers: the manifest it began (none when nothing was due).
struct ActivationOutcome {
  std::optional<std::string> manifest_id;
  std::string manifest_revision;
  std::string job_id;
  std::string review_digest;
  std::uint64_t candidate_count = 0;
  std::uint64_t next_index = 0;
};

// The reply of the activation command; the job members are null when nothing was activated, and
// the revisions are then the request's expected ones.
struct SnapshotChecksActivated {
  std::uint8_t schema_version = 1;
  std::optional<std::string> job_id;
  std::optional<std::string> review_digest;
  std::uint64_t candidate_count = 0;
  std::string catalog_revision;
  std::string checkpoint_revision;
};

// The table of activated candidates, created on first use (the "IF NOT EXISTS" form).
inline constexpr std::string_view kActivationRowTableSql =
    "CREATE TABLE IF NOT EXISTS source_activation_row(manifest_id TEXT NOT NULL REFERENCES scan_manifest(id) ON "
    "DELETE CASCADE,ordinal INTEGER NOT NULL,source_id TEXT NOT NULL,entry_id TEXT NOT NULL,source_revision TEXT "
    "NOT NULL,PRIMARY KEY(manifest_id,ordinal));";
// The activation's scratch table of selected entries; lives only on the activation's connection.
inline constexpr std::string_view kActivationSelectedTableSql =
    "CREATE TEMP TABLE source_activation_selected(ordinal INTEGER PRIMARY KEY,source_id TEXT NOT NULL,entry_id TEXT "
    "NOT NULL,source_revision TEXT NOT NULL,priority INTEGER NOT NULL);";

// The full Unicode lower case of a text (no normalisation).
std::string unicode_lower(std::string_view text);

// The request's own rules (sizes, characters, budget and mode). Errors: "source-activation-invalid".
Result<void> validate_activation_request(const ActivationRequest& request);

// Whether the stored definition of a schema object equals `expected` once white space and ";"
// are dropped, letters lower-cased and every "ifnotexists" removed; false when the object is
// missing. Errors: the manifest storage codes ("scan-manifest-storage-failed", "sqlite-busy",
// "sqlite-storage-full").
Result<bool> stored_sql_matches(database::Connection& connection, std::string_view type, std::string_view name,
                                std::string_view expected);

// Run inside the activation's transaction before it commits: the row and snapshot source tables
// have their known definitions, both namespaces a known version, and the revision guard index
// exists (created when missing). Errors: "source-activation-schema-invalid", the manifest
// storage codes.
Result<void> guard_activation_schema(database::Connection& connection);

// True when a row of the manifest names a snapshot revision that is not its source's current
// one (or a source without a snapshot). Walks the sources through the guard index, and falls
// back to one join for more than 100 sources or an unexpected schema. Errors: the manifest
// storage codes.
Result<bool> activation_revisions_stale(database::Connection& connection, std::string_view manifest_id);

}  // namespace zorvex::sources

namespace zorvex::record {

template <>
struct Codec<sources::PresentJson> {
  static std::string expected() { return "any value"; }
  template <class S>
  static void read(S& source, sources::PresentJson& out) {
    out.present = true;
    out.value = source.read_generic();
  }
  static void write(json::Writer& writer, const sources::PresentJson& member) {
    json::write_value(writer, member.value);
  }
};

template <>
struct EnumInfo<sources::ActivationMode> {
  static constexpr std::array<std::pair<sources::ActivationMode, std::string_view>, 3> spellings{{
      {sources::ActivationMode::Refresh, "refresh"},
      {sources::ActivationMode::FullRecheck, "fullRecheck"},
      {sources::ActivationMode::Slow, "slow"},
  }};
};

template <>
struct RecordInfo<sources::SourceRevision> {
  using R = sources::SourceRevision;
  static constexpr std::string_view name = "SourceRevision";
  static constexpr auto members =
      std::make_tuple(field("sourceId", &R::source_id), field("sourceRevision", &R::source_revision));
};

template <>
struct RecordInfo<sources::ActivationRequest> {
  using R = sources::ActivationRequest;
  static constexpr std::string_view name = "Request";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("sources", &R::sources), field("query", &R::query),
      field("preferredRegion", &R::preferred_region, Presence::Defaulted),
      field("budgetMs", &R::budget_ms), field("mode", &R::mode),
      field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision),
      field("aliasProviderIds", &R::alias_provider_ids, Presence::Defaulted),
      field("demotedProviderIds", &R::demoted_provider_ids, Presence::Defaulted));
};

template <>
struct RecordInfo<sources::SnapshotChecksActivated> {
  using R = sources::SnapshotChecksActivated;
  static constexpr std::string_view name = "SnapshotChecksActivated";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version),
      field("jobId", &R::job_id, Presence::Optional, Absent::Null),
      field("reviewDigest", &R::review_digest, Presence::Optional, Absent::Null),
      field("candidateCount", &R::candidate_count), field("catalogRevision", &R::catalog_revision),
      field("checkpointRevision", &R::checkpoint_revision));
};

}  // namespace zorvex::record
