/*
 * Turns the rows of a SQLite catalog database into JSON records: the catalog, with its sources and
 * channels, and the preferences. The entry points start from two presence flags in the metadata
 * row, then read the sources, which go into both records. Channel addresses are gathered into a
 * map before any channel is read, and channel_from_row takes its own entry out of it. Failures
 * travel as Result, and the first one ends the read. Each entry point runs many separate
 * statements and begins no transaction itself, so one consistent picture across them is up to the
 * caller.
 */
#include "catalog/pair_capture.h"

#include <cmath>
#include <unordered_map>

#include <boost/json/parse.hpp>

#include "catalog/catalog_reads.h"
#include "catalog/channel_categories.h"
#include "catalog/channel_geography.h"
#include "catalog/preference_extensions.h"
#include "catalog/record_validation.h"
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
using database::query_row;
using database::Statement;
using database::storage_operation_error;

namespace {

// Bounds of the address read: the rows are refused before anything of them is kept.
constexpr std::int64_t kUrlRowLimit = 1600000;
// At 16 addresses each, 100000 channels make exactly the 1600000 rows of kUrlRowLimit, so the
// three bounds should be changed together.
constexpr std::size_t kUrlChannelLimit = 100000;
constexpr std::size_t kUrlsPerChannel = 16;
// 20 MiB, counted over the addresses and, once per channel, the ids.
constexpr std::size_t kUrlTextBytes = 20971520;

// Binds the parameters, then steps through the result and lends the statement to the callback for
// the current row. Storage failures are converted here; an error from the callback stops the loop
// and is returned as it is, so callers can refuse a row with their own code.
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
    // No further row ends the loop as a success, so an empty result is not an error and the
    // callback is simply never called.
    if (!*stepped) return {};
    if (auto done = row(*statement); !done) return done;
  }
}

// The index counts from 0 in the order of the SELECT list, so a query and the function reading its
// rows must be changed together.
template <class T>
Result<T> column(const Statement& s, int index) {
  return map_sqlite_failed(database::ColumnReader<T>::read(s, index));
}

// Gathers one converted value per row, in the order of the query. A row that cannot be converted
// discards the values gathered so far and passes its error on.
template <class F>
Result<array> collect_rows(Connection& c, std::string_view sql, F&& to_value) {
  array values;
  auto done = for_each_row(c, sql, {}, [&](const Statement& s) -> Result<void> {
    auto converted = to_value(s);
    if (!converted) return std::unexpected(converted.error());
    values.push_back(std::move(*converted));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return values;
}

Result<value> source_from_row(const Statement& s) {
  auto id = column<std::string>(s, 0);
  auto name = column<std::string>(s, 1);
  auto location = column<std::string>(s, 2);
  auto kind = column<std::string>(s, 3);
  auto allow = column<bool>(s, 4);
  auto content = column<std::optional<std::string>>(s, 5);
  auto mime = column<std::optional<std::string>>(s, 6);
  // Lists the seven results in column order, with a null pointer for a good one, and returns the
  // first error found. This has to come before the code below, which dereferences the results
  // without looking again.
  for (const Error* failed : {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
                              location ? nullptr : &location.error(), kind ? nullptr : &kind.error(),
                              allow ? nullptr : &allow.error(), content ? nullptr : &content.error(),
                              mime ? nullptr : &mime.error()}) {
    if (failed != nullptr) return std::unexpected(*failed);
  }
  // A Boost.JSON object keeps its members in insertion order. They are added here in ascending
  // order of name, the order the catalog text uses.
  object source;
  if (*allow) source["allowHttp"] = true;  // the grant is spelled out only when given
  // A NULL column leaves its member out; it is not written as null.
  if (*content) source["contentKind"] = **content;
  source["id"] = std::move(*id);
  source["kind"] = std::move(*kind);
  source["location"] = std::move(*location);
  if (*mime) source["mediaMime"] = **mime;
  source["name"] = std::move(*name);
  return source;
}

Result<array> read_sources(Connection& c) {
  return collect_rows(
      c, "SELECT id,name,location,kind,allow_http,content_kind,media_mime FROM source ORDER BY ordinal",
      source_from_row);
}

using ChannelUrls = std::unordered_map<std::string, array>;

// Every channel's addresses in one bounded pass. Over-long ids and addresses come back as NULL
// from the statement itself, so a refused row never carries its long text.
Result<ChannelUrls> read_channel_urls(Connection& c) {
  ChannelUrls urls;
  std::int64_t rows = 0;
  std::size_t bytes = 0;
  auto done = for_each_row(
      c,
      "SELECT CASE WHEN length(CAST(channel_id AS BLOB)) BETWEEN 1 AND 16384 THEN channel_id ELSE NULL END,\n"
      "                    CASE WHEN length(CAST(url AS BLOB))<=16384 THEN url ELSE NULL END\n"
      "             FROM channel_url ORDER BY channel_id,ordinal LIMIT ?1",
      {kUrlRowLimit + 1}, [&](const Statement& s) -> Result<void> {
        // The query asks for one row more than allowed, so that an excess can be noticed. The
        // counter is compared before it grows: row 1600000 still passes, and row 1600001 finds it
        // at the limit and fails.
        if (rows++ == kUrlRowLimit) return fail("record-array-too-large");
        auto id = column<std::optional<std::string>>(s, 0);
        if (!id) return std::unexpected(id.error());
        auto url = column<std::optional<std::string>>(s, 1);
        if (!url) return std::unexpected(url.error());
        // NULL stands for an id that is empty, longer than 16384 bytes or stored as NULL; the CASE
        // in the query makes them alike.
        if (!*id) return fail("record-invalid-field");
        // Unlike the id, an empty address is not turned into NULL by the query and passes this
        // check.
        if (!*url) return fail("record-invalid-url");
        auto found = urls.find(**id);
        if (found == urls.end()) {
          // Checked only when a new channel turns up, so the 100000th channel can still receive
          // its further addresses.
          if (urls.size() == kUrlChannelLimit) return fail("record-array-too-large");
          // The id is counted once per channel, not once per row, and before it is moved into the
          // map, since its size is lost afterwards.
          bytes += (*id)->size();
          found = urls.emplace(std::move(**id), array()).first;
        }
        bytes += (*url)->size();
        // Tested before the address is stored. A total of exactly kUrlTextBytes is accepted.
        if (bytes > kUrlTextBytes) return fail("record-too-large");
        // The list already holds 16 here, so this row would be the 17th address of the channel.
        if (found->second.size() == kUrlsPerChannel) return fail("record-array-too-large");
        found->second.emplace_back(std::move(**url));
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return urls;
}

// Reads the nine columns selected by both read_catalog_text and read_catalog_channels, which must
// list them in this same order. It changes the map: the addresses of the channel are moved out of
// it.
Result<value> channel_from_row(ChannelUrls& urls, const Statement& s) {
  auto id = column<std::string>(s, 0);
  auto source_id = column<std::string>(s, 1);
  auto provider = column<std::optional<std::string>>(s, 2);
  auto name = column<std::string>(s, 3);
  auto category = column<std::string>(s, 4);
  auto country = column<std::optional<std::string>>(s, 5);
  auto region = column<std::optional<std::string>>(s, 6);
  auto state = column<std::optional<std::string>>(s, 7);
  auto provenance = column<std::optional<std::string>>(s, 8);
  for (const Error* failed :
       {id ? nullptr : &id.error(), source_id ? nullptr : &source_id.error(),
        provider ? nullptr : &provider.error(), name ? nullptr : &name.error(),
        category ? nullptr : &category.error(), country ? nullptr : &country.error(),
        region ? nullptr : &region.error(), state ? nullptr : &state.error(),
        provenance ? nullptr : &provenance.error()}) {
    if (failed != nullptr) return std::unexpected(*failed);
  }
  object channel;
  channel["category"] = std::move(*category);
  // The geography member exists when at least one part is stored, and then holds just those parts.
  // A channel with only a country gets {"country":...}, and one with none gets no member.
  if (*country || *region || *state) {
    object geography;
    if (*country) geography["country"] = **country;
    if (*region) geography["region"] = **region;
    if (*state) geography["state"] = **state;
    channel["geography"] = std::move(geography);
  }
  if (*provenance) {
    // The provenance is stored as JSON text and becomes a nested value. The error code form of
    // parse reports bad text without throwing, so it can be returned as a Result.
    boost::system::error_code error;
    value parsed = boost::json::parse(**provenance, error);
    if (error) return fail("sqlite-invalid-geography");
    channel["geographyProvenance"] = std::move(parsed);
  }
  // Copied, not moved, because the id is still needed to find the addresses below.
  channel["id"] = *id;
  channel["name"] = std::move(*name);
  if (*provider) channel["providerId"] = **provider;
  channel["sourceId"] = std::move(*source_id);
  // Taken out of the map: what is left at the end belongs to no channel.
  auto found = urls.find(*id);
  if (found != urls.end()) {
    channel["urls"] = std::move(found->second);
    urls.erase(found);
  } else {
    // A channel without addresses still gets the member, as an empty list.
    channel["urls"] = array();
  }
  // Run once geography and provenance are both in place, so the check sees the finished channel.
  if (auto checked = check_channel_geography(channel); !checked) return std::unexpected(checked.error());
  return channel;
}

// The catalog record's text, each channel written as soon as its row is read: the catalog is
// never held whole as a value, only as its text. The same text json_value_to_text gives for
// the whole record (members in ascending order: channels, schemaVersion, sources).
Result<std::string> read_catalog_text(Connection& c, const array& sources) {
  // Must come before the channel loop, since each channel takes its addresses from this map.
  auto urls = read_channel_urls(c);
  if (!urls) return std::unexpected(urls.error());
  json::Writer writer;
  writer.raw("{\"channels\":[");
  bool first = true;
  auto done = for_each_row(
      c,
      "SELECT id,source_id,provider_id,name,category,country,region,state,geography_provenance "
      "FROM channel ORDER BY ordinal",
      {}, [&](const Statement& s) -> Result<void> {
        auto channel = channel_from_row(*urls, s);
        if (!channel) return std::unexpected(channel.error());
        // The comma goes in front of a channel, not after it, so the list has no trailing comma
        // and an empty table gives a valid [].
        if (!first) writer.raw(',');
        first = false;
        json::write_value(writer, *channel);
        return {};
      });
  if (!done) return std::unexpected(done.error());
  // This can be judged only after the last channel has been read: what remains was stored under
  // ids that the channel table does not have.
  if (!urls->empty()) return fail("record-orphaned-channel-url");
  writer.raw("],\"schemaVersion\":1,\"sources\":");
  json::write_value(writer, value(sources));
  writer.raw('}');
  return writer.take();
}

Result<value> text_at(const Statement& s) {
  auto text = column<std::string>(s, 0);
  if (!text) return std::unexpected(text.error());
  return value(std::move(*text));
}

// A table name cannot be bound as a parameter, so it is joined into the SQL text. The callers pass
// fixed words, "favorite" and "removed"; text from outside must not be passed in.
Result<array> read_ordered_ids(Connection& c, std::string_view table) {
  return collect_rows(c, "SELECT id FROM " + std::string(table) + " ORDER BY ordinal", text_at);
}

// A stored JSON text made a member again. Errors: "record-too-large", "record-invalid-json".
Result<void> put_stored_json(object& record, std::string_view key, const std::optional<std::string>& text) {
  // Nothing stored is a success and leaves the member out of the record.
  if (!text) return {};
  // The size is checked first, so an over-long text is never parsed.
  if (text->size() > kRecordByteLimit) return fail("record-too-large");
  boost::system::error_code error;
  auto parsed = boost::json::parse(*text, error);
  if (error) return fail("record-invalid-json");
  record[key] = std::move(parsed);
  return {};
}

// SQLite can hand back a whole number as an integer, so a stored 1 is accepted and becomes 1.0.
// NULL, text and blobs are errors.
Result<double> real_column(const database::Value& stored) {
  if (const auto* d = std::get_if<double>(&stored)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&stored)) return static_cast<double>(*i);
  return fail("sqlite-operation-failed");
}

// JSON has no form for infinity or NaN, so such a number becomes null.
value finite_or_null(double number) { return std::isfinite(number) ? value(number) : value(nullptr); }

// The preferences record, each member read only at the schema version that has its column.
Result<object> read_preferences(Connection& c, std::int64_t version, array sources) {
  using database::Value;
  // Volume and panel width are read as raw values, because real_column has to see whether an
  // integer or a real was stored.
  auto player = map_sqlite_failed(
      query_row<Value, bool, Value>(c, "SELECT volume,muted,panel_width FROM preference WHERE singleton=1"));
  if (!player) return std::unexpected(player.error());
  auto volume = real_column(std::get<0>(*player));
  if (!volume) return std::unexpected(volume.error());
  auto panel = real_column(std::get<2>(*player));
  if (!panel) return std::unexpected(panel.error());
  // Stands for databases before version 6: automatic refresh off and an attempt time of 0. Both
  // members are written either way.
  std::tuple<bool, std::int64_t> refresh{false, 0};
  if (version >= 6) {
    auto read = map_sqlite_failed(read_auto_source_refresh(c));
    if (!read) return std::unexpected(read.error());
    refresh = *read;
  }
  auto favorites = read_ordered_ids(c, "favorite");
  if (!favorites) return std::unexpected(favorites.error());
  auto removed = read_ordered_ids(c, "removed");
  if (!removed) return std::unexpected(removed.error());
  object preferences;
  preferences["automaticSourceRefresh"] = std::get<0>(refresh);
  preferences["favorites"] = std::move(*favorites);
  preferences["muted"] = std::get<1>(*player);
  preferences["panelWidth"] = finite_or_null(*panel);
  preferences["removedChannels"] = std::move(*removed);
  preferences["schemaVersion"] = 1;
  preferences["sourceRefreshAttemptAt"] = std::get<1>(refresh);
  preferences["sources"] = std::move(sources);
  preferences["volume"] = finite_or_null(*volume);
  if (version >= 8) {
    auto cadence = map_sqlite_failed(read_source_refresh_cadence_column(c));
    if (!cadence) return std::unexpected(cadence.error());
    preferences["sourceRefreshCadence"] = std::move(*cadence);
  }
  if (version >= 7) {
    auto reviewed = map_sqlite_failed(read_reviewed_providers(c));
    if (!reviewed) return std::unexpected(reviewed.error());
    const auto& [channel_providers, guide_providers, region] = *reviewed;
    // The pairs hold pointers to the three optional texts, so the texts are not copied for the
    // loop. Each one that is stored is parsed into its member.
    for (const auto& [key, text] : {std::pair{"reviewedChannelProviders", &channel_providers},
                                    std::pair{"reviewedGuideProviders", &guide_providers},
                                    std::pair{"preferredRegion", &region}}) {
      if (auto put = put_stored_json(preferences, key, *text); !put) return std::unexpected(put.error());
    }
    auto voice = map_sqlite_failed(read_voice_search_consent(c));
    if (!voice) return std::unexpected(voice.error());
    if (*voice) preferences["voiceSearchConsent"] = **voice;
  }
  // This member depends on whether the table exists, not on the schema version like its
  // neighbours.
  auto teams_table = favorite_teams_table_exists(c);
  if (!teams_table) return std::unexpected(teams_table.error());
  if (*teams_table) {
    auto teams = map_sqlite_failed(read_favorite_teams_text(c));
    if (!teams) return std::unexpected(teams.error());
    if (auto put = put_stored_json(preferences, "favoriteTeams", *teams); !put) return std::unexpected(put.error());
  }
  if (version >= 10) {
    auto overrides = read_category_overrides(c);
    if (!overrides) return std::unexpected(overrides.error());
    // With no overrides the member is left out; it is not written as an empty one.
    if (!overrides->empty()) preferences["channelCategoryOverrides"] = std::move(*overrides);
  }
  if (version >= 11) {
    auto guide_updates = map_sqlite_failed(read_automatic_guide_updates_flag(c));
    if (!guide_updates) return std::unexpected(guide_updates.error());
    if (*guide_updates) preferences["automaticGuideUpdates"] = **guide_updates;
  }
  if (version >= 19) {
    auto library = map_sqlite_failed(read_content_library(c));
    if (!library) return std::unexpected(library.error());
    if (*library) preferences["contentLibrary"] = **library;
  }
  // A stored cadence word decides the automatic flag, whatever the flag column says.
  if (const auto* word = preferences.if_contains("sourceRefreshCadence"); word && word->is_string()) {
    // The word points into preferences, so it is parsed before the next line replaces that member.
    // An unknown word fails the whole read.
    auto cadence = parse_source_refresh_cadence(word->get_string());
    if (!cadence) return std::unexpected(cadence.error());
    preferences["sourceRefreshCadence"] = source_refresh_cadence_word(*cadence);
    // Replaces the flag set from the refresh columns: Off gives false and any other cadence true.
    // Without a stored word the earlier flag stands.
    preferences["automaticSourceRefresh"] = *cadence != SourceRefreshCadence::Off;
  }
  // Comes last, so that it sees the members from all the version steps and the cadence as just
  // rewritten.
  if (auto checked = check_and_normalize_preference_extensions(preferences); !checked) {
    return std::unexpected(checked.error());
  }
  return preferences;
}

// The addresses of the given channels, under read_channel_urls's bounds per channel.
Result<ChannelUrls> read_urls_of(Connection& c, std::span<const std::string> ids) {
  ChannelUrls urls;
  // Prepared once and reset for each id, which spares compiling the same query again. There is no
  // total bound here: the result is limited by the number of ids, at up to 16 addresses of 16384
  // bytes each.
  auto statement = c.prepare(
      "SELECT CASE WHEN length(CAST(url AS BLOB))<=16384 THEN url ELSE NULL END "
      "FROM channel_url WHERE channel_id=?1 ORDER BY ordinal");
  if (!statement) return std::unexpected(storage_operation_error(statement.error()));
  for (const auto& id : ids) {
    (void)statement->reset();
    if (auto bound = statement->bind_all({std::string_view(id)}); !bound) {
      return std::unexpected(storage_operation_error(bound.error()));
    }
    while (true) {
      auto stepped = statement->step();
      if (!stepped) return std::unexpected(storage_operation_error(stepped.error()));
      if (!*stepped) break;
      auto url = column<std::optional<std::string>>(*statement, 0);
      if (!url) return std::unexpected(url.error());
      if (!*url) return fail("record-invalid-url");
      // The entry is made when a first address is found, so a channel without addresses has none
      // and channel_from_row gives it an empty list.
      auto& list = urls[id];
      if (list.size() == kUrlsPerChannel) return fail("record-array-too-large");
      list.emplace_back(std::move(**url));
    }
  }
  return urls;
}

// The preferences record's text, when one is stored.
Result<std::optional<std::string>> read_preferences_text(Connection& connection, bool present, array sources) {
  // No stored preferences is a success with an empty optional, which callers can tell apart from a
  // failure.
  if (!present) return std::optional<std::string>();
  auto version = map_sqlite_failed(database::read_user_version(connection));
  if (!version) return std::unexpected(version.error());
  auto preferences = read_preferences(connection, *version, std::move(sources));
  if (!preferences) return std::unexpected(preferences.error());
  return std::optional<std::string>(json::json_value_to_text(*preferences));
}

}  // namespace

// The channels come back in the order of ids, not in catalog order. The ids should be distinct,
// because reading a channel takes its addresses out of the shared map.
Result<CapturedChannels> read_catalog_channels(Connection& connection, std::span<const std::string> ids) {
  auto present = map_sqlite_failed(query_row<bool, bool>(
      connection, "SELECT catalog_present,preferences_present FROM metadata WHERE singleton=1"));
  if (!present) return std::unexpected(present.error());
  const auto [catalog_present, preferences_present] = *present;
  // Asking for channels needs a catalog, so its absence is an error here, whereas
  // read_record_texts accepts it.
  if (!catalog_present) return fail("catalog-invalid");
  CapturedChannels captured;
  auto sources = read_sources(connection);
  if (!sources) return std::unexpected(sources.error());
  captured.sources = std::move(*sources);
  auto urls = read_urls_of(connection, ids);
  if (!urls) return std::unexpected(urls.error());
  auto statement = connection.prepare(
      "SELECT id,source_id,provider_id,name,category,country,region,state,geography_provenance "
      "FROM channel WHERE id=?1");
  if (!statement) return std::unexpected(storage_operation_error(statement.error()));
  for (const auto& id : ids) {
    (void)statement->reset();
    if (auto bound = statement->bind_all({std::string_view(id)}); !bound) {
      return std::unexpected(storage_operation_error(bound.error()));
    }
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(storage_operation_error(stepped.error()));
    // An id without a channel row fails the whole call; no partial list is returned.
    if (!*stepped) return fail("catalog-invalid");
    auto channel = channel_from_row(*urls, *statement);
    if (!channel) return std::unexpected(channel.error());
    captured.channels.push_back(std::move(*channel));
  }
  // The sources are copied into the preferences, because the result keeps its own list as well.
  auto preferences = read_preferences_text(connection, preferences_present, captured.sources);
  if (!preferences) return std::unexpected(preferences.error());
  captured.preferences_text = std::move(*preferences);
  return captured;
}

Result<CapturedPair> read_record_texts(Connection& connection) {
  auto present = map_sqlite_failed(query_row<bool, bool>(
      connection, "SELECT catalog_present,preferences_present FROM metadata WHERE singleton=1"));
  if (!present) return std::unexpected(present.error());
  const auto [catalog_present, preferences_present] = *present;
  CapturedPair pair;
  // With neither record stored, both texts stay empty and no other table is read.
  if (!catalog_present && !preferences_present) return pair;
  // Read even when only the preferences exist, because that record carries the sources too.
  auto sources = read_sources(connection);
  if (!sources) return std::unexpected(sources.error());
  if (catalog_present) {
    auto catalog = read_catalog_text(connection, *sources);
    if (!catalog) return std::unexpected(catalog.error());
    pair.catalog_text = std::move(*catalog);
  }
  // The last use of the sources, so they are moved; the catalog text above only borrowed them and
  // had to be written first.
  auto preferences = read_preferences_text(connection, preferences_present, std::move(*sources));
  if (!preferences) return std::unexpected(preferences.error());
  pair.preferences_text = std::move(*preferences);
  return pair;
}

// Adds validation to read_record_texts. The texts go through validate_catalog_record together, and
// if it refuses them the caller gets its error and no texts.
Result<CapturedPair> capture_record_pair(Connection& connection) {
  auto pair = read_record_texts(connection);
  if (!pair) return pair;
  auto validated = validate_catalog_record({pair->catalog_text, pair->preferences_text});
  if (!validated) return std::unexpected(validated.error());
  // The values come from the validation of these same texts, so no second parse is needed here to
  // fill them in.
  pair->catalog_value = std::move(validated->catalog);
  pair->preferences_value = std::move(validated->preferences);
  return pair;
}

}  // namespace zorvex::catalog
