// How far the year shown for an archive catalog title can be trusted. The catalog keeps one
// year per title, the one the source listed for the item, and neither which date field it came
// from nor an original release year; the record says exactly that, so that the page shows the
// year as the source's listing and never as a release year. Formed afresh from the stored year
// whenever the browse reads a title; written only (the "dateAssessment" of a catalog title),
// never stored or read back. Provider titles carry none. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::archives {

enum class DateAssessmentStatus : std::uint8_t { unverified_item_date, unknown };

struct ArchiveDateAssessment {
  std::uint32_t version = 1;
  std::optional<std::int64_t> provider_listed_year;   // the stored release year, 1888 to 2100
  std::optional<std::int64_t> original_release_year;  // never established: always absent
  DateAssessmentStatus status = DateAssessmentStatus::unknown;
  std::string provenance = "legacy-item-year";
  std::string field = "unknown";  // the source's date field is not kept

  friend bool operator==(const ArchiveDateAssessment&, const ArchiveDateAssessment&) = default;
};

// The assessment of a stored release year (absent: none stored).
// Error: "archive-date-assessment-invalid" for a year outside 1888 to 2100.
Result<ArchiveDateAssessment> form_archive_date_assessment(std::optional<std::int64_t> release_year);

// Compact JSON, all six keys in order, absent years as null.
std::string write_date_assessment_json(const ArchiveDateAssessment& assessment);

}  // namespace zorvex::archives

namespace zorvex::record {

template <>
struct EnumInfo<archives::DateAssessmentStatus> {
  static constexpr std::array<std::pair<archives::DateAssessmentStatus, std::string_view>, 2> spellings{{
      {archives::DateAssessmentStatus::unverified_item_date, "unverified-item-date"},
      {archives::DateAssessmentStatus::unknown, "unknown"},
  }};
};

template <>
struct RecordInfo<archives::ArchiveDateAssessment> {
  using R = archives::ArchiveDateAssessment;
  static constexpr std::string_view name = "ArchiveDateAssessment";
  static constexpr auto members = std::make_tuple(
      field("version", &R::version),
      field("providerListedYear", &R::provider_listed_year, Presence::Optional, Absent::Null),
      field("originalReleaseYear", &R::original_release_year, Presence::Optional, Absent::Null),
      field("status", &R::status), field("provenance", &R::provenance), field("field", &R::field));
};

}  // namespace zorvex::record
