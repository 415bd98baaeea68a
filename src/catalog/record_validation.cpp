/*
 * Checks catalog and preferences records, held as JSON text, before the rest of the program relies
 * on them. Text is first parsed under size, depth and schema limits, then its fields are walked,
 * and the first failed check ends the work with an error code. Channels are checked against the
 * sources of the same catalog, so sources must be validated first. When both records are given,
 * their source lists must also match. Helpers hand back views and pointers into the parsed JSON,
 * so that JSON must outlive them. Single changes, checkpoints and legacy records reuse the same
 * checks.
 */
#include "catalog/record_validation.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include "common/json/equal.h"
#include "common/json/writer.h"

#include <cmath>
#include <string>
#include <unordered_set>

#include "catalog/channel_geography.h"
#include "catalog/preference_extensions.h"
#include "catalog/source_refresh_cadence.h"
#include "discovery/url.h"

namespace zorvex::catalog {

using database::RecordPair;

namespace {

using boost::json::array;
using boost::json::value;

constexpr std::size_t kUrlByteLimit = 16384;
constexpr std::size_t kLongText = 16384;
constexpr std::size_t kSourceIdBytes = 256;
constexpr double kLatestRefreshMs = 8640000000000000.0;

// Integers are compared as doubles, as the record's numbers are.
std::optional<double> number_of(const value* v) {
  // A missing member and a non-numeric one both give nullopt, so callers report them alike.
  // Integers above 2^53 may be rounded by the conversion to double.
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return std::nullopt;
}

// Only an integer 1 is accepted. A version written as 1.0 parses as a double and is refused, as is
// the string "1".
bool is_schema_version_one(const value* v) {
  return v != nullptr && ((v->is_int64() && v->get_int64() == 1) ||
                          (v->is_uint64() && v->get_uint64() == 1));
}

// Absent, non-boolean and false all count as no, so a permission has to be given explicitly.
bool is_boolean_true(const value* v) { return v != nullptr && v->is_bool() && v->get_bool(); }

// Accepts one or more ASCII letters, digits, plus signs, hyphens or dots. The ranges are spelled
// out so that the result does not depend on the locale.
bool is_token_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Validates a list of sources; ids must be unique within it.
Result<void> validate_sources(const array& sources) {
  // The set holds views into the source strings rather than copies, so the array must stay
  // unchanged while this runs.
  std::unordered_set<std::string_view> ids;
  for (const auto& source : sources) {
    if (auto valid = validate_record_source(source); !valid) return std::unexpected(valid.error());
    // The source has already passed its own check, which covers the id; this second read is there
    // to get the text for the uniqueness test.
    auto id = require_record_field(source, "id", kSourceIdBytes, false);
    if (!id) return std::unexpected(id.error());
    if (!ids.insert(*id).second) return fail("record-duplicate-source");
  }
  return {};
}

// Validates the sources of one record.
Result<const array*> validate_source_list(const value& record) {
  // On success the pointer refers to the array inside the record itself, so callers can go on
  // using the sources without a copy, for as long as the record lives.
  auto sources = read_record_array(record, "sources", kRecordSourceLimit);
  if (!sources) return sources;
  if (auto valid = validate_sources(**sources); !valid) return std::unexpected(valid.error());
  return sources;
}

// Linear search by exact id. The first match is the only one once validate_sources has passed,
// because duplicate ids are refused there. The result points into the array.
const value* find_source(const array& sources, std::string_view id) {
  for (const auto& source : sources) {
    const auto* source_id = record_member(source, "id");
    if (source_id != nullptr && source_id->is_string() && source_id->get_string() == id) {
      return &source;
    }
  }
  return nullptr;
}

// A channel needs at least one URL, and each must pass under the http permission handed in.
// Duplicates are found by exact text, so two spellings of one address count as different.
Result<void> validate_channel_urls(const value& channel, bool allow_http) {
  auto urls = read_record_array(channel, "urls", kRecordUrlLimit);
  if (!urls) return std::unexpected(urls.error());
  if ((*urls)->empty()) return fail("record-missing-url");
  std::unordered_set<std::string_view> seen;
  for (const auto& url : **urls) {
    if (!url.is_string()) return fail("record-invalid-url");
    const std::string_view text = url.get_string();
    if (auto valid = validate_record_url(text, allow_http); !valid) return valid;
    if (!seen.insert(text).second) return fail("record-duplicate-url");
  }
  return {};
}

// The caller owns channel_ids and passes the same set for each channel of a run, which is how a
// repeated id is noticed. The sources must already be validated, since the lookup by sourceId
// relies on unique ids.
Result<void> validate_channel(const value& channel, const array& sources,
                              std::unordered_set<std::string_view>& channel_ids) {
  auto id = require_record_field(channel, "id", kLongText, false);
  if (!id) return std::unexpected(id.error());
  if (!channel_ids.insert(*id).second) return fail("record-duplicate-channel");
  auto source_id = require_record_field(channel, "sourceId", kSourceIdBytes, false);
  if (!source_id) return std::unexpected(source_id.error());
  const auto* source = find_source(sources, *source_id);
  if (source == nullptr) return fail("record-missing-source");
  if (auto name = require_record_field(channel, "name", kLongText, false); !name) {
    return std::unexpected(name.error());
  }
  // The category may be empty but must be present as a string, unlike the name, which needs text.
  if (auto category = require_record_field(channel, "category", kLongText, true); !category) {
    return std::unexpected(category.error());
  }
  // The provider is optional; once present it must be a non-empty string.
  if (record_member(channel, "providerId") != nullptr) {
    if (auto provider = require_record_field(channel, "providerId", kLongText, false); !provider) {
      return std::unexpected(provider.error());
    }
  }
  if (auto geography = check_channel_geography(channel); !geography) return geography;
  // Whether plain http is allowed is decided by the channel's source, not by the channel: the same
  // http URL passes under a source with allowHttp true and fails under one without it.
  return validate_channel_urls(channel, is_boolean_true(record_member(*source, "allowHttp")));
}

Result<void> validate_catalog(const value& catalog) {
  // Sources come first because each channel is resolved against them.
  auto sources = validate_source_list(catalog);
  if (!sources) return std::unexpected(sources.error());
  auto channels = read_record_array(catalog, "channels", kRecordChannelLimit);
  if (!channels) return std::unexpected(channels.error());
  std::unordered_set<std::string_view> channel_ids;
  // Reserving for the known channel count avoids rehashing while a large catalog is read.
  channel_ids.reserve((*channels)->size());
  for (const auto& channel : **channels) {
    if (auto valid = validate_channel(channel, **sources, channel_ids); !valid) return valid;
  }
  return {};
}

// Answers the refresh cadence it read.
Result<SourceRefreshCadence> validate_preferences(const value& preferences) {
  // The order of checks decides which error is reported when several things are wrong. Identity
  // lists come first, then volume and panel, the refresh settings and finally the sources.
  if (auto favorites = read_record_identity(preferences, "favorites"); !favorites) {
    return std::unexpected(favorites.error());
  }
  if (auto removed = read_record_identity(preferences, "removedChannels"); !removed) {
    return std::unexpected(removed.error());
  }
  const auto volume = number_of(record_member(preferences, "volume"));
  if (!volume) return fail("record-invalid-volume");
  const auto panel = number_of(record_member(preferences, "panelWidth"));
  if (!panel) return fail("record-invalid-panel");
  const auto* muted = record_member(preferences, "muted");
  // Both ranges include their ends: volume 0 or 1 and panel width 220 or 600 pass, while 1.01 or
  // 219 fails. A missing or non-numeric volume or width has already been reported with its own
  // code.
  if (*volume < 0 || *volume > 1 || *panel < 220 || *panel > 600 || muted == nullptr ||
      !muted->is_bool()) {
    return fail("record-invalid-preferences");
  }
  // Both refresh members may be absent; their type and range matter only when they are present.
  const auto* automatic = record_member(preferences, "automaticSourceRefresh");
  const auto* attempt = record_member(preferences, "sourceRefreshAttemptAt");
  if ((automatic != nullptr && !automatic->is_bool()) ||
      (attempt != nullptr && is_refresh_time_invalid(*attempt))) {
    return fail("record-invalid-source-refresh");
  }
  auto cadence = read_source_refresh_cadence(preferences);
  if (!cadence) return std::unexpected(cadence.error());
  auto sources = validate_source_list(preferences);
  if (!sources) return std::unexpected(sources.error());
  return *cadence;
}

}  // namespace

Result<value> parse_record_json(std::string_view text) {
  // The size is tested before parsing, so oversized text costs no parsing work or memory.
  if (text.size() > kRecordByteLimit) return fail("record-too-large");
  boost::json::parse_options options;
  // Deeper nesting makes the parse fail and is reported as invalid JSON, which bounds the work
  // done on nested input.
  options.max_depth = 256;
  std::error_code error;
  // One arena per record: a large record is built and released in a few big blocks.
  value parsed = boost::json::parse(
      text, error, boost::json::make_shared_resource<boost::json::monotonic_resource>(), options);
  if (error) return fail("record-invalid-json", error.message());
  // The object test must stay ahead of any member use: callers such as parse_preferences_record
  // call as_object on the result and rely on it. The returned value shares ownership of its arena,
  // so the arena lives as long as the value does.
  if (!parsed.is_object() || !is_schema_version_one(record_member(parsed, "schemaVersion"))) {
    return fail("record-unsupported-schema");
  }
  return parsed;
}

// Absent, wrongly typed, too long and unexpectedly empty fields share one error code. The limit
// counts bytes, not characters, and is inclusive. The view returned points into the object.
Result<std::string_view> require_record_field(const value& object, std::string_view name,
                                              std::size_t max_bytes, bool allow_empty) {
  const auto* field = record_member(object, name);
  if (field == nullptr || !field->is_string()) return fail("record-invalid-field");
  const std::string_view text = field->get_string();
  if (text.size() > max_bytes || (text.empty() && !allow_empty)) {
    return fail("record-invalid-field");
  }
  return text;
}

// A list of exactly limit elements passes. Elements are not looked at here, so callers check each
// one's type.
Result<const array*> read_record_array(const value& object, std::string_view name,
                                       std::size_t limit) {
  const auto* field = record_member(object, name);
  if (field == nullptr || !field->is_array()) return fail("record-invalid-array");
  if (field->get_array().size() > limit) return fail("record-array-too-large");
  return &field->get_array();
}

Result<void> validate_record_url(std::string_view address, bool allow_http) {
  auto url = discovery::parse_url(address);
  // The test for a failed parse must stay first, because the later conditions read the parsed URL.
  // Addresses carrying a user name or password, or lacking a host, are refused whatever their
  // scheme.
  if (!url || address.size() > kUrlByteLimit || !url->username.empty() ||
      !url->password.empty() || !url->host) {
    return fail("record-invalid-url");
  }
  // https passes regardless of the permission, http needs it, and other schemes are refused.
  if (url->scheme == "https" || (url->scheme == "http" && allow_http)) return {};
  return fail("record-invalid-url");
}

bool is_media_mime_invalid(std::string_view mime) {
  if (mime.size() > 128) return true;
  const auto slash = mime.find('/');
  if (slash == std::string_view::npos) return true;
  // Splitting at the first slash leaves a second one in the right-hand part, where it is not a
  // permitted character. So "video/mp4" passes, while "a/b/c", "video/" and "video/mp4; x=1" are
  // invalid.
  return !is_token_part(mime.substr(0, slash)) || !is_token_part(mime.substr(slash + 1));
}

Result<void> validate_record_source(const value& source) {
  constexpr std::pair<std::string_view, std::size_t> kFields[] = {
      {"id", kSourceIdBytes}, {"name", 512}, {"location", kUrlByteLimit}, {"kind", 8}};
  // After this loop the four fields are known to be non-empty strings within their limits, which
  // is what lets the code below call get_string on kind and location without testing them again.
  for (const auto& [name, limit] : kFields) {
    if (auto field = require_record_field(source, name, limit, false); !field) {
      return std::unexpected(field.error());
    }
  }
  const std::string_view kind = record_member(source, "kind")->get_string();
  if (kind != "url" && kind != "file") return fail("record-invalid-source-kind");
  const auto* grant = record_member(source, "allowHttp");
  if (grant != nullptr && !grant->is_bool()) return fail("record-invalid-http-grant");
  // Only a url source has its location checked as an address; for a file source it is any
  // non-empty text within the limit.
  if (kind == "url") {
    const std::string_view location = record_member(source, "location")->get_string();
    if (auto valid = validate_record_url(location, is_boolean_true(grant)); !valid) return valid;
  }
  if (const auto* content = record_member(source, "contentKind")) {
    const bool known = content->is_string() &&
                       (content->get_string() == "hls" || content->get_string() == "media" ||
                        content->get_string() == "catalog");
    if (!known) return fail("record-invalid-content-kind");
  }
  if (const auto* mime = record_member(source, "mediaMime")) {
    if (!mime->is_string() || is_media_mime_invalid(mime->get_string())) {
      return fail("record-invalid-mime");
    }
  }
  return {};
}

Result<void> read_record_identity(const value& preferences, std::string_view name) {
  // removedChannels may be absent, which counts as valid. Any other list, such as favorites, must
  // be present, though it may be empty.
  if (name == "removedChannels" && record_member(preferences, name) == nullptr) return {};
  auto ids = read_record_array(preferences, name, kRecordIdentityLimit);
  if (!ids) return std::unexpected(ids.error());
  std::unordered_set<std::string_view> seen;
  seen.reserve((*ids)->size());
  for (const auto& id : **ids) {
    if (!id.is_string()) return fail("record-invalid-identity");
    const std::string_view text = id.get_string();
    // The insert runs last, so only ids of acceptable length enter the set, and a repeated id
    // fails with the same code as an empty or overlong one.
    if (text.empty() || text.size() > kLongText || !seen.insert(text).second) {
      return fail("record-invalid-identity");
    }
  }
  return {};
}

// Valid times are whole numbers from 0 to the limit, both included; 1.5 and -1 are invalid. The
// limit lies below 2^53, so each whole number in the range is exact as a double.
bool is_refresh_time_invalid(const value& v) {
  const auto number = number_of(&v);
  return !number || !std::isfinite(*number) || *number < 0 || *number > kLatestRefreshMs ||
         std::trunc(*number) != *number;
}

namespace {

// The preferences text parsed, its extension members checked and put into their normal form (so
// that what is stored is canonical).
Result<value> parse_preferences_record(std::string_view text) {
  auto preferences = parse_record_json(text);
  if (!preferences) return std::unexpected(preferences.error());
  // This changes the parsed object in place, so the value returned is the normalized one and not a
  // plain image of the text.
  if (auto extended = check_and_normalize_preference_extensions(preferences->as_object()); !extended) {
    return std::unexpected(extended.error());
  }
  return preferences;
}

// The checks after the catalog's own: the preferences, then the source mirror between them.
Result<void> validate_preferences_and_mirror(ParsedRecordPair& parsed, const value* catalog_sources) {
  if (parsed.preferences) {
    auto cadence = validate_preferences(*parsed.preferences);
    if (!cadence) return std::unexpected(cadence.error());
    parsed.source_refresh_cadence = *cadence;
  }
  // The mirror test needs both sides and is skipped when either is absent. It must follow
  // validate_preferences, which has proved that the sources member exists before it is
  // dereferenced here.
  if (catalog_sources != nullptr && parsed.preferences &&
      !zorvex::json::same_value(*catalog_sources, *record_member(*parsed.preferences, "sources"))) {
    return fail("record-source-mirror-mismatch");
  }
  return {};
}

}  // namespace

Result<ParsedRecordPair> validate_catalog_record(const RecordPair& pair) {
  ParsedRecordPair parsed;
  // Both texts are parsed before either is validated in depth, so malformed preferences are
  // reported ahead of, say, a duplicate channel in the catalog. An absent record is skipped and
  // stays unset in the result.
  if (pair.catalog) {
    auto catalog = parse_record_json(*pair.catalog);
    if (!catalog) return std::unexpected(catalog.error());
    parsed.catalog = std::move(*catalog);
  }
  if (pair.preferences) {
    auto preferences = parse_preferences_record(*pair.preferences);
    if (!preferences) return std::unexpected(preferences.error());
    parsed.preferences = std::move(*preferences);
  }
  if (parsed.catalog) {
    if (auto valid = validate_catalog(*parsed.catalog); !valid) {
      return std::unexpected(valid.error());
    }
  }
  // This pointer refers into parsed.catalog, so the catalog must not be replaced or moved until
  // the mirror check is done.
  const value* sources = parsed.catalog ? record_member(*parsed.catalog, "sources") : nullptr;
  if (auto checked = validate_preferences_and_mirror(parsed, sources); !checked) return std::unexpected(checked.error());
  return parsed;
}

// Runs the JSON writer against a counter, which gives the encoded length without building the
// text. The counter is given the largest std::size_t as its argument.
std::size_t encoded_size(const value& element) {
  json::SizeCounter counter(static_cast<std::size_t>(-1));
  json::write_value(counter, element);
  return counter.size();
}

// Writes the element to text and parses it again, so the result is what a reader of the stored
// text would get, under the element depth limit. Unlike parse_record_json it requires neither an
// object nor a schema version, and it uses the default memory resource.
Result<value> read_back_record_element(const value& element) {
  boost::json::parse_options options;
  options.max_depth = kRecordElementDepth;
  std::error_code error;
  value parsed = boost::json::parse(json::json_value_to_text(element), error, {}, options);
  if (error) return fail("record-invalid-json", error.message());
  return parsed;
}

// Checks the full source list but only the channels carried by the change, which spares
// revalidating the whole catalog. The result holds preferences at most; its catalog stays unset.
Result<ParsedRecordPair> validate_catalog_change(const CatalogChange& change,
                                                 const std::optional<std::string>& preferences_text) {
  ParsedRecordPair parsed;
  if (preferences_text) {
    auto preferences = parse_preferences_record(*preferences_text);
    if (!preferences) return std::unexpected(preferences.error());
    parsed.preferences = std::move(*preferences);
  }
  // The catalog's checks in their order; a channel the change leaves as it was was valid
  // against the same sources.
  if (change.sources.size() > kRecordSourceLimit) return fail("record-array-too-large");
  if (auto valid = validate_sources(change.sources); !valid) return std::unexpected(valid.error());
  if (change.channel_count > kRecordChannelLimit) return fail("record-array-too-large");
  std::unordered_set<std::string_view> channel_ids;
  for (const auto& channel : change.channels) {
    if (auto valid = validate_channel(channel.second, change.sources, channel_ids); !valid) {
      return std::unexpected(valid.error());
    }
  }
  // The mirror check takes a JSON value, so the source array is wrapped in one that lives until
  // the check returns.
  const value sources(change.sources);
  if (auto checked = validate_preferences_and_mirror(parsed, &sources); !checked) return std::unexpected(checked.error());
  return parsed;
}

// Going through text applies the same size, depth and schema checks as a stored record. With no
// preferences there is no mirror test, and any failure is reported under one checkpoint code in
// place of the detailed one.
Result<void> validate_checkpoint_catalog(const value& document) {
  const RecordPair pair{json::json_value_to_text(document), std::nullopt};
  if (!validate_catalog_record(pair)) return fail("scan-checkpoint-invalid");
  return {};
}

// Supplies two callbacks: the first checks only that a text parses with the supported schema, the
// second runs the full check on a pair. Both drop the parsed result and keep just success or the
// error.
database::LegacyRecordChecks legacy_record_checks() {
  return {
      [](std::string_view text) -> Result<void> {
        if (auto parsed = parse_record_json(text); !parsed) return std::unexpected(parsed.error());
        return {};
      },
      [](const RecordPair& pair) -> Result<void> {
        if (auto checked = validate_catalog_record(pair); !checked) return std::unexpected(checked.error());
        return {};
      }};
}

}  // namespace zorvex::catalog
