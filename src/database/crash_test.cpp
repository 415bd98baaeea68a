// A child process commits numbered writes and reports each number once its commit returned; it
// is killed with SIGKILL at random moments, 50 times. After every kill the database must open, pass
// PRAGMA quick_check and hold every number the child reported. Some rounds make the backup due,
// so kills also land inside a backup copy; the backup must stay sound.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

#include "database/backup_gate.h"
#include "database/bootstrap.h"
#include "database/crash_test_support.h"
#include "database/migrations.h"
#include "database/runners.h"
#include "database/test_support.h"

namespace zorvex::database {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;

void write_until_killed(const ScratchDirectory& directory, std::int64_t first, int report_fd) {
  for (std::int64_t n = first;; ++n) {
    auto written = run_gated_write<int>(
        directory.storage(), {}, kBusySeconds, [n](Connection& connection) -> Result<int> {
          auto inserted = execute_with_params(
              connection, "INSERT INTO favorite VALUES(?1,?2)",
              {std::string_view("n" + std::to_string(n)), n});
          if (!inserted) return storage_failure(inserted.error());
          return 1;
        });
    if (!written) _exit(2);
    testing::report_write_done(report_fd, n);
  }
}

std::set<std::int64_t> stored_numbers(Connection& connection) {
  std::set<std::int64_t> numbers;
  auto rows = connection.prepare("SELECT ordinal FROM favorite WHERE id GLOB 'n*'");
  EXPECT_TRUE(rows.has_value());
  while (rows && rows->step().value_or(false)) numbers.insert(*rows->column_int(0));
  return numbers;
}

TEST(CrashSafety, KilledWritersLoseNoReportedCommitAndCorruptNothing) {
  ScratchDirectory directory;
  testing::make_ready_database(directory);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(2'000, 60'000);
  std::set<std::int64_t> reported;
  std::int64_t next = 1;

  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 10 == 5) {
      fs::last_write_time(directory.backup(),
                          fs::file_time_type::clock::now() - std::chrono::hours(7));
    }
    // Every other round first waits for one reported commit; the others may also kill before
    // the first one (in the backup). A commit the child made but could not report must not
    // collide later.
    testing::run_kill_round([&](std::int64_t first, int fd) { write_until_killed(directory, first, fd); },
                            round % 2 == 1, std::chrono::microseconds(delay_us(random)), 1000, next,
                            reported);
    if (HasFatalFailure()) return;

    auto connection = open_main_database(directory.database(), false, 2);
    ASSERT_TRUE(connection.has_value()) << connection.error().code;
    auto quick = read_quick_check(*connection);
    ASSERT_TRUE(quick.has_value());
    ASSERT_EQ(*quick, "ok");
    const auto stored = stored_numbers(*connection);
    for (auto n : reported) ASSERT_TRUE(stored.contains(n)) << "lost commit " << n;
    auto backup = Connection::open(directory.backup(), Connection::Mode::ReadOnly);
    ASSERT_TRUE(backup.has_value());
    ASSERT_TRUE(check_database_integrity(*backup).has_value());
  }
  EXPECT_GE(reported.size(), 25u);
}

}  // namespace
}  // namespace zorvex::database
