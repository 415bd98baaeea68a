// The review aid for mapping one catalog channel by hand: the guide channels of one stored
// source that fit the channel, by its provider id when that is a channel of the source, else by
// its display name in the channel-name normal form. Read-only; the caller reviews and saves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

struct GuideCandidatePreview {
  std::string xmltv_channel_id;
  std::string display_name;  // the channel's first display name
  friend bool operator==(const GuideCandidatePreview&, const GuideCandidatePreview&) = default;
};

struct GuideMappingSuggestion {
  std::int64_t source_revision = 0;
  std::optional<std::int64_t> published_revision;
  std::string cache_status;  // "current", "stale" or "unavailable"
  std::string match;         // "provider-id", "display-name", "ambiguous" or "unmatched"
  std::int64_t candidate_count = 0;
  std::vector<GuideCandidatePreview> candidates_preview;  // the first 20 by id
  bool preview_complete = true;
  bool review_required = true;
};

inline constexpr std::int64_t kSuggestionPreviewLimit = 20;

// In one read transaction of its own. A source whose stored schedule is not its published one
// (or that has none) answers no candidates. Errors: "guide-invalid-field", "guide-stale-revision"
// (either expected revision), mapped storage codes (a missing source included).
Result<GuideMappingSuggestion> suggest_guide_mapping(database::Connection& connection,
                                                     const GuideSuggestionQuery& query);

}  // namespace zorvex::guide

namespace zorvex::record {

template <>
struct RecordInfo<guide::GuideCandidatePreview> {
  using R = guide::GuideCandidatePreview;
  static constexpr std::string_view name = "GuideCandidatePreview";
  static constexpr auto members =
      std::make_tuple(field("xmltvChannelId", &R::xmltv_channel_id), field("displayName", &R::display_name));
};

template <>
struct RecordInfo<guide::GuideMappingSuggestion> {
  using R = guide::GuideMappingSuggestion;
  static constexpr std::string_view name = "GuideMappingSuggestion";
  static constexpr auto members = std::make_tuple(
      field("sourceRevision", &R::source_revision),
      field("publishedRevision", &R::published_revision, Presence::Optional, Absent::Null),
      field("cacheStatus", &R::cache_status), field("match", &R::match), field("candidateCount", &R::candidate_count),
      field("candidatesPreview", &R::candidates_preview), field("previewComplete", &R::preview_complete),
      field("reviewRequired", &R::review_required));
};

}  // namespace zorvex::record
