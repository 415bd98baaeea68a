/*
 * Answers which channels can stand in for a selected one by narrowing in steps inside one
 * transaction: the arguments and the catalog revision are checked, then come the selected
 * channel's guide mapping, the single programme on air, the channels in the same place, and their
 * pay-per-view flags. A step that cannot decide leads to the default answer, which is the selected
 * channel alone with no validity time, while a failing query returns an error. The order matters,
 * as later steps use what earlier ones found.
 */
#include "playback/equivalent_channels.h"

#include <charconv>
#include <map>

#include "catalog/catalog_projection.h"
#include "catalog/catalog_query_sql.h"
#include "catalog/catalog_sql_functions.h"
#include "database/query_helpers.h"
#include "database/sqlite.h"
#include "playback/equivalent_errors.h"
#include "database/storage_errors.h"

namespace zorvex::playback {
namespace {

using database::Connection;
using database::Param;

using namespace equivalent_errors;

constexpr std::size_t kSourceTextBytes = 16384;

PublicEquivalents default_answer(const PublicQuery& query) {
  return {query.channel_id, query.catalog_revision, std::nullopt, {query.channel_id}};
}

// The guide channel the selected channel is mapped to, when the channel and its guide qualify.
database::SqlResult<std::optional<std::pair<std::string, std::string>>> selected_guide_channel(
    Connection& c, const std::string& channel_id, std::int64_t now_ms) {
  // The age window is inclusive: 172800000 ms is 48 hours back and 300000 ms is 5 minutes ahead. A
  // NULL updated_ms makes BETWEEN yield NULL, so that source does not qualify.
  auto row = database::query_row<std::string, std::string>(
      c,
      "SELECT m.guide_source_id,m.xmltv_channel_id FROM channel c "
      "JOIN guide_mapping m ON m.app_channel_id=c.id AND m.catalog_source_id=c.source_id "
      "JOIN guide_source s ON s.id=m.guide_source_id AND s.published_revision=s.revision "
      "WHERE c.id=?1 AND c.country IS NOT NULL AND c.country<>'' "
      "AND NOT EXISTS(SELECT 1 FROM removed WHERE id=c.id) "
      "AND s.updated_ms BETWEEN ?2-172800000 AND ?2+300000",
      {Param(std::string_view(channel_id)), Param(now_ms)});
  // No row is an ordinary answer here and has to be told apart before the general error return.
  if (!row && row.error().kind == database::SqliteFailure::Kind::NoRow) return std::nullopt;
  if (!row) return std::unexpected(row.error());
  return std::optional(std::pair(std::move(std::get<0>(*row)), std::move(std::get<1>(*row))));
}

// The stop time of the one programme on air, or none when there is no programme or more than one.
database::SqlResult<std::optional<std::int64_t>> single_programme_stop(Connection& c, const std::string& source,
                                                                       const std::string& channel, std::int64_t now_ms) {
  // The interval is half open: a programme that stops exactly at now is over and one that starts
  // at now is on, so back-to-back programmes count once. The aggregate gives a row even when
  // nothing matches; min is then NULL, hence the optional.
  auto row = database::query_row<std::int64_t, std::optional<std::int64_t>>(
      c,
      "SELECT count(*),min(stop_ms) FROM guide_program "
      "WHERE guide_source_id=?1 AND channel_id=?2 AND start_ms<=?3 AND stop_ms>?3",
      {Param(std::string_view(source)), Param(std::string_view(channel)), Param(now_ms)});
  if (!row) return std::unexpected(row.error());
  // With a count of one, min is that programme's own stop time.
  if (std::get<0>(*row) != 1) return std::nullopt;
  return std::get<1>(*row);
}

database::SqlResult<std::vector<std::string>> candidate_ids(Connection& c, const std::string& channel_id,
                                                            const std::string& source, const std::string& xmltv) {
  // The self-join also finds the selected channel, and sorting it first keeps LIMIT 16 from
  // cutting it off. Country is compared with =, so a NULL matches nothing, while IS lets two
  // channels without a region or state agree.
  auto statement = c.prepare(
      "SELECT other.id FROM channel selected JOIN channel other "
      "ON other.country=selected.country AND other.region IS selected.region AND other.state IS selected.state "
      "JOIN guide_mapping m ON m.app_channel_id=other.id AND m.catalog_source_id=other.source_id "
      "WHERE selected.id=?1 AND m.guide_source_id=?2 AND m.xmltv_channel_id=?3 "
      "AND NOT EXISTS(SELECT 1 FROM removed WHERE id=other.id) "
      "ORDER BY (other.id=?1) DESC,other.id LIMIT 16");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all({Param(std::string_view(channel_id)), Param(std::string_view(source)),
                                        Param(std::string_view(xmltv))});
      !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<std::string> ids;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    auto id = statement->column_text(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
}

// Each listed channel's pay-per-view flag by its exact endpoint group, or none when the catalog
// projection cannot tell (missing, computed by another version, or not one row per channel).
Result<std::optional<std::map<std::string, bool>>> read_ppv_flags(Connection& c, const std::vector<std::string>& ids) {
  using Flags = std::optional<std::map<std::string, bool>>;
  // Preparing a query on a missing table is an error in SQLite, so the tables are counted first
  // and a gap becomes no flags.
  auto tables = database::query_value<bool>(
      c,
      "SELECT count(*)=7 FROM sqlite_schema WHERE type='table' AND name IN ('catalog_endpoint_projection_v1',"
      "'catalog_projection','catalog_projection_meta','channel_category_override','favorite','removed','guide_mapping')");
  if (!tables) return storage(tables.error());
  if (!*tables) return Flags();
  auto current = catalog::catalog_projection_current(c);
  // A projection without its meta row was never built: as unavailable as a missing table.
  if (!current && current.error().kind == database::SqliteFailure::Kind::NoRow) return Flags();
  if (!current) return database::storage_failure(current.error());
  if (!*current) return Flags();
  // Equal counts do not prove that the ids match; the loop below still checks that a listed
  // channel has its row.
  auto complete = database::query_value<bool>(
      c,
      "SELECT (SELECT count(*) FROM channel)=(SELECT count(*) FROM catalog_endpoint_projection_v1) "
      "AND (SELECT count(*) FROM channel)=(SELECT count(*) FROM catalog_projection)");
  if (!complete) return storage(complete.error());
  if (!*complete) return Flags();
  // SQLite resolves function names when it compiles a statement, so registration comes before
  // prepare.
  if (auto registered = catalog::register_ppv_functions(c); !registered) return std::unexpected(registered.error());
  auto statement = c.prepare("SELECT " + catalog::endpoint_group_ppv_sql("c") +
                             " FROM channel c JOIN catalog_endpoint_projection_v1 ep ON ep.channel_id=c.id WHERE c.id=?1");
  if (!statement) return storage(statement.error());
  std::map<std::string, bool> flags;
  for (const std::string& id : ids) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    if (auto reset = statement->reset(); !reset) return storage(reset.error());
    if (auto bound = statement->bind_all({Param(std::string_view(id))}); !bound) return storage(bound.error());
    auto row = statement->step();
    if (!row) return storage(row.error());
    if (!*row) return Flags();  // a listed channel without its projection row
    auto flag = statement->column_bool(0);
    if (!flag) return storage(flag.error());
    flags[id] = *flag;
  }
  // Reached only when each id got an entry, which is what lets the caller use at() without a
  // throw.
  return Flags(std::move(flags));
}

}  // namespace

Result<void> validate_source_text(std::string_view text) {
  if (text.empty() || text.size() > kSourceTextBytes) return fail(std::string(kInvalid));
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // Bytes from 0x80 up pass this test, so other UTF-8 text is accepted; C2 A0, the no-break
    // space, passes the next one too.
    if (byte < 0x20 || byte == 0x7F) return fail(std::string(kInvalid));
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
      return fail(std::string(kInvalid));
    }
  }
  return {};
}

Result<std::uint64_t> parse_canonical_revision(std::string_view text) {
  std::int64_t value = 0;
  // from_chars takes no plus sign or leading space, and reports empty text and values above
  // 9223372036854775807 as errors.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Formatting the value back catches what parses but is not canonical: "00" and "-0" both give
  // "0", which differs from the text.
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || std::to_string(value) != text) {
    return fail(std::string(kInvalid));
  }
  return static_cast<std::uint64_t>(value);
}

Result<PublicEquivalents> find_equivalent_live_channels(Connection& c, const PublicQuery& query, std::int64_t now_ms) {
  if (auto valid = validate_source_text(query.channel_id); !valid) return std::unexpected(valid.error());
  auto revision = parse_canonical_revision(query.catalog_revision);
  if (!revision) return std::unexpected(revision.error());
  // One deferred read transaction, always rolled back: every read sees one state of the catalog.
  auto transaction = database::Transaction::begin(c, "BEGIN DEFERRED");
  if (!transaction) return storage(transaction.error());
  auto stored = database::query_value<std::int64_t>(c, "SELECT catalog_revision FROM metadata WHERE singleton=1");
  if (!stored) return storage(stored.error());
  // The sign is tested first, since a negative value would turn into a huge one in the cast.
  if (*stored < 0 || static_cast<std::uint64_t>(*stored) != *revision) return fail(std::string(kStale));

  PublicEquivalents answer = default_answer(query);
  auto guide = selected_guide_channel(c, query.channel_id, now_ms);
  if (!guide) return storage(guide.error());
  if (!*guide) return answer;
  // These are references into guide, which has to outlive their use.
  const auto& [source, xmltv] = **guide;
  auto stop = single_programme_stop(c, source, xmltv, now_ms);
  if (!stop) return storage(stop.error());
  if (!*stop) return answer;
  auto ids = candidate_ids(c, query.channel_id, source, xmltv);
  if (!ids) return storage(ids.error());
  auto flags = read_ppv_flags(c, *ids);
  if (!flags) return std::unexpected(flags.error());
  if (!*flags) return answer;
  const auto selected = (*flags)->find(query.channel_id);
  if (selected == (*flags)->end()) return answer;
  // The default entry goes because ids already starts with the selected channel.
  answer.candidates.clear();
  for (const std::string& id : *ids) {
    // The cap of 16 was applied before this comparison, so the result can be shorter even when
    // more channels would agree.
    if ((*flags)->at(id) == selected->second) answer.candidates.push_back(id);
  }
  answer.valid_until_ms = **stop;
  return answer;
}

}  // namespace zorvex::playback
