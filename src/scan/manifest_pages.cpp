#include "scan/manifest_pages.h"

#include <limits>
#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "catalog/checkpoint_revision.h"
#include "common/data_protection.h"
#include "common/json/writer.h"
#include "common/record.h"
#include "database/query_helpers.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::execute_with_params;
using database::query_value;

constexpr std::size_t kMetadataLimit = 1'048'576;
constexpr std::size_t kCategoryLimit = 16'384;
constexpr std::size_t kUrlLimit = 16'384;

Error manifest_invalid() { return Error{"scan-manifest-invalid"}; }

const bj::value* member(const bj::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

std::optional<std::uint64_t> small_index(const bj::value& value, std::uint64_t max) {
  if (const auto* u = value.if_uint64(); u != nullptr && *u <= max) return *u;
  if (const auto* i = value.if_int64(); i != nullptr && *i >= 0 && static_cast<std::uint64_t>(*i) <= max) {
    return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

void wipe_entries(std::vector<ManifestEntry>& entries) {
  for (auto& entry : entries) {
    for (auto& url : entry.urls) url.wipe();
  }
}

}  // namespace

PreparedPage::~PreparedPage() {
  protection::wipe(plaintext);
  wipe_entries(request.entries);
}

Result<bj::value> read_manifest_candidate(Connection& connection, const StoredManifest& manifest,
                                            std::int64_t ordinal, CandidateWitness* witness) {
  auto metadata = query_value<std::string>(
      connection, "SELECT metadata FROM scan_manifest_candidate WHERE manifest_id=?1 AND ordinal=?2",
      {std::string_view(manifest.id), ordinal});
  if (!metadata) return manifest_storage_failure(metadata);
  if (metadata->size() > kMetadataLimit) return std::unexpected(manifest_invalid());
  auto tuple = record::read_text<bj::value>(*metadata);
  const auto* slots = tuple ? tuple->if_array() : nullptr;
  if (slots == nullptr || slots->size() < 5) return std::unexpected(manifest_invalid());
  const auto source_index = small_index((*slots)[1], 99);
  const auto category_index = small_index((*slots)[4], 99'999);
  if (!source_index || !category_index) return std::unexpected(manifest_invalid());
  auto category = query_value<std::string>(
      connection, "SELECT contents FROM scan_manifest_category WHERE manifest_id=?1 AND ordinal=?2",
      {std::string_view(manifest.id), static_cast<std::int64_t>(*category_index)});
  if (!category) return manifest_storage_failure(category);
  if (category->size() > kCategoryLimit) return std::unexpected(manifest_invalid());
  const auto* review = member(manifest.authority, "review");
  const auto* sources = review != nullptr ? member(*review, "sources") : nullptr;
  if (sources == nullptr || !sources->is_array() || *source_index >= sources->get_array().size()) {
    return std::unexpected(manifest_invalid());
  }
  const bj::value session = review != nullptr ? member_or_null(*review, "sessionRevision") : bj::value(nullptr);
  auto expanded = expand_candidate_tuple(*tuple, bj::value(*category), sources->get_array()[*source_index], session);
  if (expanded && witness != nullptr) {
    *witness = {sha256(*metadata), sha256(*category), ordinal, static_cast<std::int64_t>(*category_index)};
  }
  return expanded;
}

Result<std::string> compute_page_binding(Connection& connection, const StoredManifest& manifest,
                                         const std::vector<bj::value>& candidates,
                                         const std::vector<std::uint64_t>& indices) {
  auto ns = read_manifest_namespace(connection);
  if (!ns) return std::unexpected(ns.error());
  const auto* definitions = member(manifest.authority, "sourceDefinitions");
  if (definitions == nullptr || !definitions->is_array()) return std::unexpected(manifest_invalid());
  bj::array items;
  const std::size_t count = std::min(candidates.size(), indices.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto& candidate = candidates[i];
    const bj::value source_id = member_or_null(candidate, "sourceId");
    const bj::value* definition = nullptr;
    for (const auto& entry : definitions->get_array()) {
      const auto* source = member(entry, "source");
      const auto* id = source != nullptr ? member(*source, "id") : nullptr;
      if (id != nullptr && *id == source_id) {
        definition = &entry;
        break;
      }
    }
    if (definition == nullptr) return std::unexpected(manifest_invalid());
    items.emplace_back(bj::array{indices[i], member_or_null(candidate, "key"), source_id,
                                   member_or_null(candidate, "sourceFingerprint"),
                                   member_or_null(*definition, "definitionFingerprint"),
                                   member_or_null(candidate, "reference")});
  }
  const bj::array binding{"zorv-scan-candidates-v1", *ns, manifest.id, manifest.job_id, manifest.review_digest,
                            std::move(items)};
  std::string text = zorvex::json::json_value_to_text(binding);
  if (text.size() > kManifestBindingLimit) return fail("scan-manifest-binding-limit");
  return text;
}

Result<PreparedPage> prepare_manifest_page(Connection& connection, ManifestAppend request,
                                           const ManifestAuthority& authority, const CancelCheck& check) {
  PreparedPage page;
  page.request = std::move(request);
  const ManifestAppend& append = page.request;
  if (auto expected = check_expected_revisions(authority, append.expected_catalog_revision,
                                               append.expected_checkpoint_revision);
      !expected) {
    return std::unexpected(expected.error());
  }
  std::size_t page_bytes = 0;
  if (append.entries.empty() || append.entries.size() > 64) return fail("scan-manifest-page-limit");
  for (const auto& entry : append.entries) {
    if (entry.urls.empty() || entry.urls.size() > 16) return fail("scan-manifest-page-limit");
    for (const auto& url : entry.urls) {
      if (url.size() > kUrlLimit) return fail("scan-manifest-page-limit");
      page_bytes += url.size();
    }
  }
  if (page_bytes > kPageTextLimit) return fail("scan-manifest-page-limit");
  {
    std::string whole = serialize_append_request(append);
    const bool too_large = whole.size() > kPageTextLimit;
    protection::wipe(whole);
    if (too_large) return fail("scan-manifest-page-limit");
  }
  auto manifest = read_manifest_state(connection, append.manifest_id);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto checked = check_manifest_authority(connection, *manifest, authority); !checked) {
    return std::unexpected(checked.error());
  }
  if (manifest->sealed() || manifest->revision != append.expected_manifest_revision) {
    return fail("scan-manifest-revision-stale");
  }
  std::vector<bj::value> candidates;
  std::vector<std::uint64_t> indices;
  candidates.reserve(append.entries.size());
  for (std::size_t i = 0; i < append.entries.size(); ++i) {
    if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
    const auto& entry = append.entries[i];
    const auto expected_index = static_cast<std::uint64_t>(manifest->next_index) + i;
    if (entry.candidate_index != expected_index ||
        entry.candidate_index >= static_cast<std::uint64_t>(manifest->candidate_count)) {
      return fail("scan-manifest-order-invalid");
    }
    auto candidate = read_manifest_candidate(connection, *manifest, static_cast<std::int64_t>(entry.candidate_index));
    if (!candidate) return std::unexpected(candidate.error());
    if (auto verified = verify_candidate_urls(*candidate, entry.urls); !verified) {
      return std::unexpected(verified.error());
    }
    candidates.push_back(std::move(*candidate));
    indices.push_back(entry.candidate_index);
  }
  if (manifest->url_bytes + static_cast<std::int64_t>(page_bytes) > kManifestUrlBytesLimit) {
    return fail("scan-manifest-url-limit");
  }
  auto binding = compute_page_binding(connection, *manifest, candidates, indices);
  if (!binding) return std::unexpected(binding.error());
  page.binding = std::move(*binding);
  page.plaintext = serialize_page_entries(append.entries);
  if (page.plaintext.size() > kPageTextLimit) return fail("scan-manifest-page-limit");
  page.plain_hash = sha256_hex(page.plaintext);
  auto rows = build_origin_rows(candidates, append.entries);
  if (!rows) return std::unexpected(rows.error());
  page.origin_rows = std::move(*rows);
  page.url_bytes = static_cast<std::int64_t>(page_bytes);
  page.state = std::move(*manifest);
  return page;
}

Result<StoredManifest> write_manifest_page(Connection& connection, const PreparedPage& page,
                                           const std::vector<std::uint8_t>& protected_bytes,
                                           const ManifestAuthority& authority, const CancelCheck& check) {
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  const ManifestAppend& append = page.request;
  if (auto expected = check_expected_revisions(authority, append.expected_catalog_revision,
                                               append.expected_checkpoint_revision);
      !expected) {
    return std::unexpected(expected.error());
  }
  auto manifest = read_manifest_state(connection, page.state.id);
  if (!manifest) return manifest;
  if (auto checked = check_manifest_authority(connection, *manifest, authority); !checked) {
    return std::unexpected(checked.error());
  }
  if (manifest->sealed() || manifest->revision != page.state.revision ||
      manifest->next_index != page.state.next_index) {
    return fail("scan-manifest-revision-stale");
  }
  if (sha256_hex(page.plaintext) != page.plain_hash) return std::unexpected(manifest_invalid());
  auto revision = catalog::parse_checkpoint_revision(manifest->revision);
  if (!revision) return std::unexpected(revision.error());
  if (*revision == std::numeric_limits<std::int64_t>::max()) return std::unexpected(manifest_invalid());
  if (protected_bytes.empty() || protected_bytes.size() > kProtectedPageLimit ||
      manifest->cipher_bytes + static_cast<std::int64_t>(protected_bytes.size()) > kManifestCipherBytesLimit) {
    return fail("scan-manifest-cipher-limit");
  }
  const auto entries = static_cast<std::int64_t>(append.entries.size());
  auto inserted = execute_with_params(connection, "INSERT INTO scan_manifest_page VALUES(?1,?2,?3,?4,?5,?6)",
                                      {std::string_view(manifest->id), manifest->next_index, entries,
                                       std::string_view(page.binding), std::string_view(page.plain_hash),
                                       database::Blob{protected_bytes}});
  if (!inserted) return manifest_storage_failure(inserted);
  auto updated = execute_with_params(
      connection,
      "UPDATE scan_manifest SET revision=revision+1,next_index=next_index+?1,url_bytes=url_bytes+?2,"
      "cipher_bytes=cipher_bytes+?3 WHERE id=?4",
      {entries, page.url_bytes, static_cast<std::int64_t>(protected_bytes.size()), std::string_view(manifest->id)});
  if (!updated) return manifest_storage_failure(updated);
  if (auto appended = append_origin_rows(connection, manifest->id, page.origin_rows); !appended) {
    return std::unexpected(appended.error());
  }
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  return read_manifest_state(connection, manifest->id);
}

Result<std::vector<std::uint8_t>> protect_manifest_bytes(const std::filesystem::path& key_file,
                                                         std::string_view entropy,
                                                         std::span<const std::uint8_t> input,
                                                         ProtectDirection direction) {
  const bool protecting = direction == ProtectDirection::Protect;
  const std::size_t input_limit = protecting ? kPageTextLimit : kProtectedPageLimit;
  if (entropy.empty() || entropy.size() > kManifestBindingLimit || input.empty() || input.size() > input_limit) {
    return fail("scan-manifest-protection-invalid");
  }
  const std::span<const std::uint8_t> entropy_bytes(reinterpret_cast<const std::uint8_t*>(entropy.data()),
                                                    entropy.size());
  auto output = protecting ? protection::protect(key_file, entropy_bytes, input)
                           : protection::unprotect(key_file, entropy_bytes, input);
  if (!output) return fail("scan-manifest-protection-unavailable");
  const std::size_t output_limit = protecting ? kProtectedPageLimit : kPageTextLimit;
  if (output->empty() || output->size() > output_limit) {
    protection::wipe(*output);
    return fail("scan-manifest-protection-invalid");
  }
  return std::move(*output);
}

Result<StoredManifestPage> read_manifest_page_record(Connection& connection, const ManifestRead& request,
                                                     const ManifestAuthority& authority) {
  if (request.start_index >= static_cast<std::uint64_t>(kManifestCandidateLimit)) {
    return fail("scan-manifest-order-invalid");
  }
  if (auto expected = check_expected_revisions(authority, request.expected_catalog_revision,
                                               request.expected_checkpoint_revision);
      !expected) {
    return std::unexpected(expected.error());
  }
  if (auto bound = check_job_binding(connection, request.job_id, request.review_digest); !bound) {
    return std::unexpected(bound.error());
  }
  auto manifest = read_manifest_state(connection, request.manifest_id);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto checked = check_manifest_authority(connection, *manifest, authority); !checked) {
    return std::unexpected(checked.error());
  }
  if (!manifest->sealed() || manifest->job_id != request.job_id || manifest->review_digest != request.review_digest) {
    return fail("scan-manifest-job-stale");
  }
  auto statement = connection.prepare(
      "SELECT item_count,binding,plain_hash,ciphertext FROM scan_manifest_page WHERE manifest_id=?1 AND "
      "start_index=?2");
  if (!statement) return manifest_storage_failure(statement);
  const auto start = static_cast<std::int64_t>(request.start_index);
  if (auto bound = statement->bind_all({std::string_view(request.manifest_id), start}); !bound) return manifest_storage_failure(bound);
  auto row = statement->step();
  if (!row) return manifest_storage_failure(row);
  if (!*row) return fail("scan-manifest-page-absent");
  StoredManifestPage page;
  auto count = statement->column_int(0);
  auto binding = count ? statement->column_text(1) : database::SqlResult<std::string>(std::unexpected(count.error()));
  auto hash = binding ? statement->column_text(2) : binding;
  auto blob = hash ? statement->column_value(3) : database::SqlResult<database::Value>(std::unexpected(hash.error()));
  if (!blob) return manifest_storage_failure(blob);
  const auto* cipher = std::get_if<database::Blob>(&*blob);
  if (*count < 1 || *count > 64 || binding->size() > kManifestBindingLimit || cipher == nullptr || cipher->bytes.empty() ||
      cipher->bytes.size() > kProtectedPageLimit) {
    return std::unexpected(manifest_invalid());
  }
  page.start_index = request.start_index;
  page.item_count = static_cast<std::uint64_t>(*count);
  page.binding = std::move(*binding);
  page.plain_hash = std::move(*hash);
  page.ciphertext = cipher->bytes;
  std::vector<std::uint64_t> indices;
  page.witnesses.resize(page.item_count);
  for (std::uint64_t i = 0; i < page.item_count; ++i) {
    auto candidate =
        read_manifest_candidate(connection, *manifest, start + static_cast<std::int64_t>(i), &page.witnesses[i]);
    if (!candidate) return std::unexpected(candidate.error());
    page.candidates.push_back(std::move(*candidate));
    indices.push_back(request.start_index + i);
  }
  auto recomputed = compute_page_binding(connection, *manifest, page.candidates, indices);
  if (!recomputed) return std::unexpected(recomputed.error());
  if (*recomputed != page.binding) return fail("scan-manifest-binding-mismatch");
  auto ns = read_manifest_namespace(connection);
  if (!ns) return std::unexpected(ns.error());
  page.namespace_text = std::move(*ns);
  page.authority_digest = sha256(zorvex::json::json_value_to_text(manifest->authority));
  page.manifest = std::move(*manifest);
  return page;
}

Result<AuthenticatedManifestPage> authenticate_manifest_page(const StoredManifestPage& page,
                                                             std::vector<std::uint8_t> plaintext) {
  struct Wiped {
    std::vector<std::uint8_t>& bytes;
    ~Wiped() { protection::wipe(bytes); }
  } wiped{plaintext};
  if (plaintext.size() > kPageTextLimit) return fail("scan-manifest-authentication-failed");
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  if (sha256_hex(text) != page.plain_hash) return fail("scan-manifest-authentication-failed");
  auto entries = parse_page_entries(text);
  if (!entries) return std::unexpected(entries.error());
  ManifestPage reply;
  reply.entries = std::move(*entries);
  if (reply.entries.size() != page.item_count) return std::unexpected(manifest_invalid());
  for (std::size_t k = 0; k < reply.entries.size(); ++k) {
    if (reply.entries[k].candidate_index != page.start_index + k) return std::unexpected(manifest_invalid());
  }
  for (std::size_t k = 0; k < reply.entries.size(); ++k) {
    if (auto verified = verify_candidate_urls(page.candidates[k], reply.entries[k].urls); !verified) {
      return std::unexpected(verified.error());
    }
  }
  reply.manifest_id = page.manifest.id;
  reply.job_id = page.manifest.job_id;
  reply.review_digest = page.manifest.review_digest;
  reply.manifest_revision = page.manifest.reply().manifest_revision;
  reply.start_index = page.start_index;
  reply.next_index = page.start_index + page.item_count;
  std::string written = serialize_manifest_page(reply);
  const bool too_large = written.size() > kPageTextLimit;
  protection::wipe(written);
  if (too_large) return fail("scan-manifest-page-limit");
  return AuthenticatedManifestPage{std::move(reply), page.candidates};
}

namespace {

Error binding_mismatch() { return Error{"scan-manifest-binding-mismatch"}; }

// The candidate rows of the page, in ordinal order, are exactly those the witnesses were taken of.
Result<void> recheck_candidate_rows(Connection& connection, const StoredManifestPage& page, const CancelCheck& check) {
  auto statement = connection.prepare(
      "SELECT ordinal,metadata FROM scan_manifest_candidate WHERE manifest_id=?1 AND ordinal>=?2 AND ordinal<?3 "
      "ORDER BY ordinal");
  if (!statement) return manifest_storage_failure(statement);
  const auto start = static_cast<std::int64_t>(page.start_index);
  if (auto bound = statement->bind_all(
          {std::string_view(page.manifest.id), start, start + static_cast<std::int64_t>(page.item_count)});
      !bound) {
    return manifest_storage_failure(bound);
  }
  for (const auto& witness : page.witnesses) {
    if (auto polled = poll(check); !polled) return polled;
    auto row = statement->step();
    if (!row) return manifest_storage_failure(row);
    if (!*row) return std::unexpected(binding_mismatch());
    auto ordinal = statement->column_int(0);
    if (!ordinal) return manifest_storage_failure(ordinal);
    auto metadata = statement->column_text(1);
    if (!metadata) return manifest_storage_failure(metadata);
    if (*ordinal != witness.candidate_ordinal || metadata->size() > kMetadataLimit ||
        sha256(*metadata) != witness.metadata_digest) {
      return std::unexpected(binding_mismatch());
    }
  }
  auto extra = statement->step();
  if (!extra) return manifest_storage_failure(extra);
  if (*extra || page.witnesses.size() != page.item_count) return std::unexpected(binding_mismatch());
  return {};
}

// The category rows the page's candidates name, each read once, are exactly those witnessed.
Result<void> recheck_category_rows(Connection& connection, const StoredManifestPage& page, const CancelCheck& check) {
  std::map<std::int64_t, Sha256Digest> categories;
  for (const auto& witness : page.witnesses) {
    const auto [at, inserted] = categories.emplace(witness.category_ordinal, witness.category_digest);
    if (!inserted && at->second != witness.category_digest) return std::unexpected(binding_mismatch());
  }
  std::string sql = "SELECT ordinal,contents FROM scan_manifest_category WHERE manifest_id=?1 AND ordinal IN(";
  std::vector<database::Param> params{std::string_view(page.manifest.id)};
  for (const auto& [ordinal, digest] : categories) {
    if (params.size() > 1) sql += ',';
    params.emplace_back(ordinal);
    sql += '?' + std::to_string(params.size());
  }
  sql += ") ORDER BY ordinal";
  auto statement = connection.prepare(sql);
  if (!statement) return manifest_storage_failure(statement);
  if (auto bound = statement->bind_all(params); !bound) return manifest_storage_failure(bound);
  for (const auto& [ordinal, digest] : categories) {
    if (auto polled = poll(check); !polled) return polled;
    auto row = statement->step();
    if (!row) return manifest_storage_failure(row);
    if (!*row) return std::unexpected(binding_mismatch());
    auto stored = statement->column_int(0);
    if (!stored) return manifest_storage_failure(stored);
    auto contents = statement->column_text(1);
    if (!contents) return manifest_storage_failure(contents);
    if (*stored != ordinal || contents->size() > kCategoryLimit || sha256(*contents) != digest) {
      return std::unexpected(binding_mismatch());
    }
  }
  auto extra = statement->step();
  if (!extra) return manifest_storage_failure(extra);
  if (*extra) return std::unexpected(binding_mismatch());
  return {};
}

}  // namespace

Result<void> recheck_manifest_page(Connection& connection, const ManifestRead& request,
                                   const ManifestAuthority& authority, const StoredManifestPage& page,
                                   const CancelCheck& check) {
  if (auto polled = poll(check); !polled) return polled;
  auto manifest = read_authorized_manifest(connection, request, authority);
  if (!manifest) return std::unexpected(manifest.error());
  if (!manifest->sealed() ||
      serialize_manifest_state(manifest->reply()) != serialize_manifest_state(page.manifest.reply()) ||
      sha256(zorvex::json::json_value_to_text(manifest->authority)) != page.authority_digest) {
    return fail("scan-manifest-revision-stale");
  }
  auto ns = read_manifest_namespace(connection);
  if (!ns) return std::unexpected(ns.error());
  if (*ns != page.namespace_text) return std::unexpected(binding_mismatch());
  auto same = query_value<bool>(
      connection,
      "SELECT EXISTS(SELECT 1 FROM scan_manifest_page WHERE manifest_id=?1 AND start_index=?2 AND item_count=?3 AND "
      "binding COLLATE BINARY=?4 AND plain_hash COLLATE BINARY=?5 AND ciphertext=?6)",
      {std::string_view(request.manifest_id), static_cast<std::int64_t>(page.start_index),
       static_cast<std::int64_t>(page.item_count), std::string_view(page.binding), std::string_view(page.plain_hash),
       database::Blob{page.ciphertext}});
  if (!same) return manifest_storage_failure(same);
  if (!*same) return fail("scan-manifest-authentication-failed");
  if (auto rows = recheck_candidate_rows(connection, page, check); !rows) return rows;
  if (auto rows = recheck_category_rows(connection, page, check); !rows) return rows;
  return poll(check);
}

Result<AuthenticatedManifestPage> take_manifest_page_entry(const AuthenticatedManifestPage& page, std::uint64_t index) {
  const auto& entries = page.page.entries;
  const std::uint64_t start = page.page.start_index;
  if (index < start || index - start >= entries.size() || index - start >= page.candidates.size() ||
      entries[index - start].candidate_index != index) {
    return fail("scan-resume-page-invalid");
  }
  const std::size_t offset = index - start;
  AuthenticatedManifestPage taken;
  taken.page.schema_version = page.page.schema_version;
  taken.page.manifest_id = page.page.manifest_id;
  taken.page.manifest_revision = page.page.manifest_revision;
  taken.page.job_id = page.page.job_id;
  taken.page.review_digest = page.page.review_digest;
  taken.page.start_index = index;
  taken.page.next_index = index + 1;
  taken.page.entries.push_back(entries[offset]);
  taken.candidates.push_back(page.candidates[offset]);
  return taken;
}

}  // namespace zorvex::scan
