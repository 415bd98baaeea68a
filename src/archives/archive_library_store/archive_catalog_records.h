// The records the archive catalog's reads and its apply hand back: the archive title the
// library view shows (catalog titles and provider titles alike), its artwork reference, the
// pending file page of an item whose listing is still paged, the page replies, the apply result
// and the requests of the two page queries. Each has its JSON form here (keys and their order
// are what the front end reads). Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archives/archive_classification/date_assessment.h"
#include "archives/archive_provider_discovery/provider_search.h"
#include "common/record.h"

namespace zorvex::archives {

// What one browse asks for: the query text and the four options of the library view.
using BrowseRequest = DiscoveryFilters;

struct ArchiveArtworkRef {
  std::uint32_t schema_version = 1;
  std::string artwork_ref;
  std::string item_id;
  std::string file_name;
  std::string size_bytes;
  std::string mime_type;
  std::string provenance = "provider-item";
  friend bool operator==(const ArchiveArtworkRef&, const ArchiveArtworkRef&) = default;
};

// One title of a catalog page. Provider titles come complete from the provider catalog with
// their own match basis, quality, provider and source address.
struct ArchiveTitleRecord {
  std::string title_ref;
  std::string title;
  std::string kind;  // "tv" or "movie"
  ContentType content_type = ContentType::unknown;
  std::string content_type_provenance;
  std::optional<std::string> provider_series;
  std::optional<ArchiveArtworkRef> artwork;
  std::optional<std::int64_t> release_year;
  std::optional<ArchiveDateAssessment> date_assessment;
  bool curated = false;
  bool favorite = false;
  std::string title_provenance = "provider-item";
  std::vector<std::string> provider_languages;
  std::vector<std::string> provider_subjects;
  std::optional<std::string> provider_description;
  std::string language_provenance;
  std::string match_basis;
  std::int64_t file_count = 0;
  std::optional<double> duration_seconds;
  std::optional<std::string> rights;
  std::int64_t rank = 0;
  std::string quality;
  std::int64_t observed_ms = 0;
  std::optional<std::string> provider_id;
  std::optional<std::string> source_url;
  friend bool operator==(const ArchiveTitleRecord&, const ArchiveTitleRecord&) = default;
};

// Where the file listing of one paged item stands.
struct PendingFilePage {
  std::string title_ref;
  std::string title;
  std::string kind;
  std::optional<std::int64_t> original_year;
  std::uint32_t provider_file_count = 0;
  std::uint32_t next_offset = 0;
  std::uint32_t available_file_count = 0;
  bool complete = false;
  bool capacity_reached = false;
  friend bool operator==(const PendingFilePage&, const PendingFilePage&) = default;
};

// A page of either page query: the revision read, the whole count, the page's rows.
template <class Item>
struct ArchivePage {
  std::uint32_t schema_version = 1;
  std::string revision;
  std::uint64_t total_count = 0;
  std::uint64_t offset = 0;
  std::vector<Item> items;
  bool more = false;
};
using ArchiveCatalogPage = ArchivePage<ArchiveTitleRecord>;
using ArchiveFilesProgress = ArchivePage<PendingFilePage>;

// The request of the catalog page (argument `request` of the catalog query command).
struct CatalogQuery {
  std::uint32_t schema_version = 0;
  std::string request_id;
  std::string query;
  std::optional<std::string> expected_revision;
  std::uint64_t offset = 0;
  std::uint64_t page_size = 0;
  bool curated_only = false;
  std::optional<std::int64_t> decade;
  bool favorites_only = false;
  LanguageMode language_mode = LanguageMode::all;
  ContentType content_type = ContentType::all;
};

// The request of the pending titles page (the item files progress command): no curated option.
struct FileProgressQuery {
  std::uint32_t schema_version = 0;
  std::string request_id;
  std::optional<std::string> expected_revision;
  std::uint64_t offset = 0;
  std::uint64_t page_size = 0;
  std::string query;
  std::optional<std::int64_t> decade;
  bool favorites_only = false;
  LanguageMode language_mode = LanguageMode::all;
  ContentType content_type = ContentType::all;
};

// What one apply wrote, with the step's counters passed through.
struct ApplyResult {
  std::uint32_t schema_version = 1;
  bool committed = true;
  std::string revision;
  std::optional<std::int64_t> year;
  std::uint32_t page = 0;
  std::optional<std::uint32_t> next_page;
  std::uint64_t examined = 0;
  std::uint64_t admitted = 0;
  std::optional<std::uint64_t> new_visible_matches;
  std::uint64_t excluded_unknown_year = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t transient_failures = 0;
  std::uint64_t confirmed_dead = 0;
  std::uint64_t title_count = 0;
  bool capacity_reached = false;
  std::optional<std::int64_t> retry_after_ms;
  std::string ranking_policy = "archive-popularity-playable-v1";
  std::vector<PendingFilePage> pending_file_pages;
  // Not part of the search step's reply: the file step builds its own from these.
  std::optional<PendingFilePage> progress;
  std::uint64_t files_written = 0;
};

// 1 when `languages` is empty; 0 when an entry (trimmed, ASCII-lowered) is "en", "eng",
// "english" or an "en-" tag with well-formed subtags; 2 otherwise.
int english_language_class(const std::vector<std::string>& languages);

std::string write_archive_title_json(const ArchiveTitleRecord& title);
std::string write_archive_catalog_page_json(const ArchiveCatalogPage& page);
std::string write_archive_files_progress_json(const ArchiveFilesProgress& page);
// The search step's reply: every member but `progress` and `files_written`.
std::string write_archive_discover_step_json(const ApplyResult& result);

}  // namespace zorvex::archives

namespace zorvex::record {

template <>
struct EnumInfo<archives::ContentType> {
  static constexpr std::array<std::pair<archives::ContentType, std::string_view>, 5> spellings{{
      {archives::ContentType::all, "all"},
      {archives::ContentType::tv, "tv"},
      {archives::ContentType::movie, "movie"},
      {archives::ContentType::short_film, "short"},
      {archives::ContentType::unknown, "unknown"},
  }};
};

template <>
struct EnumInfo<archives::LanguageMode> {
  static constexpr std::array<std::pair<archives::LanguageMode, std::string_view>, 4> spellings{{
      {archives::LanguageMode::all, "all"},
      {archives::LanguageMode::english_first, "english-first"},
      {archives::LanguageMode::english, "english"},
      {archives::LanguageMode::unlisted, "unlisted"},
  }};
};

template <>
struct RecordInfo<archives::ArchiveArtworkRef> {
  using R = archives::ArchiveArtworkRef;
  static constexpr std::string_view name = "ArtworkRef";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("artworkRef", &R::artwork_ref),
      field("itemId", &R::item_id), field("fileName", &R::file_name), field("sizeBytes", &R::size_bytes),
      field("mimeType", &R::mime_type), field("provenance", &R::provenance));
};

template <>
struct RecordInfo<archives::ArchiveTitleRecord> {
  using R = archives::ArchiveTitleRecord;
  static constexpr std::string_view name = "ArchiveTitle";
  static constexpr auto members = std::make_tuple(
      field("titleRef", &R::title_ref), field("title", &R::title), field("kind", &R::kind),
      field("contentType", &R::content_type), field("contentTypeProvenance", &R::content_type_provenance),
      field("providerSeries", &R::provider_series, Presence::Optional, Absent::Null),
      field("artwork", &R::artwork, Presence::Optional, Absent::Null),
      field("releaseYear", &R::release_year, Presence::Optional, Absent::Null),
      field("dateAssessment", &R::date_assessment, Presence::Optional, Absent::Omit),
      field("curated", &R::curated), field("favorite", &R::favorite), field("titleProvenance", &R::title_provenance),
      field("providerLanguages", &R::provider_languages), field("providerSubjects", &R::provider_subjects),
      field("providerDescription", &R::provider_description, Presence::Optional, Absent::Null),
      field("languageProvenance", &R::language_provenance), field("matchBasis", &R::match_basis),
      field("fileCount", &R::file_count),
      field("durationSeconds", &R::duration_seconds, Presence::Optional, Absent::Null),
      field("rights", &R::rights, Presence::Optional, Absent::Null), field("rank", &R::rank),
      field("quality", &R::quality), field("observedMs", &R::observed_ms),
      field("providerId", &R::provider_id, Presence::Optional, Absent::Omit),
      field("sourceUrl", &R::source_url, Presence::Optional, Absent::Omit));
};

template <>
struct RecordInfo<archives::PendingFilePage> {
  using R = archives::PendingFilePage;
  static constexpr std::string_view name = "TitleFileProgress";
  static constexpr auto members = std::make_tuple(
      field("titleRef", &R::title_ref), field("title", &R::title), field("kind", &R::kind),
      field("originalYear", &R::original_year, Presence::Optional, Absent::Null),
      field("providerFileCount", &R::provider_file_count), field("nextOffset", &R::next_offset),
      field("availableFileCount", &R::available_file_count), field("complete", &R::complete),
      field("capacityReached", &R::capacity_reached));
};

template <class Item>
struct RecordInfo<archives::ArchivePage<Item>> {
  using R = archives::ArchivePage<Item>;
  static constexpr std::string_view name = "ArchivePage";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("revision", &R::revision),
      field("totalCount", &R::total_count), field("offset", &R::offset), field("items", &R::items),
      field("more", &R::more));
};

template <>
struct RecordInfo<archives::CatalogQuery> {
  using R = archives::CatalogQuery;
  static constexpr std::string_view name = "Query";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id), field("query", &R::query),
      field("expectedRevision", &R::expected_revision, Presence::Optional, Absent::Null),
      field("offset", &R::offset), field("pageSize", &R::page_size),
      field("curatedOnly", &R::curated_only, Presence::Defaulted),
      field("decade", &R::decade, Presence::OptionalDefaulted, Absent::Null),
      field("favoritesOnly", &R::favorites_only, Presence::Defaulted),
      field("languageMode", &R::language_mode, Presence::Defaulted),
      field("contentType", &R::content_type, Presence::Defaulted));
};

template <>
struct RecordInfo<archives::FileProgressQuery> {
  using R = archives::FileProgressQuery;
  static constexpr std::string_view name = "FileProgressQuery";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id),
      field("expectedRevision", &R::expected_revision, Presence::OptionalDefaulted, Absent::Null),
      field("offset", &R::offset), field("pageSize", &R::page_size), field("query", &R::query, Presence::Defaulted),
      field("decade", &R::decade, Presence::OptionalDefaulted, Absent::Null),
      field("favoritesOnly", &R::favorites_only, Presence::Defaulted),
      field("languageMode", &R::language_mode, Presence::Defaulted),
      field("contentType", &R::content_type, Presence::Defaulted));
};

// The search step's reply members, in order (the apply result's last two stay out).
template <>
struct RecordInfo<archives::ApplyResult> {
  using R = archives::ApplyResult;
  static constexpr std::string_view name = "ArchiveDiscoverStep";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("committed", &R::committed), field("revision", &R::revision),
      field("year", &R::year, Presence::Optional, Absent::Null), field("page", &R::page),
      field("nextPage", &R::next_page, Presence::Optional, Absent::Null), field("examined", &R::examined),
      field("admitted", &R::admitted),
      field("newVisibleMatches", &R::new_visible_matches, Presence::Optional, Absent::Omit),
      field("excludedUnknownYear", &R::excluded_unknown_year), field("unavailable", &R::unavailable),
      field("transientFailures", &R::transient_failures), field("confirmedDead", &R::confirmed_dead),
      field("titleCount", &R::title_count), field("capacityReached", &R::capacity_reached),
      field("retryAfterMs", &R::retry_after_ms, Presence::Optional, Absent::Null),
      field("rankingPolicy", &R::ranking_policy), field("pendingFilePages", &R::pending_file_pages));
};

}  // namespace zorvex::record
