/*
 * Checks that creating a Store leaves the disk alone and that an exception thrown under its lock
 * makes later locks fail.
 */
#include "platform/diagnostic_events_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

namespace zorvex::platform::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(DiagnosticEventsStore, CreatingTouchesNoFileAndALockFailureIsRemembered) {
  const fs::path directory =
      fs::temp_directory_path() / ("zorvex-diagnostics-" + std::to_string(::getpid()));
  const fs::path path = directory / kDiagnosticEventsFile;
  Store store(path);
  EXPECT_FALSE(fs::exists(directory));
  {
    // This guard must be gone before the next lock(), hence the inner block.
    auto guard = store.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, path);
  }
  try {
    // Unwinding destroys this guard while the exception is in flight, which marks the store as
    // failed.
    auto guard = store.lock();
    throw std::runtime_error("a read-modify-write fails half-way");
  } catch (const std::runtime_error&) {
  }
  for (int attempt = 0; attempt < 2; ++attempt) {  // never cleared
    const auto again = store.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, "diagnostics-lock-failed");
  }
}

}  // namespace
}  // namespace zorvex::platform::diagnostics
