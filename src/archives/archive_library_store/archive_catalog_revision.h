// The archive catalog's one revision (the row of "archive_catalog_meta_v1"): how it is read, how
// a request's expected revision travels as canonical decimal text and is parsed, the guard every
// catalog read and write applies, and the conditional advance by exactly one. Also the three
// counts over an item's eligible files that the catalog apply uses.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::archives {

inline constexpr std::int64_t kLastArchiveRevision = 9'223'372'036'854'775'807;

// Errors: "archive-database-failed", "sqlite-busy", "sqlite-storage-full" (a missing row included).
Result<std::int64_t> read_archive_catalog_revision(database::Connection& connection);

// 1 to 19 ASCII digits, no leading zero unless "0" alone, at most 9223372036854775807.
// Errors: "archive-revision-invalid".
Result<std::int64_t> parse_archive_revision(std::string_view text);

// The stored revision when it equals the expected one. Errors: "archive-revision-invalid",
// "archive-revision-stale", the read's codes.
Result<std::int64_t> check_archive_revision(database::Connection& connection, std::string_view expected);

// Inside the write transaction, after its changes: the revision read before (`current`) plus
// one, only while it is still the stored one. Errors: "archive-revision-exhausted",
// "archive-revision-stale", the read's codes.
Result<std::int64_t> advance_archive_revision(database::Connection& connection, std::int64_t current);

// Milliseconds since the Unix epoch. Errors: "archive-clock-invalid" (before the epoch, or not
// below 2^53).
Result<std::int64_t> archive_catalog_clock_ms();

// Over the eligible files of `item_id`: distinct original identities (NULL counts as none),
// whether there is any, and how many. Errors: the SQLite failure, for the caller to map.
database::SqlResult<std::int64_t> count_item_identities(database::Connection& connection, std::string_view item_id);
database::SqlResult<bool> item_has_eligible_files(database::Connection& connection, std::string_view item_id);
database::SqlResult<std::int64_t> count_item_eligible_files(database::Connection& connection, std::string_view item_id);

}  // namespace zorvex::archives
