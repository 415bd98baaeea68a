// The two paged reads of the stored guide: the channels of one guide source, and the programmes
// of mapped catalog channels overlapping a window. Both run in one read transaction on the
// caller's connection, fetch one row more than the page to tell that more follow, continue with
// keyset conditions on their ordering columns, and hand out a cursor bound to the question (its
// query key) and to the revisions the page was read at. Every text that reaches SQL is bound.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "database/sqlite.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

inline constexpr std::uint64_t kMaxGuidePageSize = 100;
inline constexpr std::int64_t kMaxProgramWindowMs = 604'800'000;
inline constexpr std::size_t kMaxQueryChannels = 100;
inline constexpr std::uint64_t kMaxProgramPageBytes = 8'388'608;

// The channels of `source_id` in byte order of their XMLTV id, narrowed to those whose folded
// names hold every search token. Errors: "guide-invalid-field", "guide-invalid-page-size",
// "guide-source-missing", "guide-invalid-query", "guide-stale-cursor",
// "guide-invalid-stored-channel", mapped storage codes.
Result<GuideChannelsPage> page_guide_channels(database::Connection& connection, std::string_view source_id,
                                              std::string_view search,
                                              const std::optional<GuideChannelCursor>& cursor,
                                              std::uint64_t page_size);

// The programmes of the question in (start, guide source, ordinal, catalog channel) order; a
// programme mapped to two catalog channels comes once for each. `stop` (true once the request
// must end: the application closes) is asked every 1000 virtual machine instructions and
// interrupts the statement, and again after it (then "guide-cancelled").
// Errors: "guide-invalid-history-scope", the SQL functions' registration codes,
// "sports-query-invalid", "guide-invalid-geography", "guide-invalid-field", "guide-invalid-instant",
// "guide-invalid-query-bounds", "guide-invalid-context-scope", "guide-duplicate-query-channel",
// "guide-source-missing", "guide-invalid-query", "guide-stale-cursor",
// "guide-page-byte-limit-choose-smaller-page", "guide-cancelled", mapped storage codes (also for
// a stored row that breaks the row rules).
Result<GuideProgramPage> query_guide_programs(database::Connection& connection, const ProgramQuery& query,
                                              const std::function<bool()>& stop);

// One row of the programme statement: catalog source id, app channel id, guide source id, XMLTV
// channel id, start, stop, title, description, ordinal, categories_json, categories_key, each
// checked as the guide stores it (the key must be the one its categories encode to).
// Errors: "guide-database-operation-failed".
Result<GuideProgramRow> read_guide_program_row(const database::Statement& row);

}  // namespace zorvex::guide
