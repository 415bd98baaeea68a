/*
 * Answers which guide channels of one stored source fit a catalog channel, as a match verdict, a
 * count and a capped preview. The fields are checked first; then one deferred transaction spans
 * the revision comparison, the choice of condition, the count and the preview, so they describe
 * the same state of the database. The chosen condition is a piece of SQL with its bound value,
 * shared by the count and the preview so that both select the same channels. Candidates are looked
 * up only when the published revision is the stored one.
 */
#include "guide/mapping_suggestion.h"

#include <string_view>
#include <tuple>

#include "database/guide_schema.h"
#include "database/query_helpers.h"
#include "guide/guide_rules.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::Param;

// The name is checked even when a provider id is given, because choose_condition falls back to the
// name if the source has no channel of that id.
Result<void> check_suggestion_query(const GuideSuggestionQuery& query) {
  if (auto valid = validate_guide_text(query.guide_source_id, 256, true); !valid) return valid;
  if (auto valid = validate_guide_text(query.name, 512, true); !valid) return valid;
  if (query.provider_id) return validate_guide_text(*query.provider_id, 16'384, true);
  return {};
}

// Which guide channels fit: the provider id when the source has a channel of that id, else the
// name's normal form. `value` is what ?2 binds.
struct FitCondition {
  // Fixed text appended to a WHERE clause in which ?1 is already the source id. The caller's text
  // goes into `value` and is bound, not spliced in here.
  std::string sql;
  std::string value;
  bool by_provider_id = false;
};

Result<FitCondition> choose_condition(Connection& connection, const GuideSuggestionQuery& query) {
  if (query.provider_id) {
    auto exists = guide_db_result(database::query_value<bool>(
        connection, "SELECT EXISTS(SELECT 1 FROM guide_channel WHERE guide_source_id=?1 AND id=?2)",
        {Param{query.guide_source_id}, Param{*query.provider_id}}));
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return FitCondition{"id=?2", *query.provider_id, true};
  }
  // IN tests each channel once, so a channel with two names of the same normal form still counts
  // as one candidate and does not turn the match "ambiguous".
  return FitCondition{
      "id IN(SELECT channel_id FROM guide_channel_name WHERE guide_source_id=?1 AND normalized_name=?2)",
      database::normalize_guide_channel_name(query.name), false};
}

// The provider id is tested first, so its verdict does not depend on the count. By name, 0 gives
// "unmatched", 1 "display-name" and 3 "ambiguous".
std::string match_of(const FitCondition& condition, std::int64_t count) {
  if (condition.by_provider_id) return "provider-id";
  if (count == 0) return "unmatched";
  return count == 1 ? "display-name" : "ambiguous";
}

Result<void> read_fitting_channels(Connection& connection, const GuideSuggestionQuery& query,
                                   const FitCondition& condition, GuideMappingSuggestion& out) {
  const std::vector<Param> params{Param{query.guide_source_id}, Param{condition.value}};
  auto count = guide_db_result(database::query_value<std::int64_t>(
      connection, "SELECT count(*) FROM guide_channel WHERE guide_source_id=?1 AND " + condition.sql, params));
  if (!count) return std::unexpected(count.error());
  out.candidate_count = *count;
  out.match = match_of(condition, *count);
  // The count has no limit but the preview does: 20 fitting channels are a complete preview, 21
  // are not.
  out.preview_complete = *count <= kSuggestionPreviewLimit;
  // The name shown is the one at ordinal 0, even if another name of the channel matched. The order
  // by id makes the cut at the limit repeatable.
  const std::string preview =
      "SELECT id,(SELECT name FROM guide_channel_name n WHERE n.guide_source_id=g.guide_source_id AND "
      "n.channel_id=g.id AND n.ordinal=0) FROM guide_channel g WHERE guide_source_id=?1 AND " +
      condition.sql + " ORDER BY id LIMIT " + std::to_string(kSuggestionPreviewLimit);
  return for_each_guide_row(connection, preview, params, [&](const database::Statement& row) -> Result<void> {
    auto id = guide_db_result(row.column_text(0));
    if (!id) return std::unexpected(id.error());
    auto name = guide_db_result(row.column_text(1));
    if (!name) return std::unexpected(name.error());
    out.candidates_preview.push_back({std::move(*id), std::move(*name)});
    return {};
  });
}

}  // namespace

Result<GuideMappingSuggestion> suggest_guide_mapping(Connection& connection, const GuideSuggestionQuery& query) {
  if (auto valid = check_suggestion_query(query); !valid) return std::unexpected(valid.error());
  auto transaction = begin_guide_transaction(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(transaction.error());
  auto stored = guide_db_result(database::query_row<std::int64_t, std::optional<std::int64_t>>(
      connection, "SELECT revision,published_revision FROM guide_source WHERE id=?1", {Param{query.guide_source_id}}));
  if (!stored) return std::unexpected(stored.error());
  const auto [revision, published] = *stored;
  // The published revision is compared as an optional, so an expected absence matches only a
  // source that has none.
  if (revision != query.expected_source_revision || published != query.expected_published_revision) {
    return fail("guide-stale-revision");
  }
  // These values are already the full answer for a source with nothing published. A stale one, say
  // revision 4 with 3 published, changes only cache_status and keeps zero candidates.
  GuideMappingSuggestion suggestion{revision, published, "unavailable", "unmatched", 0, {}, true, true};
  if (published && *published == revision) {
    suggestion.cache_status = "current";
    auto condition = choose_condition(connection, query);
    if (!condition) return std::unexpected(condition.error());
    if (auto read = read_fitting_channels(connection, query, *condition, suggestion); !read) {
      return std::unexpected(read.error());
    }
  } else if (published) {
    suggestion.cache_status = "stale";  // the stored channels are not those published
  }
  if (auto committed = guide_db_result(transaction->commit()); !committed) return std::unexpected(committed.error());
  return suggestion;
}

}  // namespace zorvex::guide
