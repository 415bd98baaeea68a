// The operations on the provider catalog's tables (provider_catalog_integrity.h has the tables'
// limits and integrity): what a discover step stores (items with their variants, checkpoints),
// the favourite, removal and clear of provider titles and files that the archive library's user
// data reaches first, and the resolution of a stored provider file. Every operation runs on the
// connection its caller opened on "archive.sqlite3"; the writes run inside the caller's write
// transaction and end with the catalog limit check, so a write past a limit is rolled back by
// the caller. Only `set_provider_title_favorite` begins and commits a transaction of its own.
// SQLite failures: "sqlite-busy", "sqlite-storage-full", else "public-archive-storage-failed".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_classification/content_classification.h"
#include "archives/archive_library_store/archive_catalog_records.h"
#include "archives/archive_library_store/archive_library_types.h"
#include "archives/archive_library_store/archive_user_records.h"
#include "archives/archive_provider_contract/provider_records.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::archives {

// False when the title was removed by the user and nothing was written. Errors: the contract's
// codes, "public-archive-metadata-invalid", "public-archive-metadata-limit" (an item document
// over 524288 bytes, a variant document over 16384), "public-archive-catalog-limit".
Result<bool> upsert_provider_item(database::Connection& connection, const ProviderItem& item,
                                  std::int64_t observed_ms);

// Errors: the checkpoint rules' codes, "public-archive-progress-limit" (a text over 524288
// bytes), "public-archive-catalog-limit".
Result<void> save_provider_checkpoint(database::Connection& connection, std::string_view scope, ProviderId provider,
                                      const Cursor& cursor);

// A fresh cursor with `restart` or when none is stored. Errors: "public-archive-progress-invalid"
// and the checkpoint rules' codes.
Result<Cursor> read_provider_checkpoint(database::Connection& connection, std::string_view scope,
                                        ProviderId provider, bool restart);

// Whether a provider item or a title removal (a variant or a file removal) has the reference;
// false without the provider catalog.
Result<bool> provider_title_known(database::Connection& connection, std::string_view title_ref);
Result<bool> provider_file_known(database::Connection& connection, std::string_view file_ref);
Result<bool> provider_removal_exists(database::Connection& connection, std::string_view scope,
                                     std::string_view reference);

// The favourite of a provider title under the archive catalog revision, in its own immediate
// transaction. Errors: "archive-revision-invalid", "archive-revision-stale",
// "archive-revision-exhausted", "archive-title-unavailable" (setting it on a title without a
// stored item), "public-archive-catalog-limit", the namespace advance's and the check's codes.
Result<ArchiveFavoriteResult> set_provider_title_favorite(database::Connection& connection,
                                                          const FavoriteRequest& request, const LibraryCheck& check);

// What a removal addresses in the provider catalog: a title (`reference`), a file (`reference`,
// and the title the caller says it belongs to) or everything.
struct ProviderRemoval {
  ArchiveRemovalScope scope = ArchiveRemovalScope::Library;
  std::string reference;
  std::optional<std::string> owning_title_ref;
};

// True when the reference belonged to the provider catalog (always for the library scope);
// counts are set for a title or file and added to for the library. Errors:
// "archive-removal-scope-invalid" (a file named with another title, or with none).
Result<bool> remove_provider_references(database::Connection& connection, const ProviderRemoval& removal,
                                        ArchiveRemovalResult& counts);

// A stored provider file as the archive file resolver takes it.
struct ResolvedProviderFile {
  ProviderItem item;
  ProviderVariant variant;
  std::string title_ref;
  std::string selection_digest;
  std::string item_id;
  std::string file_name;
  std::string size_bytes;  // empty when the variant gives none
  std::optional<std::string> sha1;
  std::optional<double> duration_seconds;
  std::uint32_t provider_index = 0;
};

// Errors: "archive-file-unavailable" (no stored variant, or it or its title was removed),
// "public-archive-format-unsupported" (not playable, or no longer its reference),
// "public-archive-metadata-invalid", the item acceptance's codes.
Result<ResolvedProviderFile> resolve_provider_file(database::Connection& connection, std::string_view file_ref);

// Whether this player can play the variant: the item not access-restricted, and a listed media
// type of "video/mp4" or "video/webm" (parameters and letter case aside) or, without one, a
// media address that passes the policy and ends in ".mp4" or ".webm".
bool provider_variant_playable(const ProviderItem& item, const ProviderVariant& variant);

// What a title's file listing shows of a provider file, written for the front end (camelCase, in
// this order, absent members as null).
struct ProviderFileDetails {
  std::string provider_id;
  std::string source_url;
  std::optional<ProviderDateClaims> date_claims;
  std::optional<std::string> mime_type;
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> representation_role;
  std::optional<std::string> content_role;
  std::optional<std::string> rights;
  std::optional<std::string> license_url;  // as the licence rule accepts it
  std::optional<std::string> attribution;
  std::optional<bool> download_allowed;
  std::optional<bool> access_restricted;
  bool playback_candidate = false;
  bool download_supported = false;
  std::optional<std::string> unsupported_reason;
};
ProviderFileDetails provider_file_details(const ProviderItem& item, const ProviderVariant& variant);

// The digest a file in use keeps; a "nasa" item's release year and date claims do not enter it.
// Error: "public-archive-metadata-invalid".
Result<std::string> provider_selection_digest(std::string_view item_document, std::string_view variant_document);

// A provider item's content type: tv, movie or short when its `content_type` says exactly so.
ContentType provider_content_type(const ProviderItem& item);

// On which ground a provider title matches the search text (its title, subjects and content
// type stand in for a search document), or none. Errors: the search metadata's codes.
Result<std::optional<MatchBasis>> match_provider_title(const ProviderItem& item, std::string_view query);

// False as soon as one entry is an English language tag or name ("en", "eng", "english", "en-"
// with well-formed subtags), ASCII case aside; true otherwise, also for none.
bool language_list_lacks_english(const std::vector<std::string>& languages);

// The filters a provider title passes both to be listed and to be stored by a discover step:
// the decade (never for "nasa", whose dates are not release years), the language mode, the
// content type and then the search text. The match basis, or none when a filter refuses.
// Errors: the title matcher's codes.
Result<std::optional<MatchBasis>> provider_title_filter(const ProviderItem& item, const DiscoveryFilters& filters);

// Every stored provider title with at least one variant that passes the browse's filters, in
// title reference order, as catalog page titles. None without the provider catalog or for a
// curated view. `check` runs before every row. Errors: "public-archive-catalog-limit", the item
// acceptance's codes, the matcher's and the check's codes.
Result<std::vector<ArchiveTitleRecord>> list_provider_titles(database::Connection& connection,
                                                             const DiscoveryFilters& filters, const LibraryCheck& check);

// "UPDATE archive_catalog_meta_v1 SET revision=?1 WHERE singleton=1": the rows changed.
database::SqlResult<std::int64_t> set_archive_catalog_revision(database::Connection& connection, std::int64_t revision);

}  // namespace zorvex::archives

namespace zorvex::record {

template <>
struct RecordInfo<archives::ProviderFileDetails> {
  using R = archives::ProviderFileDetails;
  static constexpr std::string_view name = "ProviderFileDetails";
  static constexpr auto members = std::make_tuple(
      field("providerId", &R::provider_id), field("sourceUrl", &R::source_url),
      field("dateClaims", &R::date_claims, Presence::Optional, Absent::Null),
      field("mimeType", &R::mime_type, Presence::Optional, Absent::Null),
      field("videoCodec", &R::video_codec, Presence::Optional, Absent::Null),
      field("audioCodec", &R::audio_codec, Presence::Optional, Absent::Null),
      field("width", &R::width, Presence::Optional, Absent::Null),
      field("height", &R::height, Presence::Optional, Absent::Null),
      field("representationRole", &R::representation_role, Presence::Optional, Absent::Null),
      field("contentRole", &R::content_role, Presence::Optional, Absent::Null),
      field("rights", &R::rights, Presence::Optional, Absent::Null),
      field("licenseUrl", &R::license_url, Presence::Optional, Absent::Null),
      field("attribution", &R::attribution, Presence::Optional, Absent::Null),
      field("downloadAllowed", &R::download_allowed, Presence::Optional, Absent::Null),
      field("accessRestricted", &R::access_restricted, Presence::Optional, Absent::Null),
      field("playbackCandidate", &R::playback_candidate), field("downloadSupported", &R::download_supported),
      field("unsupportedReason", &R::unsupported_reason, Presence::Optional, Absent::Null));
};

}  // namespace zorvex::record
