/*
 * Checks the stored bookmarks against their rules without changing them. Two functions judge the
 * values of one row, its identity and its position, and need no database. The whole-table check
 * reads the revision first, then steps through the rows, hands each one's columns to those two
 * functions and keeps a running row count and byte total. It stops at the first broken rule or
 * failed statement, and SQLite failures take a separate path from rule failures.
 */
#include "archives/archive_library_store/archive_bookmark_table.h"

#include <array>
#include <optional>
#include <string>

#include "archives/archive_download_store/download_records.h"
#include "archives/archive_value_rules/archive_value_rules.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::archives {

namespace store = archive_download_store;

namespace {

using database::Connection;
using database::SqliteFailure;

std::unexpected<Error> table_storage_failure(const SqliteFailure& failure) {
  return std::unexpected(database::map_storage_error(failure, "archive-bookmark-storage-failed"));
}

}  // namespace

std::optional<store::Position> stored_bookmark_position(std::int64_t position_ms, std::optional<std::int64_t> duration_ms,
                                                        std::int64_t completed, std::int64_t observed_ms) {
  // The signs are checked before the casts below, since -1 would turn into 18446744073709551615 as
  // an unsigned value.
  if (position_ms < 0 || observed_ms < 0 || (duration_ms && *duration_ms < 0) || (completed != 0 && completed != 1)) {
    return std::nullopt;
  }
  store::Position position{static_cast<std::uint64_t>(position_ms), std::nullopt, completed == 1,
                           static_cast<std::uint64_t>(observed_ms)};
  // A missing duration stays empty, which keeps it distinct from a stored 0.
  if (duration_ms) position.duration_ms = static_cast<std::uint64_t>(*duration_ms);
  if (!store::valid_position(position)) return std::nullopt;
  return position;
}

bool valid_bookmark_identity(std::string_view file_ref, std::string_view item_id, std::string_view file_name,
                             std::string_view size, std::string_view sha1) {
  // The reference is recomputed from the item and file name, so a well-formed reference that
  // belongs to another file fails. Both names pass their own rules before they are hashed.
  return store::is_lower_hex(file_ref, 64) && store::is_archive_item_id(item_id) && accept_item_file_name(file_name) &&
         store::archive_file_reference(item_id, file_name) == file_ref && store::parse_download_size(size) &&
         store::is_lower_hex(sha1, 40);
}

Result<std::int64_t> read_archive_bookmark_revision(Connection& connection) {
  // Counted without the singleton filter, because the next query would not notice an extra row
  // under another key.
  auto count = database::query_value<std::int64_t>(connection, "SELECT count(*) FROM archive_bookmark_meta_v1");
  if (!count) return table_storage_failure(count.error());
  if (*count != 1) return fail("archive-bookmark-invalid", "meta rows");
  auto revision =
      database::query_value<std::int64_t>(connection, "SELECT revision FROM archive_bookmark_meta_v1 WHERE singleton=1");
  if (!revision) return table_storage_failure(revision.error());
  if (*revision < 0) return fail("archive-bookmark-invalid", "negative revision");
  return *revision;
}

Result<void> read_archive_bookmarks(Connection& connection) {
  // Only the revision's validity matters here; its value is dropped.
  if (auto revision = read_archive_bookmark_revision(connection); !revision) return std::unexpected(revision.error());
  // The column order is fixed by the indexes below: 0 to 4 are the identity texts, 5 to 8 the
  // position values.
  auto rows = connection.prepare(
      "SELECT file_ref,item_id,file_name,size_bytes,provider_sha1,position_ms,duration_ms,completed,observed_ms FROM "
      "archive_bookmark_v1");
  if (!rows) return table_storage_failure(rows.error());
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  while (true) {
    auto row = rows->step();
    if (!row) return table_storage_failure(row.error());
    if (!*row) break;
    // Counts before comparing, so row 10,000 passes and row 10,001 fails before its columns are
    // read.
    if (++count > kBookmarkRowLimit) return fail("archive-bookmark-limit", "rows");
    std::array<std::string, 5> text;
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto value = rows->column_text(static_cast<int>(i));
      if (!value) return table_storage_failure(value.error());
      text[i] = std::move(*value);
    }
    auto position_ms = rows->column_int(5);
    // The only column that may be NULL, hence the optional reader.
    auto duration_ms = database::ColumnReader<std::optional<std::int64_t>>::read(*rows, 6);
    auto completed = rows->column_int(7);
    auto observed_ms = rows->column_int(8);
    if (!position_ms) return table_storage_failure(position_ms.error());
    if (!duration_ms) return table_storage_failure(duration_ms.error());
    if (!completed) return table_storage_failure(completed.error());
    if (!observed_ms) return table_storage_failure(observed_ms.error());
    // These names refer into `text` in SELECT order; a reordered query would silently swap them.
    const auto& [file_ref, item_id, file_name, size, sha1] = text;
    if (!valid_bookmark_identity(file_ref, item_id, file_name, size, sha1) ||
        !stored_bookmark_position(*position_ms, *duration_ms, *completed, *observed_ms)) {
      return fail("archive-bookmark-invalid", file_ref);
    }
    // Every identity column has passed its length rule, so the sum stays far from overflow.
    for (const auto& value : text) bytes += static_cast<std::int64_t>(value.size());
    // Texts of 64, 10, 20, 7 and 40 bytes count as 141 + 192 = 333. At the full 10,000 rows the
    // overhead alone takes 1,920,000, which leaves about 227 bytes of text a row.
    bytes += kBookmarkRowOverhead;
    if (bytes > kBookmarkByteBudget) return fail("archive-bookmark-limit", "bytes");
  }
  // An empty bookmark table also ends here, as long as the meta row is in order.
  return {};
}

}  // namespace zorvex::archives
