/*
 * Builds, stores, seals and verifies a per-manifest directory with one row of three digests for
 * each candidate. build_origin_rows makes rows from decoded candidates and their addresses, and
 * append_origin_rows stores them in strict ordinal order while the directory is open.
 * prepare_origin_seal computes a binding, a digest over all rows and a capsule text;
 * seal_origin_directory recomputes them in its own transaction and stores the protected capsule
 * only if nothing differs. For reading, read_sealed_origin_directory returns the stored envelope,
 * and verify_origin_directory checks the opened capsule and the rows against it. Revisions of the
 * directory and the manifest tie these steps together.
 */
#include "scan/manifest_origin.h"

#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "catalog/checkpoint_revision.h"
#include "common/data_protection.h"
#include "common/hex.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "database/query_helpers.h"
#include "discovery/url.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;
using database::Blob;
using database::Connection;
using database::execute_with_params;
using database::query_value;

// The largest value a signed 64-bit revision can hold. A directory or manifest at this value is
// refused before 1 is added, since the sum would overflow.
constexpr std::int64_t kMaxRevision = std::numeric_limits<std::int64_t>::max();
// Limits the capsule in its protected form, as stored. The opened capsule has a smaller limit of
// its own in verify_origin_directory.
constexpr std::size_t kCapsuleLimit = 20'480;

Error origin_invalid() { return Error{"scan-origin-directory-invalid"}; }

// Adds the number as eight bytes, highest first, so the digest does not depend on the machine's
// byte order. For example, 258 becomes six zero bytes followed by 1 and 2.
void add_u64(Sha256& hash, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  hash.add(bytes.data(), bytes.size());
}

Blob blob_of(const Digest32& digest) { return Blob{{digest.begin(), digest.end()}}; }

// Separates three cases: NULL gives an empty optional, a blob gives its bytes, and any other type
// is an error. The type must be tested because SQLite can store other types in a BLOB column.
Result<std::optional<std::vector<std::uint8_t>>> optional_blob(const database::Statement& statement, int column) {
  auto value = statement.column_value(column);
  if (!value) return manifest_storage_failure(value);
  if (std::holds_alternative<std::nullptr_t>(*value)) return std::optional<std::vector<std::uint8_t>>{};
  if (const auto* blob = std::get_if<Blob>(&*value)) return std::optional(blob->bytes);
  return std::unexpected(origin_invalid());
}

// Returns false when the namespace table does not exist, which creation accepts and reading
// reports as an absent directory. A version other than 1 is an error for both.
Result<bool> check_origin_schema(Connection& connection) {
  auto exists = query_value<bool>(connection,
                                  "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                                  "name='scan_manifest_origin_namespace')");
  if (!exists) return manifest_storage_failure(exists);
  if (!*exists) return false;
  auto version =
      query_value<std::int64_t>(connection, "SELECT schema_version FROM scan_manifest_origin_namespace WHERE singleton=1");
  if (!version) return manifest_storage_failure(version);
  if (*version != 1) return fail("scan-origin-version-unsupported");
  return true;
}

// The seal's three rebuilt values from the stored rows.
struct Rebuilt {
  // The JSON text from origin_binding, which is also the first input of the hash.
  std::string binding;
  Digest32 hash{};
  // The capsule in plain form, before protection.
  std::string capsule;
};

// Both revisions must be the ones that hold after the seal, not the current ones.
// prepare_origin_seal and seal_origin_directory both call this, so equal inputs and rows give
// equal results and any change in between shows up as a difference.
Result<Rebuilt> rebuild(Connection& connection, const StoredManifest& manifest, std::int64_t manifest_revision,
                        std::int64_t directory_revision, std::int64_t count, const CancelCheck& check) {
  auto binding = origin_binding(connection, manifest, manifest_revision, directory_revision);
  if (!binding) return std::unexpected(binding.error());
  // Tested before the rows are read, so an oversized binding costs no scan of the directory.
  if (binding->size() > kManifestBindingLimit) return std::unexpected(origin_invalid());
  auto rows = read_origin_rows(connection, manifest.id, count, check);
  if (!rows) return std::unexpected(rows.error());
  Rebuilt rebuilt{std::move(*binding), {}, {}};
  // The order matters: the hash covers the binding and the rows, and the capsule then carries the
  // hash.
  rebuilt.hash = origin_rows_digest(rebuilt.binding, *rows);
  rebuilt.capsule = origin_capsule(rebuilt.hash, static_cast<std::uint64_t>(count));
  return rebuilt;
}

}  // namespace

// Reduces an address to its scheme, host and port and hashes that, so addresses that differ only
// in path or query share a token. An https address on port 8443 contributes that port, while one
// on 443 hashes scheme and host alone.
Result<Digest32> origin_token_for_url(std::string_view address) {
  // Length and control characters are tested on the raw text, before the parser sees it.
  if (address.size() > 16'384 || has_control_character(address)) return std::unexpected(origin_invalid());
  const auto url = discovery::parse_url(address);
  // An address with a user name or password is refused rather than stripped.
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || !url->username.empty() ||
      !url->password.empty()) {
    return std::unexpected(origin_invalid());
  }
  // The tuple origin in its ASCII form: the port only when it is not the scheme's default (the
  // parser keeps no default port).
  std::string origin = url->scheme + "://" + url->host->text;
  if (url->port) origin += ":" + std::to_string(*url->port);
  Sha256 hash;
  // The prefix keeps these hashes apart from other uses of SHA-256 on the same text. The length is
  // given explicitly because the closing NUL is part of it: 19 characters and the NUL make 20.
  hash.add(std::string_view("zorv-scan-origin-v1\0", 20));
  hash.add(origin);
  return hash.finish();
}

// Accepts exactly 64 lowercase hex digits. Uppercase is refused, so each digest has a single
// accepted spelling.
Result<Digest32> parse_origin_hash(const bj::value& value) {
  const auto* text = value.if_string();
  if (text == nullptr || text->size() != 64) return std::unexpected(origin_invalid());
  Digest32 bytes{};
  // Gives -1 for any other character, which the caller tests before combining the digits.
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = digit((*text)[2 * i]);
    const int low = digit((*text)[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected(origin_invalid());
    // Two digits make one byte: c4 gives 12 * 16 + 4 = 196.
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

// Candidates and entries are paired by position, so both lists must have the same order and
// length, from 1 to 64. One bad pair fails the whole batch and no rows are returned.
Result<std::vector<OriginRow>> build_origin_rows(const std::vector<bj::value>& candidates,
                                                 const std::vector<ManifestEntry>& entries) {
  if (candidates.size() != entries.size() || entries.empty() || entries.size() > 64) {
    return std::unexpected(origin_invalid());
  }
  std::vector<OriginRow> rows;
  rows.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& candidate = candidates[i];
    const auto& entry = entries[i];
    // Checked before any digest is taken, so a row is built only from addresses that match their
    // candidate.
    if (auto verified = verify_candidate_urls(candidate, entry.urls); !verified) {
      return std::unexpected(verified.error());
    }
    OriginRow row;
    // Hashes the serialized text, so the digest depends on member order as well as on the values.
    row.metadata_hash = sha256(zorvex::json::json_value_to_text(candidate));
    const auto* object = candidate.if_object();
    const auto* reference = object != nullptr ? object->if_contains("reference") : nullptr;
    // Each step of this lookup yields null if the level above is missing or not an object, and the
    // test below then covers all of those cases at once.
    const auto* hashes = reference != nullptr && reference->is_object()
                             ? reference->get_object().if_contains("urlHashes")
                             : nullptr;
    if (hashes == nullptr || !hashes->is_array() || hashes->get_array().empty()) {
      return std::unexpected(origin_invalid());
    }
    // The first URL hash and the first address are taken as the primary pair, so the hash and the
    // origin token of a row describe the same address.
    auto primary = parse_origin_hash(hashes->get_array()[0]);
    if (!primary) return std::unexpected(primary.error());
    row.primary_url_hash = *primary;
    if (entry.urls.empty()) return std::unexpected(origin_invalid());
    auto token = origin_token_for_url(entry.urls[0].reveal());
    if (!token) return std::unexpected(token.error());
    row.origin_token = *token;
    // The index is copied unchecked here; append_origin_rows compares it with the next free
    // position.
    row.ordinal = entry.candidate_index;
    rows.push_back(row);
  }
  return rows;
}

// Produces the text that ties a directory to one namespace, manifest and pair of revisions. The
// caller chooses the revisions: those after the seal when sealing, the stored ones when reading.
Result<std::string> origin_binding(Connection& connection, const StoredManifest& manifest,
                                   std::int64_t manifest_revision, std::int64_t directory_revision) {
  auto ns = read_manifest_namespace(connection);
  if (!ns) return std::unexpected(ns.error());
  // Without a policy fingerprint in the manifest's authority, null takes its place, so the array
  // keeps its length and positions.
  bj::value policy = nullptr;
  if (const auto* authority = manifest.authority.if_object()) {
    if (const auto* member = authority->if_contains("policyFingerprint")) policy = *member;
  }
  // The values are identified by position alone. Reordering, adding or removing one changes the
  // text, and directories already sealed would no longer verify.
  const bj::array binding{"zorv-scan-origin-directory-v1", *ns,      manifest.id,       manifest.job_id,
                            manifest.review_digest,          policy,   manifest.candidate_count,
                            manifest_revision,               directory_revision};
  return zorvex::json::json_value_to_text(binding);
}

// Rows must come in ordinal order, as read_origin_rows returns them, since their order changes the
// digest.
Digest32 origin_rows_digest(std::string_view binding, const std::vector<OriginRow>& rows) {
  Sha256 hash;
  hash.add(std::string_view("zorv-origin-rows-v1\0", 20));
  // The length in front marks where the binding ends, so no bytes can shift between it and the
  // rows. The rows need no such mark, as each adds a fixed 8 + 3 * 32 = 104 bytes.
  add_u64(hash, binding.size());
  hash.add(binding);
  for (const auto& row : rows) {
    add_u64(hash, row.ordinal);
    hash.add(row.metadata_hash.data(), 32);
    hash.add(row.primary_url_hash.data(), 32);
    hash.add(row.origin_token.data(), 32);
  }
  return hash.finish();
}

// The text is written by hand because verification compares it byte for byte, so member order and
// the lack of spaces are part of the format. Nothing needs escaping, as the values are digits and
// lowercase hex.
std::string origin_capsule(const Digest32& directory_hash, std::uint64_t candidate_count) {
  return R"({"candidateCount":)" + std::to_string(candidate_count) + R"(,"directoryHash":")" +
         lower_hex(directory_hash) + R"(","schemaVersion":1})";
}

// The manifest row should exist already, since the directory row refers to it. Deleting the
// manifest removes its directory by cascade where foreign keys are enforced, and deleting a
// candidate removes its origin row.
Result<void> create_origin_directory(Connection& connection, std::string_view manifest_id) {
  // An unsupported version stops here, before a table is created. A missing namespace is no error,
  // as the batch below creates it.
  if (auto schema = check_origin_schema(connection); !schema) return std::unexpected(schema.error());
  if (auto created = connection.execute_batch(
          "CREATE TABLE IF NOT EXISTS scan_manifest_origin_namespace(singleton INTEGER PRIMARY KEY "
          "CHECK(singleton=1),schema_version INTEGER NOT NULL CHECK(schema_version=1));"
          "INSERT OR IGNORE INTO scan_manifest_origin_namespace VALUES(1,1);"
          "CREATE TABLE IF NOT EXISTS scan_manifest_origin_directory(manifest_id TEXT PRIMARY KEY REFERENCES "
          "scan_manifest(id) ON DELETE CASCADE,revision INTEGER NOT NULL CHECK(revision>=0),state INTEGER NOT NULL "
          "CHECK(state IN(0,1)),next_index INTEGER NOT NULL CHECK(next_index>=0),directory_hash BLOB,capsule "
          "BLOB,manifest_revision INTEGER);"
          "CREATE TABLE IF NOT EXISTS scan_manifest_origin(manifest_id TEXT NOT NULL,ordinal INTEGER NOT NULL,"
          "metadata_hash BLOB NOT NULL CHECK(length(metadata_hash)=32),primary_url_hash BLOB NOT NULL "
          "CHECK(length(primary_url_hash)=32),origin_token BLOB NOT NULL CHECK(length(origin_token)=32),PRIMARY "
          "KEY(manifest_id,ordinal),FOREIGN KEY(manifest_id,ordinal) REFERENCES "
          "scan_manifest_candidate(manifest_id,ordinal) ON DELETE CASCADE);"
          "CREATE INDEX IF NOT EXISTS scan_manifest_origin_head ON "
          "scan_manifest_origin(manifest_id,origin_token,ordinal);");
      !created) {
    return manifest_storage_failure(created);
  }
  // Starts open and empty: revision 0, state 0, next index 0, and NULL for the three values a seal
  // fills in. The primary key makes a second creation for the same manifest fail.
  auto inserted = execute_with_params(
      connection, "INSERT INTO scan_manifest_origin_directory VALUES(?1,0,0,0,NULL,NULL,NULL)", {manifest_id});
  if (!inserted) return manifest_storage_failure(inserted);
  return {};
}

// Returns a row only if its columns agree with each other, so callers can rely on its ranges and
// on the state matching the optional fields. A missing table and a missing row give the same code.
Result<OriginDirectoryRow> read_origin_directory(Connection& connection, std::string_view manifest_id) {
  auto schema = check_origin_schema(connection);
  if (!schema) return std::unexpected(schema.error());
  if (!*schema) return fail("scan-origin-directory-absent");
  auto statement = connection.prepare(
      "SELECT revision,state,next_index,directory_hash,capsule,manifest_revision FROM "
      "scan_manifest_origin_directory WHERE manifest_id=?1");
  if (!statement) return manifest_storage_failure(statement);
  if (auto bound = statement->bind_all({manifest_id}); !bound) return manifest_storage_failure(bound);
  auto row = statement->step();
  if (!row) return manifest_storage_failure(row);
  if (!*row) return fail("scan-origin-directory-absent");
  OriginDirectoryRow read;
  auto revision = statement->column_int(0);
  // Each read runs only if the one before succeeded, and otherwise carries its error along, so the
  // single test of next covers all three columns.
  auto state = revision ? statement->column_int(1) : revision;
  auto next = state ? statement->column_int(2) : state;
  if (!next) return std::unexpected(origin_invalid());
  read.revision = *revision;
  read.state = *state;
  read.next_index = *next;
  auto hash = optional_blob(*statement, 3);
  if (!hash) return std::unexpected(hash.error());
  auto capsule = optional_blob(*statement, 4);
  if (!capsule) return std::unexpected(capsule.error());
  read.directory_hash = std::move(*hash);
  read.capsule = std::move(*capsule);
  if (!statement->column_is_null(5)) {
    auto sealed_revision = statement->column_int(5);
    if (!sealed_revision) return std::unexpected(origin_invalid());
    read.manifest_revision = *sealed_revision;
  }
  // There are two legal shapes: an open directory has none of the three seal values and a sealed
  // one has all of them. A row with only some of them fits neither state and is refused.
  const bool open_shape = !read.directory_hash && !read.capsule && !read.manifest_revision;
  const bool sealed_shape = read.directory_hash && read.capsule && read.manifest_revision;
  if (read.revision < 0 || (read.state != 0 && read.state != 1) || read.next_index < 0 ||
      read.next_index > kManifestCandidateLimit || (read.directory_hash && read.directory_hash->size() != 32) ||
      (read.capsule && (read.capsule->empty() || read.capsule->size() > kCapsuleLimit)) ||
      (read.state == 0 ? !open_shape : !sealed_shape)) {
    return std::unexpected(origin_invalid());
  }
  return read;
}

// Adds one batch at the end of an open directory. A failure can come after some rows were
// inserted, so the caller must run this in a transaction and roll back on error.
Result<void> append_origin_rows(Connection& connection, std::string_view manifest_id,
                                const std::vector<OriginRow>& rows) {
  auto manifest = read_manifest_state(connection, manifest_id);
  if (!manifest) return std::unexpected(manifest.error());
  auto directory = read_origin_directory(connection, manifest_id);
  if (!directory) return std::unexpected(directory.error());
  // The revision limit belongs here because the update below adds 1.
  if (rows.empty() || rows.size() > 64 || directory->state != 0 || directory->revision == kMaxRevision) {
    return fail("scan-origin-revision-stale");
  }
  auto insert = connection.prepare("INSERT INTO scan_manifest_origin VALUES(?1,?2,?3,?4,?5)");
  if (!insert) return manifest_storage_failure(insert);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // With next_index 64 and three rows, the ordinals must be 64, 65 and 66. This excludes gaps,
    // repeats and reordering, and the second test keeps rows within the manifest's candidate
    // count.
    const auto expected = static_cast<std::uint64_t>(directory->next_index) + i;
    if (rows[i].ordinal != expected || rows[i].ordinal >= static_cast<std::uint64_t>(manifest->candidate_count)) {
      return fail("scan-origin-order-invalid");
    }
    if (auto ran = database::run_prepared(*insert, {manifest_id, static_cast<std::int64_t>(rows[i].ordinal),
                                                    blob_of(rows[i].metadata_hash), blob_of(rows[i].primary_url_hash),
                                                    blob_of(rows[i].origin_token)});
        !ran) {
      return manifest_storage_failure(ran);
    }
  }
  // The revision rises by 1 per batch and next_index by the number of rows: a batch of three at
  // index 64 leaves 67. The condition on the revision ties the update to the state read above.
  auto updated = execute_with_params(connection,
                                     "UPDATE scan_manifest_origin_directory SET revision=revision+1,"
                                     "next_index=next_index+?1 WHERE manifest_id=?2 AND revision=?3",
                                     {static_cast<std::int64_t>(rows.size()), manifest_id, directory->revision});
  if (!updated) return manifest_storage_failure(updated);
  // Read back for its checks alone: a directory that the update pushed out of range fails here,
  // within the same call.
  if (auto again = read_origin_directory(connection, manifest_id); !again) return std::unexpected(again.error());
  if (auto again = read_manifest_state(connection, manifest_id); !again) return std::unexpected(again.error());
  return {};
}

// Returns exactly expected_count rows with ordinals from 0 without a gap, or an error. An expected
// count of zero with no stored rows gives an empty list.
Result<std::vector<OriginRow>> read_origin_rows(Connection& connection, std::string_view manifest_id,
                                                std::int64_t expected_count, const CancelCheck& check) {
  if (expected_count < 0 || expected_count > kManifestCandidateLimit) return std::unexpected(origin_invalid());
  auto statement = connection.prepare(
      "SELECT ordinal,metadata_hash,primary_url_hash,origin_token FROM scan_manifest_origin WHERE manifest_id=?1 "
      "ORDER BY ordinal LIMIT 100001");
  if (!statement) return manifest_storage_failure(statement);
  if (auto bound = statement->bind_all({manifest_id}); !bound) return manifest_storage_failure(bound);
  std::vector<OriginRow> rows;
  // The range test above comes first, so a bad count cannot cause a huge or negative reservation.
  rows.reserve(static_cast<std::size_t>(expected_count));
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return manifest_storage_failure(stepped);
    if (!*stepped) break;
    // The number of rows read so far is also the ordinal this row must have.
    const auto k = static_cast<std::int64_t>(rows.size());
    // Polls at rows 0, 64, 128 and so on, which keeps a long scan cancelable without a call for
    // each row.
    if (k % 64 == 0) {
      if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
    }
    auto ordinal = statement->column_int(0);
    if (!ordinal) return manifest_storage_failure(ordinal);
    // Ordinals 0, 1, 3 fail at the third row, where 2 is due. The second test refuses a row beyond
    // the expected count.
    if (*ordinal != k || k >= expected_count) return fail("scan-origin-directory-incomplete");
    OriginRow row;
    row.ordinal = static_cast<std::uint64_t>(k);
    Digest32* targets[] = {&row.metadata_hash, &row.primary_url_hash, &row.origin_token};
    for (int column = 1; column <= 3; ++column) {
      auto blob = optional_blob(*statement, column);
      if (!blob) return std::unexpected(blob.error());
      // The length must be exact before the copy below, which writes into a fixed array of 32
      // bytes.
      if (!*blob || (*blob)->size() != 32) return std::unexpected(origin_invalid());
      std::copy((*blob)->begin(), (*blob)->end(), targets[column - 1]->begin());
    }
    rows.push_back(row);
  }
  // The loop catches gaps and surplus rows; rows missing at the end show only here.
  if (static_cast<std::int64_t>(rows.size()) != expected_count) return fail("scan-origin-directory-incomplete");
  return rows;
}

// Writes nothing. It returns what the seal is going to store, so that the capsule can be protected
// between the two transactions.
Result<OriginSeal> prepare_origin_seal(Connection& connection, const ManifestSeal& request,
                                       const ManifestAuthority& authority, const CancelCheck& check) {
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  auto manifest = check_pages_complete(connection, request, authority);
  if (!manifest) return std::unexpected(manifest.error());
  auto directory = read_origin_directory(connection, manifest->id);
  if (!directory) return std::unexpected(directory.error());
  // Only an open directory with a row position for each candidate can be sealed.
  if (directory->state != 0 || directory->revision == kMaxRevision ||
      directory->next_index != manifest->candidate_count) {
    return fail("scan-origin-directory-incomplete");
  }
  auto revision = catalog::parse_checkpoint_revision(manifest->revision);
  if (!revision) return std::unexpected(revision.error());
  if (*revision == kMaxRevision) return std::unexpected(origin_invalid());
  // The binding names the revisions the seal will produce. With the manifest at 7 and the
  // directory at 3, it contains 8 and 4.
  auto rebuilt = rebuild(connection, *manifest, *revision + 1, directory->revision + 1, directory->next_index, check);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  // Keeps the current revisions beside the future manifest revision: the former let the seal
  // detect a change in between, and the latter is what it stores.
  return OriginSeal{std::move(rebuilt->binding), std::move(rebuilt->capsule), manifest->id, directory->revision,
                    *revision, *revision + 1, rebuilt->hash, static_cast<std::uint64_t>(directory->next_index)};
}

// Runs in a later transaction than prepare_origin_seal, so it checks state and revisions again and
// does not take the seal's values on their word. It changes the directory row only; the manifest
// row is left to the caller.
Result<void> seal_origin_directory(Connection& connection, const ManifestSeal& request, const OriginSeal& seal,
                                   const std::vector<std::uint8_t>& protected_capsule,
                                   const ManifestAuthority& authority, const CancelCheck& check) {
  if (auto expected = check_expected_revisions(authority, request.expected_catalog_revision,
                                               request.expected_checkpoint_revision);
      !expected) {
    return expected;
  }
  auto manifest = read_manifest_state(connection, request.manifest_id);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto checked = check_manifest_authority(connection, *manifest, authority); !checked) return checked;
  if (seal.manifest_id != request.manifest_id || manifest->revision != request.expected_manifest_revision) {
    return fail("scan-origin-revision-stale");
  }
  auto directory = read_origin_directory(connection, manifest->id);
  if (!directory) return std::unexpected(directory.error());
  if (auto polled = poll(check); !polled) return polled;
  auto revision = catalog::parse_checkpoint_revision(manifest->revision);
  if (!revision) return std::unexpected(revision.error());
  // Any change since the prepare step gives the stale code: another batch, an earlier seal or a
  // new manifest revision. A protected capsule that is empty or too large gets the same code.
  if (directory->state != 0 || directory->revision != seal.directory_revision ||
      directory->next_index != static_cast<std::int64_t>(seal.candidate_count) ||
      *revision != seal.manifest_revision || manifest->sealed() || protected_capsule.empty() ||
      protected_capsule.size() > kCapsuleLimit) {
    return fail("scan-origin-revision-stale");
  }
  if (directory->revision == kMaxRevision) return std::unexpected(origin_invalid());
  // Built again from the rows as they are now, with the same future revisions the prepare step
  // used, so unchanged data gives identical values.
  auto rebuilt = rebuild(connection, *manifest, seal.sealed_manifest_revision, directory->revision + 1,
                         directory->next_index, check);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  if (rebuilt->binding != seal.binding || rebuilt->hash != seal.directory_hash || rebuilt->capsule != seal.capsule) {
    return fail("scan-origin-binding-mismatch");
  }
  // Stores the protected capsule, not the plain text in seal.capsule. The state changes together
  // with the three seal values, which gives the full sealed shape read_origin_directory demands.
  auto updated = execute_with_params(
      connection,
      "UPDATE scan_manifest_origin_directory SET revision=revision+1,state=1,directory_hash=?1,capsule=?2,"
      "manifest_revision=?3 WHERE manifest_id=?4 AND revision=?5 AND state=0",
      {blob_of(seal.directory_hash), Blob{protected_capsule}, seal.sealed_manifest_revision,
       std::string_view(seal.manifest_id), seal.directory_revision});
  if (!updated) return manifest_storage_failure(updated);
  // A cancellation after the update is still returned as an error, so the caller's transaction can
  // roll the seal back.
  return poll(check);
}

// Collects the stored side of a sealed directory without reading its rows. The capsule in the
// envelope is still protected; it has to be opened before verify_origin_directory can compare it.
Result<OriginEnvelope> read_sealed_origin_directory(Connection& connection, const StoredManifest& manifest,
                                                    const CancelCheck& check) {
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  auto directory = read_origin_directory(connection, manifest.id);
  if (!directory) return std::unexpected(directory.error());
  auto revision = catalog::parse_checkpoint_revision(manifest.revision);
  if (!revision) return std::unexpected(revision.error());
  // The seal counts only for the manifest revision it recorded. If the manifest has moved on
  // since, the directory is treated as unsealed.
  if (directory->state != 1 || !directory->manifest_revision || *directory->manifest_revision != *revision ||
      directory->next_index != manifest.candidate_count) {
    return fail("scan-origin-directory-unsealed");
  }
  if (!directory->directory_hash || directory->directory_hash->size() != 32) return std::unexpected(origin_invalid());
  // No 1 is added here, unlike in the prepare step: the seal has already raised the stored
  // revision, so a directory sealed from 3 now reads 4, the number in its binding.
  auto binding = origin_binding(connection, manifest, *revision, directory->revision);
  if (!binding) return std::unexpected(binding.error());
  if (!directory->capsule) return std::unexpected(origin_invalid());
  OriginEnvelope envelope{std::move(*binding), std::move(*directory->capsule), manifest.id, *revision,
                          directory->revision, {}, directory->next_index};
  std::copy(directory->directory_hash->begin(), directory->directory_hash->end(), envelope.directory_hash.begin());
  return envelope;
}

// Takes the opened capsule by value so that it owns the copy it wipes. Rows are returned only
// after the envelope, the binding, the row digest and the capsule have all matched.
Result<std::vector<OriginRow>> verify_origin_directory(Connection& connection, const StoredManifest& manifest,
                                                       const OriginEnvelope& envelope,
                                                       std::vector<std::uint8_t> capsule, const CancelCheck& check) {
  // The destructor wipes the capsule on each way out of the function, including the early error
  // returns.
  struct Wiped {
    std::vector<std::uint8_t>& bytes;
    ~Wiped() { protection::wipe(bytes); }
  } wiped{capsule};
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  if (capsule.size() > 4096) return std::unexpected(origin_invalid());
  auto directory = read_origin_directory(connection, manifest.id);
  if (!directory) return std::unexpected(directory.error());
  auto revision = catalog::parse_checkpoint_revision(manifest.revision);
  if (!revision) return std::unexpected(revision.error());
  // The four-iterator form of equal also compares the lengths, so a stored hash of another size
  // does not match.
  const bool same_hash = directory->directory_hash &&
                         std::equal(directory->directory_hash->begin(), directory->directory_hash->end(),
                                    envelope.directory_hash.begin(), envelope.directory_hash.end());
  // Compares the envelope with the directory as stored now, since it may come from an earlier
  // transaction. A mismatch means the state has changed and is reported as stale, apart from the
  // authentication failure below.
  if (manifest.id != envelope.manifest_id || *revision != envelope.manifest_revision || directory->state != 1 ||
      directory->revision != envelope.directory_revision || directory->next_index != envelope.candidate_count ||
      directory->manifest_revision != std::optional(*revision) || !same_hash ||
      directory->capsule != std::optional(envelope.capsule)) {
    return fail("scan-origin-revision-stale");
  }
  auto binding = origin_binding(connection, manifest, *revision, directory->revision);
  if (!binding) return std::unexpected(binding.error());
  auto rows = read_origin_rows(connection, manifest.id, directory->next_index, check);
  if (!rows) return std::unexpected(rows.error());
  // Rebuilt from the envelope's hash and the stored count, so the opened capsule has to confirm
  // both.
  const std::string expected =
      origin_capsule(envelope.directory_hash, static_cast<std::uint64_t>(directory->next_index));
  // The three tests form a chain: the binding must match the current manifest, the digest must
  // match that binding and the rows, and the capsule must contain that digest. A changed row
  // alters the digest and fails the second test.
  if (*binding != envelope.binding || origin_rows_digest(*binding, *rows) != envelope.directory_hash ||
      !std::equal(capsule.begin(), capsule.end(), expected.begin(), expected.end())) {
    return fail("scan-origin-authentication-failed");
  }
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  return rows;
}

}  // namespace zorvex::scan
