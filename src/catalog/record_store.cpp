#include "catalog/record_store.h"

#include <boost/json/parse.hpp>
#include "common/json/writer.h"

#include <limits>
#include <unordered_map>

#include "catalog/catalog_reads.h"
#include "catalog/catalog_rows.h"
#include "catalog/channel_categories.h"
#include "catalog/preference_extensions.h"
#include "catalog/source_refresh_cadence.h"
#include "database/backup_gate.h"
#include "database/query_helpers.h"

namespace zorvex::catalog {

using database::Connection;
using database::map_sqlite_failed;
using database::Param;
using database::query_row;
using database::ReadyStorage;
using database::Statement;
using database::storage_failure;
using database::storage_operation_error;

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// --- Reading rows back into records. Members are inserted in ascending key order, so the
// compact writer emits them sorted.

template <class F>
Result<void> for_each_row(Connection& c, std::string_view sql, const std::vector<Param>& params,
                          F&& row) {
  auto statement = c.prepare(sql);
  if (!statement) return std::unexpected(storage_operation_error(statement.error()));
  if (auto bound = statement->bind_all(params); !bound) {
    return std::unexpected(storage_operation_error(bound.error()));
  }
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(storage_operation_error(stepped.error()));
    if (!*stepped) return {};
    if (auto done = row(*statement); !done) return done;
  }
}

template <class T>
Result<T> column(const Statement& s, int index) {
  return map_sqlite_failed(database::ColumnReader<T>::read(s, index));
}

// Every row of the query, each turned into one JSON value, in query order.
template <class F>
Result<array> collect_rows(Connection& c, std::string_view sql, const std::vector<Param>& params,
                           F&& to_value) {
  array values;
  auto done = for_each_row(c, sql, params, [&](const Statement& s) -> Result<void> {
    auto converted = to_value(s);
    if (!converted) return std::unexpected(converted.error());
    values.push_back(std::move(*converted));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return values;
}

Result<value> text_at(const Statement& s) {
  auto text = column<std::string>(s, 0);
  if (!text) return std::unexpected(text.error());
  return value(*text);
}

Result<value> source_from_row(const Statement& s) {
  auto allow = column<bool>(s, 0);
  auto content = column<std::optional<std::string>>(s, 1);
  auto id = column<std::string>(s, 2);
  auto kind = column<std::string>(s, 3);
  auto location = column<std::string>(s, 4);
  auto mime = column<std::optional<std::string>>(s, 5);
  auto name = column<std::string>(s, 6);
  if (!allow || !content || !id || !kind || !location || !mime || !name) {
    return fail("sqlite-operation-failed");
  }
  object source;
  source["allowHttp"] = *allow;
  if (*content) source["contentKind"] = **content;
  source["id"] = *id;
  source["kind"] = *kind;
  source["location"] = *location;
  if (*mime) source["mediaMime"] = **mime;
  source["name"] = *name;
  return source;
}

Result<array> read_sources(Connection& c) {
  return collect_rows(c,
                      "SELECT allow_http,content_kind,id,kind,location,media_mime,name FROM source "
                      "ORDER BY ordinal",
                      {}, source_from_row);
}

using ChannelUrls = std::unordered_map<std::string, array>;

// Every channel's urls in one pass, in their order, instead of one query per channel.
Result<ChannelUrls> read_channel_urls(Connection& c) {
  ChannelUrls urls;
  auto done = for_each_row(c, "SELECT channel_id,url FROM channel_url ORDER BY channel_id,ordinal", {},
                           [&](const Statement& s) -> Result<void> {
                             auto id = column<std::string>(s, 0);
                             auto url = column<std::string>(s, 1);
                             if (!id || !url) return fail("sqlite-operation-failed");
                             urls[*id].emplace_back(std::move(*url));
                             return {};
                           });
  if (!done) return std::unexpected(done.error());
  return urls;
}

Result<value> channel_from_row(ChannelUrls& urls, const Statement& s) {
  auto category = column<std::string>(s, 0);
  auto country = column<std::optional<std::string>>(s, 1);
  auto region = column<std::optional<std::string>>(s, 2);
  auto state = column<std::optional<std::string>>(s, 3);
  auto provenance = column<std::optional<std::string>>(s, 4);
  auto id = column<std::string>(s, 5);
  auto name = column<std::string>(s, 6);
  auto provider = column<std::optional<std::string>>(s, 7);
  auto source_id = column<std::string>(s, 8);
  if (!category || !country || !region || !state || !provenance || !id || !name || !provider ||
      !source_id) {
    return fail("sqlite-operation-failed");
  }
  object channel;
  channel["category"] = *category;
  if (*country || *region || *state) {
    object geography;
    if (*country) geography["country"] = **country;
    if (*region) geography["region"] = **region;
    if (*state) geography["state"] = **state;
    channel["geography"] = std::move(geography);
  }
  if (*provenance) {
    std::error_code error;
    value parsed = boost::json::parse(**provenance, error);
    if (error) return fail("sqlite-invalid-geography");
    channel["geographyProvenance"] = std::move(parsed);
  }
  channel["id"] = *id;
  channel["name"] = *name;
  if (*provider) channel["providerId"] = **provider;
  channel["sourceId"] = *source_id;
  const auto found = urls.find(*id);
  channel["urls"] = found != urls.end() ? std::move(found->second) : array();
  return channel;
}

Result<array> read_channels(Connection& c) {
  auto urls = read_channel_urls(c);
  if (!urls) return std::unexpected(urls.error());
  return collect_rows(
      c,
      "SELECT category,country,region,state,geography_provenance,id,name,provider_id,source_id "
      "FROM channel ORDER BY ordinal",
      {}, [&](const Statement& s) { return channel_from_row(*urls, s); });
}

Result<array> read_ids(Connection& c, std::string_view table) {
  return collect_rows(c, "SELECT id FROM " + std::string(table) + " ORDER BY ordinal", {}, text_at);
}

// The extension members live in their own columns and tables; a member that was never written
// reads as absent.
Result<void> read_preference_extension_rows(Connection& c, object& preferences) {
  auto row = map_sqlite_failed(
      query_row<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                std::optional<std::int64_t>, std::optional<std::string>>(
          c,
          "SELECT reviewed_channel_providers,reviewed_guide_providers,preferred_region,"
          "voice_search_consent,content_library FROM preference WHERE singleton=1"));
  if (!row) return std::unexpected(row.error());
  const auto& [channel_providers, guide_providers, region, voice, library] = *row;
  const auto put_json = [&](std::string_view key, const std::optional<std::string>& text) -> Result<void> {
    if (!text) return {};
    boost::system::error_code error;
    auto parsed = boost::json::parse(*text, error);
    if (error) return fail("sqlite-operation-failed");
    preferences[key] = std::move(parsed);
    return {};
  };
  for (const auto& [key, text] : {std::pair{"reviewedChannelProviders", &channel_providers},
                                  std::pair{"reviewedGuideProviders", &guide_providers},
                                  std::pair{"preferredRegion", &region}}) {
    if (auto put = put_json(key, *text); !put) return put;
  }
  if (voice) preferences["voiceSearchConsent"] = *voice != 0;
  if (library) preferences["contentLibrary"] = *library;
  auto guide_updates = map_sqlite_failed(
      query_row<std::optional<std::int64_t>>(c, "SELECT automatic_guide_updates FROM metadata WHERE singleton=1"));
  if (!guide_updates) return std::unexpected(guide_updates.error());
  if (std::get<0>(*guide_updates)) preferences["automaticGuideUpdates"] = *std::get<0>(*guide_updates) != 0;
  auto overrides = read_category_overrides(c);
  if (!overrides) return std::unexpected(overrides.error());
  if (!overrides->empty()) preferences["channelCategoryOverrides"] = std::move(*overrides);
  auto teams_table = favorite_teams_table_exists(c);
  if (!teams_table) return std::unexpected(teams_table.error());
  if (*teams_table) {
    // No row means no teams were written.
    auto teams = map_sqlite_failed(database::query_text_column(c, "SELECT teams FROM favorite_teams_v1 WHERE singleton=1"));
    if (!teams) return std::unexpected(teams.error());
    if (!teams->empty()) {
      if (auto put = put_json("favoriteTeams", teams->front()); !put) return put;
    }
  }
  return {};
}

Result<object> read_preferences(Connection& c, array sources) {
  using database::Value;
  auto row = map_sqlite_failed(query_row<bool, bool, Value, std::int64_t, std::string, Value>(
      c,
      "SELECT auto_source_refresh,muted,panel_width,source_refresh_attempt_at,"
      "source_refresh_cadence,volume FROM preference WHERE singleton=1"));
  if (!row) return std::unexpected(row.error());
  auto favorites = read_ids(c, "favorite");
  if (!favorites) return std::unexpected(favorites.error());
  auto removed = read_ids(c, "removed");
  if (!removed) return std::unexpected(removed.error());
  const auto& [automatic, muted, panel_value, attempt, cadence, volume_value] = *row;
  const auto real = [](const Value& v) -> std::optional<double> {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    return std::nullopt;
  };
  const auto panel = real(panel_value);
  const auto volume = real(volume_value);
  if (!panel || !volume) return fail("sqlite-operation-failed");
  object preferences;
  preferences["automaticSourceRefresh"] = automatic;
  preferences["favorites"] = std::move(*favorites);
  preferences["muted"] = muted;
  preferences["panelWidth"] = *panel;
  preferences["removedChannels"] = std::move(*removed);
  preferences["schemaVersion"] = 1;
  preferences["sourceRefreshAttemptAt"] = attempt;
  preferences["sourceRefreshCadence"] = cadence;
  preferences["sources"] = std::move(sources);
  preferences["volume"] = *volume;
  if (auto extended = read_preference_extension_rows(c, preferences); !extended) {
    return std::unexpected(extended.error());
  }
  return preferences;
}

// --- Writing records into rows.

Result<void> execute(Connection& c, std::string_view sql, const std::vector<Param>& params = {}) {
  auto changed = database::execute_with_params(c, sql, params);
  if (!changed) return std::unexpected(storage_operation_error(changed.error()));
  return {};
}

std::optional<std::string_view> optional_text(const object& o, std::string_view key) {
  const auto* found = o.if_contains(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_string());
}

Param text_or_null(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  return *text;
}

Result<void> write_sources(Connection& c, const array& sources) {
  if (auto cleared = execute(c, "DELETE FROM source"); !cleared) return cleared;
  std::int64_t ordinal = 0;
  for (const auto& element : sources) {
    const auto& s = element.get_object();
    const auto* grant = s.if_contains("allowHttp");
    const bool allow = grant != nullptr && grant->is_bool() && grant->get_bool();
    if (auto inserted = execute(
            c,
            "INSERT INTO source(id,name,location,kind,allow_http,content_kind,media_mime,ordinal) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
            {*optional_text(s, "id"), *optional_text(s, "name"), *optional_text(s, "location"),
             *optional_text(s, "kind"), std::int64_t{allow}, text_or_null(optional_text(s, "contentKind")),
             text_or_null(optional_text(s, "mediaMime")), ordinal++});
        !inserted) {
      return inserted;
    }
  }
  return {};
}

// Brings the rows in line with the new catalog: rows whose values are unchanged are not written,
// and rows that other tables hang on (health, overrides) are never deleted and re-inserted.
Result<void> write_catalog(Connection& c, const value& catalog) {
  auto present = map_sqlite_failed(read_catalog_present(c));
  if (!present) return std::unexpected(present.error());
  std::optional<value> previous;
  if (*present) {
    auto sources = read_sources(c);
    if (!sources) return std::unexpected(sources.error());
    auto channels = read_channels(c);
    if (!channels) return std::unexpected(channels.error());
    previous = object{{"sources", std::move(*sources)}, {"channels", std::move(*channels)}};
  }
  if (auto synced = sync_catalog_rows(c, previous ? &*previous : nullptr, catalog); !synced) return synced;
  return execute(c, "UPDATE metadata SET catalog_present=1 WHERE singleton=1");
}

Result<void> write_ids(Connection& c, std::string_view table, const value* ids) {
  const std::string table_name(table);
  if (auto cleared = execute(c, "DELETE FROM " + table_name); !cleared) return cleared;
  if (ids == nullptr) return {};
  std::int64_t ordinal = 0;
  const std::string sql = "INSERT INTO " + table_name + "(id,ordinal) VALUES(?1,?2)";
  for (const auto& id : ids->get_array()) {
    if (auto added = execute(c, sql, {std::string_view(id.get_string()), ordinal++}); !added) {
      return added;
    }
  }
  return {};
}

double number(const value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// The checked extension members, each into its column or table; an absent member clears it.
Result<void> write_preference_extension_rows(Connection& c, const object& p) {
  std::vector<std::string> texts;
  texts.reserve(4);  // views into it are taken as it grows: it must never reallocate
  const auto json_or_null = [&](std::string_view key) -> Param {
    const auto* member = p.if_contains(key);
    if (member == nullptr) return nullptr;
    texts.push_back(json::json_value_to_text(*member));
    return std::string_view(texts.back());
  };
  const auto bool_or_null = [&](std::string_view key) -> Param {
    const auto* member = p.if_contains(key);
    if (member == nullptr) return nullptr;
    return std::int64_t{member->get_bool()};
  };
  const auto* library = p.if_contains("contentLibrary");
  const Param channel_providers = json_or_null("reviewedChannelProviders");
  const Param guide_providers = json_or_null("reviewedGuideProviders");
  const Param region = json_or_null("preferredRegion");
  if (auto updated = execute(c,
                             "UPDATE preference SET reviewed_channel_providers=?1,reviewed_guide_providers=?2,"
                             "preferred_region=?3,voice_search_consent=?4,content_library=?5 WHERE singleton=1",
                             {channel_providers, guide_providers, region, bool_or_null("voiceSearchConsent"),
                              library ? Param(std::string_view(library->get_string())) : Param(nullptr)});
      !updated) {
    return updated;
  }
  if (auto updated = execute(c, "UPDATE metadata SET automatic_guide_updates=?1 WHERE singleton=1",
                             {bool_or_null("automaticGuideUpdates")});
      !updated) {
    return updated;
  }
  if (auto written = write_category_overrides(c, p.if_contains("channelCategoryOverrides")); !written) {
    return written;
  }
  if (auto created = execute(c,
                             "CREATE TABLE IF NOT EXISTS favorite_teams_v1(singleton INTEGER PRIMARY KEY "
                             "CHECK(singleton=1),teams TEXT NOT NULL)");
      !created) {
    return created;
  }
  const Param teams = json_or_null("favoriteTeams");
  if (std::holds_alternative<std::nullptr_t>(teams)) return execute(c, "DELETE FROM favorite_teams_v1");
  return execute(c, "INSERT INTO favorite_teams_v1(singleton,teams) VALUES(1,?1) "
                    "ON CONFLICT(singleton) DO UPDATE SET teams=?1", {teams});
}

// `cadence` is the preferences' refresh cadence as their validation read it.
Result<void> write_preferences(Connection& c, const value& preferences,
                               SourceRefreshCadence cadence, bool catalog_written) {
  const auto& p = preferences.get_object();
  const auto* attempt = p.if_contains("sourceRefreshAttemptAt");
  const auto attempt_ms = attempt ? static_cast<std::int64_t>(number(*attempt)) : std::int64_t{0};
  const bool automatic = cadence != SourceRefreshCadence::Off;
  if (auto updated = execute(
          c,
          "INSERT INTO preference(singleton,volume,muted,panel_width,auto_source_refresh,"
          "source_refresh_attempt_at,source_refresh_cadence) VALUES(1,?1,?2,?3,?4,?5,?6) "
          "ON CONFLICT(singleton) DO UPDATE SET volume=?1,muted=?2,panel_width=?3,"
          "auto_source_refresh=?4,source_refresh_attempt_at=?5,source_refresh_cadence=?6",
          {number(p.at("volume")), std::int64_t{p.at("muted").get_bool()},
           number(p.at("panelWidth")), std::int64_t{automatic}, attempt_ms,
           source_refresh_cadence_word(cadence)});
      !updated) {
    return updated;
  }
  if (auto written = write_preference_extension_rows(c, p); !written) return written;
  if (auto written = write_ids(c, "favorite", p.if_contains("favorites")); !written) return written;
  if (auto written = write_ids(c, "removed", p.if_contains("removedChannels")); !written) {
    return written;
  }
  // Without a stored catalog the preferences' mirror is the only record of the sources.
  auto present = map_sqlite_failed(read_catalog_present(c));
  if (!present) return std::unexpected(present.error());
  if (!*present && !catalog_written) {
    if (auto written = write_sources(c, p.at("sources").get_array()); !written) return written;
  }
  return execute(c, "UPDATE metadata SET preferences_present=1 WHERE singleton=1");
}

}  // namespace

Result<CommitRevisions> apply_records(Connection& c, const ParsedRecordPair& parsed,
                                      const ExpectedRevisions& expected) {
  auto revisions = map_sqlite_failed(read_catalog_health_revisions(c));
  if (!revisions) return std::unexpected(revisions.error());
  const auto [catalog_revision, health_revision] = *revisions;
  if (expected.catalog && *expected.catalog != catalog_revision) {
    return fail("catalog-revision-stale");
  }
  if (expected.health && *expected.health != health_revision) return fail("health-revision-stale");
  if (catalog_revision < 0 || health_revision < 0) return fail("storage-revision-invalid");
  if (catalog_revision == std::numeric_limits<std::int64_t>::max()) {
    return fail("storage-revision-exhausted");
  }
  if (parsed.catalog) {
    if (auto written = write_catalog(c, *parsed.catalog); !written) {
      return std::unexpected(written.error());
    }
  }
  if (parsed.preferences) {
    if (auto written = write_preferences(c, *parsed.preferences, parsed.source_refresh_cadence,
                                         parsed.catalog.has_value());
        !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto raised = execute(c, "UPDATE metadata SET catalog_revision=?1 WHERE singleton=1",
                            {catalog_revision + 1});
      !raised) {
    return std::unexpected(raised.error());
  }
  database::note_database_write();
  return CommitRevisions{true, std::to_string(catalog_revision + 1),
                         std::to_string(health_revision), std::nullopt};
}

Result<CatalogRecords> read_stored_records(Connection& connection) {
  auto present = map_sqlite_failed(query_row<bool, bool>(
      connection, "SELECT catalog_present,preferences_present FROM metadata WHERE singleton=1"));
  if (!present) return std::unexpected(present.error());
  const auto [catalog_present, preferences_present] = *present;
  CatalogRecords records;
  if (!catalog_present && !preferences_present) return records;
  auto sources = read_sources(connection);
  if (!sources) return std::unexpected(sources.error());
  if (catalog_present) {
    auto channels = read_channels(connection);
    if (!channels) return std::unexpected(channels.error());
    object catalog;
    catalog["channels"] = std::move(*channels);
    catalog["schemaVersion"] = 1;
    catalog["sources"] = *sources;
    records.catalog = json::json_value_to_text(catalog);
  }
  if (preferences_present) {
    auto preferences = read_preferences(connection, std::move(*sources));
    if (!preferences) return std::unexpected(preferences.error());
    records.preferences = json::json_value_to_text(*preferences);
  }
  return records;
}

Result<std::optional<std::string>> read_named_record(const ReadyStorage& storage,
                                                     std::string_view name) {
  auto records =
      database::run_read_snapshot<CatalogRecords>(storage, database::kBusySeconds, read_stored_records);
  if (!records) return std::unexpected(records.error());
  if (name == "preferences") return records->preferences;
  if (name == "catalog") return records->catalog;
  return fail("invalid-record-name");
}

Result<VerifiedStoredPair> check_stored_pair(StoredPairRead read,
                                             const std::optional<std::string>& validated_health) {
  if (validated_health != read.health) return fail("health-stored-target-mismatch");
  if (read.catalog_revision < 0 || read.health_revision < 0) {
    return fail("storage-revision-invalid");
  }
  return VerifiedStoredPair{std::move(read.records.catalog), std::move(read.records.preferences),
                            std::move(read.health), std::to_string(read.catalog_revision),
                            std::to_string(read.health_revision)};
}

Result<VerifiedStoredPair> verify_stored_pair(const ReadyStorage& storage) {
  database::ScopedTiming timing(database::TimingKind::Snapshot);
  auto read = database::run_read_snapshot<StoredPairRead>(
      storage, database::kBusySeconds, [](Connection& c) -> Result<StoredPairRead> {
        auto records = read_stored_records(c);
        if (!records) return std::unexpected(records.error());
        auto revisions = read_catalog_health_revisions(c);
        if (!revisions) return storage_failure(revisions.error());
        // The channel health document is not kept by this store yet: none is stored.
        return StoredPairRead{std::move(*records), std::nullopt, std::get<0>(*revisions),
                              std::get<1>(*revisions)};
      });
  if (!read) return std::unexpected(read.error());
  // With no stored health there are no health targets for the catalog to check.
  const std::optional<std::string> validated = read->health;
  return check_stored_pair(std::move(*read), validated);
}

Result<GuideCapture> read_record_capture(const ReadyStorage& storage) {
  database::ScopedTiming timing(database::TimingKind::Snapshot);
  using Read = std::pair<CatalogRecords, std::int64_t>;
  auto read = database::run_read_snapshot<Read>(
      storage, database::kBusySeconds, [](Connection& c) -> Result<Read> {
        auto records = read_stored_records(c);
        if (!records) return std::unexpected(records.error());
        auto revision = read_catalog_revision(c);
        if (!revision) return storage_failure(revision.error());
        return Read{std::move(*records), *revision};
      });
  if (!read) return std::unexpected(read.error());
  if (read->second < 0) return fail("storage-revision-invalid");
  return GuideCapture{std::move(read->first.catalog), std::move(read->first.preferences),
                      std::to_string(read->second)};
}

}  // namespace zorvex::catalog
