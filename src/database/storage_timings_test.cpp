/*
 * Exercises the timing tables through their public functions. The tables are shared by the whole
 * process, so the tests either reset a kind of their own with set_timing_for_test or compare
 * counts before and after. Nothing here clears the poison set by the last test, so it must run
 * after the tests that store page-cache samples.
 */
#include "database/storage_timings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "database/storage_cell.h"

namespace zorvex::database {
namespace {

using std::chrono::microseconds;

// 1500 + 500 microseconds give a total of 2.0 ms, and the larger sample a maximum of 1.5 ms. Both
// values are exact in a double, so plain equality works.
TEST(StorageTimings, SamplesAddUpAndTheMaximumIsKeptInMilliseconds) {
  set_timing_for_test(TimingKind::RegistrationWait, {});
  record_timing(TimingKind::RegistrationWait, microseconds(1500));
  record_timing(TimingKind::RegistrationWait, microseconds(500));
  const auto entry =
      storage_timings_snapshot().entries[static_cast<std::size_t>(TimingKind::RegistrationWait)];
  EXPECT_EQ(entry.count, 2u);
  EXPECT_EQ(entry.total_ms(), 2.0);
  EXPECT_EQ(entry.max_ms(), 1.5);
}

TEST(StorageTimings, ASaturatedTotalStaysWhileTheCountGrows) {
  // Starts with count 7 and the total already at the cap: adding 3 must leave the total alone
  // while the count still moves to 8.
  set_timing_for_test(TimingKind::WorkerQueue, {7, kSaturation, 10});
  record_timing(TimingKind::WorkerQueue, microseconds(3));
  const auto entry =
      storage_timings_snapshot().entries[static_cast<std::size_t>(TimingKind::WorkerQueue)];
  EXPECT_EQ(entry.count, 8u);
  EXPECT_EQ(entry.total_us, kSaturation);
}

// Four threads with 1000 samples of 2 microseconds each must give 4000 and 8000; a lost update in
// the exchange loops would show as a smaller figure.
TEST(StorageTimings, ConcurrentSamplesAreAllCounted) {
  set_timing_for_test(TimingKind::InspectionSchema, {});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) record_timing(TimingKind::InspectionSchema, microseconds(2));
    });
  }
  // Destroying the jthreads joins them, so the snapshot below is taken only after the last sample.
  threads.clear();
  const auto entry =
      storage_timings_snapshot().entries[static_cast<std::size_t>(TimingKind::InspectionSchema)];
  EXPECT_EQ(entry.count, 4000u);
  EXPECT_EQ(entry.total_us, 8000u);
  EXPECT_EQ(entry.max_us, 2u);
}

TEST(StorageTimings, ArchiveGuardsCountUnderTheirOperationAndPhase) {
  // Plain indexes pin the enum positions: OpenLocked is 3 and QuickCheck is 4. The archive table
  // has no reset, hence the count taken beforehand.
  const auto before = storage_timings_snapshot().archive[3][4].count;
  { ScopedArchiveTiming timing(ArchiveOperation::OpenLocked, ArchivePhase::QuickCheck); }
  const auto after = storage_timings_snapshot();
  EXPECT_EQ(after.archive[3][4].count, before + 1);
  EXPECT_EQ(archive_operation_name(ArchiveOperation::OpenLocked), "openLocked");
  EXPECT_EQ(archive_phase_name(ArchivePhase::QuickCheck), "quickCheck");
}

TEST(StorageTimings, AFailedLockAcquisitionIsStillMetered) {
  StorageCell poisoned;
  try {
    // The guard is destroyed by the exception thrown next, which leaves the cell poisoned for the
    // two attempts below.
    auto guard = poisoned.begin_generation();
    throw 1;
  } catch (int) {
  }
  const auto index = [](TimingKind kind) { return static_cast<std::size_t>(kind); };
  // Taken after the poisoning, so the successful begin_generation above is not part of the
  // difference and each refused attempt must add exactly one.
  const auto before = storage_timings_snapshot();
  EXPECT_FALSE(poisoned.read_lock().has_value());
  EXPECT_FALSE(poisoned.begin_generation().has_value());
  const auto after = storage_timings_snapshot();
  EXPECT_EQ(after.entries[index(TimingKind::ReadAdmission)].count,
            before.entries[index(TimingKind::ReadAdmission)].count + 1);
  EXPECT_EQ(after.entries[index(TimingKind::ReplacementAdmission)].count,
            before.entries[index(TimingKind::ReplacementAdmission)].count + 1);
}

TEST(PageCacheSample, OnlyPlausibleSamplesAreStored) {
  struct Case {
    std::uint64_t page_size, pages, free_pages, mmap;
    std::int64_t cache;
    bool stored;
  };
  // The rows sit on both sides of each limit: page sizes 511 and 512, 65536 and 65537, then 10 and
  // 11 free pages of 10, and a memory map at kSaturation and one above it.
  const Case cases[] = {
      {511, 10, 0, 0, -2000, false},   {65537, 10, 0, 0, -2000, false},
      {512, 10, 0, 0, -2000, true},    {65536, 10, 0, 0, -2000, true},
      {4096, 10, 11, 0, -2000, false}, {4096, 10, 10, 0, -2000, true},
      {4096, kSaturation + 1, 0, 0, 0, false}, {4096, 10, 0, kSaturation + 1, 0, false},
      {4096, 10, 0, kSaturation, 0, true},     {4096, 10, 0, 0, -static_cast<std::int64_t>(kSaturation) - 1, false},
  };
  for (const auto& c : cases) {
    // Earlier tests may have stored samples, so the expected number is relative to what was there
    // before.
    const auto previous = storage_timings_snapshot().pager;
    const auto result = record_page_cache_sample(c.cache, c.mmap, c.pages, c.page_size, c.free_pages);
    EXPECT_EQ(result.stored, c.stored) << c.page_size << " " << c.pages << " " << c.free_pages;
    const auto now = storage_timings_snapshot().pager;
    if (c.stored) {
      ASSERT_TRUE(now);
      EXPECT_EQ(result.number, (previous ? previous->samples : 0) + 1);
      EXPECT_EQ(now->page_size_bytes, c.page_size);
      EXPECT_FALSE(now->final_mmap_bytes);
    } else {
      EXPECT_EQ(result.number, 0u);
      EXPECT_EQ(now.has_value(), previous.has_value());
      // The first rows are refused and may run before any sample exists, so there may be nothing
      // to compare.
      if (now) {
        EXPECT_EQ(now->samples, previous->samples);
      }
    }
  }
}

// Storing the second sample replaces the first, so the first number no longer matches and its late
// completion must be ignored. A matching number with too large a size is ignored as well, and
// neither attempt stops the valid one that follows.
TEST(PageCacheSample, OnlyItsOwnInspectionCompletesASample) {
  const auto first = record_page_cache_sample(-8192, 0, 4, 4096, 0);
  const auto second = record_page_cache_sample(-8192, 0, 5, 4096, 1);
  ASSERT_TRUE(first.stored && second.stored);
  record_inspection_final_mmap(first.number, 1234);  // an older inspection
  EXPECT_FALSE(storage_timings_snapshot().pager->final_mmap_bytes);
  record_inspection_final_mmap(second.number, kSaturation + 1);  // implausible
  EXPECT_FALSE(storage_timings_snapshot().pager->final_mmap_bytes);
  record_inspection_final_mmap(second.number, 268435456);
  EXPECT_EQ(storage_timings_snapshot().pager->final_mmap_bytes, 268435456u);
  EXPECT_GT(storage_timings_snapshot().pager->sqlite_version_number, 3'050'000);
}

TEST(PageCacheSample, APoisonedLockRefusesSamplesAndHidesThePager) {
  // Stores a sample first, so that the missing pager below can only come from the poisoned lock
  // and not from an empty cell.
  ASSERT_TRUE(record_page_cache_sample(-8192, 0, 4, 4096, 0).stored);
  poison_page_cache_sample_for_test();
  const auto refused = record_page_cache_sample(-8192, 0, 4, 4096, 0);
  EXPECT_FALSE(refused.stored);
  EXPECT_EQ(refused.number, 0u);
  const auto snapshot = storage_timings_snapshot();
  EXPECT_FALSE(snapshot.pager);
  EXPECT_NE(storage_timings_json(snapshot).find("\"pager\":null"), std::string::npos);
}

}  // namespace
}  // namespace zorvex::database
