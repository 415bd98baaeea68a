#include "database/storage_timings.h"

#include <atomic>
#include <limits>

namespace zorvex::database {
namespace {

struct AtomicEntry {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> total_us{0};
  std::atomic<std::uint64_t> max_us{0};
};

std::array<AtomicEntry, kTimingKinds> g_entries;
std::atomic<std::uint64_t> g_handshakes{0};

void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  std::uint64_t current = counter.load();
  while (true) {
    const std::uint64_t next =
        current >= kSaturation || amount >= kSaturation - current ? kSaturation
                                                                   : current + amount;
    if (counter.compare_exchange_weak(current, next)) return;
  }
}

void raise_to(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t current = counter.load();
  while (current < value && !counter.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

std::string_view timing_name(TimingKind kind) {
  static constexpr std::array<std::string_view, kTimingKinds> kNames = {
      "readAdmission", "replacementAdmission", "writerAdmission", "snapshot",
      "backup",        "copy",                 "sync",            "replace",
      "migration",     "finalIntegrity",       "archiveLibrary",  "startupPreparation",
      "recoveryInspection", "quickCheck",      "foreignKeys"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::uint64_t meter_microseconds(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  if (elapsed.count() < 0) return 0;
  const auto whole = duration_cast<seconds>(elapsed);
  const auto seconds_count = static_cast<std::uint64_t>(whole.count());
  const auto nanos = static_cast<std::uint64_t>((elapsed - whole).count());
  std::uint64_t micros = 0;
  if (seconds_count > (std::numeric_limits<std::uint64_t>::max() - nanos / 1000) / 1'000'000) {
    micros = std::numeric_limits<std::uint64_t>::max();
  } else {
    micros = seconds_count * 1'000'000 + nanos / 1000;
  }
  return micros < kSaturation ? micros : kSaturation;
}

void record_timing(TimingKind kind, std::chrono::nanoseconds elapsed) {
  const std::uint64_t micros = meter_microseconds(elapsed);
  auto& entry = g_entries[static_cast<std::size_t>(kind)];
  saturating_add(entry.count, 1);
  saturating_add(entry.total_us, micros);
  raise_to(entry.max_us, micros);
}

void count_verification_handshake() { saturating_add(g_handshakes, 1); }

StorageTimingsSnapshot storage_timings_snapshot() {
  StorageTimingsSnapshot snapshot;
  for (std::size_t i = 0; i < kTimingKinds; ++i) {
    snapshot.entries[i] = {g_entries[i].count.load(), g_entries[i].total_us.load(),
                           g_entries[i].max_us.load()};
  }
  snapshot.verification_handshakes = g_handshakes.load();
  return snapshot;
}

void set_timing_for_test(TimingKind kind, TimingEntry entry) {
  auto& target = g_entries[static_cast<std::size_t>(kind)];
  target.count.store(entry.count);
  target.total_us.store(entry.total_us);
  target.max_us.store(entry.max_us);
}

}  // namespace zorvex::database
