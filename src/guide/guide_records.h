// The guide's records: what the guide commands exchange with the page (sources, mappings,
// programme and channel rows, the cursors of their pages, the query arguments) and the receipts
// and documents they carry. Each is a record table (common/record.h) that drives both its
// compact writer and its reader; the names in the tables are what the reader's messages quote
// ("struct GuideSource"). Reading accepts keys in any order and refuses an undeclared key with a
// message that lists every declared name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/guide_category_rules.h"
#include "catalog/sports_scope.h"
#include "common/record.h"

namespace zorvex::guide {

// One category of a programme (shared with the account guide).
using catalog::GuideCategory;

// A guide as the XMLTV reader hands it over (xmltv_reader.h): its channels in ascending byte
// order of id, each with its display names in document order, and its programmes sorted by
// channel, start, stop, title, description and categories.
struct ParsedChannel {
  std::string id;
  std::vector<std::string> names;
  friend bool operator==(const ParsedChannel&, const ParsedChannel&) = default;
};
struct ParsedProgram {
  std::string channel_id;
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> stop_ms;
  std::string title;
  std::optional<std::string> description;
  std::vector<GuideCategory> categories;
  friend bool operator==(const ParsedProgram&, const ParsedProgram&) = default;
};
struct ParsedGuide {
  std::vector<ParsedChannel> channels;
  std::vector<ParsedProgram> programs;
};

// What an import or the cleanup stores for one source: the channels and programmes kept, the
// identity authority and the guide channels of interest they were chosen under, how many
// programmes were offered, and whether every identity source the interest needed was there.
struct RetainedGuide {
  std::vector<ParsedChannel> channels;
  std::vector<ParsedProgram> programs;
  std::string authority_stamp;
  std::set<std::string, std::less<>> interest;
  std::int64_t input_programs = 0;
  bool identity_complete = false;
};

// A guide source as stored and as the source commands exchange it.
struct GuideSource {
  std::string id;
  std::string name;
  std::string location;
  std::string kind;  // "url" or "file"; the source checks refuse others, the reader does not
  bool allow_http = false;
  std::int64_t revision = 0;
  std::optional<std::int64_t> updated_ms;  // written as null when absent
  friend bool operator==(const GuideSource&, const GuideSource&) = default;
};

// One guide channel mapped to one catalog channel.
struct GuideMapping {
  std::string catalog_source_id;
  std::string app_channel_id;
  std::string guide_source_id;
  std::string xmltv_channel_id;
  friend bool operator==(const GuideMapping&, const GuideMapping&) = default;
};

// The position after the last programme of a page, handed back to continue the listing.
struct GuideCursor {
  std::string guide_source_id;
  std::string query_key;
  std::int64_t source_revision = 0;
  std::int64_t database_revision = 0;
  std::int64_t start_ms = 0;
  std::int64_t ordinal = 0;
  std::string app_channel_id;
  friend bool operator==(const GuideCursor&, const GuideCursor&) = default;
};

// The `query` of guide_programs.
struct ProgramQuery {
  std::string guide_source_id;
  std::vector<std::string> app_channel_ids;
  std::int64_t window_start_ms = 0;
  std::int64_t window_end_ms = 0;
  std::optional<std::int64_t> context_at_ms;
  std::string search;                                  // "" when absent; null is refused
  std::map<std::string, boost::json::value> geography;  // {} when absent; null is refused
  bool ppv = false;
  std::optional<catalog::Scope> sports;
  std::optional<std::vector<std::string>> history_ids;
  std::optional<bool> hide_adult;
  std::uint64_t page_size = 0;
  std::optional<GuideCursor> cursor;
};

// The position after the last channel of a guide channel page.
struct GuideChannelCursor {
  std::int64_t source_revision = 0;
  std::string query_key;
  std::string last_id;
  friend bool operator==(const GuideChannelCursor&, const GuideChannelCursor&) = default;
};

// One programme as the programme queries answer it, under the catalog channel it is listed for.
struct GuideProgramRow {
  std::string catalog_source_id;
  std::string app_channel_id;
  std::string guide_source_id;
  std::string xmltv_channel_id;
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> stop_ms;      // written as null when absent
  std::string title;
  std::optional<std::string> description;  // written as null when absent
  std::vector<GuideCategory> categories;
  std::int64_t ordinal = 0;
  friend bool operator==(const GuideProgramRow&, const GuideProgramRow&) = default;
};

// The answer of guide_programs; the source revision is 0 for a question over every source.
struct GuideProgramPage {
  std::vector<GuideProgramRow> programs;
  std::optional<GuideCursor> next_cursor;  // written as null on the last page
  std::int64_t source_revision = 0;
  std::int64_t database_revision = 0;
};

// One channel of a guide channel page: its XMLTV id and its stored names, in stored order.
struct GuideChannelRow {
  std::string id;
  std::vector<std::string> names;
  friend bool operator==(const GuideChannelRow&, const GuideChannelRow&) = default;
};

// The answer of guide_channels.
struct GuideChannelsPage {
  std::vector<GuideChannelRow> channels;
  std::optional<GuideChannelCursor> next_cursor;  // written as null on the last page
  std::int64_t source_revision = 0;
};

// The `query` of guide_listed_channels (record name "Query").
struct ListedQuery {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> cursor;  // the previous page's nextCursor text
  std::optional<std::string> search;
  std::map<std::string, boost::json::value> geography;
  bool ppv = false;
  std::optional<catalog::Scope> sports;
  std::optional<std::vector<std::string>> history_ids;
  std::optional<bool> hide_adult;
};

// The continuation token of the listed channels (record name "Cursor"), written as compact JSON
// into the page's nextCursor and read back from the next query's cursor text. It pins the query
// it came from, the revisions and storage generation it was listed under and the position.
struct ListedCursor {
  std::uint8_t version = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::uint64_t root_generation = 0;
  std::string catalog_revision;  // decimal text; checked when the cursor is accepted
  std::int64_t mutation_revision = 0;
  std::int64_t database_revision = 0;
  std::int64_t view_revision = 0;
  std::string grouping_policy;
  std::string catalog_source_id;
  std::string app_channel_id;
  std::uint64_t seen = 0;
  std::string search;
  std::map<std::string, boost::json::value> geography;
  bool ppv = false;
  std::optional<catalog::Scope> sports;  // written as null when absent
  std::string literal_search;
  std::string history_key;
  friend bool operator==(const ListedCursor&, const ListedCursor&) = default;
};

// The `query` of guide_channel_coverage.
struct CoverageRequest {
  std::uint8_t schema_version = 0;
  std::string source_id;
  std::string xmltv_channel_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t expected_source_revision = 0;
  std::int64_t expected_published_revision = 0;
};

// One catalog channel on screen, in the `channels` of guide_visible_summaries.
struct SummaryIdentity {
  std::string catalog_source_id;
  std::string app_channel_id;
  friend bool operator==(const SummaryIdentity&, const SummaryIdentity&) = default;
};

// One element of the `sources` of guide_connect_cached_catalog.
struct CachedSource {
  std::string id;
  std::string location;
  std::int64_t expected_source_revision = 0;
  std::int64_t expected_published_revision = 0;
  friend bool operator==(const CachedSource&, const CachedSource&) = default;
};

// The `query` of guide_suggest_mapping.
struct GuideSuggestionQuery {
  std::string guide_source_id;
  std::int64_t expected_source_revision = 0;
  std::optional<std::int64_t> expected_published_revision;  // null: the source has none
  std::optional<std::string> provider_id;
  std::string name;
};

// A stored mapping with the state it was stored against; the page hands it back unchanged.
struct Receipt {
  std::uint8_t schema_version = 0;
  GuideMapping mapping;
  std::string root_generation;   // canonical decimal text
  std::string catalog_revision;  // canonical decimal text
  std::int64_t guide_revision = 0;
  std::int64_t source_revision = 0;
  std::string source_fingerprint;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// One reviewed alias: a catalog channel, its provider id and the guide channel it goes by.
struct AliasPair {
  std::string catalog_source_id;
  std::string app_channel_id;
  std::string provider_id;
  std::string xmltv_channel_id;
  friend bool operator==(const AliasPair&, const AliasPair&) = default;
};

// A reviewed set of aliases of one alias guide, with its provenance.
struct ReviewedAliases {
  std::uint8_t schema_version = 0;
  std::string guide_location;
  std::string provenance_location;
  std::string provenance_sha256;
  std::vector<AliasPair> pairs;
  friend bool operator==(const ReviewedAliases&, const ReviewedAliases&) = default;
};

// The answer of guide_refresh_due.
struct GuideRefreshDue {
  std::string request_id;
  std::string source_id;
  std::string status;
  std::int64_t source_revision = 0;
  std::int64_t next_due_ms = 0;
  std::optional<std::int64_t> updated_ms;  // written as null when absent
};

struct GuideRefreshPlanEntry {
  std::string source_id;
  std::int64_t source_revision = 0;
  std::int64_t next_due_ms = 0;
  friend bool operator==(const GuideRefreshPlanEntry&, const GuideRefreshPlanEntry&) = default;
};

// The answer of guide_refresh_plan.
struct GuideRefreshPlan {
  std::int64_t now_ms = 0;
  std::vector<GuideRefreshPlanEntry> sources;
};

}  // namespace zorvex::guide

namespace zorvex::record {

template <>
struct RecordInfo<guide::GuideSource> {
  using R = guide::GuideSource;
  static constexpr std::string_view name = "GuideSource";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("location", &R::location), field("kind", &R::kind),
      field("allowHttp", &R::allow_http, Presence::Defaulted), field("revision", &R::revision),
      field("updatedMs", &R::updated_ms, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<guide::GuideMapping> {
  using R = guide::GuideMapping;
  static constexpr std::string_view name = "GuideMapping";
  static constexpr auto members = std::make_tuple(
      field("catalogSourceId", &R::catalog_source_id), field("appChannelId", &R::app_channel_id),
      field("guideSourceId", &R::guide_source_id), field("xmltvChannelId", &R::xmltv_channel_id));
};

template <>
struct RecordInfo<guide::GuideCursor> {
  using R = guide::GuideCursor;
  static constexpr std::string_view name = "GuideCursor";
  static constexpr auto members = std::make_tuple(
      field("guideSourceId", &R::guide_source_id), field("queryKey", &R::query_key),
      field("sourceRevision", &R::source_revision), field("databaseRevision", &R::database_revision),
      field("startMs", &R::start_ms), field("ordinal", &R::ordinal), field("appChannelId", &R::app_channel_id));
};

template <>
struct RecordInfo<guide::ProgramQuery> {
  using R = guide::ProgramQuery;
  static constexpr std::string_view name = "ProgramQuery";
  static constexpr auto members = std::make_tuple(
      field("guideSourceId", &R::guide_source_id), field("appChannelIds", &R::app_channel_ids),
      field("windowStartMs", &R::window_start_ms), field("windowEndMs", &R::window_end_ms),
      field("contextAtMs", &R::context_at_ms, Presence::OptionalDefaulted),
      field("search", &R::search, Presence::Defaulted), field("geography", &R::geography, Presence::Defaulted),
      field("ppv", &R::ppv, Presence::Defaulted), field("sports", &R::sports, Presence::OptionalDefaulted),
      field("historyIds", &R::history_ids, Presence::OptionalDefaulted),
      field("hideAdult", &R::hide_adult, Presence::OptionalDefaulted), field("pageSize", &R::page_size),
      field("cursor", &R::cursor));
};

template <>
struct RecordInfo<guide::GuideChannelCursor> {
  using R = guide::GuideChannelCursor;
  static constexpr std::string_view name = "GuideChannelCursor";
  static constexpr auto members = std::make_tuple(field("sourceRevision", &R::source_revision),
                                                  field("queryKey", &R::query_key),
                                                  field("lastId", &R::last_id));
};

template <>
struct RecordInfo<guide::GuideProgramRow> {
  using R = guide::GuideProgramRow;
  static constexpr std::string_view name = "GuideProgramRow";
  static constexpr auto members = std::make_tuple(
      field("catalogSourceId", &R::catalog_source_id), field("appChannelId", &R::app_channel_id),
      field("guideSourceId", &R::guide_source_id), field("xmltvChannelId", &R::xmltv_channel_id),
      field("startMs", &R::start_ms), field("stopMs", &R::stop_ms, Presence::Optional, Absent::Null),
      field("title", &R::title), field("description", &R::description, Presence::Optional, Absent::Null),
      field("categories", &R::categories), field("ordinal", &R::ordinal));
};

template <>
struct RecordInfo<guide::GuideProgramPage> {
  using R = guide::GuideProgramPage;
  static constexpr std::string_view name = "GuideProgramPage";
  static constexpr auto members = std::make_tuple(
      field("programs", &R::programs), field("nextCursor", &R::next_cursor, Presence::Optional, Absent::Null),
      field("sourceRevision", &R::source_revision), field("databaseRevision", &R::database_revision));
};

template <>
struct RecordInfo<guide::GuideChannelRow> {
  using R = guide::GuideChannelRow;
  static constexpr std::string_view name = "GuideChannelRow";
  static constexpr auto members = std::make_tuple(field("id", &R::id), field("names", &R::names));
};

template <>
struct RecordInfo<guide::GuideChannelsPage> {
  using R = guide::GuideChannelsPage;
  static constexpr std::string_view name = "GuideChannelsPage";
  static constexpr auto members = std::make_tuple(
      field("channels", &R::channels), field("nextCursor", &R::next_cursor, Presence::Optional, Absent::Null),
      field("sourceRevision", &R::source_revision));
};

template <>
struct RecordInfo<guide::ListedQuery> {
  using R = guide::ListedQuery;
  static constexpr std::string_view name = "Query";
  static constexpr auto members = std::make_tuple(
      field("startMs", &R::start_ms), field("endMs", &R::end_ms), field("cursor", &R::cursor),
      field("search", &R::search, Presence::OptionalDefaulted),
      field("geography", &R::geography, Presence::Defaulted), field("ppv", &R::ppv, Presence::Defaulted),
      field("sports", &R::sports, Presence::OptionalDefaulted),
      field("historyIds", &R::history_ids, Presence::OptionalDefaulted),
      field("hideAdult", &R::hide_adult, Presence::OptionalDefaulted));
};

template <>
struct RecordInfo<guide::ListedCursor> {
  using R = guide::ListedCursor;
  static constexpr std::string_view name = "Cursor";
  static constexpr auto members = std::make_tuple(
      field("version", &R::version), field("startMs", &R::start_ms), field("endMs", &R::end_ms),
      field("rootGeneration", &R::root_generation), field("catalogRevision", &R::catalog_revision),
      field("mutationRevision", &R::mutation_revision), field("databaseRevision", &R::database_revision),
      field("viewRevision", &R::view_revision), field("groupingPolicy", &R::grouping_policy),
      field("catalogSourceId", &R::catalog_source_id), field("appChannelId", &R::app_channel_id),
      field("seen", &R::seen), field("search", &R::search, Presence::Defaulted),
      field("geography", &R::geography, Presence::Defaulted), field("ppv", &R::ppv, Presence::Defaulted),
      field("sports", &R::sports, Presence::OptionalDefaulted, Absent::Null),
      field("literalSearch", &R::literal_search, Presence::Defaulted),
      field("historyKey", &R::history_key, Presence::Defaulted));
};

template <>
struct RecordInfo<guide::CoverageRequest> {
  using R = guide::CoverageRequest;
  static constexpr std::string_view name = "CoverageRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("sourceId", &R::source_id),
      field("xmltvChannelId", &R::xmltv_channel_id), field("startMs", &R::start_ms), field("endMs", &R::end_ms),
      field("expectedSourceRevision", &R::expected_source_revision),
      field("expectedPublishedRevision", &R::expected_published_revision));
};

template <>
struct RecordInfo<guide::SummaryIdentity> {
  using R = guide::SummaryIdentity;
  static constexpr std::string_view name = "SummaryIdentity";
  static constexpr auto members = std::make_tuple(field("catalogSourceId", &R::catalog_source_id),
                                                  field("appChannelId", &R::app_channel_id));
};

template <>
struct RecordInfo<guide::CachedSource> {
  using R = guide::CachedSource;
  static constexpr std::string_view name = "CachedSource";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("location", &R::location),
      field("expectedSourceRevision", &R::expected_source_revision),
      field("expectedPublishedRevision", &R::expected_published_revision));
};

template <>
struct RecordInfo<guide::GuideSuggestionQuery> {
  using R = guide::GuideSuggestionQuery;
  static constexpr std::string_view name = "GuideSuggestionQuery";
  static constexpr auto members = std::make_tuple(
      field("guideSourceId", &R::guide_source_id), field("expectedSourceRevision", &R::expected_source_revision),
      field("expectedPublishedRevision", &R::expected_published_revision), field("providerId", &R::provider_id),
      field("name", &R::name));
};

template <>
struct RecordInfo<guide::Receipt> {
  using R = guide::Receipt;
  static constexpr std::string_view name = "Receipt";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("mapping", &R::mapping),
      field("rootGeneration", &R::root_generation), field("catalogRevision", &R::catalog_revision),
      field("guideRevision", &R::guide_revision), field("sourceRevision", &R::source_revision),
      field("sourceFingerprint", &R::source_fingerprint));
};

template <>
struct RecordInfo<guide::AliasPair> {
  using R = guide::AliasPair;
  static constexpr std::string_view name = "AliasPair";
  static constexpr auto members = std::make_tuple(
      field("catalogSourceId", &R::catalog_source_id), field("appChannelId", &R::app_channel_id),
      field("providerId", &R::provider_id), field("xmltvChannelId", &R::xmltv_channel_id));
};

template <>
struct RecordInfo<guide::ReviewedAliases> {
  using R = guide::ReviewedAliases;
  static constexpr std::string_view name = "ReviewedAliases";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("guideLocation", &R::guide_location),
      field("provenanceLocation", &R::provenance_location), field("provenanceSha256", &R::provenance_sha256),
      field("pairs", &R::pairs));
};

template <>
struct RecordInfo<guide::GuideRefreshDue> {
  using R = guide::GuideRefreshDue;
  static constexpr std::string_view name = "GuideRefreshDue";
  static constexpr auto members = std::make_tuple(
      field("requestId", &R::request_id), field("sourceId", &R::source_id), field("status", &R::status),
      field("sourceRevision", &R::source_revision), field("nextDueMs", &R::next_due_ms),
      field("updatedMs", &R::updated_ms, Presence::Optional, Absent::Null));
};

template <>
struct RecordInfo<guide::GuideRefreshPlanEntry> {
  using R = guide::GuideRefreshPlanEntry;
  static constexpr std::string_view name = "GuideRefreshPlanEntry";
  static constexpr auto members = std::make_tuple(field("sourceId", &R::source_id),
                                                  field("sourceRevision", &R::source_revision),
                                                  field("nextDueMs", &R::next_due_ms));
};

template <>
struct RecordInfo<guide::GuideRefreshPlan> {
  using R = guide::GuideRefreshPlan;
  static constexpr std::string_view name = "GuideRefreshPlan";
  static constexpr auto members = std::make_tuple(field("nowMs", &R::now_ms), field("sources", &R::sources));
};

}  // namespace zorvex::record
