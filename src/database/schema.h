// The versioned schema of "zorv.sqlite3": the statement text of every version from the creation
// batch (1) to 19. Column order, declared types and constraint text are part of the stored
// format: other code compares stored schema text and column lists, so never edit a statement
// of a released version; add a new version instead. migrations.h says when each one runs.
#pragma once

#include <array>
#include <string_view>

namespace zorvex::database::schema {

inline constexpr int kCurrentVersion = 19;

// Version 1: metadata, sources, channels, URLs, favourites, removed channels, preferences.
extern const std::string_view kVersion1;
// Version 2 (guide tables), ending "PRAGMA user_version=2;".
extern const std::string_view kGuideVersion2;
// Version 3: channel geography columns and index.
extern const std::string_view kVersion3;
// Version 4: the guide channel name table (filled by the migration step).
extern const std::string_view kGuideChannelNameTable;
// Version 5: channel health.
extern const std::string_view kHealthVersion5;
extern const std::string_view kPreferenceVersion6;
extern const std::string_view kPreferenceVersion7;
// Version 8: the refresh cadence column and its initial value (the guide category columns are
// added one by one where missing).
extern const std::string_view kCadenceVersion8;
extern const std::array<std::string_view, 2> kGuideCategoryColumns;
// Version 9: the catalog projection and its search indexes.
extern const std::string_view kCatalogProjectionVersion9;
extern const std::string_view kCategoryOverrideVersion10;
extern const std::string_view kAutomaticGuideUpdatesVersion11;
extern const std::string_view kEndpointProjectionVersion12;
// Versions 13 and 14: the archive catalog (moved out again at 17).
extern const std::string_view kArchiveCatalogVersion13;
extern const std::string_view kArchiveRemovalVersion14;
// Version 15: archive bookmarks (moved out at 17).
extern const std::string_view kArchiveBookmarkVersion15;
// Version 16: the public archive provider catalog (moved out at 17).
extern const std::string_view kProviderCatalogVersion16;
// Version 17: the archive authority binding, created with exactly this text.
extern const std::string_view kArchiveAuthorityBindingTable;
extern const std::string_view kArchiveAuthorityBindingInsert;
// The fourteen archive tables dropped at 17, in the order they are dropped.
extern const std::array<std::string_view, 14> kArchiveTablesDroppedAt17;
// Version 18: the guide projection, created with exactly this text.
extern const std::string_view kGuideProjectionTable;
extern const std::string_view kVersion19;

}  // namespace zorvex::database::schema
