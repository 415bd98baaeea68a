// The automatic source refresh setting of the preferences record: the cadence word, or the
// older boolean `automaticSourceRefresh` when no cadence is stored. Pure.
#pragma once

#include <boost/json/value.hpp>

#include <string_view>

#include "common/error.h"

namespace zorvex::catalog {

enum class SourceRefreshCadence { Off, Hourly, Every6Hours, Daily, Weekly, Every2Weeks, Monthly };

// Exactly one of "off", "hourly", "every6hours", "daily", "weekly", "every2weeks", "monthly".
// Errors: "record-invalid-source-refresh".
Result<SourceRefreshCadence> parse_source_refresh_cadence(std::string_view word);
std::string_view source_refresh_cadence_word(SourceRefreshCadence cadence);

// `sourceRefreshCadence` when present, else "daily" when `automaticSourceRefresh` is true,
// else "off". Errors: "record-invalid-source-refresh" (either member of the wrong form).
Result<SourceRefreshCadence> read_source_refresh_cadence(const boost::json::value& preferences);

}  // namespace zorvex::catalog
