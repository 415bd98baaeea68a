// The guide's request records: a guide source, a channel mapping, the programme cursor and the
// programme query. Each is a record table (common/record.h) that drives both its compact writer
// and its reader; the names in the tables are what the reader's messages quote ("struct
// GuideSource"). Reading accepts keys in any order and refuses an undeclared key with a message
// that lists every declared name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sports_scope.h"
#include "common/record.h"

namespace zorvex::guide {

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

}  // namespace zorvex::record
