// The storage operations of the candidate manifest commands. Each opens its own connection to
// the main database, runs in one transaction, reads the manifest authority (the current
// sources, the reviewed scan preferences, the catalog and checkpoint revisions and the time) in
// that transaction and runs one manifest operation under it: reads in "BEGIN DEFERRED" with the
// request check before the open and after COMMIT; writes in "BEGIN IMMEDIATE" with the check
// before the open and before COMMIT (begin and seal behind the verified backup). A failure
// rolls everything back. The caller holds the storage read lock, and for the writes the
// storage writer lock.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "catalog/record_writes.h"
#include "common/error.h"
#include "database/storage_cell.h"
#include "scan/manifest_origin.h"
#include "scan/manifest_pages.h"
#include "scan/manifest_store.h"

namespace zorvex::scan {

// Reads the authority on the caller's transaction. Errors: "scan-manifest-source-limit",
// "scan-checkpoint-preferences-required", "scan-manifest-authority-limit", "record-invalid-json",
// the preference extension codes, "sqlite-busy", "sqlite-storage-full", "sqlite-operation-failed".
Result<ManifestAuthority> read_manifest_authority(database::Connection& connection);

// Fills the authority's `channels` with the stored catalog's, on the caller's transaction: a
// checkpoint whose published candidates are confirmed against the catalog needs them, the
// other uses of the authority only its sources. Errors: those of catalog::capture_record_pair.
Result<void> read_authority_channels(database::Connection& connection, ManifestAuthority& authority);

Result<StoredManifest> run_manifest_begin(const database::ReadyStorage& storage, const ManifestBegin& request,
                                          const CancelCheck& check);
Result<std::optional<StoredManifest>> run_manifest_find(const database::ReadyStorage& storage,
                                                        const ManifestFind& request, const CancelCheck& check);
Result<PreparedPage> run_manifest_page_prepare(const database::ReadyStorage& storage, ManifestAppend request,
                                               const CancelCheck& check);
Result<StoredManifest> run_manifest_page_store(const database::ReadyStorage& storage, const PreparedPage& page,
                                               const std::vector<std::uint8_t>& protected_bytes,
                                               const CancelCheck& check);
Result<OriginSeal> run_origin_directory_prepare(const database::ReadyStorage& storage, const ManifestSeal& request,
                                                const CancelCheck& check);
// Seed, origin directory, the catalog change that saves the seed as the scan checkpoint, the
// manifest row; all in one transaction.
Result<catalog::CommitRevisions> run_manifest_seal(const database::ReadyStorage& storage, const ManifestSeal& request,
                                                   const OriginSeal& seal,
                                                   const std::vector<std::uint8_t>& protected_capsule,
                                                   const CancelCheck& check);
Result<StoredManifestPage> run_manifest_page_fetch(const database::ReadyStorage& storage,
                                                   const ManifestRead& request, const CancelCheck& check);
// The manifest is still the sealed one the page was fetched from.
Result<void> run_manifest_page_open(const database::ReadyStorage& storage, const ManifestRead& request,
                                    const StoredManifestPage& page, const CancelCheck& check);
// As run_manifest_page_open, then in the same transaction every stored row behind the page is
// still the one it was read from (recheck_manifest_page).
Result<void> run_manifest_page_recheck(const database::ReadyStorage& storage, const ManifestRead& request,
                                       const StoredManifestPage& page, const CancelCheck& check);

// The catalog change of a seal, inside its write transaction: the catalog apply with no record
// changed checks the catalog revision and saves the seed as the scan checkpoint at the expected
// checkpoint revision. Errors: "scan-checkpoint-revision-invalid", the apply's
// ("catalog-revision-stale", ...) and the checkpoint save's codes, the check's.
Result<catalog::CommitRevisions> apply_seal_checkpoint(database::Connection& connection, std::string_view seed,
                                                       std::string_view expected_catalog_revision,
                                                       std::string_view expected_checkpoint_revision,
                                                       const CancelCheck& check);

}  // namespace zorvex::scan
