// The error codes both equivalent-channel finders answer, and their storage failure mapping.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::playback::equivalent_errors {

inline constexpr std::string_view kInvalid = "equivalent-source-invalid";
inline constexpr std::string_view kStale = "equivalent-source-stale";
inline constexpr std::string_view kStorage = "equivalent-source-storage";

inline std::unexpected<Error> storage(const database::SqliteFailure& failure) {
  return fail(std::string(kStorage), failure.message);
}

}  // namespace zorvex::playback::equivalent_errors
