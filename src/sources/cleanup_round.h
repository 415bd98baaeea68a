// The source cleanup round: the plan of the sources a cleanup covers (the catalog's sources and
// the reviewed channel providers, without placeholders and redundant public playlists), and the
// one-row round that fixes that plan with each source's snapshot revision, so that later steps can
// refuse to act when the world it describes is gone.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"
#include "database/storage_cell.h"

namespace zorvex::sources {

// Public playlist collection: the index, best-of and online playlists hang below this base.
inline constexpr std::string_view kPublicPlaylistBase = "https://playlists.zorvex.app/";
inline constexpr std::int64_t kCleanupRoundLifetimeMs = 7'200'000;

inline std::unexpected<Error> cleanup_invalid() { return fail("source-cleanup-invalid"); }

struct CleanupPlan {
  std::vector<boost::json::value> sources;
  std::string config_hash;
  bool unknown_coverage = false;
};

// The location written back in URL serialization. Errors: "source-cleanup-invalid".
Result<std::string> read_cleanup_location(const boost::json::value& source);

// A reserved example host, or a path ending in the template file name. Errors:
// "source-cleanup-invalid" (not a URL).
Result<bool> is_placeholder_cleanup_location(std::string_view location);

// Plans from the catalog record and the preferences record. Errors: "source-cleanup-invalid",
// "source-cleanup-source-limit", the source validation codes.
Result<CleanupPlan> plan_source_cleanup(const boost::json::value& catalog, const boost::json::value& preferences);

struct SourceProof {
  boost::json::value definition;
  std::int64_t revision = 0;
};

struct Round {
  std::string runtime;
  std::string platform;
  std::int64_t catalog_revision = 0;
  std::string config_hash;
  std::uint64_t started_ms = 0;
  std::vector<SourceProof> sources;
  bool unknown_coverage = false;
};

struct CleanupBegin {
  std::uint8_t schema_version = 0;
  std::string expected_catalog_revision;
};

struct CleanupFinish {
  std::uint8_t schema_version = 0;
  std::string round_id;
};

struct CleanupRoundBegun {
  std::uint8_t schema_version = 1;
  std::string round_id;
  std::uint64_t source_count = 0;
};

struct CleanupCanceled {
  std::uint8_t schema_version = 1;
  bool canceled = true;
};

// Who asks: the storage runtime of this process run and storage generation, the platform and the
// clock. A new storage generation has a new runtime, which makes older rounds stale.
struct CleanupCaller {
  std::string runtime;
  std::string platform;
  std::uint64_t now_ms = 0;
};

// The runtime token of this process run for the given storage generation. Errors:
// "scan-resume-random-failed".
Result<std::string> storage_runtime_token(std::uint64_t generation);

// Opens a new round in state 0, replacing any earlier one. Errors: "source-cleanup-invalid",
// "catalog-revision-stale", the revision, plan, authority and storage codes, the check's codes.
Result<CleanupRoundBegun> begin_source_cleanup_round(const database::ReadyStorage& storage, const CleanupBegin& request,
                                                     const CleanupCaller& caller,
                                                     const database::InterruptCheck& check);

// The round's proof in the expected state, checked against the caller and the current plan and
// catalog revision, on the caller's transaction. Errors: "source-cleanup-round-stale",
// "source-cleanup-authority-changed", "source-cleanup-invalid", the authority and storage codes.
Result<Round> read_cleanup_round_proof(database::Connection& connection, std::string_view round_id, int state,
                                       const CleanupCaller& caller);

// Deletes the round with that id in either state; canceled whether or not it existed. Errors:
// "source-cleanup-invalid", storage codes, the check's codes.
Result<CleanupCanceled> cancel_source_cleanup_round(const database::ReadyStorage& storage, const CleanupFinish& request,
                                                    const database::InterruptCheck& check);

struct CatalogViewRevisions {
  std::int64_t catalog = 0;
  std::int64_t health = 0;
  std::int64_t view = 0;
};

// The catalog, health and projection view revisions, read together; a missing row is a storage
// failure. Errors: storage codes.
Result<CatalogViewRevisions> read_catalog_view_revisions(database::Connection& connection);

// 64 lower-case hexadecimal characters.
bool is_round_id(std::string_view text);

// The sources by their text id (the later of two equal ids wins). Errors: "source-cleanup-invalid".
Result<std::unordered_map<std::string, boost::json::value>> index_cleanup_sources_by_id(
    const std::vector<boost::json::value>& sources);

}  // namespace zorvex::sources

namespace zorvex::record {

template <>
struct RecordInfo<sources::SourceProof> {
  using R = sources::SourceProof;
  static constexpr std::string_view name = "SourceProof";
  static constexpr auto members = std::make_tuple(field("definition", &R::definition), field("revision", &R::revision));
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};

template <>
struct RecordInfo<sources::Round> {
  using R = sources::Round;
  static constexpr std::string_view name = "Round";
  static constexpr auto members = std::make_tuple(
      field("runtime", &R::runtime), field("platform", &R::platform), field("catalog_revision", &R::catalog_revision),
      field("config_hash", &R::config_hash), field("started_ms", &R::started_ms), field("sources", &R::sources),
      field("unknown_coverage", &R::unknown_coverage));
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};

template <>
struct RecordInfo<sources::CleanupBegin> {
  using R = sources::CleanupBegin;
  static constexpr std::string_view name = "Begin";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("expectedCatalogRevision", &R::expected_catalog_revision));
};

template <>
struct RecordInfo<sources::CleanupFinish> {
  using R = sources::CleanupFinish;
  static constexpr std::string_view name = "Finish";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("roundId", &R::round_id));
};

template <>
struct RecordInfo<sources::CleanupRoundBegun> {
  using R = sources::CleanupRoundBegun;
  static constexpr std::string_view name = "CleanupRoundBegun";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("roundId", &R::round_id), field("sourceCount", &R::source_count));
};

template <>
struct RecordInfo<sources::CleanupCanceled> {
  using R = sources::CleanupCanceled;
  static constexpr std::string_view name = "CleanupCanceled";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("canceled", &R::canceled));
};

}  // namespace zorvex::record
