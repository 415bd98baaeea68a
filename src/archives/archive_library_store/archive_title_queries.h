// The catalog's reads beside the browse itself: one catalog page (the browse cut to the asked
// page at the revision it was read at), one page of the titles whose file listing is still
// paged, an item's pending file page, an item's stored paging position as the start of its next
// file page, and a title's artwork. Each runs on a connection of one library operation; the page
// queries and the item progress read open their own read transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archives/archive_item_reader/item_metadata_reader.h"
#include "archives/archive_library_store/archive_browse_query.h"
#include "archives/archive_library_store/archive_catalog_records.h"
#include "archives/archive_library_store/archive_library_operations.h"

namespace zorvex::archives {

inline constexpr std::uint64_t kLargestPageOffset = 1400;

// Schema version 1; a request id of at most 256 bytes, not blank, free of control characters;
// offset at most `largest_offset`; limit 1 to 50. Error: "archive-query-invalid".
Result<void> validate_archive_query(std::uint32_t schema_version, std::string_view request_id, std::uint64_t offset,
                                    std::uint64_t limit, std::uint64_t largest_offset);

// Errors: "archive-query-invalid", "archive-revision-invalid", "archive-revision-stale", the
// browse's codes, the check's code, "archive-database-failed", "sqlite-busy", "sqlite-storage-full".
Result<ArchiveCatalogPage> query_archive_catalog_page(database::Connection& connection, const CatalogQuery& query,
                                                      const LibraryCheck& check,
                                                      const ProviderTitleLister& provider_titles = {});

// The paged items' titles matching the query, in title reference order (english-first: by
// favourite, relevance, language). Errors: as the catalog page, "archive-search-metadata-limit",
// "archive-search-metadata-invalid", "archive-title-limit" (more than 1400 matches).
Result<ArchiveFilesProgress> query_archive_titles(database::Connection& connection, const FileProgressQuery& query,
                                                  const LibraryCheck& check);

// Inside the caller's transaction. Errors: "archive-database-failed" (no progress row too),
// the search document's codes, "sqlite-busy", "sqlite-storage-full".
Result<PendingFilePage> read_item_file_progress(database::Connection& connection, std::string_view item_id);

// The request of the item file step (argument `request` of its command).
struct FileStepRequest {
  std::uint32_t schema_version = 0;
  std::string request_id;
  std::string title_ref;
  std::string expected_revision;
  std::uint32_t expected_offset = 0;
  bool explicit_action = false;
  bool restart = false;
};

// The stored position, ready to be the item progress of the next apply.
struct ItemProgressReply {
  std::string item_id;
  std::uint64_t downloads = 0;
  ItemProgress progress;
};

// Errors: "archive-item-request-invalid", "archive-revision-invalid", "archive-revision-stale",
// "archive-item-unavailable", "archive-item-progress-stale", "archive-item-progress-invalid",
// "archive-database-failed", "sqlite-busy", "sqlite-storage-full".
Result<ItemProgressReply> read_archive_item_progress(database::Connection& connection,
                                                     const FileStepRequest& request);

struct ArtworkTitle {
  std::string item_id;
  std::optional<Artwork> artwork;
};

// Inside the caller's transaction. Errors: "archive-revision-stale" (a malformed title
// reference too), "archive-revision-invalid", "archive-artwork-unavailable", the search
// document's codes, "archive-database-failed", "sqlite-busy", "sqlite-storage-full".
Result<ArtworkTitle> read_artwork_title(database::Connection& connection, std::string_view title_ref,
                                        std::string_view expected_revision);

inline bool validate_artwork_record(const Artwork& artwork) { return valid_artwork(artwork); }

// The page queries and the item progress read as read operations of the library.
Result<ArchiveCatalogPage> archive_library_query_catalog(const ArchiveLibraryHandle& handle, const CatalogQuery& query,
                                                         const LibraryCheck& check,
                                                         const ProviderTitleLister& provider_titles = {});
Result<ArchiveFilesProgress> archive_library_read_titles(const ArchiveLibraryHandle& handle,
                                                         const FileProgressQuery& query, const LibraryCheck& check);
Result<ItemProgressReply> archive_library_read_item_progress(const ArchiveLibraryHandle& handle,
                                                             const FileStepRequest& request);

}  // namespace zorvex::archives

namespace zorvex::record {

template <>
struct RecordInfo<archives::FileStepRequest> {
  using R = archives::FileStepRequest;
  static constexpr std::string_view name = "FileStepRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id),
      field("titleRef", &R::title_ref), field("expectedRevision", &R::expected_revision),
      field("expectedOffset", &R::expected_offset), field("explicitAction", &R::explicit_action),
      field("restart", &R::restart, Presence::Defaulted));
};

}  // namespace zorvex::record
