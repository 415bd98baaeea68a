// The rules every guide storage operation shares: the text and instant rules (kept with the
// schema steps that use them too), the HTTP validators, the guide error mapping and the
// cancellation test.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/guide_schema.h"
#include "database/sqlite.h"
#include "database/storage_errors.h"

namespace zorvex::guide {

using database::validate_guide_instant;
using database::validate_guide_text;

// A guide channel has 1 to 32 names: a replacement stores no more, and a stored row with more is
// refused when read.
inline constexpr std::size_t kMaxChannelNames = 32;

// A response header value as a validator: 1 to 1,024 bytes of printable ASCII (0x20 to 0x7E),
// else absent.
std::optional<std::string> read_http_validator(std::optional<std::string_view> header_value);

struct HttpValidators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  friend bool operator==(const HttpValidators&, const HttpValidators&) = default;
};
HttpValidators read_http_validators(std::optional<std::string_view> etag,
                                    std::optional<std::string_view> last_modified);

// Each present validator, the ETag first: 1 to 1,024 bytes, ASCII, nothing below U+0020 and no
// U+007F. Errors: "guide-validator-invalid".
Result<void> validate_guide_validators(const std::optional<std::string>& etag,
                                       const std::optional<std::string>& last_modified);

// The guide error mapping: busy or locked → "sqlite-busy", full → "sqlite-storage-full", every
// other failure (a missing row included) → "guide-database-operation-failed".
inline constexpr std::string_view kGuideDatabaseFailed = "guide-database-operation-failed";
template <class T>
Result<T> guide_db_result(database::SqlResult<T> result) {
  return database::map_sqlite_failed(std::move(result), kGuideDatabaseFailed);
}
inline Result<void> guide_db_result(database::SqlResult<void> result) {
  return database::map_sqlite_failed(std::move(result), kGuideDatabaseFailed);
}
inline Error guide_db_error(const database::SqliteFailure& failure) {
  return database::map_storage_error(failure, std::string(kGuideDatabaseFailed));
}

// Runs a query and hands each row to `on_row` until it fails or the rows end; database failures
// go through the guide error mapping.
template <class OnRow>
Result<void> for_each_guide_row(database::Connection& connection, std::string_view sql,
                                const std::vector<database::Param>& params, OnRow on_row) {
  auto rows = connection.prepare(sql);
  if (!rows) return std::unexpected(guide_db_error(rows.error()));
  if (auto bound = rows->bind_all(params); !bound) return std::unexpected(guide_db_error(bound.error()));
  for (;;) {
    auto more = rows->step();
    if (!more) return std::unexpected(guide_db_error(more.error()));
    if (!*more) return {};
    if (Result<void> done = on_row(static_cast<const database::Statement&>(*rows)); !done) return done;
  }
}

// A transaction begun with `statement` ("BEGIN DEFERRED", "BEGIN IMMEDIATE"), its failure
// mapped as the guide maps every database failure; it rolls back when it goes uncommitted.
inline Result<database::Transaction> begin_guide_transaction(database::Connection& connection,
                                                             std::string_view statement) {
  auto transaction = database::Transaction::begin(connection, statement);
  if (!transaction) return std::unexpected(guide_db_error(transaction.error()));
  return std::move(*transaction);
}

// Errors: "guide-cancelled" when the flag is set.
inline Result<void> check_guide_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_acquire)) return fail("guide-cancelled");
  return {};
}

}  // namespace zorvex::guide
