// The playback trace store: the whole trace `Report` in memory behind one lock, mirrored to
// "playback-diagnostics.json" in the data directory. One instance, built once by setup with
// load_playback_trace_store, registered as managed state and also published through the
// process-wide playback trace slot for code that has no application handle (proxies, relays).
//
// Loading reads the file only when it is a regular file (not a directory, not a symbolic link)
// of at most 1,048,576 bytes that reads as a `Report` with schema version 1, at most 800 entries
// and every record passing the record rules (checked silently). Anything else starts an empty
// trace; loading never writes, so a rejected file stays as it was. Blocking file work: run it
// where blocking is allowed (setup, the blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/poisonable.h"
#include "platform/playback_trace_report.h"
#include "platform/playback_trace_rules.h"

namespace zorvex::platform::playback_trace {

inline constexpr std::string_view kTraceFile = "playback-diagnostics.json";
inline constexpr std::uintmax_t kTraceFileLimit = 1'048'576;  // bytes, read and written
inline constexpr std::size_t kTraceRecordLimit = 800;
inline constexpr std::uint64_t kTraceWindowMs = 900'000;  // how long one capture records
inline constexpr std::uint8_t kTraceSchemaVersion = 1;
// The desktop platform this build reports in every trace.
inline constexpr std::string_view kTracePlatform = "linux";

// The version text as one number: first × 1,000,000 + second × 1,000 + third of its
// dot-separated parts ("0.1.33" → 1033). A missing part, or one that is not all decimal digits
// or does not fit 64 bits, counts as 0; parts after the third are ignored; the sum saturates.
std::uint64_t trace_build_number(std::string_view version);

// An empty, inactive report for this program: schema version 1, the given version and build,
// kTracePlatform, all times and counts 0, no entries.
Report new_trace_report(std::string version, std::uint64_t build);

// Thread-safe: the report is reached only through lock(); everything else is constant.
class Store {
 public:
  // The store for `path` with `report` as its current trace (load_playback_trace_store builds
  // it; tests may too). Touches no file.
  Store(std::filesystem::path path, std::string version, Report report);

  const std::filesystem::path& path() const { return path_; }
  // The program's version text and its number, to which start and clear reset the report.
  const std::string& version() const { return version_; }
  std::uint64_t build() const { return build_; }
  std::string_view platform() const { return kTracePlatform; }

  // Exclusive access to the report. Errors: "playback-trace-lock" once a holder has unwound
  // with an exception (never cleared).
  Result<Poisonable<Report>::Guard> lock() { return report_.lock(); }

 private:
  const std::filesystem::path path_;
  const std::string version_;
  const std::uint64_t build_;
  Poisonable<Report> report_;
};

// Builds the store for the file at `path` (the data directory's kTraceFile) and the program's
// `version` text, with the stored report when the file passes the checks above, else with
// new_trace_report. Never fails; never writes.
std::shared_ptr<Store> load_playback_trace_store(std::filesystem::path path, std::string version);

// The process-wide playback trace slot: set at most once, the first value stays. True when this
// call filled it. Thread-safe.
bool publish_playback_trace_store(std::shared_ptr<Store> store);
// The published store, or null before setup published one. Thread-safe.
std::shared_ptr<Store> playback_trace_slot();

enum class TraceAction : std::uint8_t { Start, Stop, Read, Clear };

// "start", "stop", "read" or "clear"; nothing for any other text.
std::optional<TraceAction> parse_trace_action(std::string_view text);

// Times below are Unix-epoch milliseconds; a negative time is a clock that failed.
//
// Runs one action under the lock, after noticing the end of the recording window: read changes
// nothing more; stop ends the recording and keeps the records; start begins a fresh capture of
// kTraceWindowMs; clear empties the report. Every action but read saves the file; a failed save
// keeps the change in memory. Returns the report as it then stands. Errors: "playback-trace-lock",
// those of the save ("playback-trace-path", "playback-trace-write").
Result<Report> run_playback_trace_action(Store& store, TraceAction action, std::int64_t now_ms = unix_time_ms());

// Validates the record (at `stage`), then appends it while the capture records, dropping the
// oldest entry beyond kTraceRecordLimit, and saves. A record that arrives outside the window is
// not kept and the capture is marked inactive; that is no failure. Errors: "playback-trace-invalid",
// "playback-trace-lock", those of the save.
Result<void> write_playback_trace(Store& store, const Record& record, TraceStage stage,
                                  std::int64_t now_ms = unix_time_ms());

// True while the capture records; false when the lock is poisoned. Changes nothing.
bool playback_trace_active(Store& store, std::int64_t now_ms = unix_time_ms());

}  // namespace zorvex::platform::playback_trace
