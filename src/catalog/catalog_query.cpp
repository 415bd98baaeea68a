/*
 * Answers a catalogue page request from SQLite: it checks the request, builds the SQL, orders the
 * matching channels by a byte sort key and returns one page of rows with a cursor to the next.
 * run_catalog_query prepares the connection and passes a context to build_catalog_query, which
 * reads inside one transaction. With a cache, positions are looked up in an in-memory list of ids
 * and keys; without one, SQL computes them over the same key. On the cache path a grouped query is
 * split into ungrouped rows and groups formed in memory, then merged. Revisions and a hashed query
 * identity tie a cursor to the state it came from.
 */
#include "catalog/catalog_query.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <tuple>
#include <unordered_map>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <span>

#include "catalog/catalog_endpoint_projection.h"
#include "catalog/catalog_group_state.h"
#include "catalog/catalog_projection.h"
#include "catalog/catalog_query_sql.h"
#include "catalog/catalog_sql_functions.h"
#include "catalog/channel_check.h"
#include "catalog/embedded_documents.h"
#include "catalog/geography_filter.h"
#include "catalog/sports_guide_match.h"
#include "catalog/text_folding.h"
#include "common/hex.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "database/query_helpers.h"
#include "database/sql_hooks.h"
#include "database/storage_errors.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using database::SqlResult;

const std::string kDatabaseFailed = "catalog-query-database-failed";
constexpr std::size_t kMaxRequestIdBytes = 256;
// SQLite reads a negative cache_size as KiB, so 131072 gives 128 MiB. The setting belongs to the
// connection and outlasts the query that made it.
constexpr const char* kReadPragmas = "PRAGMA cache_size=-131072;";

// SQLite failures pass through here on their way out, so callers see this module's own error code
// instead of one per statement.
template <class T>
Result<T> mapped(SqlResult<T> result) {
  return database::map_sqlite_failed(std::move(result), kDatabaseFailed);
}

// An empty callback means the query cannot be cancelled. The loops below call this between rows,
// so the callback should be cheap.
Result<void> check_cancelled(const CancelCheck& cancelled) {
  if (cancelled && cancelled()) return fail("catalog-query-cancelled");
  return {};
}

// A sort key column: the bytes of a BLOB (or of a text, which a concatenation may give).
Result<std::string> sort_key_of(const database::Statement& statement, int column) {
  auto value = mapped(statement.column_value(column));
  if (!value) return std::unexpected(value.error());
  if (const auto* blob = std::get_if<database::Blob>(&*value)) {
    return std::string(blob->bytes.begin(), blob->bytes.end());
  }
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  // A NULL key becomes the empty string, which sorts before all other keys. Numbers are refused
  // below, because their bytes would not follow the order SQLite gave them.
  if (std::holds_alternative<std::nullptr_t>(*value)) return std::string();
  return fail(kDatabaseFailed, "sort key of an unexpected type");
}

// Keys go back into SQL as BLOBs because SQLite compares by storage class before content: a TEXT
// parameter would rank below every BLOB key whatever its bytes, and the < and <= counts would come
// out wrong.
database::Blob as_blob(std::string_view bytes) {
  return database::Blob{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// Gives the text form of a sort key in a page cursor; cursor_start turns it back into bytes. The
// bytes 0x01 0x41 become "0141".
std::string hex_of(std::string_view bytes) {
  return lower_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The revisions and version read once by check_projection. The caller's expectations, the query
// identity, the cache key and the returned page all use these same values, so they cannot disagree
// within a request.
struct StoredRevisions {
  std::int64_t catalog = 0;
  std::int64_t view = 0;
  std::string query_version;
};

// Pages are read from the projection, so it must describe the channel table as this program
// computes it; one left by another version or an unfinished write is refused as stale.
Result<StoredRevisions> check_projection(Connection& c, bool grouping, std::string_view current_version) {
  auto version = mapped(database::read_user_version(c));
  if (!version) return std::unexpected(version.error());
  // From schema version 12 on, a missing endpoint projection counts as stale; an older database
  // may lack it and is then queried without grouping.
  if (*version >= 12 && !grouping) return fail("catalog-query-projection-stale");
  if (grouping) {
    // Comparing the two counts shows that no channel lacks its endpoint key row. The grouping code
    // relies on this: a channel without one would be missing from the shared groups.
    auto counts_match = mapped(database::query_value<bool>(
        c, "SELECT (SELECT count(*) FROM channel)=(SELECT count(*) FROM catalog_endpoint_projection_v1)"));
    if (!counts_match) return std::unexpected(counts_match.error());
    if (!*counts_match) return fail("catalog-query-projection-stale");
  }
  auto row = mapped(database::query_row<std::int64_t, std::int64_t, std::string>(
      c, "SELECT m.catalog_revision,p.view_revision,p.query_version FROM metadata m CROSS JOIN "
         "catalog_projection_meta p WHERE m.singleton=1 AND p.singleton=1"));
  if (!row) return std::unexpected(row.error());
  auto [catalog, view, stored] = std::move(*row);
  // A negative revision is treated like a version mismatch: the projection is refused, not
  // repaired, since this code only reads.
  if (catalog < 0 || view < 0 || stored != current_version) return fail("catalog-query-projection-stale");
  return StoredRevisions{catalog, view, std::move(stored)};
}

// Compares a revision the caller saw earlier with the stored one. An absent expectation passes;
// "41" against a stored 42 fails with the caller's stale code, while text that does not parse
// keeps the parser's own error, so the two cases can be told apart.
Result<void> check_expected(const std::optional<std::string>& expected, std::int64_t stored,
                            std::string_view stale_code) {
  if (!expected) return {};
  auto parsed = parse_catalog_revision(*expected);
  if (!parsed) return std::unexpected(parsed.error());
  if (*parsed != stored) return fail(std::string(stale_code));
  return {};
}

// Tells whether a channel is marked slow at present. The answer shapes the SQL and is part of the
// query identity, so a cursor made before the first slow mark appeared no longer fits after it. A
// missing table counts as no slow channels.
Result<bool> slow_present(Connection& c) {
  auto exists = mapped(database::table_exists(c, "channel_speed_v1"));
  if (!exists || !*exists) return exists;
  return mapped(database::query_value<bool>(c, "SELECT EXISTS(SELECT 1 FROM channel_speed_v1 WHERE slow=1)"));
}

// The channels the checks mark as not responding; none while no check was ever recorded.
Result<std::string> unresponsive_predicate(Connection& c) {
  auto checked = channel_check_table_exists(c);
  if (!checked) return std::unexpected(checked.error());
  // The literal 0 is a predicate that is false for every row, so the filter gives an empty list
  // and not an SQL error about a missing table.
  if (!*checked) return std::string("0");
  return not_responding_predicate_sql(c, "p.channel_id");
}

// The guide revision a sports page is read at: 0 while the guide has no programme table.
Result<std::int64_t> guide_revision_of(Connection& c) {
  auto exists = sports_table_exists(c, "guide_program");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return 0;
  auto revision = mapped(database::query_value<std::int64_t>(c, "SELECT revision FROM guide_meta WHERE singleton=1"));
  if (!revision) return std::unexpected(revision.error());
  // A negative revision fails outright, unlike the missing table, which is an ordinary state and
  // reads as 0.
  if (*revision < 0) return fail("catalog-query-invalid-guide-revision");
  return *revision;
}

// The JSON array of the channels a guide match found, in no particular order.
std::string channel_ids_json(const std::unordered_set<std::string>& ids) {
  // The ids come from a hash set, so the text may differ between runs for the same set. It serves
  // as a membership list in the SQL; the query identity hashes the guide revision in its place,
  // which keeps the identity stable.
  json::Writer writer;
  writer.raw('[');
  bool first = true;
  for (const auto& id : ids) {
    if (!first) writer.raw(',');
    first = false;
    writer.string(id);
  }
  writer.raw(']');
  return writer.take();
}

// The query identity: every input that changes which rows come in which order, hashed.
std::string query_key(const CatalogQueryContext& context, bool grouping, const StoredRevisions& stored, bool slow,
                      std::int64_t guide_revision) {
  // The identity is a JSON array read by position. An absent part is written as null and not
  // skipped, so later parts keep their places, and JSON quoting keeps neighbouring texts apart:
  // "ab","c" and "a","bc" serialise differently. Adding, dropping or reordering a part changes
  // every key, which makes existing cursors stale.
  const auto& q = context.query;
  boost::json::array identity;
  identity.emplace_back(1);
  identity.emplace_back(boost::json::array{"sports-v4", guide_revision});
  if (context.sports) {
    identity.emplace_back(sports_filter_value(context.sports->scope));
  } else {
    identity.emplace_back(nullptr);
  }
  // Hashing the vocabulary itself means that a changed word list yields a new key, even when no
  // revision in the database has moved.
  identity.emplace_back(boost::json::string(sports_vocabulary_text()));
  if (grouping) {
    identity.emplace_back(boost::json::string(kEndpointPolicyTag));
  } else {
    identity.emplace_back(nullptr);
  }
  identity.emplace_back(boost::json::string(stored.query_version));
  identity.emplace_back(boost::json::string(context.normalized_text));
  identity.emplace_back(boost::json::string(q.query));
  identity.emplace_back(boost::json::string(context.word_form));
  identity.emplace_back(boost::json::string(filter_name(q.filter)));
  // An absent history gives null and an empty one gives [], so the two get different keys. The ids
  // are hashed in the order given; the same ids in another order are another query.
  if (q.history_ids) {
    boost::json::array ids;
    for (const auto& id : *q.history_ids) ids.emplace_back(boost::json::string(id));
    identity.emplace_back(std::move(ids));
  } else {
    identity.emplace_back(nullptr);
  }
  boost::json::object geography;
  for (const auto& [key, value] : q.geography) geography[key] = value;
  identity.emplace_back(std::move(geography));
  identity.emplace_back(boost::json::string(sort_name(q.sort)));
  identity.emplace_back(boost::json::array{q.favorites_first, q.favorites_only});
  identity.emplace_back(slow);
  // The view revision is hashed here, while the catalogue revision is not; cursor_start compares
  // that one on its own.
  identity.emplace_back(stored.view);
  const auto digest = sha256(boost::json::serialize(identity));
  return lower_hex(digest);
}

// A miss is a successful result holding a null pointer; an error means that the slot could not be
// locked. The shared pointer keeps the list alive after the lock is released, even when another
// query replaces the slot meanwhile.
Result<std::shared_ptr<const OrderedResult>> cached_result(CatalogQueryCache& cache, const std::string& key) {
  auto slot = cache.slot.lock();
  if (!slot) return std::unexpected(slot.error());
  if ((*slot)->key == key) return (*slot)->result;
  return std::shared_ptr<const OrderedResult>();
}

// The SQL parts of one statement, kept apart so that counting, listing, locating and windowing can
// each put their own SELECT, extra conditions and limits around the same rows. The values for its
// placeholders stay in pieces.params, and parameters of added clauses must follow them.
struct Assembled {
  QueryPieces pieces;
  std::string with;  // the WITH prefix
  std::string from;
  std::string where;
};

// Lets a reader fetch all its columns first and test them once. Later failures are dropped, so the
// error reported is that of the earliest column passed in.
template <class T>
void keep_first_failure(const Result<T>& value, std::optional<Error>& failure) {
  if (!value && !failure) failure = value.error();
}

// One exact endpoint group as the member scan forms it.
struct GroupKey {
  // Members belong together when all five fields are equal, and two absent values count as equal.
  // Two channels on one endpoint key, one of them a favourite, therefore form two groups, and so
  // do two with different custom categories.
  std::string endpoint_key;
  bool preferred = false;
  std::optional<std::string> custom_category;
  std::optional<std::string> guide_source;
  std::optional<std::string> guide_channel;
  bool operator==(const GroupKey&) const = default;
};

// Must use the same fields as the equality above. An absent text adds 0 to the hash, which may
// collide with other values; that costs time but not correctness, since equality still tells them
// apart.
struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const {
    std::size_t hash = std::hash<std::string_view>{}(key.endpoint_key) ^ (key.preferred ? 0x9e3779b97f4a7c15U : 0U);
    for (const auto* text : {&key.custom_category, &key.guide_source, &key.guide_channel}) {
      hash = hash * 31 + (*text ? std::hash<std::string_view>{}(**text) : 0U);
    }
    return hash;
  }
};

// What one group's members say: the group's pay-per-view flag, its first member (smallest
// ordinal, then id) with that member's sort key, and whether and at which best football rank a
// member passes the predicates, for either value of the group's flag.
struct GroupState {
  // True once one member is pay-per-view, whether or not that member passes the filters. It is
  // settled only after the last member has been read, which is why best_rank keeps an answer for
  // both outcomes.
  bool ppv = false;
  std::int64_t first_ordinal = 0;
  std::string first_id;
  std::optional<std::string> first_sort;  // none: the first member has no projection row
  // Index 0 is the answer if the group turns out free, index 1 if it turns out pay-per-view. A
  // member that passes only the free test sets slot 0; should a later member raise the flag, slot
  // 1 is consulted and that match no longer counts.
  std::array<std::optional<std::string>, 2> best_rank;  // set once a member matches; by flag
};

// A nullable text column.
Result<std::optional<std::string>> optional_text(const database::Statement& s, int column) {
  return mapped(database::ColumnReader<std::optional<std::string>>::read(s, column));
}

// Endpoint keys that more than one keyed channel holds (read from the key index alone). Every
// other keyed channel is an exact group of its own: it is listed, under its own sort key, exactly
// when its own row passes the ungrouped predicates, whose pay-per-view test then is the group's.
// Every channel has its key row: the projection check compares the counts, and the rows refer to
// their channels.
constexpr std::string_view kSharedEndpointKeys =
    "SELECT endpoint_key FROM catalog_endpoint_projection_v1 GROUP BY endpoint_key HAVING count(*)>1";

// The groups of the shared endpoint keys in one pass over their members, grouped here: the same
// rows and keys as the grouped statement (which the uncached path runs) gives for them, without
// materialising the members and joining them back three times.
Result<std::shared_ptr<const OrderedResult>> collect_shared_groups(Connection& c, const Assembled& q,
                                                                   std::string_view shared_keys,
                                                                   const CancelCheck& cancelled) {
  // Needs a grouped query: members is dereferenced without a test, and both paths that lead here
  // check it first.
  const MemberTests& m = *q.pieces.members;
  const bool ranked = !m.football_rank.empty();
  // A member without a projection row passes nothing; a test is true exactly when WHERE would take it.
  const auto with_projection = [](const std::string& expression, std::string_view otherwise) {
    return "CASE WHEN p.rowid IS NULL THEN " + std::string(otherwise) + " ELSE (" + expression + ") END";
  };
  // A test that evaluates to NULL becomes 0, just as WHERE drops a row whose condition is NULL.
  // Without this the boolean columns could hold NULL.
  const auto truth = [](const std::string& test) { return "CASE WHEN " + test + " THEN 1 ELSE 0 END"; };
  // The columns are read by number below: 0 id, 1 endpoint key, 2 ordinal, 3 favourite, 4 to 6 the
  // other group fields, 7 the member's pay-per-view flag, 8 to 10 the filter tests, 11 sort key,
  // 12 football rank, 13 whether a projection row exists. The left joins keep members without an
  // override, guide mapping or projection, because they still influence their group; removed
  // channels are left out and influence nothing.
  auto statement = mapped(c.prepare(
      "SELECT mk.channel_id,mk.endpoint_key,c.ordinal,EXISTS(SELECT 1 FROM favorite f WHERE f.id=c.id),mo.category,"
      "mg.guide_source_id,mg.xmltv_channel_id,(zorv_ppv(c.name,c.category) OR zorv_ppv('',mo.category))," +
      truth(with_projection(m.predicates, "0")) + "," + truth(with_projection(m.ppv_when_free, "0")) + "," +
      truth(with_projection(m.ppv_when_paid, "0")) +
      "," + with_projection(m.sort, "NULL") + "," + (ranked ? with_projection(m.football_rank, "NULL") : "NULL") +
      ",p.rowid IS NOT NULL" +
      " FROM catalog_endpoint_projection_v1 mk JOIN channel c ON c.id=mk.channel_id LEFT JOIN "
      "channel_category_override mo ON mo.channel_id=c.id LEFT JOIN guide_mapping mg ON "
      "mg.catalog_source_id=c.source_id AND mg.app_channel_id=c.id LEFT JOIN catalog_projection p ON "
      "p.channel_id=c.id WHERE NOT EXISTS(SELECT 1 FROM removed r WHERE r.id=c.id) AND mk.endpoint_key IN(" +
      std::string(shared_keys) + ")"));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = mapped(statement->bind_all(as_params(q.pieces.params))); !bound) {
    return std::unexpected(bound.error());
  }
  // Rows arrive in no promised order, so groups build up in a map and nothing is decided until the
  // scan ends. Memory grows with the number of groups, not of members.
  std::unordered_map<GroupKey, GroupState, GroupKeyHash> groups;
  while (true) {
    auto more = mapped(statement->step());
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto checked = check_cancelled(cancelled); !checked) return std::unexpected(checked.error());
    const auto& s = *statement;
    auto id = mapped(s.column_text(0));
    auto endpoint = sort_key_of(s, 1);
    auto ordinal = mapped(s.column_int(2));
    auto preferred = mapped(s.column_bool(3));
    auto category = optional_text(s, 4);
    auto source = optional_text(s, 5);
    auto channel = optional_text(s, 6);
    auto member_ppv = mapped(s.column_bool(7));
    auto passes = mapped(s.column_bool(8));
    auto when_free = mapped(s.column_bool(9));
    auto when_paid = mapped(s.column_bool(10));
    std::optional<Error> failure;
    keep_first_failure(id, failure);
    keep_first_failure(endpoint, failure);
    keep_first_failure(ordinal, failure);
    keep_first_failure(preferred, failure);
    keep_first_failure(category, failure);
    keep_first_failure(source, failure);
    keep_first_failure(channel, failure);
    keep_first_failure(member_ppv, failure);
    keep_first_failure(passes, failure);
    keep_first_failure(when_free, failure);
    keep_first_failure(when_paid, failure);
    if (failure) return std::unexpected(std::move(*failure));
    auto [at, added] = groups.try_emplace(GroupKey{std::move(*endpoint), *preferred, std::move(*category),
                                                   std::move(*source), std::move(*channel)});
    GroupState& group = at->second;
    // The flag and the first member are updated before the filter test further down, because a
    // member that fails the filters still counts for both. Moving the test up would change which
    // channel stands for the group and where it sorts.
    group.ppv = group.ppv || *member_ppv;
    auto has_projection = mapped(s.column_bool(13));
    if (!has_projection) return std::unexpected(has_projection.error());
    // A new group must take its first row unconditionally: its default ordinal of 0 and empty id
    // would otherwise win against ordinary members. After that the smaller ordinal wins and the id
    // breaks ties, so (3,"b") gives way to (3,"a") but not to (4,"a").
    if (added || std::tie(*ordinal, *id) < std::tie(group.first_ordinal, group.first_id)) {
      group.first_ordinal = *ordinal;
      group.first_id = std::move(*id);
      // Clears the key of the member just displaced. If the new first member has no projection row
      // the key stays unset, and the group is then left out of the result.
      group.first_sort.reset();
      if (*has_projection) {
        auto sort = sort_key_of(s, 11);
        if (!sort) return std::unexpected(sort.error());
        group.first_sort = std::move(*sort);
      }
    }
    if (!*passes) continue;
    // Without ranking the rank stays empty, yet storing it still marks the group as matched: the
    // slot holds an empty string instead of nothing, and the final key is the sort key alone.
    std::string rank;
    if (ranked) {
      auto read = sort_key_of(s, 12);
      if (!read) return std::unexpected(read.error());
      rank = std::move(*read);
    }
    const std::array<bool, 2> matches{*when_free, *when_paid};
    for (std::size_t flag = 0; flag < 2; ++flag) {
      auto& best = group.best_rank[flag];
      // Keeps the smallest rank by bytes among the members that pass, separately for either flag
      // value. With ranks 2 and 1 seen in that order, the 1 replaces the 2.
      if (matches[flag] && (!best || rank < *best)) best = rank;
    }
  }
  std::vector<std::string> keys;
  std::vector<std::string> ids;
  for (auto& [key, group] : groups) {
    // Now that the flag is final, one of the two answers is picked. A group is listed when a
    // member matched under that flag and its first member has a sort key; the matching member and
    // the first one need not be the same.
    const auto& rank = group.best_rank[group.ppv ? 1 : 0];
    if (!rank || !group.first_sort) continue;
    // The rank goes in front of the first member's sort key, so better ranks come first and rows
    // of equal rank fall back to the chosen sort. The listed id is that of the first member, not
    // of the one that matched.
    keys.push_back(*rank + *group.first_sort);
    ids.push_back(std::move(group.first_id));
  }
  if (static_cast<std::int64_t>(keys.size()) > kMaxCatalogQueryRows) return fail("catalog-query-count-limit");
  // The keys are distinct, so their byte order alone is the statement's ORDER BY.
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::string compares its characters as unsigned bytes, the way SQLite compares BLOBs, so this
  // order agrees with rows sorted by a statement. Sorting indexes leaves the keys and ids in step
  // without moving the strings about.
  std::sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  auto result = std::make_shared<OrderedResult>();
  result->ids.reserve(order.size());
  result->sort_keys.reserve(order.size());
  for (const std::size_t i : order) {
    result->sort_keys.push_back(std::move(keys[i]));
    result->ids.push_back(std::move(ids[i]));
  }
  return result;
}

// The rows of an ungrouped statement in its order, at most `limit` of them when given.
Result<std::shared_ptr<OrderedResult>> ordered_rows(Connection& c, const Assembled& q,
                                                    std::optional<std::size_t> limit, const CancelCheck& cancelled) {
  QueryParams params = q.pieces.params;
  // LIMIT is the last placeholder in the text, so its value must be appended after the query's
  // own.
  if (limit) params.emplace_back(static_cast<std::int64_t>(*limit));
  auto statement = mapped(c.prepare(q.with + "SELECT p.channel_id," + q.pieces.sort + " FROM " + q.from +
                                    " WHERE " + q.where + " ORDER BY " + q.pieces.sort + (limit ? " LIMIT ?" : "")));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = mapped(statement->bind_all(as_params(params))); !bound) return std::unexpected(bound.error());
  auto result = std::make_shared<OrderedResult>();
  while (true) {
    auto row = mapped(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Tested before a row is added: exactly kMaxCatalogQueryRows rows are accepted, and the next
    // one fails the query instead of cutting the list short.
    if (static_cast<std::int64_t>(result->ids.size()) >= kMaxCatalogQueryRows) {
      return fail("catalog-query-count-limit");
    }
    if (auto checked = check_cancelled(cancelled); !checked) return std::unexpected(checked.error());
    auto id = mapped(statement->column_text(0));
    if (!id) return std::unexpected(id.error());
    auto key = sort_key_of(*statement, 1);
    if (!key) return std::unexpected(key.error());
    result->ids.push_back(std::move(*id));
    result->sort_keys.push_back(std::move(*key));
  }
  return result;
}

// The first `limit` entries of two ordered results in one order (the keys are distinct).
std::shared_ptr<OrderedResult> merged(const OrderedResult& a, const OrderedResult& b, std::size_t limit) {
  // A plain two-way merge that needs both inputs in ascending key order. Keys [1,4] and [2,3] with
  // a limit of 3 give 1, 2, 3. When one side runs out the other supplies the rest, and a limit
  // beyond the total simply returns everything.
  auto out = std::make_shared<OrderedResult>();
  std::size_t i = 0;
  std::size_t j = 0;
  while (out->ids.size() < limit && (i < a.ids.size() || j < b.ids.size())) {
    const bool from_a = j == b.ids.size() || (i < a.ids.size() && a.sort_keys[i] < b.sort_keys[j]);
    const OrderedResult& from = from_a ? a : b;
    std::size_t& at = from_a ? i : j;
    out->ids.push_back(from.ids[at]);
    out->sort_keys.push_back(from.sort_keys[at]);
    ++at;
  }
  return out;
}

// The pieces are moved in first and the texts are then taken from the moved copy, so the argument
// must not be used after the first line.
Assembled assembled(QueryPieces pieces) {
  Assembled q{std::move(pieces), {}, {}, {}};
  q.with = q.pieces.with_prefix;
  q.from = q.pieces.from;
  q.where = q.pieces.where();
  return q;
}

// A grouped query split in two: the channels alone on their endpoint key, by the ungrouped
// statement over the sort index, and the groups of the shared keys, formed here.
struct SplitQuery {
  // The two halves must neither overlap nor leave a gap: a channel in both would be listed twice
  // and counted twice, since the merge does not remove duplicates.
  Assembled alone;
  std::shared_ptr<const OrderedResult> shared;
};

// The keys to form groups for when the projection rows carry their group state: the keys of the
// rows that share theirs, or whose state is not known.
constexpr std::string_view kStatedSharedKeys =
    "SELECT k.endpoint_key FROM catalog_group_state_v1 g JOIN catalog_projection sp ON sp.rowid=g.rowid JOIN "
    "catalog_endpoint_projection_v1 k ON k.channel_id=sp.channel_id WHERE g.state=2 UNION SELECT k.endpoint_key "
    "FROM catalog_group_state_v1 g JOIN catalog_projection sp ON sp.rowid=g.rowid JOIN "
    "catalog_endpoint_projection_v1 k ON k.channel_id=sp.channel_id WHERE g.state IS NULL";

// Whether SQL text reads the channel row (alias c).
bool reads_channel_row(std::string_view sql) {
  // Looks for "c." where the character before it cannot belong to a longer name: "(c.name" counts,
  // while the "c." inside "src.id" does not. Text at the very start counts as preceded by a space.
  // A match inside a string literal would also count, which merely adds a join.
  for (auto at = sql.find("c."); at != std::string_view::npos; at = sql.find("c.", at + 1)) {
    const char before = at == 0 ? ' ' : sql[at - 1];
    if (!std::isalnum(static_cast<unsigned char>(before)) && before != '_') return true;
  }
  return false;
}

// The shape is taken by value because it is altered to describe the ungrouped half; the caller's
// copy must keep describing the grouped query.
Result<SplitQuery> split_grouped(Connection& c, const CatalogPageQuery& query, QueryShape shape,
                                 const Assembled& grouped, const CancelCheck& cancelled) {
  auto stated = group_state_current(c);
  if (!stated) return std::unexpected(stated.error());
  // The key list must be the complement of the predicate added further down. With current group
  // states, rows in state 2 or NULL supply the keys here, and "g.state<2" keeps them out of the
  // other half, as a comparison with NULL is not true. Without them, both sides use the same list
  // of shared keys.
  auto shared = collect_shared_groups(c, grouped, *stated ? kStatedSharedKeys : kSharedEndpointKeys, cancelled);
  if (!shared) return std::unexpected(shared.error());
  // Switching grouping off makes build_query_pieces produce the plain per-channel statement, which
  // suffices for a channel that is a group of its own.
  shape.grouping_available = false;
  // The stored state also answers the pay-per-view test: 1 stands for yes, so the test needs no
  // read of the channel row.
  if (*stated) shape.own_ppv = "g.state=1";
  QueryPieces pieces = build_query_pieces(query, shape);
  if (*stated) {
    // A known state of 0 or 1 also says that the channel row exists; it is joined only when read.
    // The state is looked up per projection row, never walked by its own index: that would read
    // every projection row by rowid and sort them all for a page.
    pieces.predicates.push_back("g.state<2");
    // The condition and the sort expression are the only parts that could need the channel row, as
    // the statement selects nothing else but the projection's channel id. Both are examined after
    // the state predicate has been added.
    const bool channel = reads_channel_row(pieces.where()) || reads_channel_row(pieces.sort);
    pieces.from = std::string("catalog_projection p CROSS JOIN catalog_group_state_v1 g ON g.rowid=p.rowid") +
                  (channel ? " JOIN channel c ON c.id=p.channel_id" : "");
  } else {
    pieces.predicates.push_back(
        "p.channel_id NOT IN(SELECT e.channel_id FROM catalog_endpoint_projection_v1 e WHERE e.endpoint_key IN(" +
        std::string(kSharedEndpointKeys) + "))");
  }
  return SplitQuery{assembled(std::move(pieces)), std::move(*shared)};
}

// The whole ordered result, as the cache keeps it.
Result<std::shared_ptr<const OrderedResult>> collect_ordered(Connection& c, const CatalogPageQuery& query,
                                                             const QueryShape& shape, const Assembled& q,
                                                             const CancelCheck& cancelled) {
  // An ungrouped query has no member tests and runs as it is. A grouped one is split, and both
  // halves are collected in full.
  if (!q.pieces.members) return ordered_rows(c, q, std::nullopt, cancelled);
  auto split = split_grouped(c, query, shape, q, cancelled);
  if (!split) return std::unexpected(split.error());
  auto alone = ordered_rows(c, split->alone, std::nullopt, cancelled);
  if (!alone) return std::unexpected(alone.error());
  // Each half has passed the limit by itself, but their sum may still exceed it.
  if (static_cast<std::int64_t>((*alone)->ids.size() + split->shared->ids.size()) > kMaxCatalogQueryRows) {
    return fail("catalog-query-count-limit");
  }
  return merged(**alone, *split->shared, (*alone)->ids.size() + split->shared->ids.size());
}

// Counts the query's rows, optionally narrowed by a clause that starts with " AND ". The extra
// clause stands at the end of the statement, so its values are appended after the query's own.
Result<std::int64_t> count_where(Connection& c, const Assembled& q, std::string_view extra,
                                 const std::vector<database::Value>& extra_params) {
  QueryParams params = q.pieces.params;
  params.insert(params.end(), extra_params.begin(), extra_params.end());
  return mapped(database::query_value<std::int64_t>(
      c, q.with + "SELECT count(*) FROM " + q.from + " WHERE " + q.where + std::string(extra), as_params(params)));
}

// Where a page begins. index is the zero-based position reported to the caller; after_key, when
// set, replaces it as the starting point of an SQL window.
struct Start {
  std::uint64_t index = 0;
  std::optional<std::uint64_t> anchor_index;
  std::optional<std::string> after_key;  // the cursor's sort key bytes: fetch strictly after it
};

Result<Start> anchor_start(Connection& c, const Assembled& q, const OrderedResult* list, std::string anchor) {
  if (q.pieces.grouped) {
    // A grouped list holds one channel per group, so an anchor on another member is first
    // exchanged for its group's representative. Without this the anchor would not be found
    // although its group is listed.
    auto representative = group_representative_of(c, anchor);
    if (!representative) return std::unexpected(representative.error());
    if (*representative) anchor = std::move(**representative);
  }
  std::optional<std::uint64_t> index;
  if (list) {
    const auto found = std::find(list->ids.begin(), list->ids.end(), anchor);
    if (found != list->ids.end()) index = static_cast<std::uint64_t>(found - list->ids.begin());
  } else {
    // Without a list the position is computed in two steps: read the anchor's sort key under the
    // same filters, then count the rows with a smaller key. Seven smaller keys put the anchor at
    // index 7.
    QueryParams params = q.pieces.params;
    params.emplace_back(anchor);
    auto statement = mapped(
        c.prepare(q.with + "SELECT " + q.pieces.sort + " FROM " + q.from + " WHERE " + q.where + " AND p.channel_id=?"));
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = mapped(statement->bind_all(as_params(params))); !bound) return std::unexpected(bound.error());
    auto row = mapped(statement->step());
    if (!row) return std::unexpected(row.error());
    if (*row) {
      auto key = sort_key_of(*statement, 0);
      if (!key) return std::unexpected(key.error());
      auto before = count_where(c, q, " AND " + q.pieces.sort + "<?", {as_blob(*key)});
      if (!before) return std::unexpected(before.error());
      index = static_cast<std::uint64_t>(*before);
    }
  }
  // An anchor that is not in the result is no error: the page starts at the top and carries no
  // anchor index.
  if (!index) return Start{};
  // The page starts one row before the anchor so that its predecessor is shown too: an anchor at 7
  // gives start 6 and anchor index 7. At index 0 there is no earlier row, and the unsigned
  // subtraction would wrap.
  return Start{*index == 0 ? 0 : *index - 1, index, std::nullopt};
}

Result<Start> cursor_start(Connection& c, const CatalogQueryContext& context, const Assembled& q,
                           const OrderedResult* list, const std::string& key, const StoredRevisions& stored) {
  const auto& cursor = *context.query.after;
  const auto& query = context.query;
  const auto stale = [] { return fail("catalog-query-cursor-stale"); };
  // The query key comes first: a cursor made under other filters, another sort or another view
  // revision is stale, whatever the rest of it says.
  if (cursor.schema_version != 1 || cursor.query_key != key) return stale();
  auto catalog = parse_catalog_revision(cursor.catalog_revision);
  if (!catalog) return std::unexpected(catalog.error());
  if (*catalog != stored.catalog) return stale();
  auto view = parse_catalog_revision(cursor.view_revision);
  if (!view) return std::unexpected(view.error());
  if (*view != stored.view) return stale();
  // The request must repeat both revisions exactly as the cursor spells them. Leaving one out
  // makes the cursor stale as well, because an absent value differs from every text.
  if (query.expected_catalog_revision != cursor.catalog_revision ||
      query.expected_view_revision != cursor.view_revision) {
    return stale();
  }
  // For the Watched filter the cursor's channel must still be in the history sent with this
  // request, or the position it marks has lost its meaning.
  if (query.filter == CatalogFilter::Watched &&
      (!query.history_ids ||
       std::find(query.history_ids->begin(), query.history_ids->end(), cursor.id) == query.history_ids->end())) {
    return stale();
  }
  auto bytes = decode_catalog_cursor(cursor.sort_key);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string sort_key(bytes->begin(), bytes->end());
  bool points_at_row = false;
  // Id and key must match at the same position; an id found under a different key does not count.
  // When a cursor is continued, the list is the whole result and not just the head of a first
  // page, so for ranked rows a miss here is final.
  if (list) {
    const auto found = std::find(list->ids.begin(), list->ids.end(), cursor.id);
    points_at_row = found != list->ids.end() && list->sort_keys[static_cast<std::size_t>(found - list->ids.begin())] == sort_key;
    if (!points_at_row && q.pieces.football_ranked) return fail("catalog-query-invalid-cursor");
  }
  if (!points_at_row && q.pieces.football_ranked) {
    // The rank is part of the key, so the row is looked for among the ranked rows.
    auto count = count_where(c, q, " AND p.channel_id=? AND " + q.pieces.sort + "=?",
                             {cursor.id, as_blob(sort_key)});
    if (!count) return std::unexpected(count.error());
    if (*count != 1) return fail("catalog-query-invalid-cursor");
  } else if (!points_at_row) {
    // The row may have stopped matching the filters; it still positions the next page.
    const std::string sql =
        q.pieces.grouped ? endpoint_members_sql() +
                               "SELECT count(*) FROM catalog_projection p JOIN endpoint_members em ON "
                               "em.channel_id=p.channel_id AND em.position=1 WHERE p.channel_id=? AND " +
                               q.pieces.sort + "=?"
                         : "SELECT count(*) FROM catalog_projection p WHERE p.channel_id=? AND " + q.pieces.sort + "=?";
    auto count = mapped(database::query_value<std::int64_t>(c, sql, {std::string_view(cursor.id), as_blob(sort_key)}));
    if (!count) return std::unexpected(count.error());
    if (*count != 1) return fail("catalog-query-invalid-cursor");
  }
  std::uint64_t start = 0;
  if (list) {
    // upper_bound finds the first key greater than the cursor's, whether or not the cursor's row
    // is still listed. With keys a, b, d a cursor at b gives 2, and one at c gives 2 as well, so
    // nothing is repeated or skipped. The count of keys <= the cursor's in the SQL branch yields
    // the same number.
    start = static_cast<std::uint64_t>(std::upper_bound(list->sort_keys.begin(), list->sort_keys.end(), sort_key) -
                                       list->sort_keys.begin());
  } else {
    auto at_most = count_where(c, q, " AND " + q.pieces.sort + "<=?", {as_blob(sort_key)});
    if (!at_most) return std::unexpected(at_most.error());
    start = static_cast<std::uint64_t>(*at_most);
  }
  return Start{start, std::nullopt, sort_key};
}

// Pairs a row with its sort key, which is not part of the row sent to the caller but is needed for
// the cursor if the page ends there.
struct FetchedRow {
  CatalogPageRow row;
  std::string sort_key;
};

// Reads columns 0 to 8 in the order page_row_columns lists them; the two must change together. The
// pay-per-view flag is left false here and filled in by build_catalog_query, which needs a query
// of its own for it.
Result<CatalogPageRow> read_page_row(const database::Statement& s) {
  using Text = std::optional<std::string>;
  auto id = mapped(s.column_text(0));
  auto source = mapped(s.column_text(1));
  auto provider = mapped(database::ColumnReader<Text>::read(s, 2));
  auto name = mapped(s.column_text(3));
  auto category = mapped(s.column_text(4));
  auto country = mapped(database::ColumnReader<Text>::read(s, 5));
  auto region = mapped(database::ColumnReader<Text>::read(s, 6));
  auto state = mapped(database::ColumnReader<Text>::read(s, 7));
  auto favorite = mapped(s.column_bool(8));
  std::optional<Error> failure;
  keep_first_failure(id, failure);
  keep_first_failure(source, failure);
  keep_first_failure(provider, failure);
  keep_first_failure(name, failure);
  keep_first_failure(category, failure);
  keep_first_failure(country, failure);
  keep_first_failure(region, failure);
  keep_first_failure(state, failure);
  keep_first_failure(favorite, failure);
  if (failure) return std::unexpected(std::move(*failure));
  CatalogPageRow row{std::move(*id), std::move(*source), std::move(*provider), std::move(*name),
                     std::move(*category), std::nullopt, *favorite, false};
  std::map<std::string, std::string> geography;
  if (*country) geography.emplace("country", std::move(**country));
  if (*region) geography.emplace("region", std::move(**region));
  if (*state) geography.emplace("state", std::move(**state));
  // A channel without country, region and state gets no geography at all, not an empty map. With
  // some of them present, the missing ones have no entry.
  if (!geography.empty()) row.geography = std::move(geography);
  return row;
}

std::string page_row_columns(std::string_view category) {
  return "c.id,c.source_id,c.provider_id,c.name," + std::string(category) +
         ",c.country,c.region,c.state,EXISTS(SELECT 1 FROM favorite f WHERE f.id=c.id)";
}

// At most page_size + 1 rows from `start` (or after the cursor's key): the one extra row tells
// whether another page follows.
Result<std::vector<FetchedRow>> fetch_rows(Connection& c, const CatalogQueryContext& context, const Assembled& q,
                                           const OrderedResult* list, const Start& start, std::string_view category) {
  // A page size of 50 fetches 51 rows. The extra one is not returned; its presence tells
  // build_catalog_query that a cursor is due.
  const std::size_t wanted = static_cast<std::size_t>(context.query.page_size) + 1;
  std::vector<FetchedRow> rows;
  if (list) {
    auto statement = mapped(c.prepare("SELECT " + page_row_columns(category) + " FROM channel c WHERE c.id=?1"));
    if (!statement) return std::unexpected(statement.error());
    for (std::size_t i = start.index; i < list->ids.size() && rows.size() < wanted; ++i) {
      if (auto checked = check_cancelled(context.cancelled); !checked) return std::unexpected(checked.error());
      // SQLite refuses to bind values to a statement that has been stepped and not reset, so the
      // reset must come before each bind. On the first round it has no effect.
      if (auto reset = mapped(statement->reset()); !reset) return std::unexpected(reset.error());
      if (auto bound = mapped(statement->bind_all({std::string_view(list->ids[i])})); !bound) {
        return std::unexpected(bound.error());
      }
      auto stepped = mapped(statement->step());
      if (!stepped) return std::unexpected(stepped.error());
      // The listed ids stand for this same database state, so a missing channel is a failure.
      // Skipping it would return a page whose rows no longer agree with start_index and the total.
      if (!*stepped) return fail(kDatabaseFailed, "a listed channel is gone");
      auto row = read_page_row(*statement);
      if (!row) return std::unexpected(row.error());
      rows.push_back({std::move(*row), list->sort_keys[i]});
    }
    return rows;
  }
  QueryParams params = q.pieces.params;
  std::string where = q.where;
  if (start.after_key) {
    where += " AND " + q.pieces.sort + ">?";
    params.emplace_back(as_blob(*start.after_key));
  }
  // Values follow the order of the placeholders: the query's own, the cursor key if there is one,
  // the limit, then the offset. After a cursor no offset is bound, since the key condition already
  // skips the earlier rows; an offset on top would skip them twice.
  params.emplace_back(static_cast<std::int64_t>(wanted));
  if (!start.after_key) params.emplace_back(static_cast<std::int64_t>(start.index));
  // The window is one more common table expression, so it either opens the WITH clause or is added
  // with a comma to the one the query already has.
  const std::string with = q.with.empty() ? "WITH " : q.with + ", ";
  // The limit is applied before the join, so the channel columns and the favourite lookup are
  // computed for the page's rows alone. The outer ORDER BY is still needed, because a join does
  // not promise to keep the window's order.
  auto statement = mapped(c.prepare(with + "catalog_window AS MATERIALIZED(SELECT p.channel_id," + q.pieces.sort +
                                    " AS sort_key FROM " + q.from + " WHERE " + where + " ORDER BY " + q.pieces.sort +
                                    " LIMIT ?" + (start.after_key ? "" : " OFFSET ?") + ") SELECT " +
                                    page_row_columns(category) +
                                    ",w.sort_key FROM catalog_window w JOIN channel c ON c.id=w.channel_id ORDER BY "
                                    "w.sort_key"));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = mapped(statement->bind_all(as_params(params))); !bound) return std::unexpected(bound.error());
  while (true) {
    if (auto checked = check_cancelled(context.cancelled); !checked) return std::unexpected(checked.error());
    auto stepped = mapped(statement->step());
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    auto row = read_page_row(*statement);
    if (!row) return std::unexpected(row.error());
    // The window's sort key comes after the nine page columns, hence index 9. A column added to
    // page_row_columns moves it.
    auto key = sort_key_of(*statement, 9);
    if (!key) return std::unexpected(key.error());
    rows.push_back({std::move(*row), std::move(*key)});
  }
  return rows;
}

}  // namespace

// One cache for the whole process, created on first use; C++ makes that initialisation
// thread-safe. Its contents are reached through the slot's lock.
CatalogQueryCache& shared_catalog_query_cache() {
  static CatalogQueryCache cache;
  return cache;
}

// Looks the spelling up in the same table that lists the enum's names. The result enters the query
// identity, so renaming a filter makes its existing cursors stale; a value missing from the table
// reads as "all".
std::string_view filter_name(CatalogFilter filter) {
  for (const auto& [value, name] : record::EnumInfo<CatalogFilter>::spellings) {
    if (value == filter) return name;
  }
  return "all";
}

std::string_view sort_name(CatalogSort sort) {
  for (const auto& [value, name] : record::EnumInfo<CatalogSort>::spellings) {
    if (value == sort) return name;
  }
  return "source";
}

// Combines file size and modification time into a cheap sign that the file changed: 4096 bytes
// modified at 5 s and 7 ns gives "4096:5000000007". Times before the epoch become 0. A file that
// cannot be examined is an error, not an empty stamp, which could match another one.
Result<std::string> database_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail("catalog-query-stamp", path.string());
  const std::int64_t seconds = info.st_mtim.tv_sec;
  const std::int64_t nanoseconds =
      seconds < 0 ? 0 : seconds * 1000000000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  return std::to_string(info.st_size) + ":" + std::to_string(nanoseconds);
}

// The order matters: separators are trimmed first, the rest is normalised, and the word form is
// derived from the normalised text, so both forms start from the same characters.
SearchTexts catalog_search_texts(std::string_view query) {
  SearchTexts texts;
  texts.normalized = nfkc_normalize(trim_search_separators(query));
  texts.word_form = collapse_search_words(texts.normalized);
  return texts;
}

// Checks what can be judged without the database. The ways to position a page exclude each other:
// start_index allows neither a cursor nor an anchor, and those two cannot be combined. Given none
// of them, the page starts at the top.
Result<CheckedPageQuery> check_catalog_page_query(const CatalogPageQuery& q) {
  const auto invalid = [] { return fail("catalog-query-invalid"); };
  if (!valid_history_ids(q.history_ids, q.filter == CatalogFilter::Watched)) return invalid();
  if (q.schema_version != 1 || !is_plain_text(q.request_id, kMaxRequestIdBytes)) return invalid();
  if (q.page_size < 1 || q.page_size > kMaxCatalogPageSize || q.query.size() > kMaxCatalogQueryBytes) return invalid();
  if (q.start_index) {
    if (*q.start_index > static_cast<std::uint64_t>(kMaxCatalogQueryRows) || q.after || q.anchor_id) return invalid();
  } else {
    if (q.after && q.anchor_id) return invalid();
    if (q.anchor_id && !check_anchor_text(*q.anchor_id)) return invalid();
  }
  CheckedPageQuery checked;
  if (q.expected_guide_revision) {
    // A guide revision has a meaning only for a sports query, so sending one without a sports
    // scope is refused and not ignored.
    if (!q.sports) return invalid();
    auto parsed = parse_expected_guide_revision(*q.expected_guide_revision);
    if (!parsed) return std::unexpected(parsed.error());
    checked.expected_guide_revision = *parsed;
  }
  // Jumping into a sports list needs the guide revision the caller last saw, because a changed
  // guide moves the rows. Index 0 is exempt: a first page has no earlier state to agree with.
  if (q.sports && q.start_index && *q.start_index != 0 && !q.expected_guide_revision) {
    return fail("catalog-view-revision-stale");
  }
  if (q.sports) {
    // The scope is read against the raw query text, before any folding of the search.
    auto filter = validate_sports_filter(*q.sports, q.query);
    if (!filter) return std::unexpected(filter.error());
    checked.sports = std::move(*filter);
  }
  if (!valid_geography_filter(q.geography)) return fail("catalog-query-invalid-geography");
  return checked;
}

// Runs one request in a fixed order: revisions, query identity, guide match, SQL pieces, ordered
// list or count, start position, rows, page. The revisions come first so that a stale request is
// turned away before the expensive steps. Errors return at once, and the cache slot is written
// only after a complete collection.
Result<CatalogPage> build_catalog_query(const CatalogQueryContext& context) {
  Connection& c = context.connection;
  const CatalogPageQuery& query = context.query;
  // All reads below share one transaction, so they see one state of the database. Otherwise a
  // write between the count and the row fetch could make the total, the positions and the rows
  // contradict each other.
  auto transaction = mapped(database::Transaction::begin(c, "BEGIN DEFERRED"));
  if (!transaction) return std::unexpected(transaction.error());

  auto grouping = endpoint_projection_exists(c);
  if (!grouping) return std::unexpected(grouping.error());
  auto stored = check_projection(c, *grouping, context.current_query_version);
  if (!stored) return std::unexpected(stored.error());
  if (auto checked = check_expected(query.expected_catalog_revision, stored->catalog, "catalog-revision-stale");
      !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_expected(query.expected_view_revision, stored->view, "catalog-view-revision-stale");
      !checked) {
    return std::unexpected(checked.error());
  }
  auto slow = slow_present(c);
  if (!slow) return std::unexpected(slow.error());
  std::int64_t guide_revision = 0;
  if (context.sports) {
    auto revision = guide_revision_of(c);
    if (!revision) return std::unexpected(revision.error());
    // Known only now, since the guide's revision has to be read first. A mismatch uses the same
    // code as a stale view, so the caller can react in the same way.
    if (context.expected_guide_revision && *context.expected_guide_revision != *revision) {
      return fail("catalog-view-revision-stale");
    }
    guide_revision = *revision;
  }
  const std::string key = query_key(context, *grouping, *stored, *slow, guide_revision);
  // The path keeps two storage roots apart; the rest says which state the result was read at.
  const auto make_cache_key = [&]() -> Result<std::string> {
    auto stamp = database_stamp(context.database_path);
    if (!stamp) return std::unexpected(stamp.error());
    return context.database_path.string() + "\n" + *stamp + "\n" + std::to_string(stored->catalog) + "\n" +
           std::to_string(stored->view) + "\n" + (query.hide_adult ? "true" : "false") + "\n" + key;
  };
  std::optional<std::string> cache_key;
  std::shared_ptr<const OrderedResult> list;
  std::shared_ptr<const SportsChannelSets> sports_sets;
  // A sports query looks in the cache before the SQL is built, because the guide match is itself
  // an input to that SQL. List and channel sets are taken under one lock, so they belong to the
  // same query.
  if (context.sports) {
    if (context.cache) {
      auto made = make_cache_key();
      if (!made) return std::unexpected(made.error());
      cache_key = std::move(*made);
      auto slot = context.cache->slot.lock();
      if (!slot) return std::unexpected(slot.error());
      if ((*slot)->key == *cache_key && (*slot)->sports) {
        list = (*slot)->result;
        sports_sets = (*slot)->sports;
      }
    }
    // SQL functions belong to one SQLite connection, while the cached sets may come from a request
    // on another. They must therefore be registered here before a statement that calls them is
    // prepared.
    if (sports_sets) {
      // The guide match of the cached result serves again; its functions go on this connection.
      if (auto registered = register_sports_functions(c, *context.sports); !registered) {
        return std::unexpected(registered.error());
      }
      if (auto registered = register_sports_cached_functions(c, *sports_sets); !registered) {
        return std::unexpected(registered.error());
      }
    } else {
      const bool watched = query.filter == CatalogFilter::Watched;
      auto collected =
          collect_guide_sports_channels(c, *context.sports, watched || query.filter == CatalogFilter::Ppv, watched);
      if (!collected) return std::unexpected(collected.error());
      sports_sets = std::make_shared<const SportsChannelSets>(std::move(*collected));
    }
  }

  auto category = effective_category_expression(c);
  if (!category) return std::unexpected(category.error());
  QueryShape shape;
  shape.grouping_available = *grouping;
  shape.slow_present = *slow;
  shape.effective_category = *category;
  shape.normalized_text = context.normalized_text;
  shape.word_form = context.word_form;
  // The check table is looked at for this filter alone; other queries leave the predicate unset
  // and save the lookup.
  if (query.filter == CatalogFilter::Unresponsive) {
    auto predicate = unresponsive_predicate(c);
    if (!predicate) return std::unexpected(predicate.error());
    shape.unresponsive_predicate = std::move(*predicate);
  }
  if (context.sports) {
    shape.sports = SportsShape{has_sports_selection(*context.sports), context.sports->scope.include_ppv,
                               is_football_only_scope(*context.sports),
                               channel_ids_json(sports_sets->sports_channels)};
  }
  const Assembled q = assembled(build_query_pieces(query, shape));

  std::int64_t total = 0;
  if (context.cache) {
    if (!cache_key) {
      auto made = make_cache_key();
      if (!made) return std::unexpected(made.error());
      cache_key = std::move(*made);
    }
    if (!list) {
      auto hit = cached_result(*context.cache, *cache_key);
      if (!hit) return std::unexpected(hit.error());
      list = std::move(*hit);
    }
    // An explicit start_index of 0 counts as a first page, the same as giving no position.
    const bool first_page = !query.anchor_id && !query.after && query.start_index.value_or(0) == 0;
    if (list) {
      total = static_cast<std::int64_t>(list->ids.size());
    } else if (first_page) {
      // A first page needs only the result's head and its count: the rows by the sort index
      // (for a grouped query the channels alone on their key, merged with the few groups of
      // shared keys). A later page collects and keeps the whole result.
      std::optional<SplitQuery> split;
      if (q.pieces.members) {
        auto made = split_grouped(c, query, shape, q, context.cancelled);
        if (!made) return std::unexpected(made.error());
        split = std::move(*made);
      }
      // The head needs page_size + 1 rows of the ungrouped half at most, since shared groups can
      // only push rows further back. With 900 lone channels and 12 shared groups the total is 912,
      // while a page of 50 merges the first 51 lone rows with the 12 groups and keeps 51.
      const Assembled& rows = split ? split->alone : q;
      auto counted = count_where(c, rows, "", {});
      if (!counted) return std::unexpected(counted.error());
      const std::size_t wanted = static_cast<std::size_t>(query.page_size) + 1;
      auto head = ordered_rows(c, rows, wanted, context.cancelled);
      if (!head) return std::unexpected(head.error());
      // This list is a mere head, so it is not put in the cache: a later page would take its
      // length for the total. For the same reason the total comes from the count.
      list = split ? merged(**head, *split->shared, wanted) : std::move(*head);
      total = *counted + (split ? static_cast<std::int64_t>(split->shared->ids.size()) : 0);
    } else {
      auto collected = collect_ordered(c, query, shape, q, context.cancelled);
      if (!collected) return std::unexpected(collected.error());
      list = std::move(*collected);
      // The slot holds a single result. Key, list and sports sets are replaced under one lock, so
      // a reader cannot pair a key with another query's list. The lock is taken after the
      // collection, so other requests do not wait for it.
      auto slot = context.cache->slot.lock();
      if (!slot) return std::unexpected(slot.error());
      (*slot)->key = *cache_key;
      (*slot)->result = list;
      (*slot)->sports = sports_sets;
      total = static_cast<std::int64_t>(list->ids.size());
    }
  } else {
    // Without a cache the list stays null, which makes anchor_start, cursor_start and fetch_rows
    // take their SQL branches.
    auto counted = count_where(c, q, "", {});
    if (!counted) return std::unexpected(counted.error());
    total = *counted;
  }
  // Repeats the limit for the paths that counted without collecting, so an oversized result fails
  // in the same way on its first page as on later ones.
  if (total > kMaxCatalogQueryRows) return fail("catalog-query-count-limit");

  Start start;
  if (query.start_index) {
    // A start beyond the end is clamped: 500 in a result of 120 becomes 120 and gives an empty
    // page whose start_index still lies within the total.
    start.index = std::min<std::uint64_t>(*query.start_index, static_cast<std::uint64_t>(total));
  } else if (query.anchor_id) {
    auto anchored = anchor_start(c, q, list.get(), *query.anchor_id);
    if (!anchored) return std::unexpected(anchored.error());
    start = std::move(*anchored);
  } else if (query.after) {
    auto continued = cursor_start(c, context, q, list.get(), key, *stored);
    if (!continued) return std::unexpected(continued.error());
    start = std::move(*continued);
  }

  auto fetched = fetch_rows(c, context, q, list.get(), start, *category);
  if (!fetched) return std::unexpected(fetched.error());

  CatalogPage page;
  page.request_id = query.request_id;
  page.catalog_revision = std::to_string(stored->catalog);
  page.view_revision = std::to_string(stored->view);
  if (context.sports) page.guide_revision = std::to_string(guide_revision);
  page.query_version = stored->query_version;
  page.total_count = total;
  page.start_index = start.index;
  page.anchor_index = start.anchor_index;
  // With grouping the flag is that of the channel's whole endpoint group, to agree with the
  // filter; otherwise it follows from the channel's own name and category. It is asked per
  // returned row, which a page's small size allows.
  const std::string ppv_sql = "SELECT " +
                              (*grouping ? endpoint_group_ppv_sql("c") : ppv_expression_sql(*category)) +
                              " FROM channel c WHERE c.id=?1";
  std::size_t budget = 0;
  std::optional<std::string> last_key;
  bool cut = false;
  for (auto& fetched_row : *fetched) {
    if (auto checked = check_cancelled(context.cancelled); !checked) return std::unexpected(checked.error());
    // Reaching this test with a full page means that the extra row exists, so another page
    // follows. The row itself is dropped and will open that page.
    if (page.rows.size() == query.page_size) {
      cut = true;
      break;
    }
    auto ppv = mapped(database::query_value<bool>(c, ppv_sql, {std::string_view(fetched_row.row.id)}));
    if (!ppv) return std::unexpected(ppv.error());
    // A channel showing a pay-per-view event of the scope in the window is marked as one.
    fetched_row.row.ppv = *ppv || (sports_sets && sports_sets->ppv_only_channels.contains(fetched_row.row.id));
    // Adds up the serialised size of the rows, with one byte each for the separator, so that a
    // page of long rows ends early and not over the limit.
    budget += record::write_text(fetched_row.row).size() + 1;
    if (budget > kCatalogRowBudget) {
      // If the very first row is too large, an empty page would have no row to place a cursor on
      // and the caller could not get past it, so the request fails.
      if (page.rows.empty()) return fail("catalog-query-response-limit");
      cut = true;
      break;
    }
    // Set only for a row that is kept. The cursor must name the last row returned, not the one
    // that was cut, or the next page would skip a channel.
    last_key = fetched_row.sort_key;
    page.rows.push_back(std::move(fetched_row.row));
  }
  // No cursor means that the result is finished. It carries the query key and both revisions,
  // which cursor_start compares before it trusts the position.
  if (cut && last_key) {
    page.after = CatalogPageCursor{1, key, page.catalog_revision, page.view_revision, hex_of(*last_key),
                                   page.rows.back().id};
  }
  // The row budget does not cover the page's other fields and the cursor, so the finished page is
  // measured as a whole.
  if (record::write_text(page).size() > kCatalogPageLimit) return fail("catalog-query-response-limit");
  if (auto checked = check_cancelled(context.cancelled); !checked) return std::unexpected(checked.error());
  return page;
}

namespace {

// Stage reports are optional; without a callback this does nothing.
void mark(const CatalogQueryRun& run, std::string_view stage) {
  if (run.on_stage) run.on_stage(stage);
}

}  // namespace

// Prepares the connection and then runs the page query. The SQL functions must be registered
// before build_catalog_query prepares the statements that use them, because SQLite resolves
// function names at that point.
Result<CatalogPage> run_catalog_query(Connection& connection, const CatalogPageQuery& query,
                                      const CatalogQueryRun& run) {
  mark(run, "sql-enter");
  if (auto checked = check_cancelled(run.cancelled); !checked) return std::unexpected(checked.error());
  // A first query reads every channel row and several indexes over them; with SQLite's default
  // 2 MiB page cache it would read most pages from the file again for each index it walks.
  if (auto sized = mapped(connection.execute_batch(kReadPragmas)); !sized) return std::unexpected(sized.error());
  if (auto registered = register_ppv_functions(connection); !registered) return std::unexpected(registered.error());
  if (auto registered = register_sports_evidence_function(connection); !registered) {
    return std::unexpected(registered.error());
  }
  // The history ids are checked here, ahead of the full request check, because they are handed to
  // the watch functions next. A query without a history registers them with an empty list.
  if (!valid_history_ids(query.history_ids, query.filter == CatalogFilter::Watched)) {
    return fail("catalog-query-invalid");
  }
  if (auto registered = register_watch_functions(connection, query.history_ids.value_or(std::vector<std::string>{}));
      !registered) {
    return std::unexpected(registered.error());
  }
  auto request = check_catalog_page_query(query);
  if (!request) return std::unexpected(request.error());
  const SearchTexts texts = catalog_search_texts(query.query);

  // Every 1,000 instructions: a cancelled query stops inside its statement, not after it.
  const database::ProgressHook progress(connection, 1000, [&run] {
    if (run.on_progress) run.on_progress();
    return run.cancelled && run.cancelled();
  });
  // The sports filter is passed as a pointer into request, so request must outlive the call below.
  // A null pointer means that this is not a sports query.
  CatalogQueryContext context{connection,
                              query,
                              texts.normalized,
                              texts.word_form,
                              current_query_version(),
                              run.cache,
                              run.database_path,
                              run.cancelled,
                              request->sports ? &*request->sports : nullptr,
                              request->expected_guide_revision};
  auto page = build_catalog_query(context);
  // A statement stopped by the hook comes back as a database failure. Checking again here replaces
  // that with the cancelled code, and also drops a page that was finished just as the caller gave
  // up.
  if (auto checked = check_cancelled(run.cancelled); !checked) return std::unexpected(checked.error());
  return page;
}

}  // namespace zorvex::catalog
