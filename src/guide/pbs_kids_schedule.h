// The official PBS Kids schedule: eight days of the national 24/7 feed asked of the schedule
// service with one GraphQL query, the JSON reply read strictly (every record refuses members it
// does not know and members given twice) and written as one-channel XMLTV
// (official_schedule.h). Blocking, pure apart from reading the cancellation flag; thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zorvex::guide {

inline constexpr std::size_t kPbsKidsReplyLimit = 2'097'152;
inline constexpr std::size_t kPbsKidsQueryLimit = 4'096;

// The New York date of `now_ms` and the seven after it. Error: "pbs-invalid-clock".
Result<std::vector<std::chrono::year_month_day>> pbs_schedule_days(std::int64_t now_ms);

// The request body: {"query":...,"variables":{"d0":"YYYYMMDD",...,"station":"PBSKIDS247"}},
// compact. Errors: "pbs-invalid-days" (not 1 to 8 consecutive dates), "pbs-request-invalid".
Result<std::string> build_pbs_kids_query(const std::vector<std::chrono::year_month_day>& days);

// The reply (exactly as fetched) as XMLTV text. Errors: "pbs-invalid-clock", "canceled",
// "pbs-response-limit", "pbs-invalid-json", "pbs-response-day-or-error-mismatch",
// "pbs-feed-or-record-limit", "pbs-invalid-listing", "pbs-invalid-clock-label", "pbs-clock-order",
// "pbs-ambiguous-or-nonexistent-local-time", "pbs-empty-or-excessive-schedule",
// "pbs-invalid-interval", "pbs-normalized-limit".
Result<std::string> convert_pbs_kids_schedule(std::string_view reply, std::int64_t now_ms,
                                              const std::atomic<bool>& cancel);

}  // namespace zorvex::guide
