// The provider records: what every public archive provider's readers turn their answers into
// (`ProviderItem` with its `ProviderVariant`s), the search hits a page yields (`SearchHit`), a
// provider's stored search position (`Cursor`) and the discover step's receipt
// (`ProviderDiscoveryEntry`, `PublicArchiveDiscoverResult`). Stored forms use snake_case keys,
// the receipt camelCase; the member tables below are the documents' formats, so do not reorder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::archives {

// The three providers, always in this order: the discover step works and reports them so, and
// per-provider tables are indexed by it.
enum class ProviderId : std::uint8_t { loc = 0, nasa = 1, commons = 2 };
inline constexpr std::array<ProviderId, 3> kProviders{ProviderId::loc, ProviderId::nasa, ProviderId::commons};
std::string_view provider_spelling(ProviderId provider);

struct ProviderCreatedClaim {
  std::string field;
  std::string value;
  std::string provenance;
  friend bool operator==(const ProviderCreatedClaim&, const ProviderCreatedClaim&) = default;
};

struct ProviderDateClaims {
  std::uint8_t schema_version = 1;
  ProviderCreatedClaim provider_created;
  friend bool operator==(const ProviderDateClaims&, const ProviderDateClaims&) = default;
};

struct ProviderVariant {
  std::string asset_id;
  std::string variant_id;
  std::string file_name;
  std::optional<std::string> title;
  std::string target_url;
  std::optional<std::string> mime_type;
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  std::optional<std::string> size_bytes;  // decimal text
  std::optional<std::string> sha1;
  std::optional<double> duration_seconds;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> representation_role;
  std::optional<std::string> content_role;
  std::optional<std::string> original_variant_id;
  friend bool operator==(const ProviderVariant&, const ProviderVariant&) = default;
};

struct ProviderItem {
  ProviderId provider = ProviderId::loc;
  std::string item_id;
  std::string title;
  std::string source_url;
  std::string metadata_url;
  std::optional<std::string> description;
  std::vector<std::string> subjects;
  std::vector<std::string> creators;
  std::vector<std::string> languages;
  std::optional<std::int64_t> release_year;
  std::optional<ProviderDateClaims> date_claims;
  std::string content_type = "unknown";
  std::optional<std::string> rights;
  std::optional<std::string> license_url;
  std::optional<std::string> attribution;
  std::optional<bool> access_restricted;
  std::optional<bool> download_allowed;
  std::optional<std::string> revision;
  std::vector<ProviderVariant> variants;
  friend bool operator==(const ProviderItem&, const ProviderItem&) = default;
};

struct SearchHit {
  std::string item_id;
  std::string title;
  std::string metadata_url;
  std::string source_url;
  boost::json::value search_document;  // the hit's JSON as the page gave it
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// One provider's position in one search. Continuation texts: a page number ("loc", "nasa") or
// the compact JSON of the answer's `continue` object ("commons").
struct Cursor {
  std::optional<std::string> cursor;       // the page to fetch next; absent: the first page
  std::optional<std::string> next_cursor;  // the page after the pending one; absent: it was the last
  std::vector<SearchHit> pending;          // hits of the last page not yet stored (at most 4)
  bool started = false;
  bool complete = false;
  std::optional<std::int64_t> retry_after_ms;  // wall clock, ms since the epoch
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// What one page parser returns: the hits in page order and the continuation of the next page.
struct SearchPage {
  std::vector<SearchHit> hits;
  std::optional<std::string> next;
};

struct ProviderDiscoveryEntry {
  std::string provider_id;
  std::string state;  // "complete", "partial", "waiting", "failed", "configuration-required"
  std::uint64_t examined = 0;
  std::uint64_t admitted = 0;
  std::optional<std::uint64_t> retry_after_ms;
  std::optional<std::string> reason;
  friend bool operator==(const ProviderDiscoveryEntry&, const ProviderDiscoveryEntry&) = default;
};

struct PublicArchiveDiscoverResult {
  std::uint8_t schema_version = 1;
  bool committed = true;
  std::string revision;
  std::uint64_t examined = 0;
  std::uint64_t admitted = 0;
  std::vector<ProviderDiscoveryEntry> providers;
  bool more = false;
};

// Readers of stored texts: only white space may follow the value. Errors carry the record
// framework's messages; callers answer them with their own codes.
std::expected<ProviderItem, json::ReadError> parse_provider_item(std::string_view text);
std::expected<ProviderVariant, json::ReadError> parse_provider_variant(std::string_view text);
std::expected<Cursor, json::ReadError> parse_provider_cursor(std::string_view text);

std::string write_provider_item_json(const ProviderItem& item);
std::string write_provider_variant_json(const ProviderVariant& variant);
std::string write_provider_cursor_json(const Cursor& cursor);
std::string write_search_hit_json(const SearchHit& hit);
std::string write_discovery_entry_json(const ProviderDiscoveryEntry& entry);
std::string write_public_discover_step_json(const PublicArchiveDiscoverResult& result);

}  // namespace zorvex::archives

namespace zorvex::record {

template <>
struct EnumInfo<archives::ProviderId> {
  static constexpr std::array<std::pair<archives::ProviderId, std::string_view>, 3> spellings{{
      {archives::ProviderId::loc, "loc"},
      {archives::ProviderId::nasa, "nasa"},
      {archives::ProviderId::commons, "commons"},
  }};
};

template <>
struct RecordInfo<archives::ProviderCreatedClaim> {
  using R = archives::ProviderCreatedClaim;
  static constexpr std::string_view name = "ProviderCreatedClaim";
  static constexpr auto members =
      std::make_tuple(field("field", &R::field), field("value", &R::value), field("provenance", &R::provenance));
};

template <>
struct RecordInfo<archives::ProviderDateClaims> {
  using R = archives::ProviderDateClaims;
  static constexpr std::string_view name = "ProviderDateClaims";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("providerCreated", &R::provider_created));
};

template <>
struct RecordInfo<archives::ProviderVariant> {
  using R = archives::ProviderVariant;
  static constexpr std::string_view name = "ProviderVariant";
  static constexpr auto members = std::make_tuple(
      field("asset_id", &R::asset_id), field("variant_id", &R::variant_id), field("file_name", &R::file_name),
      field("title", &R::title, Presence::Optional, Absent::Null), field("target_url", &R::target_url),
      field("mime_type", &R::mime_type, Presence::Optional, Absent::Null),
      field("video_codec", &R::video_codec, Presence::Optional, Absent::Null),
      field("audio_codec", &R::audio_codec, Presence::Optional, Absent::Null),
      field("size_bytes", &R::size_bytes, Presence::Optional, Absent::Null),
      field("sha1", &R::sha1, Presence::Optional, Absent::Null),
      field("duration_seconds", &R::duration_seconds, Presence::Optional, Absent::Null),
      field("width", &R::width, Presence::Optional, Absent::Null),
      field("height", &R::height, Presence::Optional, Absent::Null),
      field("representation_role", &R::representation_role, Presence::Optional, Absent::Null),
      field("content_role", &R::content_role, Presence::Optional, Absent::Null),
      field("original_variant_id", &R::original_variant_id, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<archives::ProviderItem> {
  using R = archives::ProviderItem;
  static constexpr std::string_view name = "ProviderItem";
  static constexpr auto members = std::make_tuple(
      field("provider", &R::provider), field("item_id", &R::item_id), field("title", &R::title),
      field("source_url", &R::source_url), field("metadata_url", &R::metadata_url),
      field("description", &R::description, Presence::Optional, Absent::Null), field("subjects", &R::subjects),
      field("creators", &R::creators), field("languages", &R::languages),
      field("release_year", &R::release_year, Presence::Optional, Absent::Null),
      field("date_claims", &R::date_claims, Presence::Optional, Absent::Omit),
      field("content_type", &R::content_type), field("rights", &R::rights, Presence::Optional, Absent::Null),
      field("license_url", &R::license_url, Presence::Optional, Absent::Null),
      field("attribution", &R::attribution, Presence::Optional, Absent::Null),
      field("access_restricted", &R::access_restricted, Presence::Optional, Absent::Null),
      field("download_allowed", &R::download_allowed, Presence::Optional, Absent::Null),
      field("revision", &R::revision, Presence::Optional, Absent::Null), field("variants", &R::variants));
};

template <>
struct RecordInfo<archives::SearchHit> {
  using R = archives::SearchHit;
  static constexpr std::string_view name = "SearchHit";
  static constexpr auto members = std::make_tuple(
      field("item_id", &R::item_id), field("title", &R::title), field("metadata_url", &R::metadata_url),
      field("source_url", &R::source_url), field("search_document", &R::search_document));
};

template <>
struct RecordInfo<archives::Cursor> {
  using R = archives::Cursor;
  static constexpr std::string_view name = "Cursor";
  static constexpr auto members = std::make_tuple(
      field("cursor", &R::cursor, Presence::Optional, Absent::Null),
      field("next_cursor", &R::next_cursor, Presence::Optional, Absent::Null), field("pending", &R::pending),
      field("started", &R::started), field("complete", &R::complete),
      field("retry_after_ms", &R::retry_after_ms, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<archives::ProviderDiscoveryEntry> {
  using R = archives::ProviderDiscoveryEntry;
  static constexpr std::string_view name = "ProviderDiscoveryEntry";
  static constexpr auto members = std::make_tuple(
      field("providerId", &R::provider_id), field("state", &R::state), field("examined", &R::examined),
      field("admitted", &R::admitted), field("retryAfterMs", &R::retry_after_ms, Presence::Optional, Absent::Null),
      field("reason", &R::reason, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<archives::PublicArchiveDiscoverResult> {
  using R = archives::PublicArchiveDiscoverResult;
  static constexpr std::string_view name = "PublicArchiveDiscoverResult";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("committed", &R::committed), field("revision", &R::revision),
      field("examined", &R::examined), field("admitted", &R::admitted), field("providers", &R::providers),
      field("more", &R::more));
};

}  // namespace zorvex::record
