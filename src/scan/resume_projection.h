// What the last accepted resume commit of a plan published, and the paged read of it: the
// front end pages through the published sources, then the channels, to update its view of the
// catalog without reading the whole catalog again. Every page holds at most 64 rows and 1 MiB of
// JSON; a row that would pass the byte bound waits for the next page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/json/array.hpp>

#include "common/error.h"
#include "common/record.h"
#include "scan/resume_commit.h"
#include "scan/scan_commit_records.h"

namespace zorvex::scan {

struct ScanResumeRegistry;

inline constexpr std::size_t kProjectionPageBytes = 1048576;
inline constexpr std::uint64_t kProjectionPageRows = 64;

// Kept in the plan state; replaced by every accepted commit.
struct PublicationProjection {
  boost::json::array channels;
  boost::json::array sources;
  std::uint64_t catalog_revision = 0;
  std::uint64_t health_revision = 0;
  std::uint64_t checkpoint_revision = 0;
  std::uint8_t schema_version = 1;  // of the commit that left it
};

using scan_commit::PublicationPageKind;

// The request of read_scan_resume_publication_projection.
struct ProjectionRead {
  std::uint8_t schema_version = 0;
  std::string plan_id;
  std::string catalog_revision;
  PublicationPageKind kind = PublicationPageKind::Sources;
  std::uint64_t cursor = 0;
  std::uint64_t limit = 0;
};

struct PublicationPage {
  std::uint8_t schema_version = 0;
  std::string plan_id;
  std::string catalog_revision;
  std::string health_revision;
  std::string checkpoint_revision;
  PublicationPageKind kind = PublicationPageKind::Sources;
  std::uint64_t cursor = 0;
  std::uint64_t next_cursor = 0;
  std::uint64_t total = 0;
  boost::json::array rows;
  bool done = false;
};

// The page of `projection` that `request` asks for (the plan lock held by the caller). Errors:
// "scan-resume-projection-invalid" (another schema version, a list above its bound, a cursor
// past the list), "scan-resume-projection-stale" (another catalog revision),
// "scan-resume-projection-entry-too-large" (the first row alone passes the byte bound).
Result<PublicationPage> project_publication_page(const PublicationProjection& projection,
                                                 const ProjectionRead& request);

// The request checks, the plan lookup and the page. Errors: "scan-resume-projection-invalid"
// (schema version, limit or cursor out of range), "scan-checkpoint-revision-invalid", the
// lookup's codes, "scan-resume-registry-lock", "canceled", "scan-resume-projection-unavailable"
// (no commit yet), project_publication_page's.
Result<PublicationPage> read_publication_projection(const std::shared_ptr<ScanResumeRegistry>& registry,
                                                    const ProjectionRead& request);

}  // namespace zorvex::scan

namespace zorvex::record {

template <>
struct EnumInfo<scan::scan_commit::PublicationPageKind> {
  using E = scan::scan_commit::PublicationPageKind;
  static constexpr std::array<std::pair<E, std::string_view>, 2> spellings{{
      {E::Channels, "channels"},
      {E::Sources, "sources"},
  }};
};

template <>
struct RecordInfo<scan::ProjectionRead> {
  using R = scan::ProjectionRead;
  static constexpr std::string_view name = "Read";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("planId", &R::plan_id),
      field("catalogRevision", &R::catalog_revision), field("kind", &R::kind), field("cursor", &R::cursor),
      field("limit", &R::limit));
};

template <>
struct RecordInfo<scan::PublicationPage> {
  using R = scan::PublicationPage;
  static constexpr std::string_view name = "PublicationProjectionPage";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("planId", &R::plan_id),
      field("catalogRevision", &R::catalog_revision), field("healthRevision", &R::health_revision),
      field("checkpointRevision", &R::checkpoint_revision), field("kind", &R::kind), field("cursor", &R::cursor),
      field("nextCursor", &R::next_cursor), field("total", &R::total), field("rows", &R::rows),
      field("done", &R::done));
};

}  // namespace zorvex::record
