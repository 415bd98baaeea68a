// The Internet Archive search as the archive library view drives it, one result page per step:
// the step's request and its checks, the search expression of the advanced search, the reading
// of one search response (its identifiers and download counts, the number found) and where the
// paging goes next. Also the request of the stored progress of one search.
//
// A search is either the year sweep (one year from 1960 to 1999, with or without query text) or
// an explicit search (query text, no year, optionally one decade). Its paging is stored per year,
// the explicit search under year 0, and keyed by the query key (the trimmed query and the
// decade; the year is not part of it).
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "archives/archive_library_store/archive_apply.h"
#include "common/error.h"
#include "common/record.h"

namespace zorvex::archives {

inline constexpr std::uint32_t kSearchPageRows = 20;  // search results per page
inline constexpr std::uint32_t kSearchLastPage = 20;  // so one year or query gives at most 400

// The catalog view the user has open while searching (argument member `view`).
struct StepView {
  std::uint32_t schema_version = 0;
  LanguageMode language_mode = LanguageMode::all;
  bool favorites_only = false;
  bool curated_only = false;
  ContentType content_type = ContentType::all;
};

// Argument `request` of the search step command.
struct StepRequest {
  std::uint32_t schema_version = 0;
  std::string request_id;
  std::string expected_revision;
  std::optional<std::int64_t> year;
  std::optional<std::int64_t> decade;
  std::uint32_t page = 0;
  std::string query;
  bool explicit_action = false;
  bool restart = false;
  std::optional<StepView> view;
};

// Argument `request` of the search progress command (`decade` comes first).
struct ProgressQuery {
  std::optional<std::int64_t> decade;
  std::uint32_t schema_version = 0;
  std::string request_id;
  std::string query;
  std::optional<std::int64_t> year;
};

// Errors, in the order judged: "archive-discovery-invalid" (schema version, request id, explicit
// action and page 1 to 20, decade, year within the decade, query, the year or a query),
// "archive-discovery-view-invalid", "archive-revision-invalid".
Result<void> validate_step_request(const StepRequest& request);

// Whether `decade` (1960 to 2020, a multiple of 10) holds `year`; the decade 2020 reaches to 2100.
bool decade_holds_year(std::int64_t decade, std::int64_t year);
bool valid_search_decade(std::int64_t decade);

// The search position and the view the apply receives for this step.
SearchPosition search_position(const StepRequest& request, std::string query_key);
std::optional<DiscoveryView> discovery_view(const StepRequest& request);

// One term of the search expression for one word of the query.
std::string search_term_for_word(std::string_view word);

// The advanced search expression (the "q" parameter) of the request.
std::string search_expression(const StepRequest& request);

// One search result: the item identifier and its downloads, in the order of the response.
struct SearchEntry {
  std::string identifier;
  std::uint64_t downloads = 0;
};

struct SearchResponse {
  std::vector<SearchEntry> entries;
  std::uint64_t found = 0;  // "numFound"
};

// Errors, in the order judged: "archive-search-unavailable" (a top-level "error"),
// "archive-search-invalid" (no "response" object with a "docs" array), "archive-search-limit"
// (more than 20 entries), "archive-search-invalid" ("numFound" not a non-negative integer),
// "archive-item-invalid" (an identifier that breaks the item id rule or repeats). A download
// count that is not an integer from 0 to 2^63-1 counts as 0.
Result<SearchResponse> read_archive_search_response(const boost::json::value& document);

struct SearchPaging {
  std::optional<std::uint32_t> next_page;  // none: the search has no further page
  bool capacity_reached = false;           // page 20 was the last allowed, more results exist
};
SearchPaging search_paging(std::uint32_t page, std::uint64_t found);

}  // namespace zorvex::archives

namespace zorvex::record {

template <>
struct RecordInfo<archives::StepView> {
  using R = archives::StepView;
  static constexpr std::string_view name = "DiscoveryView";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("languageMode", &R::language_mode),
      field("favoritesOnly", &R::favorites_only), field("curatedOnly", &R::curated_only),
      field("contentType", &R::content_type, Presence::Defaulted));
};

template <>
struct RecordInfo<archives::StepRequest> {
  using R = archives::StepRequest;
  static constexpr std::string_view name = "StepRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id),
      field("expectedRevision", &R::expected_revision), field("year", &R::year, Presence::Optional, Absent::Null),
      field("decade", &R::decade, Presence::OptionalDefaulted, Absent::Null), field("page", &R::page),
      field("query", &R::query), field("explicitAction", &R::explicit_action),
      field("restart", &R::restart, Presence::Defaulted),
      field("view", &R::view, Presence::OptionalDefaulted, Absent::Null));
};

template <>
struct RecordInfo<archives::ProgressQuery> {
  using R = archives::ProgressQuery;
  static constexpr std::string_view name = "ProgressQuery";
  static constexpr auto members = std::make_tuple(
      field("decade", &R::decade, Presence::OptionalDefaulted, Absent::Null),
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id), field("query", &R::query),
      field("year", &R::year, Presence::Optional, Absent::Null));
};

}  // namespace zorvex::record
