/*
 * Reads the stored catalog and preferences, alone or with the health text and revisions, and turns
 * them into replies. The functions that take the ready storage run their queries in one read
 * snapshot, so the parts they return belong to the same database state. verify_stored_pair goes
 * furthest: after its snapshot it recomputes the health against the catalog, then
 * check_stored_pair compares the two and turns the revisions into text. The first failure ends a
 * read and is passed on as its error code.
 */
#include "catalog/record_store.h"

#include <boost/json/parse.hpp>

#include "catalog/catalog_reads.h"
#include "catalog/health_storage.h"
#include "catalog/pair_capture.h"
#include "database/query_helpers.h"

namespace zorvex::catalog {

using database::Connection;
using database::ReadyStorage;
using database::storage_failure;

Result<CatalogRecords> read_stored_records(Connection& connection) {
  auto pair = read_record_texts(connection);
  if (!pair) return std::unexpected(pair.error());
  return CatalogRecords{std::move(pair->catalog_text), std::move(pair->preferences_text)};
}

Result<std::optional<std::string>> read_named_record(const ReadyStorage& storage,
                                                     std::string_view name) {
  auto records =
      database::run_read_snapshot<CatalogRecords>(storage, database::kBusySeconds, read_stored_records);
  if (!records) return std::unexpected(records.error());
  // The name is looked at after the read, so a storage failure is reported ahead of a bad name.
  if (name == "preferences") return records->preferences;
  if (name == "catalog") return records->catalog;
  return fail("invalid-record-name");
}

Result<VerifiedStoredPair> check_stored_pair(StoredPairRead read,
                                             const std::optional<std::string>& validated_health) {
  // Compares exact texts: "{}" and "{} " differ, while two absent values are equal. This comes
  // first, so a mismatch hides a negative revision.
  if (validated_health != read.health) return fail("health-stored-target-mismatch");
  if (read.catalog_revision < 0 || read.health_revision < 0) {
    return fail("storage-revision-invalid");
  }
  return VerifiedStoredPair{std::move(read.records.catalog), std::move(read.records.preferences),
                            std::move(read.health), std::to_string(read.catalog_revision),
                            std::to_string(read.health_revision)};
}

Result<VerifiedStoredPair> verify_stored_pair(const ReadyStorage& storage) {
  // Lives until the function returns, so the health check after the read falls within its scope
  // too.
  database::ScopedTiming timing(database::TimingKind::Snapshot);
  auto read = database::run_read_snapshot<StoredPairRead>(
      storage, database::kBusySeconds, [](Connection& c) -> Result<StoredPairRead> {
        auto records = read_stored_records(c);
        if (!records) return std::unexpected(records.error());
        auto revisions = read_catalog_health_revisions(c);
        // This reader's error goes through storage_failure, while the errors of the other two
        // readers are passed on unchanged.
        if (!revisions) return storage_failure(revisions.error());
        auto health = read_stored_health_text(c);
        if (!health) return std::unexpected(health.error());
        return StoredPairRead{std::move(*records), std::move(*health), std::get<0>(*revisions),
                              std::get<1>(*revisions)};
      });
  if (!read) return std::unexpected(read.error());
  // The stored health must be exactly what merging it with nothing new against the stored
  // catalog gives: every observation still points at its target.
  std::optional<boost::json::value> catalog;
  if (read->records.catalog) {
    boost::system::error_code error;
    catalog = boost::json::parse(*read->records.catalog, error);
    // A catalog text that does not parse is handed to the health check as a null pointer, just
    // like a catalog that is not stored.
    if (error) catalog.reset();
  }
  // The empty second argument adds no new observations. The pointer refers into the local
  // `catalog`, which must stay alive during the call.
  auto validated = validate_health_targets(read->health, {}, catalog ? &*catalog : nullptr);
  if (!validated) return std::unexpected(validated.error());
  return check_stored_pair(std::move(*read), *validated);
}

Result<ScanHealth> verify_scan_health(const ReadyStorage& storage) {
  auto verified = verify_stored_pair(storage);
  if (!verified) return std::unexpected(verified.error());
  return ScanHealth{std::move(verified->health), std::move(verified->catalog_revision),
                    std::move(verified->health_revision)};
}

Result<GuideCapture> read_record_capture(const ReadyStorage& storage) {
  database::ScopedTiming timing(database::TimingKind::Snapshot);
  using Read = std::pair<CatalogRecords, std::int64_t>;
  auto read = database::run_read_snapshot<Read>(
      storage, database::kBusySeconds, [](Connection& c) -> Result<Read> {
        auto records = read_stored_records(c);
        if (!records) return std::unexpected(records.error());
        auto revision = read_catalog_revision(c);
        if (!revision) return storage_failure(revision.error());
        // Reading the revision in the same snapshot ties it to these records; a separate read
        // could return the number of a later write.
        return Read{std::move(*records), *revision};
      });
  if (!read) return std::unexpected(read.error());
  if (read->second < 0) return fail("storage-revision-invalid");
  return GuideCapture{std::move(read->first.catalog), std::move(read->first.preferences),
                      std::to_string(read->second)};
}

}  // namespace zorvex::catalog
