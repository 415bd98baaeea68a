// The pages of a candidate manifest: the stream addresses of up to 64 consecutive candidates,
// stored only in protected form. A page is bound to a binding text that names the database's
// manifest namespace, the manifest, its job and review and every candidate of the page; the
// binding is the entropy of the protection, so a page opens only under exactly what it was made
// for. Appending prepares a page (all checks, binding, plaintext, plain hash, origin rows),
// protects it outside every transaction and stores it; reading loads a sealed page, recomputes
// its binding, and authenticates the opened plaintext against the stored plain hash and every
// candidate's URL hashes and digest.
//
// Plaintexts and addresses are sensitive: their buffers are zeroed before they are released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/sha256.h"
#include "database/sqlite.h"
#include "scan/manifest_origin.h"
#include "scan/manifest_store.h"

namespace zorvex::scan {

inline constexpr std::size_t kPageTextLimit = 1'048'576;
inline constexpr std::size_t kProtectedPageLimit = 1'064'960;

// What a candidate's decoded record was read from: the digests of its stored metadata and of its
// category's stored contents, with both ordinals. A later recheck compares the rows with these.
struct CandidateWitness {
  Sha256Digest metadata_digest{};
  Sha256Digest category_digest{};
  std::int64_t candidate_ordinal = 0;
  std::int64_t category_ordinal = 0;
};

// The decoded candidate record of one stored candidate; its witness goes to `witness` when one
// is given. Errors: "scan-manifest-invalid", "scan-checkpoint-invalid", storage codes.
Result<boost::json::value> read_manifest_candidate(database::Connection& connection, const StoredManifest& manifest,
                                                   std::int64_t ordinal, CandidateWitness* witness = nullptr);
// The page binding text. Errors: "scan-manifest-invalid", "scan-manifest-binding-limit", storage codes.
Result<std::string> compute_page_binding(database::Connection& connection, const StoredManifest& manifest,
                                         const std::vector<boost::json::value>& candidates,
                                         const std::vector<std::uint64_t>& indices);

// A page ready to be protected and stored. Its plaintext and addresses are wiped on release.
struct PreparedPage {
  std::string binding;
  std::string plaintext;
  ManifestAppend request;
  StoredManifest state;
  std::string plain_hash;
  std::vector<OriginRow> origin_rows;
  std::int64_t url_bytes = 0;

  PreparedPage() = default;
  PreparedPage(PreparedPage&&) = default;
  PreparedPage& operator=(PreparedPage&&) = default;
  ~PreparedPage();
};

Result<PreparedPage> prepare_manifest_page(database::Connection& connection, ManifestAppend request,
                                           const ManifestAuthority& authority, const CancelCheck& check);
// Stores the prepared page and advances the manifest. Errors: the checks' codes,
// "scan-manifest-revision-stale", "scan-manifest-invalid", "scan-manifest-cipher-limit".
Result<StoredManifest> write_manifest_page(database::Connection& connection, const PreparedPage& page,
                                           const std::vector<std::uint8_t>& protected_bytes,
                                           const ManifestAuthority& authority, const CancelCheck& check);

enum class ProtectDirection : std::uint8_t { Protect, Unprotect };
// The data protection of pages and capsules under the current user, `entropy` bound in.
// Errors: "scan-manifest-protection-invalid", "scan-manifest-protection-unavailable".
Result<std::vector<std::uint8_t>> protect_manifest_bytes(const std::filesystem::path& key_file,
                                                         std::string_view entropy,
                                                         std::span<const std::uint8_t> input,
                                                         ProtectDirection direction);

// A sealed page as stored, with what authenticating its plaintext needs.
struct StoredManifestPage {
  StoredManifest manifest;
  std::uint64_t start_index = 0;
  std::uint64_t item_count = 0;
  std::string binding;
  std::string plain_hash;
  std::vector<std::uint8_t> ciphertext;
  std::vector<boost::json::value> candidates;
  std::vector<CandidateWitness> witnesses;  // one per candidate, in index order
  std::string namespace_text;
  Sha256Digest authority_digest{};  // of the manifest's stored authority as compact text
};

// An opened page: its reply record and the decoded candidate of each entry, in the same order.
struct AuthenticatedManifestPage {
  ManifestPage page;
  std::vector<boost::json::value> candidates;
};

// Errors: "scan-manifest-order-invalid", the revision and binding checks' codes,
// "scan-manifest-job-stale", "scan-manifest-page-absent", "scan-manifest-invalid",
// "scan-manifest-binding-mismatch", storage codes.
Result<StoredManifestPage> read_manifest_page_record(database::Connection& connection, const ManifestRead& request,
                                                     const ManifestAuthority& authority);
// Checks the opened plaintext (taken, and wiped on every path) and builds the page reply.
// Errors: "scan-manifest-authentication-failed", "scan-manifest-invalid", "scan-manifest-page-limit",
// verify_candidate_urls's codes.
Result<AuthenticatedManifestPage> authenticate_manifest_page(const StoredManifestPage& page,
                                                             std::vector<std::uint8_t> plaintext);

// A page read earlier is still exactly what is stored: the manifest state and authority, the
// namespace, the page row, and every candidate and category row behind it. Polls `check` before
// it starts, before each candidate and category row and at the end. Errors: the revision and
// binding checks' codes, "scan-manifest-revision-stale" (not sealed, state or authority moved),
// "scan-manifest-binding-mismatch" (namespace or a row differs, is missing or is extra),
// "scan-manifest-authentication-failed" (the page row changed), "scan-manifest-invalid",
// storage codes, the check's.
Result<void> recheck_manifest_page(database::Connection& connection, const ManifestRead& request,
                                   const ManifestAuthority& authority, const StoredManifestPage& page,
                                   const CancelCheck& check);

// The one entry of candidate `index` cut out of an opened page, which stays as it was.
// Errors: "scan-resume-page-invalid" (the index is not in the page).
Result<AuthenticatedManifestPage> take_manifest_page_entry(const AuthenticatedManifestPage& page, std::uint64_t index);

}  // namespace zorvex::scan
