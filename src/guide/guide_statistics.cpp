/*
 * Collects the stored figures of one guide source for display or comparison. The id is checked
 * first, one query then reads the revisions, counts and time span, and the projection summary is
 * added last. A failure at any step returns its error and no partial statistics.
 */
#include "guide/guide_statistics.h"

#include "database/query_helpers.h"
#include "guide/guide_rules.h"

namespace zorvex::guide {

Result<GuideSourceStatistics> read_guide_source_statistics(database::Connection& connection,
                                                           std::string_view source_id) {
  if (auto valid = validate_guide_text(source_id, 256, true); !valid) return std::unexpected(valid.error());
  using Optional = std::optional<std::int64_t>;
  // Without programmes the counts are 0 while min and max give NULL, hence the optional types. The
  // latest stop ignores programmes without one, which are counted separately.
  auto row = guide_db_result(
      database::query_row<std::int64_t, Optional, std::int64_t, std::int64_t, Optional, Optional, Optional,
                          std::int64_t>(
          connection,
          "SELECT revision,published_revision,"
          "(SELECT count(*) FROM guide_channel WHERE guide_source_id=s.id),"
          "(SELECT count(*) FROM guide_program WHERE guide_source_id=s.id),"
          "(SELECT min(start_ms) FROM guide_program WHERE guide_source_id=s.id),"
          "(SELECT max(start_ms) FROM guide_program WHERE guide_source_id=s.id),"
          "(SELECT max(stop_ms) FROM guide_program WHERE guide_source_id=s.id),"
          "(SELECT count(*) FROM guide_program WHERE guide_source_id=s.id AND stop_ms IS NULL) "
          "FROM guide_source s WHERE id=?1",
          {source_id}));
  if (!row) return std::unexpected(row.error());
  GuideSourceStatistics statistics;
  // Assigns by position, so this order must match the selected columns; several share a type, and
  // a swap would still compile.
  std::tie(statistics.source_revision, statistics.published_revision, statistics.channel_count,
           statistics.program_count, statistics.first_start_ms, statistics.last_start_ms, statistics.last_stop_ms,
           statistics.unknown_end_count) = std::move(*row);
  auto projection = read_guide_projection_summary(connection, source_id);
  if (!projection) return std::unexpected(projection.error());
  statistics.projection = std::move(*projection);
  return statistics;
}

}  // namespace zorvex::guide
