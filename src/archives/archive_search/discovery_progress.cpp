/*
 * Reads how far a stored search has got, without contacting the Internet Archive. The query is
 * validated first; then the catalog revision, the progress row and the title count are read in one
 * transaction, so they describe the same state of the database. The library entry point wraps the
 * same read.
 */
#include "archives/archive_search/discovery_progress.h"

#include "archives/archive_classification/search_metadata.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_provider_discovery/provider_search.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::archives {
namespace {

constexpr std::int64_t kProgressTitleLimit = 1400;
constexpr std::int64_t kPastLastPage = 21;  // the next page stored after page 20

std::unexpected<Error> database_failed(const database::SqliteFailure& failure) {
  return std::unexpected(database::map_storage_error(failure, "archive-database-failed"));
}

// A year makes the text optional: a blank query passes with year 1985 and fails without a year.
// The text limit counts bytes, not characters.
bool valid_progress_query(const ProgressQuery& query) {
  if (query.schema_version != 1) return false;
  if (query.decade && !valid_search_decade(*query.decade)) return false;
  if (query.year && query.decade && !decade_holds_year(*query.decade, *query.year)) return false;
  if (!valid_archive_request_id(query.request_id)) return false;
  if (query.query.size() > 256 || has_archive_control(query.query)) return false;
  if (query.year) return *query.year >= 1960 && *query.year <= 1999;
  return !is_blank_text(query.query);
}

}  // namespace

Result<DiscoveryProgress> read_archive_discovery_progress(database::Connection& connection, const ProgressQuery& query) {
  if (!valid_progress_query(query)) return fail("archive-query-invalid");
  // Without the transaction a write between the reads could pair an old revision with newer
  // progress.
  auto transaction = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!transaction) return database_failed(transaction.error());
  auto revision = read_archive_catalog_revision(connection);
  if (!revision) return std::unexpected(revision.error());
  // Covers the text and the decade; the year is a column of its own in the lookup below.
  const auto key = archive_query_fields_key(query.query, query.decade);
  DiscoveryProgress progress;
  progress.revision = std::to_string(*revision);
  progress.year = query.year;
  // Year 0 stands for a search without a year. It cannot meet a real one, since valid years run
  // from 1960 to 1999.
  auto row = database::query_row<std::int64_t, bool, std::optional<std::int64_t>>(
      connection, "SELECT next_page,complete,retry_after_ms FROM archive_progress_v1 WHERE year=?1 AND query_hash=?2",
      {query.year.value_or(0), std::string_view(key)});
  // A search never stored has no row, which is not an error: the defaults stay, meaning page 1,
  // not complete and no retry time.
  if (row) {
    progress.next_page = static_cast<std::uint32_t>(std::get<0>(*row));
    progress.complete = std::get<1>(*row);
    progress.retry_after_ms = std::get<2>(*row);
  } else if (row.error().kind != database::SqliteFailure::Kind::NoRow) {
    return database_failed(row.error());
  }
  auto titles = database::query_value<std::int64_t>(connection, "SELECT count(*) FROM archive_title_v1");
  if (!titles) return database_failed(titles.error());
  if (*titles > kProgressTitleLimit) return fail("archive-title-limit");
  if (auto committed = transaction->commit(); !committed) return database_failed(committed.error());
  progress.title_count = static_cast<std::uint64_t>(*titles);
  // A next page of 21 says that page 20 is done. If the search is still not complete, there were
  // results beyond the last page allowed.
  progress.capacity_reached = progress.next_page == kPastLastPage && !progress.complete;
  return progress;
}

Result<DiscoveryProgress> archive_library_read_discovery_progress(const ArchiveLibraryHandle& handle,
                                                                  const ProgressQuery& query) {
  return archive_library_read<DiscoveryProgress>(
      handle, [&](database::Connection& connection) { return read_archive_discovery_progress(connection, query); });
}

}  // namespace zorvex::archives
