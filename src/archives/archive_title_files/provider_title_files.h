// The provider branch of a title's file page: the variants of one stored provider title, paged in
// variant order, each with the provider facts the library view shows. It is the provider
// catalog's `list_title` of the title files road (title_files.h).
#pragma once

#include <cstdint>

#include "archives/archive_title_files/title_files.h"

namespace zorvex::archives {

// Inside the caller's read transaction, the revision already checked. `admission` runs before
// every row and once after the last. Errors: "public-archive-storage-failed" (no item row, a
// row or column that does not read), "public-archive-metadata-invalid", "archive-file-limit"
// (more than 1000 variants), the admission's codes, "sqlite-busy", "sqlite-storage-full".
Result<ArchiveTitleFilesPage> list_provider_title_files(database::Connection& connection, const FilesQuery& query,
                                                        std::int64_t revision, const LibraryCheck& admission);

// The provider catalog's side of the file road, for every user that resolves a file reference
// (playback, downloads, the title files page), so a provider file is never read as an Internet
// Archive one.
ProviderFileCatalog provider_file_catalog();

}  // namespace zorvex::archives
