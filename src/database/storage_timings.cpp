/*
 * Collects process-wide storage durations in static atomic tables and renders copies of them as
 * JSON. A recorded duration is converted by meter_microseconds, then add_sample folds it into the
 * one entry picked by its enum values. storage_timings_snapshot copies the live tables, and
 * storage_timings_json formats only such a copy, so formatting never touches shared state. The
 * page-cache sample takes its own path: plausible filters it, a Poisonable lock holds it, and the
 * number returned for it must be handed back to record_inspection_final_mmap to complete it.
 */
#include "database/storage_timings.h"

#include <sqlite3.h>

#include <atomic>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "common/json/writer.h"
#include "common/poisonable.h"

namespace zorvex::database {
namespace {

// The three fields are updated one after another, not as a unit, so a concurrent reader may see
// the count already raised while the total still lacks that sample.
struct AtomicEntry {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> total_us{0};
  std::atomic<std::uint64_t> max_us{0};
};

// Exclusive bound for the pager checks: a value below it is at most kSaturation.
constexpr std::uint64_t kTwoTo53 = kSaturation + 1;

std::array<AtomicEntry, kTimingKinds> g_entries;
// The first index is the operation, the second the phase.
std::array<std::array<AtomicEntry, kArchivePhases>, kArchiveOperations> g_archive;
std::atomic<std::uint64_t> g_handshakes{0};

// The latest sample; none until the first plausible one.
Poisonable<std::optional<PagerSample>>& pager_cell() {
  // Built on the first call, which the language makes thread-safe. Callers dereference twice: once
  // for the lock result, once for the guarded optional.
  static Poisonable<std::optional<PagerSample>> cell{"storage-timings-pager"};
  return cell;
}

// A failed exchange reloads `current`, so the sum must be worked out again on each turn; otherwise
// another thread's addition would be lost.
void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  std::uint64_t current = counter.load();
  while (true) {
    // Compares with the room left instead of adding first, so the sum cannot wrap. With current at
    // kSaturation - 2 and amount 3, 3 >= 2 gives kSaturation. The first test also keeps the
    // subtraction from going below zero.
    const std::uint64_t next =
        current >= kSaturation || amount >= kSaturation - current ? kSaturation
                                                                   : current + amount;
    if (counter.compare_exchange_weak(current, next)) return;
  }
}

// Ends once the value is stored or another thread has put in one at least as large; a failed
// exchange refreshes `current` for that test.
void raise_to(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t current = counter.load();
  while (current < value && !counter.compare_exchange_weak(current, value)) {
  }
}

// Converts once so that total and maximum see the same figure. A duration under one microsecond
// still raises the count but adds 0 to the total.
void add_sample(AtomicEntry& entry, std::chrono::nanoseconds elapsed) {
  const std::uint64_t micros = meter_microseconds(elapsed);
  saturating_add(entry.count, 1);
  saturating_add(entry.total_us, micros);
  raise_to(entry.max_us, micros);
}

TimingEntry read(const AtomicEntry& entry) {
  return {entry.count.load(), entry.total_us.load(), entry.max_us.load()};
}

// The free-page count needs no bound of its own, as it may not exceed page_count, which is already
// below 2^53. A negative cache size is valid: SQLite uses the sign to tell KiB from pages.
bool plausible(std::int64_t cache_size, std::uint64_t mmap_bytes, std::uint64_t page_count,
               std::uint64_t page_size, std::uint64_t freelist_pages) {
  // Signed on purpose, so that `-limit` is a real negative bound and the comparisons with
  // cache_size stay signed.
  const auto limit = static_cast<std::int64_t>(kSaturation);
  return page_size >= 512 && page_size <= 65536 && mmap_bytes < kTwoTo53 &&
         page_count < kTwoTo53 && cache_size >= -limit && cache_size <= limit &&
         freelist_pages <= page_count;
}

// Writes no leading comma; the caller places it. This lets the function serve both the first
// member of an object and later ones.
void write_counter(json::Writer& out, std::string_view key, const TimingEntry& entry) {
  out.string(key);
  out.raw(":{\"count\":");
  out.integer(entry.count);
  out.raw(",\"totalMs\":");
  out.number(entry.total_ms());
  out.raw(",\"maxMs\":");
  out.number(entry.max_ms());
  out.raw('}');
}

// Puts a comma before every entry, so the object must already hold a member when this is called.
// Members appear in list order, not in enum order.
void write_kinds(json::Writer& out, const StorageTimingsSnapshot& snapshot,
                 std::initializer_list<TimingKind> kinds) {
  for (const TimingKind kind : kinds) {
    out.raw(',');
    write_counter(out, timing_name(kind), snapshot.entries[static_cast<std::size_t>(kind)]);
  }
}

// `auto` keeps the argument's type, so the signed cache size and the unsigned counts reach the
// writer unconverted.
void write_integer_member(json::Writer& out, std::string_view key, auto value) {
  out.raw(',');
  out.string(key);
  out.raw(':');
  out.integer(value);
}

void write_pager(json::Writer& out, const std::optional<PagerSample>& pager) {
  if (!pager) return out.null();
  out.raw("{\"samples\":");
  out.integer(pager->samples);
  write_integer_member(out, "cacheSizePagesOrKib", pager->cache_size_pages_or_kib);
  write_integer_member(out, "mmapBytes", pager->mmap_bytes);
  write_integer_member(out, "pageCount", pager->page_count);
  write_integer_member(out, "pageSizeBytes", pager->page_size_bytes);
  write_integer_member(out, "freelistPages", pager->freelist_pages);
  write_integer_member(out, "sqliteVersionNumber",
                       static_cast<std::int64_t>(pager->sqlite_version_number));
  // Stays null until record_inspection_final_mmap completes this very sample.
  out.raw(",\"finalMmapBytes\":");
  if (pager->final_mmap_bytes) {
    out.integer(*pager->final_mmap_bytes);
  } else {
    out.null();
  }
  out.raw('}');
}

void write_archive(json::Writer& out, const StorageTimingsSnapshot& snapshot) {
  out.raw('{');
  // The root lock entry goes first without a comma, which is why each operation below can start
  // with one.
  write_counter(out, timing_name(TimingKind::RootLock),
                snapshot.entries[static_cast<std::size_t>(TimingKind::RootLock)]);
  for (std::size_t op = 0; op < kArchiveOperations; ++op) {
    out.raw(',');
    out.string(archive_operation_name(static_cast<ArchiveOperation>(op)));
    out.raw(":{");
    for (std::size_t phase = 0; phase < kArchivePhases; ++phase) {
      if (phase) out.raw(',');
      write_counter(out, archive_phase_name(static_cast<ArchivePhase>(phase)),
                    snapshot.archive[op][phase]);
    }
    out.raw('}');
  }
  out.raw('}');
}

}  // namespace

// The enum value is the array position, for example Copy = 12 selects the thirteenth name. A new
// kind needs its name at the matching place and a larger kTimingKinds; a name left out would read
// as empty text.
std::string_view timing_name(TimingKind kind) {
  static constexpr std::array<std::string_view, kTimingKinds> kNames = {
      "readAdmission",        "replacementAdmission",  "writerAdmission",
      "snapshot",             "backup",                "setup",
      "storeOpen",            "recoveryInspection",    "inspectionQuickCheck",
      "inspectionForeignKeys", "recoveryMigration",    "recoveryFinalIntegrity",
      "copy",                 "quickCheck",            "foreignKeys",
      "sync",                 "replace",               "registrationWait",
      "workerQueue",          "inspectionOpen",        "inspectionConfigure",
      "inspectionSchema",     "inspectionPagerRead",   "rootLock"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view archive_operation_name(ArchiveOperation operation) {
  static constexpr std::array<std::string_view, kArchiveOperations> kNames = {
      "recoveryHandoff", "openHandoff", "activate", "openLocked", "other"};
  return kNames[static_cast<std::size_t>(operation)];
}

std::string_view archive_phase_name(ArchivePhase phase) {
  static constexpr std::array<std::string_view, kArchivePhases> kNames = {
      "call",       "pairVerification", "primaryVerification", "backupVerification",
      "quickCheck", "domainWalk",       "domainValidation"};
  return kNames[static_cast<std::size_t>(phase)];
}

std::uint64_t meter_microseconds(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  if (elapsed.count() < 0) return 0;
  // Split into whole seconds and a remainder below one second: 2.0000019 s becomes 2 and 1,900 ns,
  // giving 2,000,001 microseconds, as the division drops the fraction.
  const auto whole = duration_cast<seconds>(elapsed);
  const auto seconds_count = static_cast<std::uint64_t>(whole.count());
  const auto nanos = static_cast<std::uint64_t>((elapsed - whole).count());
  std::uint64_t micros = 0;
  // Divides the limit instead of multiplying the seconds, so the overflow test cannot overflow
  // itself.
  if (seconds_count > (std::numeric_limits<std::uint64_t>::max() - nanos / 1000) / 1'000'000) {
    micros = std::numeric_limits<std::uint64_t>::max();
  } else {
    micros = seconds_count * 1'000'000 + nanos / 1000;
  }
  // Reachable with real input: the largest 64-bit nanosecond count is about 9.22 × 10^15
  // microseconds, above the cap of about 9.007 × 10^15.
  return micros < kSaturation ? micros : kSaturation;
}

void record_timing(TimingKind kind, std::chrono::nanoseconds elapsed) {
  add_sample(g_entries[static_cast<std::size_t>(kind)], elapsed);
}

void record_archive_timing(ArchiveOperation operation, ArchivePhase phase,
                           std::chrono::nanoseconds elapsed) {
  add_sample(g_archive[static_cast<std::size_t>(operation)][static_cast<std::size_t>(phase)],
             elapsed);
}

void count_verification_handshake() { saturating_add(g_handshakes, 1); }

StorageTimingsSnapshot storage_timings_snapshot() {
  StorageTimingsSnapshot snapshot;
  for (std::size_t i = 0; i < kTimingKinds; ++i) snapshot.entries[i] = read(g_entries[i]);
  snapshot.verification_handshakes = g_handshakes.load();
  for (std::size_t op = 0; op < kArchiveOperations; ++op) {
    for (std::size_t phase = 0; phase < kArchivePhases; ++phase) {
      snapshot.archive[op][phase] = read(g_archive[op][phase]);
    }
  }
  // Copied under the lock, so the pager values belong together, unlike the counters. If the lock
  // is refused, the snapshot simply has no pager.
  if (auto pager = pager_cell().lock()) snapshot.pager = **pager;
  return snapshot;
}

PageCacheSampleResult record_page_cache_sample(std::int64_t cache_size, std::uint64_t mmap_bytes,
                                               std::uint64_t page_count, std::uint64_t page_size,
                                               std::uint64_t freelist_pages) {
  // Checked before locking; a refused sample leaves the stored one in place.
  if (!plausible(cache_size, mmap_bytes, page_count, page_size, freelist_pages)) return {};
  auto pager = pager_cell().lock();
  if (!pager) return {};
  // Reading the old number and storing the next happen under one lock, so concurrent inspections
  // get different numbers. The whole sample is replaced, which also clears the previous final
  // memory-map size.
  const std::uint64_t previous = **pager ? (**pager)->samples : 0;
  if (previous >= kSaturation) return {false, previous};
  **pager = PagerSample{previous + 1, cache_size,  mmap_bytes, page_count,
                        page_size,    freelist_pages, sqlite3_libversion_number(), std::nullopt};
  return {true, previous + 1};
}

void record_inspection_final_mmap(std::uint64_t number, std::uint64_t mmap_bytes) {
  auto pager = pager_cell().lock();
  // The order matters: the lock result and then the optional are tested before `samples` is read
  // through them.
  if (!pager || mmap_bytes >= kTwoTo53 || !**pager || (**pager)->samples != number) return;
  (**pager)->final_mmap_bytes = mmap_bytes;
}

// Each kind is listed by hand in exactly one section, so a new TimingKind is missing from the
// document until it is added here.
std::string storage_timings_json(const StorageTimingsSnapshot& snapshot) {
  json::Writer out;
  out.raw("{\"schemaVersion\":1");
  write_kinds(out, snapshot,
              {TimingKind::ReadAdmission, TimingKind::ReplacementAdmission,
               TimingKind::WriterAdmission, TimingKind::Snapshot, TimingKind::Backup});
  out.raw(",\"backupPhases\":{\"verificationHandshakes\":");
  out.integer(snapshot.verification_handshakes);
  write_kinds(out, snapshot,
              {TimingKind::Copy, TimingKind::QuickCheck, TimingKind::ForeignKeys, TimingKind::Sync,
               TimingKind::Replace});
  out.raw("},\"startup\":{");
  // Setup opens the object without a comma; write_kinds then continues it.
  write_counter(out, timing_name(TimingKind::Setup),
                snapshot.entries[static_cast<std::size_t>(TimingKind::Setup)]);
  write_kinds(out, snapshot,
              {TimingKind::StoreOpen, TimingKind::RecoveryInspection,
               TimingKind::InspectionQuickCheck, TimingKind::InspectionForeignKeys,
               TimingKind::RecoveryMigration, TimingKind::RecoveryFinalIntegrity,
               TimingKind::RegistrationWait, TimingKind::WorkerQueue, TimingKind::InspectionOpen,
               TimingKind::InspectionConfigure, TimingKind::InspectionSchema,
               TimingKind::InspectionPagerRead});
  out.raw(",\"pager\":");
  write_pager(out, snapshot.pager);
  out.raw(",\"archive\":");
  write_archive(out, snapshot);
  // Pager and archive sit inside "startup", so one brace closes that object and the other the
  // document.
  out.raw("}}");
  return out.take();
}

// Bypasses the cap and the growing-only rule, and stores the fields separately, so no other thread
// should be recording this kind meanwhile.
void set_timing_for_test(TimingKind kind, TimingEntry entry) {
  auto& target = g_entries[static_cast<std::size_t>(kind)];
  target.count.store(entry.count);
  target.total_us.store(entry.total_us);
  target.max_us.store(entry.max_us);
}

void poison_page_cache_sample_for_test() {
  try {
    // The guard must live inside the try block: it is destroyed while the exception unwinds, and
    // that is what poisons the lock.
    auto pager = pager_cell().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace zorvex::database
