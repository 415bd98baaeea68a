// The tables that hold each source's staged and promoted playlist snapshots, the one-row
// namespace that versions them, the transport rows derived from promoted entries, and the small
// routines every snapshot operation shares: the text check, the JSON digest and the revision
// read. The tables are created on demand inside the first write that needs them, never by the
// main schema bootstrap; readers cope with their absence.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::sources {

inline constexpr std::int64_t kSnapshotByteLimit = 20'971'520;
inline constexpr std::int64_t kSnapshotEntryLimit = 100'000;
inline constexpr std::int64_t kSnapshotOrdinalMax = 99'999;
// The most bytes of one entry's channel text.
inline constexpr std::size_t kChannelTextLimit = 1'048'576;

// An entry row's check verdict is a definite failure: access refused, unsupported here, or an
// HTTP client error other than time-out, too-early and rate-limit answers. Such a verdict is kept
// as long as a good one.
inline constexpr std::string_view kDefiniteFailureCondition =
    "(check_verdict IN('AccessDenied','UnsupportedHere') OR (check_verdict='TemporaryUnavailable' AND "
    "json_extract(evidence,'$.records[0].evidence.kind')='http' AND "
    "json_extract(evidence,'$.records[0].evidence.status') BETWEEN 400 AND 499 AND "
    "json_extract(evidence,'$.records[0].evidence.status') NOT IN(408,425,429)))";

// Creates the snapshot tables when missing and brings the namespace to version 2, inside the
// caller's write transaction. Errors: "source-snapshot-version-unsupported", storage codes.
Result<void> ensure_snapshot_namespace(database::Connection& connection);

// Whether the namespace exists; creates nothing. Errors: "source-snapshot-version-unsupported",
// storage codes.
Result<bool> read_snapshot_namespace(database::Connection& connection);

// The source's promoted revision; 0 without a row. Errors: storage codes.
Result<std::int64_t> read_snapshot_revision(database::Connection& connection, std::string_view source_id);

// Whether the entry table carries the checked content column (a version 1 table may not).
Result<bool> checked_content_column_exists(database::Connection& connection);

// The transport tables with the cleanup round table, created when missing.
Result<void> ensure_transport_tables(database::Connection& connection);

// 1 to `max` bytes without a C0 or C1 control character or DEL. Errors: "source-snapshot-invalid".
Result<void> check_snapshot_text(std::string_view text, std::size_t max);

// The lower-case hex SHA-256 of the canonical JSON text of `value` (members in key order).
std::string snapshot_digest(const boost::json::value& value);

// One statement that changes rows, its SQLite failure mapped to the storage codes.
Result<void> run_statement(database::Connection& connection, std::string_view sql,
                           const std::vector<database::Param>& params);

// The member of a JSON object, or null when it is missing or `object` is not an object: the
// positional digests write a missing member as null.
boost::json::value member_or_null(const boost::json::value& object, std::string_view key);

// The canonical JSON text every snapshot column stores.
std::string canonical_text(const boost::json::value& value);

}  // namespace zorvex::sources
