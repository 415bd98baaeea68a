// The apply transaction: what one step of the archive discovery found (a page of search
// results, or one page of an item's file listing) written into the catalog in one immediate
// transaction: titles and their playable files, the deletion of items gone at the provider and
// of files no longer listed, each paged item's position, the search's own position, the
// popularity curation (at most 10 titles per release year 1960 to 1999) and one advance of the
// catalog revision and of the library namespace. Any failure rolls everything back.
//
// Read first: `apply_archive_items`; `archive_library_apply_items` runs it as one write
// operation of the library.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_item_reader/item_metadata_reader.h"
#include "archives/archive_library_store/archive_browse_query.h"
#include "archives/archive_library_store/archive_catalog_records.h"
#include "archives/archive_library_store/archive_library_operations.h"

namespace zorvex::archives {

// The step's place in its search. In item mode only the year counts.
struct SearchPosition {
  std::optional<std::int64_t> year;  // 1960 to 1999; none for an explicit search (stored as 0)
  std::string query_key;
  std::uint32_t page = 1;
  bool restart = false;
};

struct ApplyRequest {
  std::vector<ItemRecord> items;
  std::vector<std::string> dead_item_ids;
  std::optional<std::uint32_t> next_page;  // none: the search reported no further page
  std::uint64_t examined = 0;
  std::uint64_t excluded_unknown_year = 0;
  std::uint64_t transient_failures = 0;  // above 0 sets a retry time
  std::uint64_t unavailable = 0;
  std::int64_t observed_at = 0;  // archive clock milliseconds of the step
  bool item_mode = false;
  bool capacity_reached = false;
};

// The catalog page the user has open while searching.
struct DiscoveryView {
  std::uint32_t version = 1;
  BrowseRequest page;
};

// Error: "archive-discovery-view-invalid" for a version other than 1.
Result<void> validate_discovery_view(std::uint32_t version);

// Whether the search may fetch `page` now, inside the caller's transaction. Errors:
// "archive-clock-invalid", "archive-revision-invalid", "archive-revision-stale",
// "archive-progress-stale", "archive-retry-not-due", "archive-database-failed", "sqlite-busy",
// "sqlite-storage-full".
Result<void> check_archive_progress(database::Connection& connection, std::string_view expected_revision,
                                    std::int64_t year, std::uint32_t page, std::string_view query_key, bool restart);

// Stores an item's file listing position; never moves the same listing back when no expected
// position is given. Errors: "archive-item-progress-invalid", "archive-item-progress-stale",
// "archive-database-failed", "sqlite-busy", "sqlite-storage-full".
Result<void> write_archive_item_progress(database::Connection& connection, std::string_view item_id,
                                         const ItemProgress& progress);

// The title references on the first 50 rows of the view's page. Errors:
// "archive-discovery-view-invalid", the browse's codes.
Result<std::set<std::string>> read_discovery_view_titles(database::Connection& connection, const DiscoveryView& view,
                                                         const LibraryCheck& check,
                                                         const ProviderTitleLister& provider_titles = {});

// On a write connection of the library. `check` is polled before the transaction, before each
// dead item, item and file, and before the commit. Errors: the check's code, the codes of
// `check_archive_progress` (search mode) or of the revision guard (item mode),
// "archive-revision-exhausted", "archive-discovery-view-invalid", the browse's codes,
// "archive-encoding-failed", "archive-item-progress-invalid", "archive-item-progress-stale",
// "archive-title-limit", the catalog limit codes, "archive-clock-invalid", the namespace's
// codes, "archive-database-failed", "sqlite-busy", "sqlite-storage-full".
Result<ApplyResult> apply_archive_items(database::Connection& connection, std::string_view expected_revision,
                                        const SearchPosition& position, const ApplyRequest& request,
                                        const std::optional<DiscoveryView>& view, const LibraryCheck& check,
                                        const ProviderTitleLister& provider_titles = {});

// The apply as one write operation of the library; the backup follows it.
Result<ApplyResult> archive_library_apply_items(const ArchiveLibraryHandle& handle, const LibraryCheck& check,
                                                std::string_view expected_revision, const SearchPosition& position,
                                                const ApplyRequest& request,
                                                const std::optional<DiscoveryView>& view = std::nullopt,
                                                const ProviderTitleLister& provider_titles = {});

// `check_archive_progress` as a read operation of the library, in a read transaction of its own.
Result<void> archive_library_check_progress(const ArchiveLibraryHandle& handle, std::string_view expected_revision,
                                            std::int64_t year, std::uint32_t page, std::string_view query_key,
                                            bool restart);

}  // namespace zorvex::archives
