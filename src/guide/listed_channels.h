// The catalog channels with guide data in a window: every channel mapped to a published guide
// source whose guide channel has a programme overlapping the window, narrowed by a search, a
// sports scope, places, pay-per-view or the viewing history. Channels the catalog shows as one
// (same endpoint key, favourite flag, custom category and guide mapping) are listed once, by
// their first member. Pages of at most 1024 channels and 512 KiB follow one another by an opaque
// cursor that pins the question and the revisions it was listed under.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

inline constexpr std::size_t kListedPageChannels = 1024;
inline constexpr std::size_t kListedPageBytes = 524'288;
inline constexpr std::int64_t kListedMaxWindowMs = 604'800'000;

// Bits of ListedChannel::filter_mask.
inline constexpr std::uint8_t kListedFavorite = 1;
inline constexpr std::uint8_t kListedNews = 2;
inline constexpr std::uint8_t kListedSports = 4;
inline constexpr std::uint8_t kListedPpv = 8;

struct ListedChannel {
  std::string catalog_source_id;
  std::string app_channel_id;
  std::string guide_source_id;
  std::string xmltv_channel_id;
  std::int64_t source_revision = 0;
  std::uint8_t filter_mask = 0;
  // Earliest start of a programme of the window that lists the channel (it may start before the
  // window when it runs into it).
  std::int64_t first_start_ms = 0;
  friend bool operator==(const ListedChannel&, const ListedChannel&) = default;
};

struct ListedChannelsPage {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::uint64_t root_generation = 0;
  std::string catalog_revision;  // decimal text
  std::int64_t database_revision = 0;
  std::string view_revision;  // decimal text
  std::string grouping_policy;
  std::vector<ListedChannel> channels;
  std::optional<std::string> next_cursor;  // written as null on the last page
};

// The search's tokens: none without a search; NFKC in lower case split at white space (U+FEFF
// included). Errors: "guide-listed-invalid-search" past 256 bytes, for a control character or
// for more than 8 tokens.
Result<std::vector<std::string>> listed_search_tokens(const std::optional<std::string>& search);

// The request's checks; the decoded cursor when one was given. Errors:
// "guide-invalid-history-scope", "guide-invalid-geography", "guide-invalid-instant",
// "guide-listed-invalid-window", "guide-listed-invalid-cursor", "guide-listed-invalid-search",
// "guide-invalid-field", "guide-invalid-query".
Result<std::optional<ListedCursor>> validate_listed_query(const ListedQuery& query);

// True once storage no longer admits work.
using ListedStop = std::function<bool()>;

// How the grouping scope reads the mappings: chunk by chunk, the first of `first` mappings and
// each further one twice the size, up to `largest`, each statement narrowed to its chunk's
// endpoint groups, so a page costs about its own channels. `first` 0 reads every mapping from
// the cursor on in one statement over the whole catalog.
struct ListedChunks {
  std::size_t first = kListedPageChannels + 1;
  std::size_t largest = 16'384;
};

struct ListedCacheContext;  // listed_channels_cache.h

// One listing on the job's own connection. Without a cache context each page is a keyset read
// from its cursor on. With one, a follow-up page is cut from the question's list, kept in the
// cache slot (listed_channels_cache.h) and listed further as later pages need; a first page is
// read as without the cache, so the first screen never waits for the list. Errors: validate_listed_query's, the SQL
// functions' registration codes, "sports-query-invalid", "guide-invalid-stored-revision",
// "guide-listed-projection-stale", "guide-listed-stale-cursor", "guide-listed-capacity",
// "guide-cancelled", mapped storage codes; with the cache also "guide-listed-cache-budget",
// "guide-listed-storage-changed", "guide-listed-cache-lock" and "guide-listed-invalid-cursor" for
// a cursor whose position no longer matches the list.
Result<ListedChannelsPage> run_listed_channels(database::Connection& connection, const ListedQuery& query,
                                               std::uint64_t root_generation, const ListedStop& stop,
                                               const ListedCacheContext* cache = nullptr, ListedChunks chunks = {});

}  // namespace zorvex::guide

namespace zorvex::record {

template <>
struct RecordInfo<guide::ListedChannel> {
  using R = guide::ListedChannel;
  static constexpr std::string_view name = "ListedChannel";
  static constexpr auto members = std::make_tuple(
      field("catalogSourceId", &R::catalog_source_id), field("appChannelId", &R::app_channel_id),
      field("guideSourceId", &R::guide_source_id), field("xmltvChannelId", &R::xmltv_channel_id),
      field("sourceRevision", &R::source_revision), field("filterMask", &R::filter_mask),
      field("firstStartMs", &R::first_start_ms));
};

template <>
struct RecordInfo<guide::ListedChannelsPage> {
  using R = guide::ListedChannelsPage;
  static constexpr std::string_view name = "ListedChannelsPage";
  static constexpr auto members = std::make_tuple(
      field("startMs", &R::start_ms), field("endMs", &R::end_ms), field("rootGeneration", &R::root_generation),
      field("catalogRevision", &R::catalog_revision), field("databaseRevision", &R::database_revision),
      field("viewRevision", &R::view_revision), field("groupingPolicy", &R::grouping_policy),
      field("channels", &R::channels), field("nextCursor", &R::next_cursor, Presence::Optional, Absent::Null));
};

}  // namespace zorvex::record
