// The diagnostics event store: the event history the front end appends to, reads and clears,
// kept as one JSON document, "diagnostic-events.json", in the data directory. The store keeps no
// copy of the events in memory: each operation reads the file, changes it and writes it back
// while holding the store's lock. Setup creates the one instance; creating it reads nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/poisonable.h"
#include "common/record.h"

namespace zorvex::platform::diagnostics {

inline constexpr std::string_view kDiagnosticEventsFile = "diagnostic-events.json";
inline constexpr std::size_t kEventLimit = 300;
inline constexpr std::uintmax_t kFileLimit = 262'144;  // bytes, read and written
inline constexpr std::uint64_t kIdLimit = 9'007'199'254'740'991;  // no id reaches it
inline constexpr std::uint64_t kTimestampLimit = 8'640'000'000'000'000;
inline constexpr std::uint32_t kCountLimit = 100'000;

// What the front end appends. Only a closed vocabulary of operations, levels, codes and short
// reasons is accepted, so nothing the user typed and no address can reach the history.
struct EventInput {
  std::string operation;
  std::string level;
  std::string code;
  std::optional<std::string> reason;
  std::optional<std::uint32_t> checked;
  std::optional<std::uint32_t> total;
  std::optional<std::uint32_t> published;
  friend bool operator==(const EventInput&, const EventInput&) = default;
};

// One stored event: the input with its identifier (decimal text) and the time it was appended.
// The record framework reads and writes flat members only, so the input's members are repeated.
struct Event {
  std::string id;
  std::uint64_t timestamp_ms = 0;
  std::string operation;
  std::string level;
  std::string code;
  std::optional<std::string> reason;
  std::optional<std::uint32_t> checked;
  std::optional<std::uint32_t> total;
  std::optional<std::uint32_t> published;
  friend bool operator==(const Event&, const Event&) = default;

  EventInput input() const { return {operation, level, code, reason, checked, total, published}; }
};

// The file: members in this order; don't reorder.
struct Disk {
  std::uint32_t schema_version = 1;
  std::uint64_t next_id = 1;
  std::vector<Event> events;  // oldest first
};

// The reply of a read: the stored events without the next identifier.
struct EventPage {
  std::uint32_t schema_version = 1;
  std::vector<Event> events;
};

struct Cleared {
  bool cleared = true;
};

// True when the input keeps the event rules: a known operation, level and code, the code
// belonging to the operation, counts on scans only, within kCountLimit and within the total, and
// a reason of 2 to 64 lowercase letters, digits or hyphens that does not start with a hyphen.
bool event_rules_hold(const EventInput& input);

// Thread-safe: the file's path is reached only through lock(), so every read-modify-write of
// the file is serialised.
class Store {
 public:
  // The store for the document at `path`. Touches no file; cannot fail.
  explicit Store(std::filesystem::path path) : path_("diagnostics-lock-failed", std::move(path)) {}

  // Exclusive access to the document's path for one read-modify-write. Errors:
  // "diagnostics-lock-failed" once a holder has unwound with an exception (never cleared).
  Result<Poisonable<std::filesystem::path>::Guard> lock() { return path_.lock(); }

 private:
  Poisonable<std::filesystem::path> path_;
};

// The document at `path`; a missing file reads as empty. Errors: "diagnostics-read-failed",
// "diagnostics-file-invalid" (not a regular file, too big, or any stored value off the rules).
Result<Disk> read_diagnostics_file(const std::filesystem::path& path);

// Replaces the document atomically. Errors: "diagnostics-path-invalid", "diagnostics-capacity"
// (beyond kFileLimit), "diagnostics-write-failed".
Result<void> write_diagnostics_file(const std::filesystem::path& path, const Disk& disk);

// Each takes the store's lock for one read-modify-write; every failure leaves the file as it
// was. Errors: "diagnostics-lock-failed" and those of the file functions above, and for append
// "diagnostics-input-invalid", "diagnostics-id-exhausted" and "diagnostics-clock-failed".
Result<EventPage> read_diagnostic_events_locked(Store& store);
Result<Event> append_diagnostic_event_locked(Store& store, const EventInput& input,
                                             std::int64_t now_ms = unix_time_ms());
Result<Cleared> clear_diagnostic_events_locked(Store& store);

}  // namespace zorvex::platform::diagnostics

namespace zorvex::record {

template <>
struct RecordInfo<platform::diagnostics::EventInput> {
  using T = platform::diagnostics::EventInput;
  static constexpr std::string_view name = "EventInput";
  static constexpr auto members = std::make_tuple(
      field("operation", &T::operation), field("level", &T::level), field("code", &T::code),
      field("reason", &T::reason), field("checked", &T::checked), field("total", &T::total),
      field("published", &T::published));
};

template <>
struct RecordInfo<platform::diagnostics::Event> {
  using T = platform::diagnostics::Event;
  static constexpr std::string_view name = "Event";
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("timestampMs", &T::timestamp_ms), field("operation", &T::operation),
      field("level", &T::level), field("code", &T::code), field("reason", &T::reason),
      field("checked", &T::checked), field("total", &T::total), field("published", &T::published));
};

template <>
struct RecordInfo<platform::diagnostics::Disk> {
  using T = platform::diagnostics::Disk;
  static constexpr std::string_view name = "Disk";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &T::schema_version), field("nextId", &T::next_id), field("events", &T::events));
};

template <>
struct RecordInfo<platform::diagnostics::EventPage> {
  using T = platform::diagnostics::EventPage;
  static constexpr std::string_view name = "EventPage";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &T::schema_version), field("events", &T::events));
};

template <>
struct RecordInfo<platform::diagnostics::Cleared> {
  using T = platform::diagnostics::Cleared;
  static constexpr std::string_view name = "Cleared";
  static constexpr auto members = std::make_tuple(field("cleared", &T::cleared));
};

}  // namespace zorvex::record
