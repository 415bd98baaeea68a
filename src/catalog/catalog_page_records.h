// The records of query_catalog_page: the page query the front end sends, the cursor a page hands
// out and takes back unchanged, and the page with its rows. The readers only check value kinds;
// the query's own limits are checked by run_catalog_query (catalog_query.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "catalog/sports_scope.h"
#include "common/record.h"

namespace zorvex::catalog {

enum class CatalogFilter : std::uint8_t { All, Favorites, News, Sports, Movies, Ppv, Watched, Unresponsive };
enum class CatalogSort : std::uint8_t { Source, Name, Geography };

// Where the next page starts: strictly after the row with this id and sort key.
struct CatalogPageCursor {
  std::uint32_t schema_version = 1;
  std::string query_key;         // 64 lower-case hex digits of the query identity's SHA-256
  std::string catalog_revision;  // decimal texts of the revisions the page was read at
  std::string view_revision;
  std::string sort_key;  // the last row's sort key bytes as lower-case hex
  std::string id;
  friend bool operator==(const CatalogPageCursor&, const CatalogPageCursor&) = default;
};

struct CatalogPageQuery {
  std::uint32_t schema_version = 0;
  std::string request_id;
  std::optional<std::string> expected_catalog_revision;
  std::optional<std::string> expected_view_revision;
  std::optional<std::string> expected_guide_revision;
  std::string query;
  std::optional<Scope> sports;
  CatalogFilter filter = CatalogFilter::All;
  std::optional<std::vector<std::string>> history_ids;
  // Checked by the query: "country", "region", "state" (a code or null) or "countries" alone.
  std::map<std::string, boost::json::value> geography;
  CatalogSort sort = CatalogSort::Source;
  bool favorites_first = false;
  bool favorites_only = false;
  bool hide_adult = false;
  std::optional<CatalogPageCursor> after;
  std::optional<std::uint64_t> start_index;
  std::optional<std::string> anchor_id;
  std::uint64_t page_size = 0;
};

struct CatalogPageRow {
  std::string id;
  std::string source_id;
  std::optional<std::string> provider_id;
  std::string name;
  std::string category;  // the effective category (the override when there is one)
  std::optional<std::map<std::string, std::string>> geography;  // country, region, state present
  bool favorite = false;
  bool ppv = false;
};

struct CatalogPage {
  std::uint32_t schema_version = 1;
  std::string request_id;
  std::string catalog_revision;
  std::string view_revision;
  std::optional<std::string> guide_revision;  // exactly when the query had a sports scope
  std::string query_version;
  std::int64_t total_count = 0;
  std::uint64_t start_index = 0;
  std::optional<std::uint64_t> anchor_index;
  std::vector<CatalogPageRow> rows;
  std::optional<CatalogPageCursor> after;
};

std::string_view filter_name(CatalogFilter filter);
std::string_view sort_name(CatalogSort sort);

}  // namespace zorvex::catalog

namespace zorvex::record {

template <>
struct EnumInfo<catalog::CatalogFilter> {
  using E = catalog::CatalogFilter;
  static constexpr std::array<std::pair<E, std::string_view>, 8> spellings{{
      {E::All, "all"},
      {E::Favorites, "favorites"},
      {E::News, "news"},
      {E::Sports, "sports"},
      {E::Movies, "movies"},
      {E::Ppv, "ppv"},
      {E::Watched, "watched"},
      {E::Unresponsive, "unresponsive"},
  }};
};

template <>
struct EnumInfo<catalog::CatalogSort> {
  using E = catalog::CatalogSort;
  static constexpr std::array<std::pair<E, std::string_view>, 3> spellings{{
      {E::Source, "source"},
      {E::Name, "name"},
      {E::Geography, "geography"},
  }};
};

template <>
struct RecordInfo<catalog::CatalogPageCursor> {
  using R = catalog::CatalogPageCursor;
  static constexpr std::string_view name = "Cursor";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("queryKey", &R::query_key),
      field("catalogRevision", &R::catalog_revision), field("viewRevision", &R::view_revision),
      field("sortKey", &R::sort_key), field("id", &R::id));
};

template <>
struct RecordInfo<catalog::CatalogPageQuery> {
  using R = catalog::CatalogPageQuery;
  static constexpr std::string_view name = "Query";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id),
      field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedViewRevision", &R::expected_view_revision),
      field("expectedGuideRevision", &R::expected_guide_revision, Presence::OptionalDefaulted),
      field("query", &R::query), field("sports", &R::sports, Presence::OptionalDefaulted),
      field("filter", &R::filter), field("historyIds", &R::history_ids, Presence::OptionalDefaulted),
      field("geography", &R::geography, Presence::Defaulted), field("sort", &R::sort),
      field("favoritesFirst", &R::favorites_first, Presence::Defaulted),
      field("favoritesOnly", &R::favorites_only, Presence::Defaulted),
      field("hideAdult", &R::hide_adult, Presence::Defaulted), field("after", &R::after),
      field("startIndex", &R::start_index), field("anchorId", &R::anchor_id), field("pageSize", &R::page_size));
};

template <>
struct RecordInfo<catalog::CatalogPageRow> {
  using R = catalog::CatalogPageRow;
  static constexpr std::string_view name = "CatalogRow";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("sourceId", &R::source_id), field("providerId", &R::provider_id),
      field("name", &R::name), field("category", &R::category), field("geography", &R::geography),
      field("favorite", &R::favorite), field("ppv", &R::ppv));
};

template <>
struct RecordInfo<catalog::CatalogPage> {
  using R = catalog::CatalogPage;
  static constexpr std::string_view name = "CatalogPage";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id),
      field("catalogRevision", &R::catalog_revision), field("viewRevision", &R::view_revision),
      field("guideRevision", &R::guide_revision), field("queryVersion", &R::query_version),
      field("totalCount", &R::total_count), field("startIndex", &R::start_index),
      field("anchorIndex", &R::anchor_index, Presence::Optional, Absent::Null), field("rows", &R::rows),
      field("after", &R::after, Presence::Optional, Absent::Null));
};

}  // namespace zorvex::record
