/*
 * Turns validated catalog and preferences records into rows, one phase for each, on a transaction
 * that the caller has begun and ends. The catalog phase goes first when both are submitted: it
 * sets catalog_present, and the preferences phase reads that flag to decide whether its own copy
 * of the sources may fill the source table. Within a phase the schema version selects the columns,
 * and a member the schema cannot hold is refused instead of dropped. Each phase sets its presence
 * flag last and returns at the first failed step, with the earlier writes still pending in the
 * transaction.
 */
#include "catalog/catalog_apply_phases.h"

#include <array>
#include <cmath>
#include <limits>

#include "catalog/catalog_reads.h"
#include "catalog/catalog_rows.h"
#include "catalog/channel_categories.h"
#include "catalog/preference_extensions.h"
#include "catalog/source_refresh_cadence.h"
#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::catalog {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using database::Connection;
using database::map_sqlite_failed;
using database::Param;

// The value of a successful execution is dropped, so an UPDATE that matches no row counts as
// success. Writers that update the singleton preference row therefore depend on that row having
// been inserted before.
Result<void> execute_apply_sql(Connection& c, std::string_view sql, const std::vector<Param>& params) {
  auto changed = database::execute_with_params(c, sql, params);
  if (!changed) return std::unexpected(database::storage_operation_error(changed.error()));
  return {};
}

namespace {

Result<database::Statement> prepare(Connection& c, std::string_view sql) {
  return map_sqlite_failed(c.prepare(sql));
}

Result<void> run_mapped(database::Statement& statement, const std::vector<Param>& params) {
  return map_sqlite_failed(database::run_prepared(statement, params));
}

// A member bound as text: its string, or NULL when absent or of another type.
Param text_view_or_null(const object& o, std::string_view key) {
  const auto* member = o.if_contains(key);
  if (member == nullptr || !member->is_string()) return nullptr;
  return std::string_view(member->get_string());
}

// True binds 1 and false binds 0, while an absent member binds NULL, so "not set" stays distinct
// from false in the stored row.
Param bool_or_null(const object& o, std::string_view key) {
  const auto* member = o.if_contains(key);
  if (member == nullptr || !member->is_bool()) return nullptr;
  return std::int64_t{member->get_bool()};
}

// Integers and fractions both go in as doubles: a volume of 1 is bound as 1.0, a panelWidth of
// 300.5 as it is.
Param number_or_null(const object& o, std::string_view key) {
  const auto* member = o.if_contains(key);
  if (member == nullptr || !member->is_number()) return nullptr;
  return member->to_number<double>();
}

// The full replace of schema versions below 5: every row written again, in record order.
Result<void> replace_catalog_rows(Connection& c, const value& catalog) {
  // Addresses go before the channels they name, and channels before the sources; the inserts below
  // run the other way round.
  if (auto cleared = map_sqlite_failed(c.execute_batch("DELETE FROM channel_url;DELETE FROM channel;DELETE FROM source;"));
      !cleared) {
    return cleared;
  }
  // An unreadable array is found only after the tables were emptied, so the old rows come back
  // through the caller's rollback alone.
  auto sources = read_record_array(catalog, "sources", kRecordSourceLimit);
  if (!sources) return std::unexpected(sources.error());
  if (auto inserted = insert_source_rows(c, **sources); !inserted) return inserted;
  auto version = map_sqlite_failed(database::read_user_version(c));
  if (!version) return std::unexpected(version.error());
  const bool geography = *version >= 3;
  // Neither INSERT names its columns, so the number of values must equal the number of columns in
  // the table: ten with the geography columns, six without them.
  auto channel_statement = prepare(c, geography ? "INSERT INTO channel VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)"
                                                : "INSERT INTO channel VALUES(?1,?2,?3,?4,?5,?6)");
  if (!channel_statement) return std::unexpected(channel_statement.error());
  auto url_statement = prepare(c, "INSERT INTO channel_url VALUES(?1,?2,?3)");
  if (!url_statement) return std::unexpected(url_statement.error());
  auto channels = read_record_array(catalog, "channels", kRecordChannelLimit);
  if (!channels) return std::unexpected(channels.error());
  std::int64_t ordinal = 0;
  for (const auto& channel : **channels) {
    auto row = channel_row_values(channel, ordinal);
    if (!row) return std::unexpected(row.error());
    // Cuts the row to the first six values, which drops the geography fields from the end; the
    // order in which channel_row_values lists its values matters here.
    if (!geography) row->resize(6);
    if (auto inserted = run_mapped(*channel_statement, to_params(*row)); !inserted) {
      return inserted;
    }
    const auto* urls = channel.get_object().if_contains("urls");
    // A missing or non-array "urls" stops the phase after the channel's own row went in. An empty
    // array passes and simply gives no address rows.
    if (urls == nullptr || !urls->is_array()) return fail("record-invalid-url");
    ++ordinal;
    std::int64_t position = 0;
    // The address rows take their id from the row just inserted, not from the record again, so
    // both tables hold the same key.
    const auto* id_text = std::get_if<std::string>(&(*row)[0]);
    if (id_text == nullptr) return fail("record-invalid-field");  // validated records never get here
    const Param id = std::string_view(*id_text);
    for (const auto& url : urls->get_array()) {
      // An entry that is not a string still uses up its position and is bound as NULL.
      const Param address = url.is_string() ? Param(std::string_view(url.get_string())) : Param(nullptr);
      if (auto inserted = run_mapped(*url_statement, {id, position++, address}); !inserted) return inserted;
    }
  }
  return {};
}

// While no catalog is stored, the preferences' copy of the sources is the source table.
Result<void> write_source_list(Connection& c, const value& preferences) {
  // With a stored catalog the source rows belong to it, and the list in the preferences must leave
  // them alone.
  auto present = map_sqlite_failed(read_catalog_present(c));
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  if (auto cleared = execute_apply_sql(c, "DELETE FROM source"); !cleared) return cleared;
  auto sources = read_record_array(preferences, "sources", kRecordSourceLimit);
  if (!sources) return std::unexpected(sources.error());
  return insert_source_rows(c, **sources);
}

// A table name cannot be a bound parameter, so it is joined into the SQL and must stay a constant
// of this code. The caller has already emptied the table; a missing list thus means an empty one.
// Favorites ["c"] give the single row ('c', 0).
Result<void> write_id_list(Connection& c, std::string_view table, const object& p, std::string_view member) {
  const auto* ids = p.if_contains(member);
  if (ids == nullptr || !ids->is_array()) return {};
  auto statement = prepare(c, "INSERT INTO " + std::string(table) + " VALUES(?1,?2)");
  if (!statement) return std::unexpected(statement.error());
  std::int64_t position = 0;
  for (const auto& id : ids->get_array()) {
    const Param text = id.is_string() ? Param(std::string_view(id.get_string())) : Param(nullptr);
    if (auto inserted = run_mapped(*statement, {text, position++}); !inserted) return inserted;
  }
  return {};
}

// The teams live in a table of their own that is created on first use, whatever the schema
// version. A present member is stored as JSON text, and a JSON null counts as present; an absent
// one removes the row.
Result<void> write_favorite_teams(Connection& c, const object& p) {
  if (const auto* teams = p.if_contains("favoriteTeams")) {
    const std::string text = json::json_value_to_text(*teams);
    // SQLite creates tables transactionally, so a rollback of the apply also takes away a table
    // made here.
    if (auto created = map_sqlite_failed(c.execute_batch(
            "CREATE TABLE IF NOT EXISTS favorite_teams_v1(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
            "teams TEXT NOT NULL);"));
        !created) {
      return created;
    }
    return execute_apply_sql(c, "INSERT INTO favorite_teams_v1 VALUES(1,?1) ON CONFLICT(singleton) DO UPDATE SET teams=excluded.teams",
                   {std::string_view(text)});
  }
  // Without this check the DELETE would fail on a database where no teams were ever stored.
  auto exists = favorite_teams_table_exists(c);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  return execute_apply_sql(c, "DELETE FROM favorite_teams_v1 WHERE singleton=1");
}

// Both steps update the preference row that write_preferences_rows has just inserted. Versions 6
// and 7 keep only whether refreshing is on; from version 8 the exact cadence is stored beside that
// flag, both derived from the same member so that they agree.
Result<void> write_refresh_settings(Connection& c, std::int64_t version, const value& preferences) {
  const auto& p = preferences.get_object();
  if (version >= 6) {
    auto cadence = read_source_refresh_cadence(preferences);
    if (!cadence) return std::unexpected(cadence.error());
    const auto* attempt = p.if_contains("sourceRefreshAttemptAt");
    // A missing or non-numeric attempt time becomes 0, and a fraction is cut off: 1500.9 is stored
    // as 1500.
    const std::int64_t attempt_ms =
        attempt != nullptr && attempt->is_number() ? saturated_integer(attempt->to_number<double>()) : 0;
    if (auto updated = execute_apply_sql(c, "UPDATE preference SET auto_source_refresh=?1,source_refresh_attempt_at=?2 WHERE singleton=1",
                               {std::int64_t{*cadence != SourceRefreshCadence::Off}, attempt_ms});
        !updated) {
      return updated;
    }
  }
  if (version >= 8) {
    auto cadence = read_source_refresh_cadence(preferences);
    if (!cadence) return std::unexpected(cadence.error());
    return execute_apply_sql(c, "UPDATE preference SET source_refresh_cadence=?1 WHERE singleton=1",
                   {source_refresh_cadence_word(*cadence)});
  }
  return {};
}

Result<void> write_reviewed_providers(Connection& c, const object& p) {
  // The parameters below are views of these strings, so the array has to live until the statement
  // has run.
  std::array<std::optional<std::string>, 3> texts;
  const std::array<std::string_view, 3> members = {"reviewedChannelProviders", "reviewedGuideProviders",
                                                   "preferredRegion"};
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Values are kept as JSON text, so a region string is stored with its quotes. A JSON null
    // becomes the text null, whereas an absent member becomes SQL NULL.
    if (const auto* member = p.if_contains(members[i])) texts[i] = json::json_value_to_text(*member);
  }
  std::vector<Param> params;
  for (const auto& text : texts) {
    if (text) {
      params.emplace_back(std::string_view(*text));
    } else {
      params.emplace_back(nullptr);
    }
  }
  if (auto updated = execute_apply_sql(c,
                             "UPDATE preference SET reviewed_channel_providers=?1,reviewed_guide_providers=?2,"
                             "preferred_region=?3 WHERE singleton=1",
                             params);
      !updated) {
    return updated;
  }
  return execute_apply_sql(c, "UPDATE preference SET voice_search_consent=?1 WHERE singleton=1",
                 {bool_or_null(p, "voiceSearchConsent")});
}

}  // namespace

std::int64_t saturated_integer(double number) {
  // NaN fails every comparison below and would reach the cast, which is undefined for it.
  if (std::isnan(number)) return 0;
  // The bound is 2^63 - 1024, the largest double below 2^63. The next double is 2^63 itself, which
  // no longer fits, so anything above the bound saturates. The lower bound -2^63 fits exactly and
  // may be cast.
  if (number > 9223372036854774784.0) return std::numeric_limits<std::int64_t>::max();
  if (number < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

// Ordinals start at 0 on each call, so both callers empty the source table first.
Result<void> insert_source_rows(Connection& c, const array& sources) {
  auto statement = prepare(c, "INSERT INTO source VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
  if (!statement) return std::unexpected(statement.error());
  std::int64_t ordinal = 0;
  for (const auto& source : sources) {
    const auto row = source_row_fields(source, ordinal++);
    if (auto inserted = run_mapped(*statement, to_params(row)); !inserted) return inserted;
  }
  return {};
}

Result<void> write_catalog_rows(Connection& c, std::int64_t version, const ApplyRequest& request) {
  const value& catalog = *request.catalog_record;
  if (version >= 5) {
    // Null when the caller captured no prior pair or that pair held no catalog; the
    // synchronisation then gets no earlier record to compare with.
    const value* previous =
        request.prior_pair && request.prior_pair->catalog_value ? &*request.prior_pair->catalog_value : nullptr;
    if (request.progress) request.progress(kStageCatalogRows);
    Result<void> synced;
    // No scopes means the whole catalog is compared. Exactly one scope takes the single-scope
    // routine; any other number, an empty list included, goes to the routine for several.
    if (!request.scopes) {
      synced = sync_catalog_rows(c, previous, catalog);
    } else if (request.scopes->size() == 1) {
      synced = compact_catalog_scope(c, previous, catalog, request.scopes->front());
    } else {
      synced = validate_compact_scope(c, previous, catalog, *request.scopes);
    }
    if (!synced) return synced;
  } else if (auto replaced = replace_catalog_rows(c, catalog); !replaced) {
    return replaced;
  }
  // Comes after the rows, and from here on write_source_list leaves the source table to the
  // catalog.
  return execute_apply_sql(c, "UPDATE metadata SET catalog_present=1 WHERE singleton=1");
}

Result<void> write_preferences_rows(Connection& c, std::int64_t version, const value& preferences) {
  if (auto listed = write_source_list(c, preferences); !listed) return listed;
  const auto& p = preferences.get_object();
  // Deleting the preference row resets its extension columns too, so a setting absent from the new
  // record cannot survive from the old one.
  if (auto cleared = map_sqlite_failed(c.execute_batch("DELETE FROM favorite;DELETE FROM removed;DELETE FROM preference;"));
      !cleared) {
    return cleared;
  }
  if (auto written = write_id_list(c, "favorite", p, "favorites"); !written) return written;
  if (auto written = write_id_list(c, "removed", p, "removedChannels"); !written) return written;
  // Names only the columns common to all versions handled here. The row must exist before the
  // UPDATEs that follow, which would otherwise match nothing.
  if (auto inserted = execute_apply_sql(c, "INSERT INTO preference(singleton,volume,muted,panel_width) VALUES(1,?1,?2,?3)",
                              {number_or_null(p, "volume"), bool_or_null(p, "muted"), number_or_null(p, "panelWidth")});
      !inserted) {
    return inserted;
  }
  if (auto written = write_favorite_teams(c, p); !written) return written;
  if (auto written = write_refresh_settings(c, version, preferences); !written) return written;
  if (version >= 7) {
    if (auto written = write_reviewed_providers(c, p); !written) return written;
  }
  // This flag sits in metadata, which the deletes above do not touch, so it is written on each
  // call and an absent member clears it to NULL. Below version 11 mere presence is refused, even
  // with a null value.
  if (version >= 11) {
    if (auto written = execute_apply_sql(c, "UPDATE metadata SET automatic_guide_updates=?1 WHERE singleton=1",
                               {bool_or_null(p, "automaticGuideUpdates")});
        !written) {
      return written;
    }
  } else if (p.contains("automaticGuideUpdates")) {
    return fail("sqlite-unsupported-automatic-guide-updates");
  }
  if (version >= 19) {
    if (auto written = execute_apply_sql(c, "UPDATE preference SET content_library=?1 WHERE singleton=1",
                               {text_view_or_null(p, "contentLibrary")});
        !written) {
      return written;
    }
  } else if (p.contains("contentLibrary")) {
    return fail("sqlite-unsupported-content-library");
  }
  // Checked after the two gates above: at version 9 a record with both guide updates and category
  // overrides is refused for the guide updates.
  if (version >= 10) {
    if (auto written = write_category_overrides(c, p.if_contains("channelCategoryOverrides")); !written) return written;
  } else if (p.contains("channelCategoryOverrides")) {
    return fail("sqlite-unsupported-category-overrides");
  }
  return execute_apply_sql(c, "UPDATE metadata SET preferences_present=1 WHERE singleton=1");
}

}  // namespace zorvex::catalog
