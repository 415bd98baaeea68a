// The JSON forms of the replies and arguments that exist only in the storage commands; the
// records of the storage engine's own types (CommitRevisions, VerifiedStoredPair, GuideCapture)
// sit beside those types. Member order is the order the replies are written in.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <tuple>

#include "common/record.h"

namespace zorvex::storage_commands {

// The recovery view's status.
struct RecoveryStatus {
  std::string platform = "linux";
  bool available = false;
  std::string state;                          // "healthy", "failed" or "choosing"
  std::optional<std::string> error_category;  // null while the storage works
  bool explicit_environment = false;
};

// The retry_storage reply: the data mode in use after the retry.
struct RetriedStorage {
  std::string data_mode;
  bool retry_ready = true;
};

// The choose_storage_directory reply: the choice holds from the next start on.
struct ChosenDirectory {
  std::string data_mode = "explicit-directory";
  bool restart_persistent = true;
};

// The arguments of read_record.
struct NamedRecord {
  std::string name;
};

// The arguments of write_record.
struct NamedContents {
  std::string name;
  std::string contents;
};

// The arguments of choose_storage_directory.
struct ChosenPath {
  std::string path;
};

// The arguments of write_record_receipt.
struct ReceiptArguments {
  std::string name;
  std::string contents;
  std::optional<std::string> expected_catalog_revision;
  std::optional<std::string> request_id;
};

// The arguments of write_record_pair; a scan checkpoint comes with its expected revision.
struct PairArguments {
  std::string catalog;
  std::string preferences;
  std::optional<std::string> health;
  std::optional<std::string> expected_catalog_revision;
  std::optional<std::string> expected_health_revision;
  std::optional<boost::json::object> scan_checkpoint;
  std::optional<std::string> expected_checkpoint_revision;
  std::optional<std::string> request_id;
};

}  // namespace zorvex::storage_commands

namespace zorvex::record {

template <>
struct RecordInfo<storage_commands::RecoveryStatus> {
  using R = storage_commands::RecoveryStatus;
  static constexpr std::string_view name = "RecoveryStatus";
  static constexpr auto members = std::make_tuple(
      field("platform", &R::platform), field("available", &R::available), field("state", &R::state),
      field("errorCategory", &R::error_category, Presence::Optional, Absent::Null),
      field("explicitEnvironment", &R::explicit_environment));
};

template <>
struct RecordInfo<storage_commands::RetriedStorage> {
  using R = storage_commands::RetriedStorage;
  static constexpr std::string_view name = "RetriedStorage";
  static constexpr auto members =
      std::make_tuple(field("dataMode", &R::data_mode), field("retryReady", &R::retry_ready));
};

template <>
struct RecordInfo<storage_commands::ChosenDirectory> {
  using R = storage_commands::ChosenDirectory;
  static constexpr std::string_view name = "ChosenDirectory";
  static constexpr auto members =
      std::make_tuple(field("dataMode", &R::data_mode), field("restartPersistent", &R::restart_persistent));
};

template <>
struct RecordInfo<storage_commands::NamedRecord> {
  static constexpr std::string_view name = "NamedRecord";
  static constexpr auto members = std::make_tuple(field("name", &storage_commands::NamedRecord::name));
};

template <>
struct RecordInfo<storage_commands::NamedContents> {
  using R = storage_commands::NamedContents;
  static constexpr std::string_view name = "NamedContents";
  static constexpr auto members = std::make_tuple(field("name", &R::name), field("contents", &R::contents));
};

template <>
struct RecordInfo<storage_commands::ChosenPath> {
  static constexpr std::string_view name = "ChosenPath";
  static constexpr auto members = std::make_tuple(field("path", &storage_commands::ChosenPath::path));
};

template <>
struct RecordInfo<storage_commands::ReceiptArguments> {
  using R = storage_commands::ReceiptArguments;
  static constexpr std::string_view name = "ReceiptArguments";
  static constexpr auto members = std::make_tuple(
      field("name", &R::name), field("contents", &R::contents),
      field("expectedCatalogRevision", &R::expected_catalog_revision), field("requestId", &R::request_id));
};

// Read in this order: a scanCheckpoint that is not an object is refused in its place.
template <>
struct RecordInfo<storage_commands::PairArguments> {
  using R = storage_commands::PairArguments;
  static constexpr std::string_view name = "PairArguments";
  static constexpr auto members = std::make_tuple(
      field("catalog", &R::catalog), field("preferences", &R::preferences), field("health", &R::health),
      field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedHealthRevision", &R::expected_health_revision),
      field("scanCheckpoint", &R::scan_checkpoint),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision), field("requestId", &R::request_id));
};

}  // namespace zorvex::record
