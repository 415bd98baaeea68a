// Validation of the stored record pair: the "catalog" record (sources and channels) and the
// "preferences" record (favourites, removed channels, player settings, refresh settings and a
// mirror of the sources). Every writer, importer and reader that trusts these records calls
// `validate_catalog_record` first; scan checkpoints and snapshots that carry a catalog
// document call `validate_checkpoint_catalog`.
//
// All functions are pure and re-entrant; each answers its first failure as a code and keeps
// nothing of a failed input.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/source_refresh_cadence.h"
#include "common/error.h"
#include "database/existing_database.h"

namespace zorvex::catalog {

// The parsed pair; a slot absent in the input stays absent.
struct ParsedRecordPair {
  std::optional<boost::json::value> catalog;
  std::optional<boost::json::value> preferences;
  // The preferences' refresh cadence as validated (Off without preferences).
  SourceRefreshCadence source_refresh_cadence = SourceRefreshCadence::Off;
};

inline constexpr std::size_t kRecordByteLimit = 20971520;  // 20 MiB, checked before parsing
inline constexpr std::size_t kRecordSourceLimit = 100;
inline constexpr std::size_t kRecordChannelLimit = 100000;
inline constexpr std::size_t kRecordUrlLimit = 16;
inline constexpr std::size_t kRecordIdentityLimit = 100000;

// One JSON object whose `schemaVersion` is the integer 1. Errors: "record-too-large",
// "record-invalid-json", "record-unsupported-schema".
Result<boost::json::value> parse_record_json(std::string_view text);

// The member `name` of a JSON object; null when `object` is no object or has no such member.
inline const boost::json::value* record_member(const boost::json::value& object, std::string_view name) {
  const auto* members = object.if_object();
  return members == nullptr ? nullptr : members->if_contains(name);
}

// The member as text: present, a string of at most `max_bytes` and, unless `allow_empty`, not
// empty. A non-object counts as lacking the member. Errors: "record-invalid-field".
Result<std::string_view> require_record_field(const boost::json::value& object,
                                              std::string_view name, std::size_t max_bytes,
                                              bool allow_empty);

// The member as an array of at most `limit` elements. Errors: "record-invalid-array",
// "record-array-too-large".
Result<const boost::json::array*> read_record_array(const boost::json::value& object,
                                                    std::string_view name, std::size_t limit);

// An absolute https address (http only with the grant), at most 16384 bytes, with a host and
// without credentials. Errors: "record-invalid-url".
Result<void> validate_record_url(std::string_view address, bool allow_http);

// Errors: "record-invalid-field", "record-invalid-source-kind", "record-invalid-http-grant",
// "record-invalid-url", "record-invalid-content-kind", "record-invalid-mime".
Result<void> validate_record_source(const boost::json::value& source);

// True when the text is not a plain "type/subtype" of token characters within 128 bytes.
bool is_media_mime_invalid(std::string_view mime);

// `favorites` or `removedChannels` (absent means empty): distinct ids of 1 to 16384 bytes.
// Errors: the array codes, "record-invalid-identity".
Result<void> read_record_identity(const boost::json::value& preferences, std::string_view name);

// True unless a finite, integral number from 0 to 8640000000000000.
bool is_refresh_time_invalid(const boost::json::value& value);

// Validates whichever records are given, then the source mirror between them. Errors: the
// codes above and "record-duplicate-source", "record-duplicate-channel",
// "record-missing-source", "record-missing-url", "record-duplicate-url",
// "record-invalid-volume", "record-invalid-panel", "record-invalid-preferences",
// "record-invalid-source-refresh", "record-source-mirror-mismatch", and the geography codes.
Result<ParsedRecordPair> validate_catalog_record(const database::RecordPair& pair);

// A catalog that differs from a stored, already validated one only in the channels given (each
// in its position, ascending; replaced in place or appended) and in its sources, which every
// stored channel's source keeps with the same id and grant. Elements are in their read-back form
// (read_back_record_element), as a whole record's parse would give them.
struct CatalogChange {
  boost::json::array sources;
  std::size_t channel_count = 0;
  std::vector<std::pair<std::size_t, boost::json::value>> channels;
};

// The depth a catalog element may have: the record's bound less the record and its list.
inline constexpr int kRecordElementDepth = 254;

// The size of an element's compact JSON, as in the record's text.
std::size_t encoded_size(const boost::json::value& element);

// An element of a record as the record's text would read it back: encoded and parsed again.
// Errors: "record-invalid-json".
Result<boost::json::value> read_back_record_element(const boost::json::value& element);

// validate_catalog_record for such a catalog and the preferences text: the same first failure,
// with the channels the change leaves alone not looked at again. The pair's catalog stays absent.
Result<ParsedRecordPair> validate_catalog_change(const CatalogChange& change,
                                                 const std::optional<std::string>& preferences_text);

// The checks a legacy import applies before records are picked up: each split file must be a
// record (parse_record_json), the pair must pass validate_catalog_record.
database::LegacyRecordChecks legacy_record_checks();

// A catalog document built in memory, checked as a stored catalog would be.
// Errors: "scan-checkpoint-invalid" (whatever the detailed failure was).
Result<void> validate_checkpoint_catalog(const boost::json::value& document);

}  // namespace zorvex::catalog
