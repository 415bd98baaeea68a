// The catalog browse: every catalog title that passes a query's filters and matches its text,
// followed by the matching provider titles, as the archive title records of a catalog page, in
// the page's order (relevance when the query has words, else statement order). Paging, request
// checks and the revision check are the callers'. Runs inside the caller's transaction.
#pragma once

#include <functional>
#include <vector>

#include "archives/archive_library_store/archive_catalog_records.h"
#include "archives/archive_library_store/archive_library_types.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::archives {

// At most this many titles, catalog and provider together.
inline constexpr std::size_t kBrowseTitleLimit = 1400;

// The stored provider titles that pass the request (the provider catalog's listing), complete
// records in the provider catalog's order. An empty function lists none.
using ProviderTitleLister = std::function<Result<std::vector<ArchiveTitleRecord>>(
    database::Connection&, const BrowseRequest&, const LibraryCheck&)>;

// The browse statement and its parameters (?1 curated only, ?2 decade or NULL, ?3 favourites
// only); the bench's bare peer runs them alone.
extern const std::string_view kBrowseStatement;
std::vector<database::Param> browse_parameters(const BrowseRequest& request);

// `check` runs before every row and once before the provider titles are listed. Errors: the
// check's and the lister's codes, "archive-search-metadata-limit",
// "archive-search-metadata-invalid", "archive-date-assessment-invalid", "archive-title-limit",
// "archive-database-failed", "sqlite-busy", "sqlite-storage-full".
Result<std::vector<ArchiveTitleRecord>> browse_archive_titles(database::Connection& connection,
                                                              const BrowseRequest& request,
                                                              const LibraryCheck& check,
                                                              const ProviderTitleLister& provider_titles = {});

}  // namespace zorvex::archives
