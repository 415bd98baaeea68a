/*
 * Reads activated candidates into manifest pages and, once the manifest is filled, commits it as
 * the new scan job. A page read runs in one read snapshot, turning joined activation and snapshot
 * rows into entries that the manifest code prepares; advancing the cursor is left to the caller.
 * The final commit runs in one gated write, where the order matters: manifest state, replacement
 * record and seed are read first, then the checkpoint is replaced, the manifest row sealed and the
 * replaced job's manifests deleted. Both paths begin by loading the activation sources again for
 * the request's revisions.
 */
#include "sources/activation_pages.h"

#include <optional>

#include "catalog/checkpoint_revision.h"
#include "common/data_protection.h"
#include "common/record.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "scan/checkpoint_store.h"
#include "scan/manifest_operations.h"
#include "scan/resume_take_reply.h"
#include "sources/reconcile_counts.h"
#include "sources/source_activation.h"

namespace zorvex::sources {
namespace {

using scan::ManifestEntry;

namespace bj = boost::json;
using database::Connection;

// Collects rows in ordinal order until 64 are read, the byte limit is reached or none are left.
// The inner join drops a row whose snapshot entry is gone or no longer available. A result without
// error holds at least one entry.
Result<std::vector<ManifestEntry>> read_page_entries(Connection& connection, const ActivationCursor& cursor,
                                                     const database::InterruptCheck& check) {
  auto statement = connection.prepare(
      "SELECT a.ordinal,e.channel FROM source_activation_row a JOIN source_snapshot_entry e ON "
      "e.source_id=a.source_id AND e.entry_id=a.entry_id AND e.available=1 WHERE a.manifest_id=?1 AND "
      "a.ordinal>=?2 ORDER BY a.ordinal LIMIT 64");
  if (!statement) return database::storage_failure(statement.error());
  if (auto bound = statement->bind_all(
          {std::string_view(cursor.manifest_id), static_cast<std::int64_t>(cursor.next_index)});
      !bound) {
    return database::storage_failure(bound.error());
  }
  std::vector<ManifestEntry> entries;
  std::size_t total = 0;
  for (;;) {
    auto row = statement->step();
    if (!row) return database::storage_failure(row.error());
    if (!*row) break;
    // Asked for each row, so an interrupt takes effect in the middle of a page.
    if (auto asked = database::ask_check(check); !asked) return std::unexpected(asked.error());
    auto ordinal = statement->column_int(0);
    auto text = statement->column_text(1);
    if (!ordinal) return database::storage_failure(ordinal.error());
    if (!text) return database::storage_failure(text.error());
    auto channel = record::read_text<bj::value>(*text);
    // The raw text contains stream addresses, so it is wiped before the validity tests below can
    // return early.
    protection::wipe(*text);
    // The ordinal is cast to unsigned further down, where -1 would become
    // 18,446,744,073,709,551,615.
    if (!channel || !channel->is_object() || *ordinal < 0) return std::unexpected(activation_invalid());
    const auto* urls = channel->get_object().if_contains("urls");
    if (urls == nullptr) return std::unexpected(activation_invalid());
    auto collected = collect_channel_urls(*urls);
    if (!collected) return std::unexpected(collected.error());
    ManifestEntry entry{static_cast<std::uint64_t>(*ordinal), std::move(*collected)};
    // Encoded only to measure the entry's size; this copy holds the addresses too and is wiped at
    // once.
    std::string encoded = record::write_text(entry);
    total += encoded.size();
    protection::wipe(encoded);
    // The entry that crosses the limit is left for the next page: after one of 600,000 bytes, one
    // of 500,000 makes 1,100,000, above 1,044,480, and the page ends with the first. If the very
    // first entry is too large the read fails, because an empty page could never move the cursor
    // past it.
    if (total > kActivationPageBytes) {
      if (entries.empty()) return fail("scan-manifest-page-too-large");
      break;
    }
    entries.push_back(std::move(entry));
  }
  // Reading at or beyond the last candidate is an error and not an empty page, so the caller must
  // stop once all candidates are stored.
  if (entries.empty()) return fail("source-activation-page-missing");
  return entries;
}

struct Replacement {
  std::optional<std::string> prior_job_id;
  std::optional<std::string> prior_review_digest;
  bool allow_unfinished = false;
};

// The record begun with the manifest, once its activation rows still name current revisions.
Result<Replacement> read_replacement(Connection& connection, std::string_view manifest_id) {
  // Tested before the record is read, so outdated revisions are reported as stale even when the
  // record is missing too.
  auto stale = activation_revisions_stale(connection, manifest_id);
  if (!stale) return std::unexpected(stale.error());
  if (*stale) return fail("source-snapshot-revision-stale");
  auto row = database::query_row<std::optional<std::string>, std::optional<std::string>, bool>(
      connection,
      "SELECT prior_job_id,prior_review_digest,allow_unfinished FROM scan_manifest_replacement WHERE manifest_id=?1",
      {manifest_id});
  if (!row) {
    // An absent row gets its own code, apart from real storage failures.
    if (row.error().kind == database::SqliteFailure::Kind::NoRow) return fail("source-activation-replacement-missing");
    return scan::manifest_storage_failure(row);
  }
  auto& [job, digest, unfinished] = *row;
  return Replacement{std::move(job), std::move(digest), unfinished};
}

// Gathers what the commit needs and seals the origin directory last, after the stale, mode and
// seed checks have had their chance to refuse. seed is an output that may already be filled when a
// later step fails, so it is meaningful only on success. seal.origin must not be null;
// retire_scan_manifests tests that beforehand.
Result<Replacement> check_activation_replacement(Connection& connection, const ActivationRequest& request,
                                                 const ActivationSeal& seal,
                                                 const std::vector<std::uint8_t>& protected_capsule,
                                                 const database::InterruptCheck& check, std::string& seed) {
  auto authority = scan::read_manifest_authority(connection);
  if (!authority) return std::unexpected(authority.error());
  auto replacement = read_replacement(connection, seal.request.manifest_id);
  if (!replacement) return replacement;
  // The flag stored with the manifest must agree with this request: true for FullRecheck and false
  // for the other modes.
  if (replacement->allow_unfinished != (request.mode == ActivationMode::FullRecheck)) {
    return std::unexpected(activation_invalid());
  }
  auto stored_seed = scan::read_manifest_seed(connection, seal.request, *authority);
  if (!stored_seed) return std::unexpected(stored_seed.error());
  seed = std::move(*stored_seed);
  if (auto sealed = scan::seal_origin_directory(connection, seal.request, *seal.origin, protected_capsule,
                                                *authority, check);
      !sealed) {
    return std::unexpected(sealed.error());
  }
  return replacement;
}

}  // namespace

// All or nothing: one element that is not a string rejects the whole list. An empty array is
// accepted and gives an empty list.
Result<std::vector<SensitiveString>> collect_channel_urls(const bj::value& urls) {
  if (!urls.is_array()) return std::unexpected(activation_invalid());
  std::vector<SensitiveString> collected;
  for (const auto& url : urls.get_array()) {
    if (!url.is_string()) return std::unexpected(activation_invalid());
    collected.emplace_back(std::string(url.get_string()));
  }
  return collected;
}

Result<scan::PreparedPage> read_activation_page(const database::ReadyStorage& storage,
                                                const ActivationRequest& request, const ActivationCursor& cursor,
                                                const database::InterruptCheck& check) {
  if (auto asked = database::ask_check(check); !asked) return std::unexpected(asked.error());
  auto page = database::run_read_snapshot<scan::PreparedPage>(
      storage, database::kLongBusySeconds, [&](Connection& connection) -> Result<scan::PreparedPage> {
        // Only success counts here; the loaded sources themselves are not used. Sharing the
        // connection with the page query means both see the same snapshot.
        if (auto loaded = load_activation_sources(connection, request); !loaded) {
          return std::unexpected(loaded.error());
        }
        auto entries = read_page_entries(connection, cursor, check);
        if (!entries) return std::unexpected(entries.error());
        auto authority = scan::read_manifest_authority(connection);
        if (!authority) return std::unexpected(authority.error());
        scan::ManifestAppend append{cursor.manifest_id, cursor.manifest_revision, request.expected_catalog_revision,
                                    request.expected_checkpoint_revision, std::move(*entries)};
        return scan::prepare_manifest_page(connection, std::move(append), *authority, check);
      });
  if (!page) return page;
  // Asked once more so that an interrupt arriving late in the read yields the check's error and
  // not a page.
  if (auto asked = database::ask_check(check); !asked) return std::unexpected(asked.error());
  return page;
}

Result<catalog::CommitRevisions> retire_scan_manifests(const database::ReadyStorage& storage,
                                                       const ActivationRequest& request, const ActivationSeal& seal,
                                                       const std::vector<std::uint8_t>& protected_capsule,
                                                       const database::InterruptCheck& check) {
  if (auto asked = database::ask_check(check); !asked) return std::unexpected(asked.error());
  // Refused before any write starts: the seal must have been prepared for the same two revisions
  // as this request, and the origin pointer is dereferenced later.
  if (seal.request.expected_catalog_revision != request.expected_catalog_revision ||
      seal.request.expected_checkpoint_revision != request.expected_checkpoint_revision || seal.origin == nullptr) {
    return std::unexpected(activation_invalid());
  }
  return database::run_gated_write<catalog::CommitRevisions>(
      storage, check, database::kLongBusySeconds, [&](Connection& connection) -> Result<catalog::CommitRevisions> {
        if (auto loaded = load_activation_sources(connection, request); !loaded) {
          return std::unexpected(loaded.error());
        }
        // Read before the origin directory is sealed: the manifest row is sealed at this revision.
        auto manifest = scan::read_manifest_state(connection, seal.request.manifest_id);
        if (!manifest) return std::unexpected(manifest.error());
        std::string seed;
        auto replacement = check_activation_replacement(connection, request, seal, protected_capsule, check, seed);
        if (!replacement) return std::unexpected(replacement.error());
        auto catalog_revision = catalog::parse_checkpoint_revision(request.expected_catalog_revision);
        if (!catalog_revision) return std::unexpected(catalog_revision.error());
        auto checkpoint_revision = catalog::parse_checkpoint_revision(request.expected_checkpoint_revision);
        if (!checkpoint_revision) return std::unexpected(checkpoint_revision.error());
        // The seed is moved since nothing needs it afterwards, while the prior job id and digest
        // are passed as copies because the delete below still reads them.
        const catalog::CheckpointStep step{
            scan::checkpoint_store(scan::ReplaceCheckpoint{std::move(seed), replacement->prior_job_id,
                                                           replacement->prior_review_digest,
                                                           replacement->allow_unfinished}),
            *checkpoint_revision, scan::resume_now_ms()};
        auto committed = catalog::apply_catalog_transaction(connection, {}, std::nullopt,
                                                            {*catalog_revision, std::nullopt}, step, {}, check);
        if (!committed) return committed;
        // Uses the state read before the origin directory was sealed, and runs only after the
        // checkpoint has been accepted.
        if (auto sealed = scan::seal_manifest_row(connection, *manifest); !sealed) {
          return std::unexpected(sealed.error());
        }
        // Job id and digest together identify the replaced manifests, so with either one absent
        // nothing is deleted. The id<>?3 condition spares the manifest just sealed, should it
        // carry the same job and digest.
        if (replacement->prior_job_id && replacement->prior_review_digest) {
          if (auto deleted = database::execute_with_params(
                  connection,
                  "DELETE FROM scan_manifest WHERE job_id=?1 AND review_digest=?2 AND state=1 AND id<>?3",
                  {std::string_view(*replacement->prior_job_id), std::string_view(*replacement->prior_review_digest),
                   std::string_view(manifest->id)});
              !deleted) {
            return database::storage_failure(deleted.error());
          }
        }
        // The returned list is dropped; only a failure matters, and it makes the whole step fail.
        if (auto kept = list_snapshot_revisions(connection); !kept) return std::unexpected(kept.error());
        return committed;
      });
}

}  // namespace zorvex::sources
