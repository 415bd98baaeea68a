// The progress counts of the stored scan checkpoint, for the front end that must not fetch a
// document of up to 20 MiB to learn how far a scan got. A structural count only: the stored
// document is never compared with the catalog, and a document that breaks a counting rule reads
// as "invalid" with zero counts rather than as an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"
#include "scan/checkpoint_members.h"

namespace zorvex::scan {

// What the summary reads; oversized values stay in the database.
struct CheckpointSummaryRows {
  std::optional<std::string> job_id;    // absent past 128 bytes
  std::optional<std::string> contents;  // absent past 20,971,520 bytes
  std::int64_t catalog_revision = 0;
  std::int64_t checkpoint_revision = 0;
  std::int64_t schema_version = 1;
  bool oversize = false;
};

// The reply of read_scan_checkpoint_summary.
struct CheckpointSummary {
  std::uint8_t schema_version = 1;
  std::string checkpoint_status;
  std::optional<std::uint8_t> stored_version;
  std::uint64_t total = 0;
  std::uint64_t checked = 0;
  std::uint64_t responded = 0;
  std::uint64_t published = 0;
  bool unfinished = false;
  std::string catalog_revision;
  std::string checkpoint_revision;
};

// Errors: "scan-checkpoint-storage-failed" (a table without its row), mapped storage codes (same
// fallback), "storage-revision-invalid".
Result<CheckpointSummaryRows> read_checkpoint_summary_rows(database::Connection& connection);

// Polls `check` before, during (every 128 entries of each list) and after the count. Errors: the
// check's codes only.
Result<CheckpointSummary> evaluate_checkpoint_summary(const CheckpointSummaryRows& rows, const CancelCheck& check);

// A candidate key: a text of at most 256 bytes, not blank, without control characters.
std::optional<std::string_view> checkpoint_key_text(const boost::json::value& value);

}  // namespace zorvex::scan

template <>
struct zorvex::record::RecordInfo<zorvex::scan::CheckpointSummary> {
  using R = zorvex::scan::CheckpointSummary;
  static constexpr std::string_view name = "CheckpointSummary";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("checkpointStatus", &R::checkpoint_status),
      field("storedVersion", &R::stored_version, Presence::Optional, Absent::Null), field("total", &R::total),
      field("checked", &R::checked), field("responded", &R::responded), field("published", &R::published),
      field("unfinished", &R::unfinished), field("catalogRevision", &R::catalog_revision),
      field("checkpointRevision", &R::checkpoint_revision));
};
