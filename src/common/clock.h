// The one current-time source of the core: wall-clock milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex {

// Milliseconds since 1970-01-01 UTC: seconds × 1000 + nanoseconds / 1,000,000. A clock that
// reads before the epoch gives -1; a value that does not fit 64 bits gives -1 too (all bits set).
inline std::int64_t unix_time_ms_at(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  if (since < system_clock::duration::zero()) return -1;
  const auto total = duration_cast<nanoseconds>(since).count();
  const std::int64_t seconds = total / 1'000'000'000;
  const std::int64_t nanos = total % 1'000'000'000;
  if (seconds > (std::numeric_limits<std::int64_t>::max() - 999) / 1000) return -1;
  return seconds * 1000 + nanos / 1'000'000;
}

inline std::int64_t unix_time_ms() { return unix_time_ms_at(std::chrono::system_clock::now()); }

// unix_time_ms for work that cannot date anything without a clock: `refusal` when it reads -1.
inline Result<std::int64_t> unix_time_ms_or(std::string_view refusal) {
  const std::int64_t now = unix_time_ms();
  if (now < 0) return fail(std::string(refusal));
  return now;
}

}  // namespace zorvex
