// What a public archive discover step reads from and writes to the library under the catalog
// revision: the three providers' checkpoints of one search scope, and the batch that stores the
// items a step admitted with the providers' new checkpoints, raising the revision by exactly one
// when anything changed. A batch that changes nothing is answered without a write.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "archives/archive_library_store/archive_library_operations.h"
#include "archives/archive_provider_contract/provider_records.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::archives {

// One provider's part of a batch: its new checkpoint, the items of one result page it admitted,
// and its entry of the receipt (whose `admitted` the commit sets to the items stored).
struct ProviderCatalogEntry {
  ProviderId provider = ProviderId::loc;
  Cursor checkpoint;
  std::vector<ProviderItem> items;
  ProviderDiscoveryEntry summary;
};

struct ProviderCatalogBatch {
  std::string expected_revision;
  std::string scope;  // 64 characters
  std::vector<ProviderCatalogEntry> entries;
};

// Inside one "BEGIN IMMEDIATE" transaction of its own. Errors: "public-archive-storage-failed",
// "archive-revision-invalid", "archive-revision-stale", "archive-revision-exhausted",
// "archive-clock-invalid", the provider catalog's codes, "public-archive-receipt-invalid", the
// namespace advance's and the check's codes. A failure leaves the library as it was.
Result<PublicArchiveDiscoverResult> commit_provider_catalog_batch(database::Connection& connection,
                                                                  const ProviderCatalogBatch& batch,
                                                                  const LibraryCheck& check);

// The checkpoints of "loc", "nasa" and "commons", in that order (fresh ones with `restart`).
// Errors: "archive-revision-invalid", "archive-revision-stale", "public-archive-schema-incomplete",
// the checkpoint read's codes.
Result<std::array<Cursor, 3>> read_discovery_checkpoints(database::Connection& connection,
                                                         std::string_view expected_revision, std::string_view scope,
                                                         bool restart);

// The library read operation around read_discovery_checkpoints.
Result<std::array<Cursor, 3>> read_provider_discovery_start(const ArchiveLibraryHandle& handle,
                                                            const std::string& expected_revision,
                                                            const std::string& scope, bool restart);

// The library write operation around the batch: under query_only the revision is compared and
// a batch with no items whose checkpoints equal the stored ones is answered at once.
Result<PublicArchiveDiscoverResult> commit_provider_discovery(const ArchiveLibraryHandle& handle,
                                                              const ProviderCatalogBatch& batch,
                                                              const LibraryCheck& check);

}  // namespace zorvex::archives
