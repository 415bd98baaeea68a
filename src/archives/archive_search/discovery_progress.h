// The stored progress of one Internet Archive search (its year, query and decade), read without
// searching: where the paging stands, whether it is complete or waits for a retry time, and the
// catalog's title count. The search step writes this progress in its apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archives/archive_library_store/archive_library_operations.h"
#include "archives/archive_search/search_request.h"
#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"

namespace zorvex::archives {

struct DiscoveryProgress {
  std::uint32_t schema_version = 1;
  std::string revision;
  std::optional<std::int64_t> year;
  std::uint32_t next_page = 1;
  bool complete = false;
  bool capacity_reached = false;  // page 20 was stored as done while the search had more
  std::optional<std::int64_t> retry_after_ms;
  std::uint64_t title_count = 0;
};

// In a read transaction of its own. No expected revision is compared: the front end reads this
// to learn the revision. Errors: "archive-query-invalid" (schema version, decade, year within
// the decade, request id, query, the year or a query), "archive-title-limit" (over 1400
// titles), "archive-database-failed", "sqlite-busy", "sqlite-storage-full".
Result<DiscoveryProgress> read_archive_discovery_progress(database::Connection& connection, const ProgressQuery& query);

// The same as a read operation of the library.
Result<DiscoveryProgress> archive_library_read_discovery_progress(const ArchiveLibraryHandle& handle,
                                                                  const ProgressQuery& query);

}  // namespace zorvex::archives

namespace zorvex::record {

template <>
struct RecordInfo<archives::DiscoveryProgress> {
  using R = archives::DiscoveryProgress;
  static constexpr std::string_view name = "DiscoveryProgress";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("revision", &R::revision),
      field("year", &R::year, Presence::Optional, Absent::Null), field("nextPage", &R::next_page),
      field("complete", &R::complete), field("capacityReached", &R::capacity_reached),
      field("retryAfterMs", &R::retry_after_ms, Presence::Optional, Absent::Null),
      field("titleCount", &R::title_count));
};

}  // namespace zorvex::record
