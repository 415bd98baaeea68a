// The record store: the front end's catalog and preferences records kept as rows of the main
// database (source, channel, channel_url, favorite, removed, preference) and read back as compact
// JSON with object members in ascending key order (pair_capture.h). Reads run in one read
// snapshot; writes (record_writes.h) run under the process-wide storage writer lock and through
// the catalog apply (catalog_apply.h) in one "BEGIN IMMEDIATE" transaction; a refused write
// changes nothing.
//
// The caller holds the storage read lock and hands in the ready storage.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalog/record_validation.h"
#include "catalog/record_writes.h"
#include "database/runners.h"

namespace zorvex::catalog {

// Both stored records as JSON texts (null when not stored).
struct CatalogRecords {
  std::optional<std::string> catalog;
  std::optional<std::string> preferences;
};

// Reply of read_record_pair, a record: its member table ends this header.
struct VerifiedStoredPair {
  std::optional<std::string> catalog;
  std::optional<std::string> preferences;
  std::optional<std::string> health;
  std::string catalog_revision;
  std::string health_revision;
};

// Reply of read_scan_health, a record: its member table ends this header.
struct ScanHealth {
  std::optional<std::string> health;
  std::string catalog_revision;
  std::string health_revision;
};

// Reply of read_guide_capture, a record: its member table ends this header.
struct GuideCapture {
  std::optional<std::string> catalog;
  std::optional<std::string> preferences;
  std::string catalog_revision;
};

// Both stored records, as read_record_texts (pair_capture.h) encodes them.
// Errors: its codes.
Result<CatalogRecords> read_stored_records(database::Connection& connection);

// read_record: reads both records in one snapshot, then answers by name (null when absent).
// Errors: opener and storage codes, then "invalid-record-name".
Result<std::optional<std::string>> read_named_record(const database::ReadyStorage& storage,
                                                     std::string_view name);

// The records, the stored health and both revisions as read in one snapshot.
struct StoredPairRead {
  CatalogRecords records;
  std::optional<std::string> health;
  std::int64_t catalog_revision = 0;
  std::int64_t health_revision = 0;
};

// The checks of a stored pair read: the stored health must be what the catalog's validation
// makes of it, and both revisions must be non-negative. Pure.
// Errors: "health-stored-target-mismatch", then "storage-revision-invalid".
Result<VerifiedStoredPair> check_stored_pair(StoredPairRead read,
                                             const std::optional<std::string>& validated_health);

// read_record_pair's verification: both records, the stored health and both revisions in one
// snapshot, timed as a snapshot; the stored health is merged again against the stored catalog.
// Errors: opener, storage and stored health codes, the merge's codes, then those of
// check_stored_pair.
Result<VerifiedStoredPair> verify_stored_pair(const database::ReadyStorage& storage);

// read_scan_health's verification: verify_stored_pair's, answering the health part.
Result<ScanHealth> verify_scan_health(const database::ReadyStorage& storage);

// read_guide_capture's read: both records and the catalog revision in one snapshot, timed as a
// snapshot. Errors: opener and storage codes, "storage-revision-invalid".
Result<GuideCapture> read_record_capture(const database::ReadyStorage& storage);

}  // namespace zorvex::catalog

// The reply form of VerifiedStoredPair (read_record_pair): a record not stored is null.
#include "common/record.h"

template <>
struct zorvex::record::RecordInfo<zorvex::catalog::VerifiedStoredPair> {
  using Type = zorvex::catalog::VerifiedStoredPair;
  static constexpr std::string_view name = "VerifiedStoredPair";
  static constexpr auto members = std::make_tuple(
      field("catalog", &Type::catalog, Presence::Optional, Absent::Null),
      field("preferences", &Type::preferences, Presence::Optional, Absent::Null),
      field("health", &Type::health, Presence::Optional, Absent::Null),
      field("catalogRevision", &Type::catalog_revision), field("healthRevision", &Type::health_revision));
};

// The reply form of ScanHealth (read_scan_health): no stored health is null.
#include "common/record.h"

template <>
struct zorvex::record::RecordInfo<zorvex::catalog::ScanHealth> {
  using Type = zorvex::catalog::ScanHealth;
  static constexpr std::string_view name = "ScanHealth";
  static constexpr auto members = std::make_tuple(
      field("health", &Type::health, Presence::Optional, Absent::Null),
      field("catalogRevision", &Type::catalog_revision), field("healthRevision", &Type::health_revision));
};

// The reply form of GuideCapture (read_guide_capture): a record not stored is null.
#include "common/record.h"

template <>
struct zorvex::record::RecordInfo<zorvex::catalog::GuideCapture> {
  using Type = zorvex::catalog::GuideCapture;
  static constexpr std::string_view name = "GuideCapture";
  static constexpr auto members = std::make_tuple(
      field("catalog", &Type::catalog, Presence::Optional, Absent::Null),
      field("preferences", &Type::preferences, Presence::Optional, Absent::Null),
      field("catalogRevision", &Type::catalog_revision));
};
