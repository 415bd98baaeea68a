// The write phases of the catalog apply (catalog_apply.h), each on the caller's transaction and
// gated on the schema version the apply read at its start. A failure leaves the phase's writes
// for the caller's rollback.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "catalog/catalog_apply.h"
#include "common/error.h"
#include "database/query_helpers.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

// One statement of the apply; a failure carries its storage code.
Result<void> execute_apply_sql(database::Connection& c, std::string_view sql,
                               const std::vector<database::Param>& params = {});

// The catalog rows of `request.catalog_record` (present): from schema version 5 synchronised
// against the prior catalog (whole, one scope or several), below it emptied and inserted again;
// then catalog_present=1. Errors: "record-invalid-array", "record-array-too-large",
// "record-invalid-url", "record-encoding-failed", the synchronisation codes, the storage codes.
Result<void> write_catalog_rows(database::Connection& c, std::int64_t version, const ApplyRequest& request);

// A JSON number as a signed 64-bit integer: truncated toward zero and saturated; NaN gives 0.
std::int64_t saturated_integer(double number);

// The sources of a record, in order, each with its position as ordinal.
Result<void> insert_source_rows(database::Connection& c, const boost::json::array& sources);

// The preferences record (present) into the personal lists, the preference row and the
// extension columns and tables the schema version has; then preferences_present=1.
// Errors: "record-encoding-failed", "record-invalid-source-refresh",
// "sqlite-unsupported-automatic-guide-updates", "sqlite-unsupported-content-library",
// "sqlite-unsupported-category-overrides", the category override codes, the storage codes.
Result<void> write_preferences_rows(database::Connection& c, std::int64_t version,
                                    const boost::json::value& preferences);

}  // namespace zorvex::catalog
