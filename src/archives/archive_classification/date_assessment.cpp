/*
 * Turns a stored release year into an assessment with a matching status, and writes an assessment
 * as JSON.
 */
#include "archives/archive_classification/date_assessment.h"

namespace zorvex::archives {

Result<ArchiveDateAssessment> form_archive_date_assessment(std::optional<std::int64_t> release_year) {
  // An absent year passes the check and leaves the status unknown; 1888 and 2100 themselves are
  // accepted.
  if (release_year && (*release_year < 1888 || *release_year > 2100)) return fail("archive-date-assessment-invalid");
  ArchiveDateAssessment assessment;
  assessment.provider_listed_year = release_year;
  assessment.status = release_year ? DateAssessmentStatus::unverified_item_date : DateAssessmentStatus::unknown;
  return assessment;
}

std::string write_date_assessment_json(const ArchiveDateAssessment& assessment) {
  return record::write_text(assessment);
}

}  // namespace zorvex::archives
