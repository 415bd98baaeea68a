/*
 * Runs stored years through forming and writing, and compares the exact JSON or the outcome code.
 */
#include "archives/archive_classification/date_assessment.h"

#include <gtest/gtest.h>

#include "archives/archive_provider_contract/provider_test_support.h"

namespace zorvex::archives {
namespace {

using testing::code_of;

// The JSON rows show the year written only as the provider's listing, with the original release
// year null. The pairs 1887/1888 and 2100/2101 pin both ends of the range.
TEST(DateAssessment, FormedFromTheStoredYear) {
  const struct {
    std::optional<std::int64_t> year;
    std::string written;  // or the error code
  } cases[] = {
      {1934,
       R"({"version":1,"providerListedYear":1934,"originalReleaseYear":null,"status":"unverified-item-date",)"
       R"("provenance":"legacy-item-year","field":"unknown"})"},
      {std::nullopt,
       R"({"version":1,"providerListedYear":null,"originalReleaseYear":null,"status":"unknown",)"
       R"("provenance":"legacy-item-year","field":"unknown"})"},
      {1888, "ok"},
      {2100, "ok"},
      {1887, "archive-date-assessment-invalid"},
      {2101, "archive-date-assessment-invalid"},
  };
  for (const auto& c : cases) {
    const auto formed = form_archive_date_assessment(c.year);
    // A leading brace marks expected JSON; anything else is an outcome code, with "ok" for
    // success.
    if (c.written.starts_with("{")) {
      ASSERT_TRUE(formed) << formed.error().code;
      EXPECT_EQ(write_date_assessment_json(*formed), c.written);
    } else {
      EXPECT_EQ(code_of(formed), c.written) << c.year.value_or(0);
    }
  }
}

}  // namespace
}  // namespace zorvex::archives
