// The origin directory of a candidate manifest: one origin row per candidate (the SHA-256 of its
// decoded record, its first URL hash and the origin token of its first address), appended with
// each stored page and sealed with the manifest under a binding text, a directory hash and a
// small capsule text that is stored protected. A later resume learns from it which candidates
// share a web origin before it opens any page, and proves that what it reads was sealed.
//
// The tokens, binding, hash and capsule are defined byte for byte; the directory operations run
// on the caller's connection inside the caller's transaction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "database/sqlite.h"
#include "scan/manifest_store.h"

namespace zorvex::scan {

using Digest32 = std::array<std::uint8_t, 32>;

struct OriginRow {
  Digest32 metadata_hash{};
  Digest32 primary_url_hash{};
  Digest32 origin_token{};
  std::uint64_t ordinal = 0;
};

// SHA-256 of "zorv-scan-origin-v1", a zero byte and the address's serialised http(s) origin.
// Errors: "scan-origin-directory-invalid".
Result<Digest32> origin_token_for_url(std::string_view address);
// 64 lower-case hexadecimal digits as 32 bytes. Errors: "scan-origin-directory-invalid".
Result<Digest32> parse_origin_hash(const boost::json::value& value);
// The rows of one page: its decoded candidates and entries, 1 to 64 of each, in entry order.
// Errors: "scan-origin-directory-invalid", verify_candidate_urls's codes.
Result<std::vector<OriginRow>> build_origin_rows(const std::vector<boost::json::value>& candidates,
                                                 const std::vector<ManifestEntry>& entries);
// The nine-element binding array as compact text. Errors: storage codes, "scan-manifest-invalid".
Result<std::string> origin_binding(database::Connection& connection, const StoredManifest& manifest,
                                   std::int64_t manifest_revision, std::int64_t directory_revision);
Digest32 origin_rows_digest(std::string_view binding, const std::vector<OriginRow>& rows);
std::string origin_capsule(const Digest32& directory_hash, std::uint64_t candidate_count);

struct OriginDirectoryRow {
  std::int64_t revision = 0;
  std::int64_t state = 0;
  std::int64_t next_index = 0;
  std::optional<std::vector<std::uint8_t>> directory_hash;
  std::optional<std::vector<std::uint8_t>> capsule;
  std::optional<std::int64_t> manifest_revision;
};

// The prepared seal, carried from its preparation to the seal.
struct OriginSeal {
  std::string binding;
  std::string capsule;  // unprotected
  std::string manifest_id;
  std::int64_t directory_revision = 0;
  std::int64_t manifest_revision = 0;
  std::int64_t sealed_manifest_revision = 0;
  Digest32 directory_hash{};
  std::uint64_t candidate_count = 0;
};

// Errors of all: "scan-origin-version-unsupported", "scan-origin-directory-absent",
// "scan-origin-directory-invalid", "scan-origin-directory-incomplete", "scan-origin-revision-stale",
// "scan-origin-order-invalid", "scan-origin-binding-mismatch", storage codes and the codes of the
// manifest checks they run.
Result<void> create_origin_directory(database::Connection& connection, std::string_view manifest_id);
Result<OriginDirectoryRow> read_origin_directory(database::Connection& connection, std::string_view manifest_id);
Result<void> append_origin_rows(database::Connection& connection, std::string_view manifest_id,
                                const std::vector<OriginRow>& rows);
Result<std::vector<OriginRow>> read_origin_rows(database::Connection& connection, std::string_view manifest_id,
                                                std::int64_t expected_count, const CancelCheck& check);
Result<OriginSeal> prepare_origin_seal(database::Connection& connection, const ManifestSeal& request,
                                       const ManifestAuthority& authority, const CancelCheck& check);
Result<void> seal_origin_directory(database::Connection& connection, const ManifestSeal& request,
                                   const OriginSeal& seal, const std::vector<std::uint8_t>& protected_capsule,
                                   const ManifestAuthority& authority, const CancelCheck& check);

// What a reader of a sealed directory needs before it can unprotect the capsule.
struct OriginEnvelope {
  std::string binding;
  std::vector<std::uint8_t> capsule;  // protected
  std::string manifest_id;
  std::int64_t manifest_revision = 0;
  std::int64_t directory_revision = 0;
  Digest32 directory_hash{};
  std::int64_t candidate_count = 0;
};

// The sealed directory of `manifest` (the job's sealed manifest). Errors:
// "scan-origin-directory-unsealed", "scan-origin-directory-invalid", the directory read's codes.
Result<OriginEnvelope> read_sealed_origin_directory(database::Connection& connection, const StoredManifest& manifest,
                                                    const CancelCheck& check);
// The directory is still the envelope's and the unprotected capsule authenticates its rows; the
// capsule is wiped on every path. Errors: "scan-origin-directory-invalid",
// "scan-origin-revision-stale", "scan-origin-authentication-failed", the reads' codes.
Result<std::vector<OriginRow>> verify_origin_directory(database::Connection& connection, const StoredManifest& manifest,
                                                       const OriginEnvelope& envelope,
                                                       std::vector<std::uint8_t> capsule, const CancelCheck& check);

}  // namespace zorvex::scan
