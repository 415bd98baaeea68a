// The candidate manifest store: the tables of the main database that hold a scan's candidate
// manifests, the manifest as read, and the checks every manifest operation shares (expected
// revisions, job binding, replacement, completeness), the lookup of a sealed manifest, the
// seal of the manifest row and the deletions. Every operation runs on the caller's connection
// inside the caller's transaction and neither commits nor rolls back; the tables are created
// only when the first manifest is begun, so a database without them holds no manifest.
//
// A manifest's revision starts at 0 and grows by one with every stored page and with the seal;
// requests name it as decimal text and match only byte for byte ("007" never matches 7).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "database/sqlite.h"
#include "scan/candidate_manifest_records.h"
#include "scan/manifest_checkpoint_services.h"

namespace zorvex::scan {

inline constexpr std::int64_t kManifestCandidateLimit = 100'000;

// What a manifest operation acts under, read in its own transaction.
struct ManifestAuthority {
  boost::json::value preferences = boost::json::object{};
  // {"schemaVersion":1,"sources":[...],"channels":[]}; the channels only after read_authority_channels
  boost::json::value catalog;
  std::int64_t catalog_revision = 0;
  std::int64_t checkpoint_revision = 0;  // 0 without a scan_checkpoint table
  std::int64_t now_ms = 0;  // -1 when the clock failed: every age check then refuses

  CheckpointContext checkpoint_context() const { return {&preferences, &catalog, catalog_revision}; }
};

// One manifest as stored.
struct StoredManifest {
  std::string id;
  std::string revision;  // canonical decimal text
  std::string job_id;
  std::string review_digest;
  std::int64_t candidate_count = 0;
  std::int64_t next_index = 0;
  boost::json::value authority;
  std::int64_t state = 0;  // 0 open, 1 sealed
  std::int64_t url_bytes = 0;
  std::int64_t cipher_bytes = 0;

  bool sealed() const { return state == 1; }
  ManifestState reply() const;
};

// A database failure as a manifest code: "sqlite-busy", "sqlite-storage-full" or
// "scan-manifest-storage-failed".
Error manifest_storage_error(const database::SqliteFailure& failure);

template <class T>
std::unexpected<Error> manifest_storage_failure(const database::SqlResult<T>& result) {
  return std::unexpected(manifest_storage_error(result.error()));
}

// Limits of one manifest that its pages, its origin directory and its row are checked against.
inline constexpr std::int64_t kManifestUrlBytesLimit = 67'108'864;
inline constexpr std::int64_t kManifestCipherBytesLimit = 100'663'296;
inline constexpr std::size_t kManifestBindingLimit = 131'072;

// Creates the tables and the namespace row when missing. Errors:
// "scan-manifest-version-unsupported", "scan-manifest-random-failed", storage codes.
Result<void> ensure_manifest_schema(database::Connection& connection);
// Whether the tables exist. Errors: "scan-manifest-version-unsupported", storage codes.
Result<bool> check_manifest_schema_version(database::Connection& connection);
// Errors: "scan-manifest-absent", "scan-manifest-invalid", storage codes.
Result<StoredManifest> read_manifest_state(database::Connection& connection, std::string_view id);
// Errors: "scan-checkpoint-revision-invalid", "catalog-revision-stale",
// "scan-checkpoint-revision-stale".
Result<void> check_expected_revisions(const ManifestAuthority& authority, std::string_view catalog,
                                      std::string_view checkpoint);
// An open manifest begun for a source activation still describes the current catalog,
// checkpoint and sources. Errors: those of check_expected_revisions, "scan-checkpoint-job-stale",
// "source-snapshot-revision-stale", storage codes.
Result<void> check_manifest_replacement(database::Connection& connection, std::string_view id,
                                        const ManifestAuthority& authority);
// The replacement check of an open manifest, then the manifest's stored authority re-checked
// as a checkpoint header at the current catalog revision against the current preferences,
// sources and time. Errors: the replacement check's, the header check's.
Result<void> check_manifest_authority(database::Connection& connection, const StoredManifest& manifest,
                                      const ManifestAuthority& authority);
// The saved checkpoint belongs to `job_id`. Errors: "scan-manifest-job-stale", storage codes.
Result<void> check_job_binding(database::Connection& connection, std::string_view job_id,
                               std::string_view review_digest);
// The stored manifest of the request, once the expected revisions, the job binding and the
// manifest's authority have been checked. Errors: those checks' codes, read_manifest_state's.
Result<StoredManifest> read_authorized_manifest(database::Connection& connection, const ManifestRead& request,
                                                const ManifestAuthority& authority);
// The manifest is still that sealed manifest at that revision. Errors: the checks' codes,
// "scan-manifest-revision-stale".
Result<void> load_bound_manifest(database::Connection& connection, const ManifestRead& request,
                                 const ManifestAuthority& authority, std::string_view manifest_id,
                                 std::string_view revision);
// The sealed manifest of a job and review, or none ("absent").
Result<std::optional<StoredManifest>> find_sealed_manifest(database::Connection& connection,
                                                           const ManifestFind& request,
                                                           const ManifestAuthority& authority);
Result<void> delete_job_manifests(database::Connection& connection, const std::optional<std::string>& job_id);
Result<void> delete_foreign_sealed_manifests(database::Connection& connection,
                                             const std::optional<std::string>& job_id,
                                             const std::optional<std::string>& review_digest);
// 64 lower-case hexadecimal digits of system randomness. Errors: "scan-manifest-random-failed".
Result<std::string> random_manifest_token();

// Sealing: every page stored, gapless, up to the candidate count. Errors: the checks' codes,
// "scan-manifest-revision-stale", "scan-manifest-incomplete".
Result<StoredManifest> check_pages_complete(database::Connection& connection, const ManifestSeal& request,
                                            const ManifestAuthority& authority);
// The checkpoint text the manifest began from. Errors: check_pages_complete's,
// "scan-manifest-invalid".
Result<std::string> read_manifest_seed(database::Connection& connection, const ManifestSeal& request,
                                       const ManifestAuthority& authority);
// Open at the revision read to sealed at one more. Errors: "scan-manifest-revision-stale".
Result<void> seal_manifest_row(database::Connection& connection, const StoredManifest& manifest);

// The namespace of this database's manifests. Errors: storage codes (a missing row included).
Result<std::string> read_manifest_namespace(database::Connection& connection);

}  // namespace zorvex::scan
