// The record pair as the tables hold it: the catalog record (sources, channels and their
// addresses) and the preferences record (personal lists, player values, refresh settings, the
// extension members and a copy of the sources), each rebuilt from its rows and written as
// compact JSON with object members in ascending byte order of their names. Equal tables give
// byte-identical texts, which is what the catalog apply compares to tell whether a write
// changed anything.
//
// Every read follows the schema version ("PRAGMA user_version"): a column or table that the
// version lacks is not read. Runs on the caller's connection, inside the caller's transaction
// when it has one; writes nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

// Each part absent exactly when the database holds no such record.
struct CapturedPair {
  std::optional<std::string> catalog_text;
  std::optional<std::string> preferences_text;
  std::optional<boost::json::value> catalog_value;      // as the record validation read it back
  std::optional<boost::json::value> preferences_value;  // likewise
};

// Both records read and encoded, without the closing validation: the texts only.
// Errors: "record-orphaned-channel-url", "record-array-too-large", "record-invalid-field",
// "record-invalid-url", "record-too-large", "catalog-invalid-channels",
// "sqlite-invalid-geography", "record-invalid-json", the geography, cadence and extension codes,
// the storage codes (fallback "sqlite-operation-failed").
Result<CapturedPair> read_record_texts(database::Connection& connection);

// What an apply that knows the rest of the stored catalog reads back after its writes: the
// sources, the channels of `ids` (in that order) as read_record_texts builds them, and the
// preferences text. Errors: those of read_record_texts, "catalog-invalid" (no catalog stored, or
// an id without its channel).
struct CapturedChannels {
  boost::json::array sources;
  std::vector<boost::json::value> channels;
  std::optional<std::string> preferences_text;
};
Result<CapturedChannels> read_catalog_channels(database::Connection& connection, std::span<const std::string> ids);

// read_record_texts, then validate_catalog_record on both texts, whose values complete the pair.
// Errors: those of read_record_texts and of the validation.
Result<CapturedPair> capture_record_pair(database::Connection& connection);

}  // namespace zorvex::catalog
