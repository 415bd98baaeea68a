/*
 * Keeps the one revision number that every catalog change is measured against, and counts an
 * item's eligible files. A request's revision text is parsed and compared with the stored row
 * before any work, and a writer then raises the row by one in the same transaction. Both the
 * comparison and the raise answer "archive-revision-stale" when the number has moved.
 */
#include "archives/archive_library_store/archive_catalog_revision.h"

#include "archives/archive_provider_net/provider_network.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::archives {

Result<std::int64_t> read_archive_catalog_revision(database::Connection& connection) {
  return database::map_sqlite_failed(
      database::query_value<std::int64_t>(connection, "SELECT revision FROM archive_catalog_meta_v1 WHERE singleton=1"),
      "archive-database-failed");
}

Result<std::int64_t> parse_archive_revision(std::string_view text) {
  // The largest allowed value has 19 digits, so longer text cannot be valid. "0" passes and "007"
  // does not, which leaves one spelling for each number.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) {
    return fail("archive-revision-invalid", std::string(text));
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("archive-revision-invalid", std::string(text));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits fit in 64 unsigned bits
  }
  // Compared while still unsigned: 9999999999999999999 has 19 digits and fits in 64 unsigned bits,
  // but the cast would turn it negative.
  if (value > static_cast<std::uint64_t>(kLastArchiveRevision)) return fail("archive-revision-invalid", std::string(text));
  return static_cast<std::int64_t>(value);
}

Result<std::int64_t> check_archive_revision(database::Connection& connection, std::string_view expected) {
  auto stored = read_archive_catalog_revision(connection);
  // The row is read before the text is parsed, so a database failure is reported even when the
  // text is malformed too.
  if (!stored) return stored;
  auto wanted = parse_archive_revision(expected);
  if (!wanted) return wanted;
  if (*wanted != *stored) return fail("archive-revision-stale", std::string(expected));
  return stored;
}

Result<std::int64_t> advance_archive_revision(database::Connection& connection, std::int64_t current) {
  // Refused before the update, because SQLite turns an integer sum past the 64-bit range into a
  // floating-point value.
  if (current == kLastArchiveRevision) return fail("archive-revision-exhausted");
  auto changed = database::map_sqlite_failed(
      database::execute_with_params(
          connection, "UPDATE archive_catalog_meta_v1 SET revision=revision+1 WHERE singleton=1 AND revision=?1",
          {current}),
      "archive-database-failed");
  if (!changed) return std::unexpected(changed.error());
  // The update matches the row only while it still holds `current`, so zero changed rows means
  // another value is stored.
  if (*changed != 1) return fail("archive-revision-stale", "the revision moved meanwhile");
  return current + 1;
}

Result<std::int64_t> archive_catalog_clock_ms() {
  auto now = archive_clock_ms();
  if (!now) return fail("archive-clock-invalid");
  return *now;
}

database::SqlResult<std::int64_t> count_item_identities(database::Connection& connection, std::string_view item_id) {
  return database::query_value<std::int64_t>(
      connection, "SELECT count(DISTINCT original_identity) FROM archive_file_v1 WHERE item_id=?1 AND eligible=1",
      {item_id});
}

database::SqlResult<bool> item_has_eligible_files(database::Connection& connection, std::string_view item_id) {
  return database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM archive_file_v1 WHERE item_id=?1 AND eligible=1)", {item_id});
}

database::SqlResult<std::int64_t> count_item_eligible_files(database::Connection& connection,
                                                            std::string_view item_id) {
  return database::query_value<std::int64_t>(
      connection, "SELECT count(*) FROM archive_file_v1 WHERE item_id=?1 AND eligible=1", {item_id});
}

}  // namespace zorvex::archives
