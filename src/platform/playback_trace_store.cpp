/*
 * Keeps the playback trace in memory and writes it to its file after a change. At start-up the
 * stored file is read, parsed and checked, and either becomes the current report or gives way to
 * an empty one. Actions and new records take the store's lock, compare the clock with the end of
 * the window, change the report and save it with the lock still held, so the file follows memory
 * in the same order. A separate mutex guards the process-wide slot; the two are never held
 * together here.
 */
#include "platform/playback_trace_store.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "common/atomic_file.h"
#include "common/bounded_file.h"
#include "platform/playback_trace_rules.h"

namespace zorvex::platform::playback_trace {
namespace {

// A decimal part of the version text; nothing when it is empty, holds another character or
// does not fit 64 bits.
std::optional<std::uint64_t> version_part(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 just reaches the 64-bit maximum and is
    // taken, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with the maximum less b cannot itself wrap, which a test on a + b could.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  // The test for zero keeps the division valid; a product with a zero factor cannot overflow
  // anyway.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

bool report_acceptable(const Report& report) {
  // The cheap checks come first, so the records are walked only when the version and the count are
  // right. One bad record refuses the whole report.
  return report.schema_version == kTraceSchemaVersion &&
         report.records.size() <= kTraceRecordLimit &&
         std::all_of(report.records.begin(), report.records.end(), [](const Entry& entry) {
           return validate_playback_trace_record(entry.record, TraceStage::Load).has_value();
         });
}

std::optional<Report> read_stored_report(const std::filesystem::path& path) {
  const auto text = read_bounded_file(path, kTraceFileLimit);
  if (!text) return std::nullopt;
  auto report = parse_trace_report(*text);
  if (!report || !report_acceptable(*report)) return std::nullopt;
  return std::move(*report);
}

std::mutex g_slot_mutex;
std::shared_ptr<Store> g_slot;  // guarded by g_slot_mutex; set once

}  // namespace

std::uint64_t trace_build_number(std::string_view version) {
  constexpr std::uint64_t kWeights[] = {1'000'000, 1'000, 1};
  std::uint64_t build = 0;
  std::size_t start = 0;
  for (const std::uint64_t weight : kWeights) {
    // Only a start beyond the end means that no part is left. For "1." the start equals the size,
    // so an empty second part is read and counts as 0. The test also keeps substr from throwing.
    if (start > version.size()) break;  // fewer parts than three
    // With no further dot, find gives npos and the minimum turns it into the end of the text.
    // "1.2" thus yields 1 and 2, then start becomes 4, past the size of 3, and the loop ends with
    // 1,002,000.
    const std::size_t dot = std::min(version.find('.', start), version.size());
    const std::uint64_t part = version_part(version.substr(start, dot - start)).value_or(0);
    build = saturating_add(build, saturating_multiply(part, weight));
    start = dot + 1;
  }
  return build;
}

Report new_trace_report(std::string version, std::uint64_t build) {
  Report report;
  report.schema_version = kTraceSchemaVersion;
  report.version = std::move(version);
  report.build = build;
  report.platform = std::string(kTracePlatform);
  return report;
}

// build_ is computed from the member version_, because the parameter has been moved from by then.
// This needs version_ to stay declared before build_ in the class.
Store::Store(std::filesystem::path path, std::string version, Report report)
    : path_(std::move(path)),
      version_(std::move(version)),
      build_(trace_build_number(version_)),
      report_("playback-trace-lock", std::move(report)) {}

std::shared_ptr<Store> load_playback_trace_store(std::filesystem::path path, std::string version) {
  auto stored = read_stored_report(path);
  // The version is copied here because the store still needs it below. A stored report keeps the
  // version it was written with.
  Report report =
      stored ? std::move(*stored) : new_trace_report(version, trace_build_number(version));
  return std::make_shared<Store>(std::move(path), std::move(version), std::move(report));
}

bool publish_playback_trace_store(std::shared_ptr<Store> store) {
  std::lock_guard lock(g_slot_mutex);
  // Test and assignment share one lock, so of two concurrent callers only one can fill the slot.
  if (g_slot || !store) return false;
  g_slot = std::move(store);
  return true;
}

std::shared_ptr<Store> playback_trace_slot() {
  std::lock_guard lock(g_slot_mutex);
  return g_slot;
}

namespace {

// The clock as trace time: a clock that failed (negative) reads 0.
std::uint64_t trace_time(std::int64_t now_ms) { return now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms); }

bool recording(const Report& report, std::int64_t now_ms) {
  // The end is exclusive. A failed clock counts as 0 and so lies inside the window of an active
  // capture.
  return report.active && trace_time(now_ms) < report.until_ms;
}

// Takes the report by mutable reference because fitting it to the file limit removes records from
// memory too. Callers hold the store's lock.
Result<void> save_report(const std::filesystem::path& path, Report& report) {
  const auto fail_storage = [](std::string code) {
    std::cerr << "[Zorv playback-trace] rejected stage=save field=storage reason=storage\n";
    return fail(std::move(code));
  };
  const auto directory = path.parent_path();
  if (directory.empty()) return fail_storage("playback-trace-path");
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return fail_storage("playback-trace-write");
  // The oldest records give way until the document fits; each one is counted as dropped.
  const std::string text = write_trace_report_json_within(report, kTraceFileLimit);
  if (!replace_file_atomically(path, text)) return fail_storage("playback-trace-write");
  return {};
}

}  // namespace

std::optional<TraceAction> parse_trace_action(std::string_view text) {
  if (text == "start") return TraceAction::Start;
  if (text == "stop") return TraceAction::Stop;
  if (text == "read") return TraceAction::Read;
  if (text == "clear") return TraceAction::Clear;
  return std::nullopt;
}

Result<Report> run_playback_trace_action(Store& store, TraceAction action, std::int64_t now_ms) {
  auto guard = store.lock();
  if (!guard) return std::unexpected(guard.error());
  Report& report = **guard;
  const bool clock_failed = now_ms < 0;
  // A failed clock cannot show that the window is over, so it closes only a report that has no
  // window.
  if ((clock_failed && report.until_ms == 0) || (!clock_failed && trace_time(now_ms) >= report.until_ms)) {
    report.active = false;
  }
  switch (action) {
    case TraceAction::Read:
      return report;
    case TraceAction::Stop:
      report.active = false;
      report.until_ms = 0;
      break;
    case TraceAction::Start:
      report = new_trace_report(store.version(), store.build());
      report.started_at_ms = trace_time(now_ms);
      // A capture started at 1,000,000 records up to 1,899,999.
      report.until_ms = report.started_at_ms + kTraceWindowMs;
      report.active = true;
      break;
    case TraceAction::Clear:
      report = new_trace_report(store.version(), store.build());
      break;
  }
  if (auto saved = save_report(store.path(), report); !saved) return std::unexpected(saved.error());
  // Copied after the save, so records dropped to fit the file are already gone from the answer.
  return report;
}

Result<void> write_playback_trace(Store& store, const Record& record, TraceStage stage, std::int64_t now_ms) {
  // Checked before the lock is taken, so a bad record is refused even when no capture runs.
  if (auto valid = validate_playback_trace_record(record, stage); !valid) return valid;
  auto guard = store.lock();
  if (!guard) return std::unexpected(guard.error());
  Report& report = **guard;
  if (!recording(report, now_ms)) {
    report.active = false;
    return {};
  }
  const std::uint64_t at = trace_time(now_ms);
  // The elapsed time is 0 when the clock reads earlier than the start, where the unsigned
  // difference would wrap.
  report.records.push_back(
      Entry{.timestamp_ms = at, .elapsed_ms = at > report.started_at_ms ? at - report.started_at_ms : 0, .record = record});
  if (report.records.size() > kTraceRecordLimit) {
    report.records.pop_front();
    ++report.dropped_events;
  }
  return save_report(store.path(), report);
}

bool playback_trace_active(Store& store, std::int64_t now_ms) {
  auto guard = store.lock();
  return guard && recording(**guard, now_ms);
}

}  // namespace zorvex::platform::playback_trace
