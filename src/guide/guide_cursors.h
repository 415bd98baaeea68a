// The cursors of the guide's pages. A programme or channel cursor is refused once the revisions
// it was read at or the key of its query changed; the listed-channels cursor is a compact JSON
// token that is accepted only for the query it came from (decode_listed_cursor) and then only
// while the revisions and the storage generation it was listed under still hold.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/reader.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

// Errors: "guide-stale-cursor" when the key or a revision differs.
Result<void> check_program_cursor(const GuideCursor& cursor, std::string_view query_key,
                                  std::int64_t source_revision, std::int64_t database_revision);
Result<void> check_channel_cursor(const GuideChannelCursor& cursor, std::string_view query_key,
                                  std::int64_t source_revision);

inline constexpr std::size_t kMaxListedCursorBytes = 131'072;
inline constexpr std::uint8_t kListedCursorVersion = 3;
inline constexpr std::uint64_t kListedChannelCapacity = 100'000;

std::string write_listed_cursor(const ListedCursor& cursor);
std::expected<ListedCursor, json::ReadError> parse_listed_cursor(std::string_view text);

// What the listing derives from the current query for the comparison, each with the failure the
// listing answers when it cannot be derived.
struct ListedQueryForm {
  Result<std::string> literal_search;
  Result<std::string> history_key;
  Result<std::string> search_words;  // the search tokens joined with single blanks
};

// The cursor text of `query`, accepted. Errors: "guide-listed-invalid-cursor" (too long, not a
// Cursor, another query, out-of-range members), "guide-invalid-field" (its channel ids), and
// the form's own failures, in the order the checks run.
Result<ListedCursor> decode_listed_cursor(const ListedQuery& query, std::string_view cursor_text,
                                          const ListedQueryForm& form);

// The state a listing runs under; a cursor listed under another is stale.
struct ListedStamp {
  std::uint64_t root_generation = 0;
  std::int64_t catalog_revision = 0;
  std::int64_t database_revision = 0;
  std::int64_t view_revision = 0;
};
// Errors: "guide-listed-stale-cursor". The metadata revision takes no part.
Result<void> check_listed_cursor_current(const ListedCursor& cursor, const ListedStamp& stamp);

}  // namespace zorvex::guide
