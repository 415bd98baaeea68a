/*
 * Turns a catalog held as JSON into rows of `source`, `channel` and `channel_url`, writing just
 * what differs from the previous catalog. sync_catalog_rows handles a whole replacement, deletions
 * included. The scoped entry points first prove that a change touches nothing beyond a given set
 * of channel ids, then feed the same two upsert functions. Sources are written before channels,
 * and dropped channels go before dropped sources. No transaction is begun here, so an error
 * partway leaves the earlier statements executed, and undoing them is up to the caller.
 */
#include "catalog/catalog_rows.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/json/equal.h"
#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "catalog/catalog_elements.h"

namespace zorvex::catalog {

using database::Connection;
using database::Param;
using database::Statement;
using database::Value;

namespace {

namespace bj = boost::json;

constexpr std::string_view kScopeInvalid = "catalog-compact-scope-invalid";
// Both limits apply to the totals of the next catalog in a scoped change, not to the number of
// changed entries.
constexpr std::size_t kMaxSources = 100;
constexpr std::size_t kMaxChannels = 100000;

// Parameters ?1 to ?8 follow the order of source_row_fields. DO UPDATE changes an existing row in
// place, where INSERT OR REPLACE would delete it and insert a new one.
constexpr std::string_view kUpsertSource =
    "INSERT INTO source(id,name,location,kind,allow_http,content_kind,media_mime,ordinal) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(id) DO UPDATE SET name=excluded.name,"
    "location=excluded.location,kind=excluded.kind,allow_http=excluded.allow_http,"
    "content_kind=excluded.content_kind,media_mime=excluded.media_mime,ordinal=excluded.ordinal";
// Parameters ?1 to ?10 follow the order of channel_row_values; a column added here needs its value
// at the same place there.
constexpr std::string_view kUpsertChannel =
    "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal,country,region,state,"
    "geography_provenance) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(id) DO UPDATE SET "
    "source_id=excluded.source_id,provider_id=excluded.provider_id,name=excluded.name,"
    "category=excluded.category,ordinal=excluded.ordinal,country=excluded.country,"
    "region=excluded.region,state=excluded.state,"
    "geography_provenance=excluded.geography_provenance";
// There is no ON CONFLICT clause, so sync_url_rows has to delete the old row at a position before
// inserting the new one.
constexpr std::string_view kInsertUrl =
    "INSERT INTO channel_url(channel_id,ordinal,url) VALUES(?1,?2,?3)";
constexpr std::string_view kDeleteUrl =
    "DELETE FROM channel_url WHERE channel_id=?1 AND ordinal=?2";
constexpr std::string_view kSourceIds = "SELECT id FROM source";
constexpr std::string_view kDeleteChannel = "DELETE FROM channel WHERE id=?1";
constexpr std::string_view kDeleteSource = "DELETE FROM source WHERE id=?1";

Result<void> refuse_scope() { return fail(std::string(kScopeInvalid)); }

// A value that is not an object reads as an object without members, so callers handle it like
// missing keys. The result refers into `value` or to the static empty object, hence `value` must
// outlive it.
const bj::object& as_object_or_empty(const bj::value& value) {
  static const bj::object kEmpty;
  const auto* object = value.if_object();
  return object == nullptr ? kEmpty : *object;
}

// A missing key and a value of another type both become SQL NULL; a number is not converted to
// text. An empty string stays an empty string.
Value text_or_null(const bj::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  if (member == nullptr || !member->is_string()) return nullptr;
  return std::string(member->get_string());
}

Result<void> run(Statement& statement, const std::vector<Param>& params) {
  if (auto ran = run_prepared(statement, params); !ran) return storage_failure(ran.error());
  return {};
}

// Prepares the statement anew on each call, which suits the deletes; the upserts prepare once and
// reuse the statement through run().
Result<void> run_once(Connection& connection, std::string_view sql,
                      const std::vector<Param>& params) {
  auto statement = connection.prepare(sql);
  if (!statement) return storage_failure(statement.error());
  return run(*statement, params);
}

// The `sources` and `channels` arrays of a catalog value. Errors: "catalog-invalid".
struct CatalogLists {
  // Borrowed pointers into the JSON value given to catalog_lists, valid only while that value
  // lives unmodified.
  const bj::array* sources;
  const bj::array* channels;
};

Result<CatalogLists> catalog_lists(const bj::value& catalog) {
  const auto& object = as_object_or_empty(catalog);
  const auto* sources = object.if_contains("sources");
  const auto* channels = object.if_contains("channels");
  if (sources == nullptr || !sources->is_array() || channels == nullptr || !channels->is_array()) {
    return fail("catalog-invalid");
  }
  return CatalogLists{&sources->get_array(), &channels->get_array()};
}

Result<std::vector<std::string>> stored_source_ids(Connection& connection) {
  auto ids = query_text_column(connection, kSourceIds);
  if (!ids) return storage_failure(ids.error());
  return std::move(*ids);
}

// Compares the two lists by position, not by content. For [a,b,c] becoming [a,x], position 0 is
// left alone, rows 1 and 2 are deleted, and x is inserted at 1. Putting a new URL at the front
// therefore rewrites each position whose text shifts. A null `previous_channel` counts as an empty
// list, so everything is inserted and nothing deleted.
Result<void> sync_url_rows(Statement& insert, Connection& connection, std::string_view id,
                           const bj::value* previous_channel, const bj::value& channel) {
  static const bj::array kNone;
  const bj::array* previous = &kNone;
  if (previous_channel != nullptr) {
    const auto* urls = as_object_or_empty(*previous_channel).if_contains("urls");
    if (urls == nullptr || !urls->is_array()) return fail("catalog-invalid");
    previous = &urls->get_array();
  }
  const auto* next_value = as_object_or_empty(channel).if_contains("urls");
  if (next_value == nullptr || !next_value->is_array()) return fail("catalog-invalid");
  const auto& next = next_value->get_array();
  for (std::size_t j = 0; j < previous->size(); ++j) {
    // The bound is tested first because the next list may be shorter; a position past its end
    // falls through to the delete.
    if (j < next.size() && next[j] == (*previous)[j]) continue;
    if (auto ran = run_once(connection, kDeleteUrl, {id, static_cast<std::int64_t>(j)}); !ran) {
      return ran;
    }
  }
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (i < previous->size() && (*previous)[i] == next[i]) continue;
    // An entry that is not a string still takes its position and is bound as NULL, so the ordinals
    // after it do not shift.
    const Param url =
        next[i].is_string() ? Param(std::string_view(next[i].get_string())) : Param(nullptr);
    if (auto ran = run(insert, {id, static_cast<std::int64_t>(i), url}); !ran) return ran;
  }
  return {};
}

// The scoped update on a joined list of at most `limit` ids.
Result<void> scoped_update(Connection& connection, const bj::value* previous,
                           const bj::value& next, std::span<const std::string> scope,
                           std::size_t limit) {
  // The limit is checked before the set is built, so an oversized list costs no hashing or
  // copying. `limit` is the bound for one scope or for a joined list, depending on the caller.
  if (scope.size() > limit) return refuse_scope();
  CatalogIdSet scoped(scope.begin(), scope.end());
  // A set smaller than the list reveals a repeated id: ["a","a"] gives 1 against 2 and is refused.
  if (scoped.size() != scope.size()) return refuse_scope();

  static const bj::array kNone;
  CatalogLists before{&kNone, &kNone};
  if (previous != nullptr) {
    auto lists = catalog_lists(*previous);
    if (!lists) return std::unexpected(lists.error());
    before = *lists;
  }
  auto after = catalog_lists(next);
  if (!after) return std::unexpected(after.error());
  // A scoped change can edit or append but never shrink either list, so removals have to go
  // through sync_catalog_rows. This check also makes the indexing into `after` below valid for
  // each previous position.
  if (after->sources->size() < before.sources->size() ||
      after->channels->size() < before.channels->size() || after->sources->size() > kMaxSources ||
      after->channels->size() > kMaxChannels) {
    return refuse_scope();
  }
  // Existing sources must keep their id at their position, though their other fields may change.
  // New sources can only follow them.
  for (std::size_t i = 0; i < before.sources->size(); ++i) {
    auto old_id = read_catalog_id((*before.sources)[i]);
    if (!old_id) return std::unexpected(old_id.error());
    auto new_id = read_catalog_id((*after->sources)[i]);
    if (!new_id) return std::unexpected(new_id.error());
    if (*old_id != *new_id) return refuse_scope();
  }

  std::vector<ChannelRowEntry> entries;
  CatalogIdSet met;
  // Walks the whole next list to prove that nothing outside the scope changed. With 2 previous
  // channels and 3 next ones, positions 0 and 1 must keep their ids, and position 2 is new.
  for (std::size_t k = 0; k < after->channels->size(); ++k) {
    const auto& channel = (*after->channels)[k];
    auto id = read_catalog_id(channel);
    if (!id) return std::unexpected(id.error());
    const bool kept_position = k < before.channels->size();
    const bj::value* old_channel = kept_position ? &(*before.channels)[k] : nullptr;
    if (old_channel != nullptr) {
      auto old_id = read_catalog_id(*old_channel);
      if (!old_id) return std::unexpected(old_id.error());
      if (*old_id != *id) return refuse_scope();
    }
    const auto position = static_cast<std::int64_t>(k);
    if (scoped.contains(*id)) {
      // An id in scope may occur only once in the next catalog; a second occurrence is refused.
      if (!met.emplace(*id).second) return refuse_scope();
      // Old and new position are equal because the ids were just matched at the same index. For an
      // appended channel the previous pointer is null and the old position goes unused.
      entries.push_back({&channel, position, old_channel, position});
    } else if (old_channel == nullptr || !zorvex::json::same_value(*old_channel, channel)) {
      return refuse_scope();
    }
  }
  // Every scoped id must have turned up in the next catalog. A scope of {a,b} with only a present
  // leaves 1 met against 2 and is refused.
  if (met.size() != scoped.size()) return refuse_scope();

  // Without a previous catalog, reaching this point means that each next channel was in scope. The
  // full sync is used because it also drops stored sources the next catalog lacks.
  if (previous == nullptr) return sync_catalog_rows(connection, nullptr, next);
  if (auto sources = upsert_catalog_source(connection, *before.sources, *after->sources);
      !sources) {
    return sources;
  }
  return upsert_catalog_channel(connection, entries);
}

}  // namespace

// Strings are passed as views of the text in `values`, and other alternatives by value. The
// upserts below keep their row alive until the statement has run, and other callers should do the
// same.
std::vector<Param> to_params(const RowValues& values) {
  std::vector<Param> params;
  params.reserve(values.size());
  for (const auto& value : values) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            params.emplace_back(std::string_view(v));
          } else {
            params.emplace_back(v);
          }
        },
        value);
  }
  return params;
}

// The field order is the parameter order of kUpsertSource, and it is also what makes two rows
// comparable with ==. Because the ordinal is one of the fields, a source that only moved counts as
// changed.
RowValues source_row_fields(const bj::value& source, std::int64_t ordinal) {
  const auto& object = as_object_or_empty(source);
  const auto* allow_http = object.if_contains("allowHttp");
  // Only a JSON true allows it; a missing member, a 1 or the text "true" all store 0.
  const bool allowed = allow_http != nullptr && allow_http->is_bool() && allow_http->get_bool();
  return {text_or_null(object, "id"),        text_or_null(object, "name"),
          text_or_null(object, "location"),  text_or_null(object, "kind"),
          std::int64_t{allowed ? 1 : 0},     text_or_null(object, "contentKind"),
          text_or_null(object, "mediaMime"), ordinal};
}

// Builds the ten values in the parameter order of kUpsertChannel. The URLs are not part of them,
// so equal rows say nothing about equal URL lists. A geography that is absent or not an object
// gives NULL for country, region and state.
Result<RowValues> channel_row_values(const bj::value& channel, std::int64_t ordinal) {
  const auto& object = as_object_or_empty(channel);
  const auto* geography_value = object.if_contains("geography");
  static const bj::object kNoGeography;
  const auto& geography = geography_value != nullptr && geography_value->is_object()
                              ? geography_value->get_object()
                              : kNoGeography;
  // Stays SQL NULL only when the member is absent. A member that is present goes through the
  // writer whatever its type, a JSON null included.
  Value provenance = nullptr;
  if (const auto* member = object.if_contains("geographyProvenance")) {
    // The writer renders any value (invalid UTF-8 as U+FFFD), so "record-encoding-failed"
    // cannot arise from it.
    provenance = zorvex::json::json_value_to_text(*member);
  }
  return RowValues{text_or_null(object, "id"),         text_or_null(object, "sourceId"),
                   text_or_null(object, "providerId"), text_or_null(object, "name"),
                   text_or_null(object, "category"),   ordinal,
                   text_or_null(geography, "country"), text_or_null(geography, "region"),
                   text_or_null(geography, "state"),   std::move(provenance)};
}

// Writes each source whose row differs from its previous one, matching by id so that reordering is
// recognised. It never deletes; sync_catalog_rows does that afterwards. An empty `previous` makes
// every source a write.
Result<void> upsert_catalog_source(Connection& connection, const bj::array& previous,
                                   const bj::array& next) {
  CatalogIdIndex previous_index;
  if (auto indexed = index_catalog_ids(previous, previous_index); !indexed) return indexed;
  auto statement = connection.prepare(kUpsertSource);
  if (!statement) return storage_failure(statement.error());
  for (std::size_t i = 0; i < next.size(); ++i) {
    auto id = read_catalog_id(next[i]);
    if (!id) return std::unexpected(id.error());
    const auto row = source_row_fields(next[i], static_cast<std::int64_t>(i));
    const auto found = previous_index.find(std::string(*id));
    // The old row is rebuilt with its old position. A source moving from 0 to 1 with the same
    // fields thus differs in its ordinal and is written, while one that stayed put is skipped.
    if (found != previous_index.end() &&
        source_row_fields(*found->second.element,
                          static_cast<std::int64_t>(found->second.position)) == row) {
      continue;
    }
    if (auto ran = run(*statement, to_params(row)); !ran) return ran;
  }
  return {};
}

// Both statements are prepared once and reused for all entries. An entry's `channel` must not be
// null, but `previous` may be, which marks the channel as new. The pointers are borrowed, so the
// catalogs behind them must outlive the call.
Result<void> upsert_catalog_channel(Connection& connection,
                                    std::span<const ChannelRowEntry> entries) {
  auto upsert = connection.prepare(kUpsertChannel);
  if (!upsert) return storage_failure(upsert.error());
  auto insert_url = connection.prepare(kInsertUrl);
  if (!insert_url) return storage_failure(insert_url.error());
  for (const auto& entry : entries) {
    auto id = read_catalog_id(*entry.channel);
    if (!id) return std::unexpected(id.error());
    auto row = channel_row_values(*entry.channel, entry.position);
    if (!row) return std::unexpected(row.error());
    bool unchanged = false;
    if (entry.previous != nullptr) {
      auto old_row = channel_row_values(*entry.previous, entry.previous_position);
      if (!old_row) return std::unexpected(old_row.error());
      unchanged = *old_row == *row;
    }
    if (!unchanged) {
      if (auto ran = run(*upsert, to_params(*row)); !ran) return ran;
    }
    // Runs even when the row is unchanged, since a change in the URLs alone does not show in the
    // row. It follows the upsert so that a new channel's row exists before its URL rows.
    if (auto urls = sync_url_rows(*insert_url, connection, *id, entry.previous, *entry.channel);
        !urls) {
      return urls;
    }
  }
  return {};
}

// Both catalogs' lists and ids are read before the first write, so a malformed list or id found
// there fails with the tables untouched. Errors in the URL lists surface later, while channels are
// being written.
Result<void> sync_catalog_rows(Connection& connection, const bj::value* previous,
                               const bj::value& next) {
  static const bj::array kNone;
  CatalogLists before{&kNone, &kNone};
  std::vector<std::string> previous_source_ids;
  if (previous != nullptr) {
    auto lists = catalog_lists(*previous);
    if (!lists) return std::unexpected(lists.error());
    before = *lists;
    auto ids = collect_catalog_ids(*before.sources);
    if (!ids) return std::unexpected(ids.error());
    previous_source_ids = std::move(*ids);
  } else {
    // With no previous catalog to compare against, the table itself says which sources may need
    // deleting.
    auto ids = stored_source_ids(connection);
    if (!ids) return std::unexpected(ids.error());
    previous_source_ids = std::move(*ids);
  }
  auto after = catalog_lists(next);
  if (!after) return std::unexpected(after.error());

  CatalogIdIndex previous_channels;
  if (auto indexed = index_catalog_ids(*before.channels, previous_channels); !indexed) {
    return indexed;
  }
  CatalogIdSet next_sources, next_channels;
  if (auto ids = collect_catalog_id_set(*after->sources, next_sources); !ids) return ids;
  if (auto ids = collect_catalog_id_set(*after->channels, next_channels); !ids) return ids;

  // Sources go first so that a channel added below finds its source row already written.
  if (auto sources = upsert_catalog_source(connection, *before.sources, *after->sources);
      !sources) {
    return sources;
  }
  std::vector<ChannelRowEntry> entries;
  entries.reserve(after->channels->size());
  for (std::size_t k = 0; k < after->channels->size(); ++k) {
    const auto& channel = (*after->channels)[k];
    auto id = read_catalog_id(channel);
    if (!id) return std::unexpected(id.error());
    // Null and 0 describe a channel without a previous version; both are replaced when the id is
    // found, whatever its old position.
    ChannelRowEntry entry{&channel, static_cast<std::int64_t>(k), nullptr, 0};
    const auto found = previous_channels.find(std::string(*id));
    if (found != previous_channels.end()) {
      entry.previous = found->second.element;
      entry.previous_position = static_cast<std::int64_t>(found->second.position);
    }
    entries.push_back(entry);
  }
  if (auto channels = upsert_catalog_channel(connection, entries); !channels) return channels;

  // Dropped means that the id is gone from the next catalog; a channel that merely moved has
  // already had its ordinal updated.
  for (const auto& channel : *before.channels) {
    auto id = read_catalog_id(channel);
    if (!id) return std::unexpected(id.error());
    if (next_channels.contains(*id)) continue;
    if (auto ran = run_once(connection, kDeleteChannel, {*id}); !ran) return ran;
  }
  // Last on purpose: a channel that switched sources has its new source_id by now, and dropped
  // channels are already deleted, so neither still points at the source being removed.
  for (const auto& id : previous_source_ids) {
    if (next_sources.contains(id)) continue;
    if (auto ran = run_once(connection, kDeleteSource, {std::string_view(id)}); !ran) return ran;
  }
  return {};
}

// Takes a single scope under the per-scope limit. On success the rows have been written as well as
// checked.
Result<void> compact_catalog_scope(Connection& connection, const bj::value* previous,
                                   const bj::value& next, std::span<const std::string> scope) {
  return scoped_update(connection, previous, next, scope, kCompactScopeIds);
}

namespace {

// The scopes joined in order (an id already taken from an earlier scope is skipped; an id
// repeated within one scope refuses).
Result<std::vector<std::string>> join_scopes(std::span<const std::vector<std::string>> scopes) {
  // At least one scope is required, although a scope may itself be empty.
  if (scopes.empty() || scopes.size() > kCompactScopes) return fail(std::string(kScopeInvalid));
  std::vector<std::string> joined;
  CatalogIdSet taken;
  for (const auto& scope : scopes) {
    if (scope.size() > kCompactScopeIds) return fail(std::string(kScopeInvalid));
    CatalogIdSet within;
    for (const auto& id : scope) {
      if (!within.insert(id).second) return fail(std::string(kScopeInvalid));
      // Scopes [a,b] and [b,c] join to a, b, c, because `taken` lasts across scopes. `within`
      // starts afresh for each one, so [a,a] is refused by the test above.
      if (taken.insert(id).second) joined.push_back(id);
    }
  }
  return joined;
}

}  // namespace

// Does more than validate: once the checks pass, the rows are written. It differs from
// compact_catalog_scope in accepting several scopes, with the larger-list limit kJoinedScopeIds
// applied after joining.
Result<void> validate_compact_scope(Connection& connection, const bj::value* previous,
                                    const bj::value& next,
                                    std::span<const std::vector<std::string>> scopes) {
  auto joined = join_scopes(scopes);
  if (!joined) return std::unexpected(joined.error());
  return scoped_update(connection, previous, next, *joined, kJoinedScopeIds);
}

// Takes just the changed channels with their positions, plus the size of the next list, so the
// cost of the channel work follows the change and not the catalog. Unlisted channels are not
// passed in and hence not compared, unlike in scoped_update; the caller must ensure that they are
// unchanged.
Result<void> write_scoped_change(Connection& connection, const bj::value& previous,
                                 const bj::array& next_sources, std::size_t next_channel_count,
                                 std::span<const std::pair<std::size_t, bj::value>> channels,
                                 std::span<const std::vector<std::string>> scopes) {
  auto joined = join_scopes(scopes);
  if (!joined) return std::unexpected(joined.error());
  if (joined->size() > kJoinedScopeIds) return refuse_scope();
  auto before = catalog_lists(previous);
  if (!before) return std::unexpected(before.error());
  // As in scoped_update, neither list may shrink, which also keeps next_sources[i] below within
  // bounds.
  if (next_sources.size() < before->sources->size() || next_channel_count < before->channels->size() ||
      next_sources.size() > kMaxSources || next_channel_count > kMaxChannels) {
    return refuse_scope();
  }
  for (std::size_t i = 0; i < before->sources->size(); ++i) {
    auto old_id = read_catalog_id((*before->sources)[i]);
    if (!old_id) return std::unexpected(old_id.error());
    auto new_id = read_catalog_id(next_sources[i]);
    if (!new_id) return std::unexpected(new_id.error());
    if (*old_id != *new_id) return refuse_scope();
  }
  // The channels outside the change are the previous ones at their positions; exactly the
  // scoped ids are changed, each once, keeping its position when it had one.
  CatalogIdSet scoped(joined->begin(), joined->end());
  if (scoped.size() != joined->size() || channels.size() != scoped.size()) return refuse_scope();
  std::vector<ChannelRowEntry> entries;
  entries.reserve(channels.size());
  for (const auto& [position, channel] : channels) {
    auto id = read_catalog_id(channel);
    if (!id) return std::unexpected(id.error());
    if (!scoped.contains(*id) || position >= next_channel_count) return refuse_scope();
    // A position below the previous count replaces the channel there and must carry the same id.
    // With 3 previous channels, position 2 is an edit and position 3 an addition.
    const bool kept_position = position < before->channels->size();
    const bj::value* old_channel = kept_position ? &(*before->channels)[position] : nullptr;
    if (old_channel != nullptr) {
      auto old_id = read_catalog_id(*old_channel);
      if (!old_id) return std::unexpected(old_id.error());
      if (*old_id != *id) return refuse_scope();
    }
    const auto at = static_cast<std::int64_t>(position);
    // The entry points into the caller's `channels` and `previous`, both of which outlive the
    // upsert below.
    entries.push_back({&channel, at, old_channel, at});
  }
  // All scope checks are finished by now, so a refused scope leaves the tables as they were.
  if (auto sources = upsert_catalog_source(connection, *before->sources, next_sources); !sources) {
    return sources;
  }
  return upsert_catalog_channel(connection, entries);
}

}  // namespace zorvex::catalog
