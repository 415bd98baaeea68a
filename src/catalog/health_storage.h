// The channel health document as the catalog apply keeps it: read from `channel_health` before
// the writes, merged with the incoming documents against the catalog after the writes, and
// written back so that the table holds exactly the merged records.
//
// What exists so far is the part of this cycle that needs no health records: nothing stored
// and nothing incoming. Stored or incoming records need the target fingerprint and the
// canonical document writer, which come with the rest of the health store; until then they are
// answered "not-implemented", and every write that carries a health document is refused before
// its transaction (record_writes.cpp).
#pragma once

#include <optional>
#include <span>
#include <string>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

// The stored health document as canonical text; nothing when `health_present` is 0.
// Errors: "health-sqlite-failed" and the busy and full codes; "not-implemented" when health
// records are stored.
Result<std::optional<std::string>> read_stored_health_text(database::Connection& c);

// The merged health text: nothing exactly when nothing is stored and no document is given.
// Errors: "not-implemented" otherwise.
Result<std::optional<std::string>> validate_health_targets(const std::optional<std::string>& stored,
                                                           std::span<const std::string> documents,
                                                           const boost::json::value* catalog);

// Makes `channel_health` hold exactly the records of the text (nothing: no rows) and sets
// `health_present` when it differs. Errors: "health-sqlite-failed" and the busy and full codes;
// "not-implemented" for a text.
Result<void> write_channel_health(database::Connection& c, const std::optional<std::string>& text);

}  // namespace zorvex::catalog
